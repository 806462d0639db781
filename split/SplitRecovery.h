// SPDX-License-Identifier: GPL-3.0-or-later
// The recovery data of one split, <base>.par2 and <base>.vol0+1.par2 beside
// the parts: fed with the blocks the hasher reads as the copy moves the
// input, so that no byte of it is read twice, and written after the parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/Sha256.h"
#include "recovery/RecoveryWriter.h"

namespace quillet {

class ProgressMeter;

// The two files of baseName's recovery data, in the order they are written.
std::vector<std::string> RecoveryFileNames(const std::string& baseName);

// The recovery data's bytes for partCount parts of at most largestPart
// bytes each, named after baseName.
std::uint64_t RecoveryBytes(const std::string& baseName, std::int64_t partCount, std::int64_t largestPart);

class SplitRecovery final : public BlockSink {
public:
    SplitRecovery(const std::string& baseName, std::int64_t largestPart, const RunTuning& tuning = {});

    // On the hasher's thread for it, in order.
    void Take(const unsigned char* data, std::size_t length) override { encoder_.Add(data, length); }
    void PartEnded() override;
    void ReadFailed() override { readFailed_ = true; }

    // Once the sink has taken every part: writes both files, counted by the
    // meter, which is asked whether to stop.
    RecoveryWriteStatus Write(ProgressMeter& meter);
    // Where a write failed, and why.
    const FileFailure& Failure() const { return encoder_.Failure(); }

private:
    const std::string baseName_;
    RecoveryEncoder encoder_;
    std::int64_t parts_ = 0;
    bool readFailed_ = false;
};

}  // namespace quillet
