#include "join/RunProgress.h"

#include <algorithm>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "join/JoinRun.h"
#include "series/SeriesNames.h"

namespace quillet {

RunProgress::RunProgress(const RunHooks& hooks, const JoinCounters& counters) : hooks_(hooks), counters_(counters) {
    partHooks_.stopRequested = hooks.stopRequested;
    partHooks_.tuning = hooks.tuning;
    if (hooks.progress)
        partHooks_.progress = [this](std::int64_t done, std::int64_t planned) { PartReported(done, planned); };
}

void RunProgress::Plan(const std::string& base, std::int64_t next, std::optional<std::int64_t> lastListed) {
    std::int64_t bytes = 0;
    std::int64_t n = next;
    for (;; ++n) {
        if (lastListed && n > *lastListed) break;
        const FileFacts part = FactsOf(base + PartSuffix(n));
        if (!part.regular) break;
        bytes += part.size;
    }
    plannedParts_ = n - next;
    joinedBefore_ = counters_.joined;
    planned_ = counters_.total + bytes > 0 ? counters_.total + bytes : -1;
}

void RunProgress::NextPart(bool byNumber) {
    inPlan_ = byNumber && planned_ > 0 && counters_.joined - joinedBefore_ < plannedParts_;
}

void RunProgress::PartReported(std::int64_t done, std::int64_t planned) {
    if (!inPlan_ || planned_ <= 0) {
        hooks_.progress(done, planned);
        return;
    }
    lastReport_ = Clock::now();
    hooks_.progress(std::min(counters_.total + done, planned_), planned_);
}

void RunProgress::Report(bool force) {
    if (!hooks_.progress || planned_ <= 0 || counters_.joined - joinedBefore_ > plannedParts_) return;
    const Clock::time_point now = Clock::now();
    if (!force && now - lastReport_ < ProgressMeter::kInterval) return;
    lastReport_ = now;
    hooks_.progress(std::min(counters_.total, planned_), planned_);
}

}  // namespace quillet
