// SPDX-License-Identifier: GPL-3.0-or-later
#include "join/SeriesPosition.h"

#include <algorithm>

namespace quillet {

void SeriesPosition::Joined(std::int64_t matched) {
    ++joined_;
    if (matched > 0) {
        ++checked_;
        inOrder_ = inOrder_ && matched == joined_;
        next_ = std::max(next_, matched + 1);
    } else {
        inOrder_ = false;
        ++next_;
    }
}

std::optional<std::int64_t> SeriesPosition::Length() const {
    if (listed_ == 0 || !namesWhole_ || pastList_) return std::nullopt;
    return listed_;
}

bool SeriesPosition::AtListsEnd() const {
    const auto last = Length();
    return last && next_ > *last;
}

std::int64_t SeriesPosition::Ahead() const {
    return listed_ > 0 && next_ + 1 <= listed_ ? next_ + 1 : 0;
}

PartsChecked SeriesPosition::Checked() const {
    if (listed_ == 0 || next_ <= listed_ || checked_ == 0) return PartsChecked::None;
    return checked_ == joined_ ? PartsChecked::All : PartsChecked::Listed;
}

}  // namespace quillet
