#include "split/SplitRecovery.h"

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "recovery/Par2Packets.h"
#include "split/SplitPlan.h"

namespace quillet {

std::vector<std::string> RecoveryFileNames(const std::string& baseName) {
    return {par2::RecoveryFileName(baseName, 0, 1), par2::IndexFileName(baseName)};
}

std::uint64_t RecoveryBytes(const std::string& baseName, std::int64_t partCount, std::int64_t largestPart) {
    std::vector<std::string> names;
    for (std::int64_t n = 1; n <= partCount; ++n) names.push_back(FileNameOf(PartName(baseName, n)));
    return RecoveryFilesSize(static_cast<std::uint64_t>(largestPart), names);
}

SplitRecovery::SplitRecovery(const std::string& baseName, std::int64_t largestPart, const RunTuning& tuning)
    : baseName_(baseName),
      encoder_(FolderOf(baseName), FileNameOf(baseName), static_cast<std::uint64_t>(largestPart), tuning) {}

void SplitRecovery::PartEnded() {
    encoder_.EndPart(FileNameOf(PartName(baseName_, ++parts_)));
}

RecoveryWriteStatus SplitRecovery::Write(ProgressMeter& meter) {
    // A part the encoder did not get whole would be described wrongly.
    if (readFailed_) return RecoveryWriteStatus::ReadFailed;
    return encoder_.Write(&meter);
}

}  // namespace quillet
