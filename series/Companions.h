// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a companion file found beside a series describes its parts: only
// then may it vouch for them, rebuild one of them or tell the series'
// length. One left by another series (an older split under the same name,
// other part sizes) describes other bytes.
#pragma once

#include <cstdint>

#include "recovery/RecoverySet.h"
#include "series/SeriesFolder.h"

namespace quillet {

enum class SetFit {
    None,   // no set, or one that names no part of the series
    Fits,
    Unfit,  // names parts of the series, but not these
};

struct SetDescription {
    SetFit fit = SetFit::None;
    // The set names the series' parts 1 to this: the series is this long.
    // 0 when it leaves a gap.
    std::int64_t parts = 0;
};

// A set fits the parts found when those it names that are there have,
// mostly, the lengths it gives them (or, past the first, the first 16 KiB
// it sums): a part cut short or grown is damage the set can mend, every
// part of another length and another start a series cut at another size.
// Only a set that names parts 1 to N says that the series is N parts long.
SetDescription DescribeSet(const RecoverySet& set, const SeriesFolder& folder);

}  // namespace quillet
