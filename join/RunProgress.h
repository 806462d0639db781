// SPDX-License-Identifier: GPL-3.0-or-later
// The percent a join run shows: of the whole run while the series' length
// is known (its parts from the next number on, there without a gap), else
// of the part being copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "files/Progress.h"

namespace quillet {

struct JoinCounters;

class RunProgress {
public:
    // hooks: the run's own; counters: the parts joined so far, as the run
    // counts them.
    RunProgress(const RunHooks& hooks, const JoinCounters& counters);
    RunProgress(const RunProgress&) = delete;
    RunProgress& operator=(const RunProgress&) = delete;

    // What the copy of one part reports through.
    const RunHooks& PartHooks() const { return partHooks_; }
    // The run's length from the series at base (its path without a number),
    // from part next on. With a list of sums that names the whole file the
    // series ends where the list ends (after part lastListed), whatever
    // lies beyond.
    void Plan(const std::string& base, std::int64_t next, std::optional<std::int64_t> lastListed);
    // The run's length is unknown from now on (a part of another number
    // was picked by hand).
    void Forget() { planned_ = -1; }
    // The part copied next is the series' next by number, counted as part of
    // the run, or one picked by hand, counted by itself.
    void NextPart(bool byNumber);
    // Between parts, at the rate of the copies' own reports unless forced.
    void Report(bool force);

private:
    using Clock = std::chrono::steady_clock;
    void PartReported(std::int64_t done, std::int64_t planned);

    const RunHooks& hooks_;
    const JoinCounters& counters_;
    RunHooks partHooks_;
    std::int64_t planned_ = -1;   // the run's bytes; -1 while unknown
    std::int64_t plannedParts_ = 0;  // the parts planned after those joined when planned
    std::int64_t joinedBefore_ = 0;  // the parts joined when planned
    bool inPlan_ = false;  // the part being copied counts as of the run
    Clock::time_point lastReport_ = Clock::now();
};

}  // namespace quillet
