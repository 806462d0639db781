// SPDX-License-Identifier: GPL-3.0-or-later
// Where a join stands in its series and in the list of sums beside it:
// the number it joins next, whether the parts joined are the list's in
// order, and where the list says the series ends.
#pragma once

#include <cstdint>
#include <optional>

namespace quillet {

// What the list of sums said of the parts joined so far, when the run asks
// past its last line: nothing, every part matched its line, or those the
// list names matched (others were not in it).
enum class PartsChecked { None, All, Listed };

class SeriesPosition {
public:
    // listed: the parts the list names (0 without a list); namesWhole: it
    // has a line for the joined file too.
    explicit SeriesPosition(std::int64_t listed = 0, bool namesWhole = false)
        : listed_(listed), namesWhole_(namesWhole) {}

    // The number of the series' next part.
    std::int64_t Next() const { return next_; }
    // A part was joined that matched the list's line `matched` (0 for none):
    // the series goes on after that line, never back to parts joined
    // already; a part no line vouches for counts as the next number.
    void Joined(std::int64_t matched);
    // A part was added by hand past the end of a list that names the
    // whole: the list no longer says where the series ends, nor what the
    // whole is.
    void AddedPastTheList() { pastList_ = true; }

    // The series' last part by its list: while the list names the whole
    // file and nothing was added past it. A list of parts alone vouches for
    // them, not for where the series ends.
    std::optional<std::int64_t> Length() const;
    bool AtListsEnd() const;
    // The parts joined are the list's first ones in order, each matching:
    // at the list's end, the target is what its line for the whole names.
    bool InOrder() const { return inOrder_; }
    // The part the copy may take on ahead of the check of the next one:
    // the one after it while the list has a line for it; 0 for none.
    std::int64_t Ahead() const;
    // What the list said of the parts joined, once past its last line;
    // nothing before, as the list still names parts to come.
    PartsChecked Checked() const;

private:
    std::int64_t listed_;
    bool namesWhole_;
    std::int64_t next_ = 1;
    std::int64_t joined_ = 0;
    std::int64_t checked_ = 0;  // parts joined that matched a line
    bool inOrder_ = true;
    bool pastList_ = false;
};

}  // namespace quillet
