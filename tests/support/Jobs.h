// SPDX-License-Identifier: GPL-3.0-or-later
// Runs set up as the window sets them up, for the tests without a window.
#pragma once

#include <cstdint>
#include <string>

#include "join/JoinRun.h"
#include "split/SplitPlan.h"
#include "split/SplitRun.h"

namespace quillet::test {

// A split of a file of size bytes by the plan the window would show.
inline SplitJob SplitJobFor(const std::string& input, const std::string& baseName, std::int64_t size,
                            std::int32_t partSize, std::int32_t buffer = 65536) {
    const SplitPlan plan = PlanSplit(size, partSize);
    SplitJob job;
    job.input = input;
    job.baseName = baseName;
    job.plannedSize = size;
    job.partSize = partSize;
    job.partCount = plan.PartCount;
    job.lastPartSize = plan.LastPartSize;
    job.bufferSize = buffer;
    return job;
}

// A join into target that may replace it.
inline JoinJob JoinJobFor(const std::string& target, bool deleting = false, std::int32_t buffer = 65536) {
    JoinJob job;
    job.target = target;
    job.consent.confirmed = true;
    job.deleteJoined = deleting;
    job.bufferSize = buffer;
    return job;
}

}  // namespace quillet::test
