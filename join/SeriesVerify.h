// SPDX-License-Identifier: GPL-3.0-or-later
// A series looked at without joining it: each part checked against its line
// in the list of sums, or against its description in the recovery data
// when there is no list, the whole against its line, and what the recovery
// data can rebuild; a series mended from its recovery data without a join;
// and, before a careful join, the first part that is missing where the
// series is known to go on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/Progress.h"
#include "recovery/RecoverySet.h"

namespace quillet {

enum class PartVerdict { Ok, Failed, Missing, Unreadable };

struct CheckedPart {
    std::string name;  // as the list or the set gives it, beside the first part
    PartVerdict verdict;
    // The line for the joined file (the series' base name), told after the
    // parts: their bytes in turn against it.
    bool whole = false;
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
    // Every part as it was found, in the series' order.
    std::vector<CheckedPart> parts;
    // The list's line for the whole, when it has one and every part could
    // be read: Ok or Failed.
    std::optional<PartVerdict> whole;
    // For a part damaged or missing, the recovery data that fits the
    // series, read whole: its input slices not where and as they should
    // be (all of the files it describes), and its recovery blocks.
    bool recoveryRead = false;
    std::uint64_t missingBlocks = 0, recoveryBlocks = 0;
    // The parts found damaged or missing that the recovery data can
    // rebuild: all of them at once, or none.
    std::vector<std::string> rebuildable;
};

// What a check found, as par2 verify tells it by its exit status.
enum class SeriesState {
    Whole,        // every part and the whole as their lines or the set say
    Repairable,   // a part damaged or missing, each one the recovery data rebuilds
    NotRepairable,// anything else, and a series that could not be checked
};
SeriesState StateOf(const SeriesCheckResult& result);

// base: the series' path without its number suffix. told hears each part's
// verdict as it is reached, and returns false when it could not take it.
SeriesCheckResult CheckSeries(const std::string& base, const RunHooks& hooks,
                              const std::function<bool(const CheckedPart&)>& told);

// Each part of base's series found damaged or missing that its recovery
// data can rebuild, rebuilt under its own name, the file that was there
// kept beside it (as a join keeps it), nothing joined; then the series
// checked again.
struct RepairedPart {
    std::string name;
    std::string keptAs;  // the damaged file's new name; empty for a part that was missing
};
struct UnrepairedPart {
    std::string name;
    // What the rebuild said; NotEnough also for a part never tried, as the
    // check found the data too small, or no recovery data for it.
    RebuildStatus status = RebuildStatus::NotEnough;
};
struct SeriesRepairResult {
    SeriesCheckResult before;  // the check that chose what to rebuild
    SeriesCheckResult after;   // the check after the rebuild; before when nothing was rebuilt
    std::vector<RepairedPart> rebuilt;
    std::vector<UnrepairedPart> left;  // damaged or missing parts not rebuilt
    bool stopped = false;
};
SeriesRepairResult RepairSeries(const std::string& base, const RunHooks& hooks);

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
