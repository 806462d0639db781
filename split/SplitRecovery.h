// SPDX-License-Identifier: GPL-3.0-or-later
// The recovery data of one split, <base>.par2 and its volumes beside the
// parts: fed with the blocks the hasher reads as the copy moves the input,
// so that no byte of it is read twice, and written after the parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/Sha256.h"
#include "recovery/RecoveryWriter.h"

namespace quillet {

class ProgressMeter;

// The parts of a split as the recovery data sees them: how many, how long.
struct RecoveryParts {
    std::int64_t count = 0;
    std::int64_t size = 0;      // each but the last
    std::int64_t lastSize = 0;  // 0: as long as the others
    std::uint32_t redundancy = 1;
};

// The files of baseName's recovery data for such parts, in the order they
// are named: the volumes, then the index.
std::vector<std::string> RecoveryFileNames(const std::string& baseName, const RecoveryParts& parts);

// The recovery data's bytes for those parts, named after baseName.
std::uint64_t RecoveryBytes(const std::string& baseName, const RecoveryParts& parts);

// The recovery data of a split of standard input, whose parts are known
// only at its end: made from the parts as they were written, read once
// more (from the page cache, mostly), counted by the meter and stopped by it.
RecoveryWriteStatus WriteRecoveryFromParts(const std::string& baseName, const RecoveryParts& parts,
                                           ProgressMeter& meter);

class SplitRecovery final : public BlockSink {
public:
    // The first 16 KiB of each part are read from input ahead of the copy:
    // the order of the slices' constants needs every part's ID before the
    // first byte is added up.
    SplitRecovery(const std::string& baseName, const RecoveryParts& parts, int input);

    // On the hasher's thread for it, in order.
    void Take(const unsigned char* data, std::size_t length) override {
        if (encoder_) encoder_->Add(data, length);
    }
    void PartEnded() override;
    void ReadFailed() override { readFailed_ = true; }

    // Once the sink has taken every part: writes the files, counted by the
    // meter, which is asked whether to stop.
    RecoveryWriteStatus Write(ProgressMeter& meter);
    // The files it writes, in the order they are named.
    std::vector<std::string> Files() const;
    // Where a write failed, and why.
    FileFailure Failure() const { return encoder_ ? encoder_->Failure() : FileFailure{}; }

private:
    const std::string baseName_;
    const RecoveryParts parts_;
    std::optional<RecoveryEncoder> encoder_;
    std::int64_t ended_ = 0;
    bool readFailed_ = false;
};

}  // namespace quillet
