// SPDX-License-Identifier: GPL-3.0-or-later
// Cutting the input into its parts, and the batch file beside them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/Failure.h"
#include "files/FileIo.h"
#include "files/Progress.h"
#include "series/RunLock.h"
#include "recovery/RecoveryWriter.h"
#include "split/ChecksumFile.h"

namespace quillet {

struct SplitJob {
    // The file to split; for standard input, the name the whole goes by
    // (the list of sums' last line, the batch file's target).
    std::string input;
    std::string baseName;   // parts are baseName.001, .002, ...
    std::int64_t plannedSize = 0;  // the input's size when the plan was made
    std::int64_t partSize = 0;
    std::int64_t partCount = 0;
    std::int64_t lastPartSize = 0;
    bool writeBat = false;
    bool writeChecksums = false;  // <base>.sha256 beside the parts
    bool writeRecovery = false;   // <base>.par2 and its volumes <base>.vol….par2 beside the parts
    std::uint32_t recoveryParts = 1;  // how many lost parts the recovery data rebuilds
    // The configured buffer size; nothing when unusable. The window takes
    // no input while a run works, so it cannot change during the run.
    std::optional<std::int32_t> bufferSize;
    RunHooks hooks;  // progress in bytes of the input
    // The input is standard input (a pipe), read once to its end: its
    // length, and so partCount and lastPartSize, is known only there.
    bool standardInput = false;
};

enum class SplitStatus {
    Done,
    BadBuffer,       // the buffer size reads below 1
    NoMemory,        // the buffer could not be allocated
    InputNotOpen,
    InputChanged,    // the input is not the size the plan was made for
    OverInput,       // a part or a file beside them would replace the input
    TooLarge,        // a file the split writes is larger than the folder or the process may have one
    Busy,            // another run writes this series or a name of it; nothing was written
    PartNotCreated,  // the parts before it stay; the batch file is still written
    InputShrank,     // cut short as it was split: everything written was removed
    ReadFailed,      // the input could not be read on (a failing medium); the torn part was removed
    InputChangedDuringSplit,  // written to or replaced as it was split: everything written was removed
    WriteFailed,     // the torn part was removed
    Stopped,         // on request, between two chunks (the torn part was removed),
                     // or while the recovery data was written (the parts stay)
    InputEmpty,      // standard input ended before its first byte: nothing was written
    TooManyParts,    // standard input went on past the last part's number: every part was removed
};

enum class BatStatus {
    NotWritten,  // not asked for, or the split did not get far enough
    Written,
    BadNames,     // a name the command interpreter cannot take
    NotCreated,
    WriteFailed,  // removed again
};

// A file an earlier split of the series left, which a join would take for
// this one's, as it was found: it is deleted only while it is still so.
struct StaleFile {
    enum class Kind {
        Part,      // follows the new parts' numbers: a join would take it as a part
        Bat,       // that split's batch file, when this one wrote none or
                   // another: it would rebuild the older file's parts
        SumsList,  // that split's list of sums, when this one wrote none: a
                   // join would find every new part damaged
        Recovery,  // that split's recovery files, when this one wrote none
                   // or others: they would "repair" new parts back to old
    };
    Kind kind;
    std::string path;
    FileFacts facts{};

    // The same name found as the same kind, whatever its facts were then.
    bool operator==(const StaleFile& other) const { return kind == other.kind && path == other.path; }
};

// For TooLarge: what holds the split back, before anything was written.
struct FileTooLarge {
    enum class Limit { FileSystem, Process };
    Limit limit = Limit::FileSystem;
    std::string fileSystem;   // for FileSystem: "FAT"
    std::int64_t most = 0;    // the largest file allowed, in bytes
    std::int64_t wanted = 0;  // the largest file the split would write
    bool recovery = false;    // that file is the recovery data, the parts fit
};

struct SplitResult {
    SplitStatus status = SplitStatus::Done;
    // For InputNotOpen, PartNotCreated, ReadFailed and WriteFailed: on which
    // file, with which error; for the input that changed or that the
    // series would replace, and a series' name taken, the file alone.
    FileFailure failure{};
    BatStatus bat = BatStatus::NotWritten;
    ChecksumStatus checksums = ChecksumStatus::NotWritten;
    // Nothing when not asked for, or the split did not get that far.
    std::optional<RecoveryWriteStatus> recovery{};
    FileFailure recoveryFailure{};  // for a recovery that failed to write
    std::int64_t partsWritten = 0;
    // Left from an earlier split: its parts past the new ones, in order,
    // then the files beside them that describe that split's parts, not
    // these (its batch file, list of sums and recovery files).
    std::vector<StaleFile> staleFiles;
    // The series stays this run's while the user decides about staleFiles.
    std::shared_ptr<RunLock> lock;
    std::optional<FileTooLarge> tooLarge{};
    // For Busy: the kind of run that writes the series or one of its names.
    RunLock::Run busyWith = RunLock::Run::None;
    // The files the terminal names: the parts' name without a number, and
    // the input (empty for standard input).
    std::string baseName;
    std::string input;
};

// What the user is told; nothing where nothing is said.
std::optional<std::string> SplitFailureMessage(const SplitResult& result, Audience audience = Audience::Window);
std::optional<std::string> BatFailureMessage(BatStatus status);

// Everything the user is told at a split's end, in the order it is shown:
// the split's own message, the batch file's, the list of sums', the
// recovery data's. Empty for a split that went as planned.
std::vector<std::string> SplitEndMessages(const SplitResult& result, Audience audience = Audience::Window);

// Writes the parts and, when asked, the batch file. A part that could not
// be written whole is removed.
SplitResult RunSplit(const SplitJob& job);

// The parts after the last one, baseName.(partCount+1) and on, as long as
// each is a plain file (no link, no folder) and not the input.
std::vector<StaleFile> FindStaleParts(const std::string& baseName, std::int64_t partCount,
                                      const FileIdentity& input);
// The offer to delete what an earlier split left, each file named as what
// it is.
std::string StaleFilesQuestion(const std::vector<StaleFile>& staleFiles);
// The same told where nobody is asked (a run from a script): they stay.
std::string StaleFilesNotice(const std::vector<StaleFile>& staleFiles);
// Told where nobody is asked, of the companions that were deleted.
std::string StaleFilesRemovedNotice(const std::vector<StaleFile>& staleFiles);
// Of what an earlier split left, the files beside its parts: they describe
// parts that this split replaced, and are of no use to anyone any more.
std::vector<StaleFile> StaleCompanions(const std::vector<StaleFile>& staleFiles);

// What their deletion left.
struct StaleDeletion {
    std::size_t failed = 0;  // the file system would not delete them
    // Changed or replaced since they were found: kept as they are now.
    std::vector<std::string> changed;
    // Another file came under such a name as it was deleted and could not
    // be put back there: the name it is kept under, beside it.
    std::vector<std::pair<std::string, std::string>> keptAside;
};
// Deletes each only as the very file that was found, unchanged.
StaleDeletion DeleteStaleFiles(const std::vector<StaleFile>& staleFiles,
                               const std::function<void(RemovalStep)>& pause = {});
// Told when `kept` of them would not go.
std::string StaleFilesKeptMessage(std::size_t kept);
// Everything told after the deletion, in order; empty when all went.
std::vector<std::string> StaleDeletionMessages(const StaleDeletion& deletion);

// Writes baseName.bat for partCount parts joined into the input's name.
BatStatus WriteBatFile(const std::string& baseName, const std::string& input, std::int64_t partCount);

}  // namespace quillet
