// SPDX-License-Identifier: GPL-3.0-or-later
// Cutting the input into its parts, and the batch file beside them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/FileIo.h"
#include "files/Progress.h"
#include "files/RunLock.h"
#include "recovery/RecoveryWriter.h"
#include "split/ChecksumFile.h"

namespace quillet {

struct SplitJob {
    std::string input;      // the file to split
    std::string baseName;   // parts are baseName.001, .002, ...
    std::int64_t plannedSize = 0;  // the input's size when the plan was made
    std::int32_t partSize = 0;
    std::int64_t partCount = 0;
    std::int64_t lastPartSize = 0;
    bool writeBat = false;
    bool writeChecksums = false;  // <base>.sha256 beside the parts
    bool writeRecovery = false;   // <base>.par2 and <base>.vol0+1.par2 beside the parts
    // The configured buffer size; nothing when unusable. The window takes
    // no input while a run works, so it cannot change during the run.
    std::optional<std::int32_t> bufferSize;
    RunHooks hooks;  // progress in bytes of the input
};

enum class SplitStatus {
    Done,
    BadBuffer,       // the buffer size reads below 1
    NoMemory,        // the buffer could not be allocated
    InputNotOpen,
    InputChanged,    // the input is not the size the plan was made for
    OverInput,       // a part or a file beside them would replace the input
    Busy,            // another run writes this series; nothing was written
    PartNotCreated,  // the parts before it stay; the batch file is still written
    InputShrank,     // the torn part was removed
    WriteFailed,     // the torn part was removed
    Stopped,         // on request, between two chunks (the torn part was removed),
                     // or while the recovery data was written (the parts stay)
};

enum class BatStatus {
    NotWritten,  // not asked for, or the split did not get far enough
    Written,
    BadNames,     // a name the command interpreter cannot take
    NotCreated,
    WriteFailed,  // removed again
};

struct SplitResult {
    SplitStatus status = SplitStatus::Done;
    BatStatus bat = BatStatus::NotWritten;
    ChecksumStatus checksums = ChecksumStatus::NotWritten;
    // Nothing when not asked for, or the split did not get that far.
    std::optional<RecoveryWriteStatus> recovery{};
    std::int64_t partsWritten = 0;
    // Files that follow the new parts' numbers, left from an earlier split:
    // a join would take them as parts. Last, that split's list of sums and
    // its recovery files, where this one wrote none: a join would find every
    // new part damaged.
    std::vector<std::string> staleParts;
    // The series stays this run's while the user decides about staleParts.
    std::shared_ptr<RunLock> lock;
};

// What the user is told; nothing (nullptr) where nothing is said.
std::optional<std::string> SplitFailureMessage(const SplitResult& result);
const char* BatFailureMessage(BatStatus status);

// Everything the user is told at a split's end, in the order it is shown:
// the split's own message, the batch file's, the list of sums', the
// recovery data's. Empty for a split that went as planned.
std::vector<std::string> SplitEndMessages(const SplitResult& result);

// Writes the parts and, when asked, the batch file. A part that could not
// be written whole is removed.
SplitResult RunSplit(const SplitJob& job);

// The parts after the last one, baseName.(partCount+1) and on, as long as
// each is a plain file (no link, no folder) and not the input.
std::vector<std::string> FindStaleParts(const std::string& baseName, std::int64_t partCount,
                                        const FileIdentity& input);
// The offer to delete them, and the deletion: how many would not go.
std::string StalePartsQuestion(const std::vector<std::string>& staleParts);
std::size_t DeleteStaleParts(const std::vector<std::string>& staleParts);
// Told when `kept` of them would not go.
std::string StalePartsKeptMessage(std::size_t kept);

// Writes baseName.bat for partCount parts joined into the input's name.
BatStatus WriteBatFile(const std::string& baseName, const std::string& input, std::int64_t partCount);

}  // namespace quillet
