#include "split/SplitSettings.h"

#include <algorithm>

#include "settings/BufferSize.h"

namespace quillet {

SplitJob MakeSplitJob(const SplitSettings& settings, const SplitPlan& plan, std::int64_t probedSize) {
    SplitJob job;
    job.input = settings.input;
    job.baseName = settings.baseName;
    job.plannedSize = PlannedInputSize(plan, probedSize);
    job.partSize = settings.partSize;
    job.partCount = plan.PartCount;
    job.lastPartSize = plan.LastPartSize;
    job.writeBat = settings.writeBat;
    job.writeChecksums = settings.writeChecksums;
    job.writeRecovery = settings.writeRecovery;
    job.recoveryParts = std::max<std::uint32_t>(settings.recoveryParts, 1);
    job.bufferSize = UsableBufferSize(settings.bufferSize);
    return job;
}

}  // namespace quillet
