// SPDX-License-Identifier: GPL-3.0-or-later
// A series looked at without joining it: each part checked against its line
// in the list of sums, or against its description in the recovery data
// when there is no list; and, before a careful join, the first part that
// is missing where the series is known to go on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/Progress.h"

namespace quillet {

enum class PartVerdict { Ok, Failed, Missing, Unreadable };

struct CheckedPart {
    std::string name;  // as the list or the set gives it, beside the first part
    PartVerdict verdict;
};

enum class SeriesCheckStatus {
    Checked,       // every part the list or the set names was looked at
    NothingToCheck,// neither a list nor recovery data that describes the series
    UnusableList,  // a list that cannot be read
    Stopped,
    NotTold,       // the one told of each part could not take it
};

struct SeriesCheckResult {
    SeriesCheckStatus status = SeriesCheckStatus::Checked;
    std::string list;  // the list's path
    // A list or a set was there that describes other parts: not used.
    bool unfitList = false;
    bool unfitSet = false;
    std::int64_t unlisted = 0;  // for unfitList: the first part it has no line for
    std::int64_t ok = 0, failed = 0, missing = 0, unreadable = 0;
    // The parts found damaged or missing that the recovery data can rebuild.
    std::vector<std::string> rebuildable;
};

// base: the series' path without its number suffix. told hears each part's
// verdict as it is reached, and returns false when it could not take it.
SeriesCheckResult CheckSeries(const std::string& base, const RunHooks& hooks,
                              const std::function<bool(const CheckedPart&)>& told);

// The first part of base's series that is not there, up to the last one
// its list of sums or its recovery data names (those that describe its
// parts), or up to the last part found; one the recovery data can rebuild
// is no gap. Nothing when the series is whole as far as can be seen.
struct SeriesGap {
    std::optional<std::string> missing;
    bool stopped = false;  // while the recovery data was read
};
SeriesGap FirstMissingPart(const std::string& base, const RunHooks& hooks);

}  // namespace quillet
