// SPDX-License-Identifier: GPL-3.0-or-later
// Copying a whole file over a target or onto its end: the one copy step of
// the join.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "files/ChunkedCopy.h"
#include "files/CopyWatch.h"
#include "files/Failure.h"
#include "files/FileIo.h"
#include "files/Progress.h"
#include "files/WriteBack.h"

namespace quillet {

enum class AppendStatus {
    Copied,          // every byte of the source reached the target
    NoPath,          // target or source path empty; nothing happened
    SourceNotOpen,   // the source does not open (missing, not a regular file)
    BadBuffer,       // the buffer size reads below 1
    NoMemory,        // the buffer could not be allocated
    SourceIsTarget,  // the source is the target itself
    TargetNotOpen,   // the target does not open
    SourceChanged,   // the source was written to (or its size changed) during the copy
    ReadFailed,      // the source could not be read on (a failing medium)
    WriteFailed,     // the target did not take every byte (full disk)
    ReaderClosed,    // the target is a pipe whose reader has gone
    CloseFailed,     // the target took every byte, but closing it failed (full disk at write-back)
    TooLarge,        // the target's file system holds no file that long (4 GiB on vfat)
    Stopped,         // a stop was requested between two chunks
    RollbackFailed,  // the copy failed and the target could not be cut back
    Damaged,         // the bytes failed their check; the target was cut back
    TargetBusy,      // another run holds the file the target's name led to; nothing was written
    TargetReplaced,  // the target's name no longer leads to the file the run writes; nothing was written
    TargetChanged,   // another program changed the length of the file the run writes; nothing was written
};

struct AppendResult {
    AppendStatus status = AppendStatus::NoPath;
    // The source's size as probed before the copy; -1 when it did not open.
    // Not set for NoPath.
    std::int64_t size = -1;
    // The source as its descriptor showed it when the copy ended, for
    // Copied: a part is deleted only while its name still leads to this.
    FileFacts source;
    // On which file the copy failed (the source or the target) and, where
    // the system gave a cause, with which error.
    FileFailure failure;
};

class AppendTarget;
class RunLock;

// Copies the source over the target (append false) or onto its end. The
// target is opened only after the source opened, and emptied only after it
// is known to be no name of the source. A copy that fails or is stopped
// after that cuts a regular target back to the length it had before
// (emptied, without append), so it never holds a torn part; when even that
// fails, the status says so. hooks count the bytes of this source. watch,
// when given, sees the bytes as they are copied; a copy it does not pass is
// cut back as a failed one.
// ahead, when given with a watch, is the source copied next: while the
// watch works out its verdict, a regular target takes that source's first
// bytes on past this copy (no more than the write-back window), which its
// own copy then goes on from; anything else done with the target cuts them
// off first, and a verdict against this copy cuts them back with it.
AppendResult AppendCopy(AppendTarget& target, const std::string& source, bool append,
                        std::optional<std::int32_t> bufferSize, const RunHooks& hooks = {},
                        CopyWatch* watch = nullptr, const std::string& ahead = {});

// The same for a target opened for this copy alone.
AppendResult AppendCopy(const std::string& target, const std::string& source, bool append,
                        std::optional<std::int32_t> bufferSize, const RunHooks& hooks = {});

// What became of the file a run writes since the run last wrote it.
enum class TargetState {
    AsLeft,    // the name leads to it, and it is as long as the run left it
    Replaced,  // the name leads to another file, or nowhere: the joined bytes are not under it
    Changed,   // another program made it longer or shorter
};

// The target of the copies of one join run: one file from the first copy to
// the run's end, never opened again by its name. A regular file stays open
// all along, across the questions too; a pipe or a device is closed after
// each part, so that its reader sees the part end, and opened again only
// while its name still leads to it.
class AppendTarget {
public:
    // lock, when given, takes the file from the moment it is opened, before
    // anything is written to it.
    explicit AppendTarget(std::string path, RunLock* lock = nullptr) : path_(std::move(path)), lock_(lock) {
        writeBack_.FlushAlong(&flushBeside_);
    }
    ~AppendTarget() { Close(); }
    AppendTarget(const AppendTarget&) = delete;
    AppendTarget& operator=(const AppendTarget&) = delete;
    const std::string& Path() const { return path_; }
    // Lets the file go; its bytes are waited for (an error shows in the next
    // Flush). Nothing opens it again.
    void Close();
    // The target's bytes and name are on the medium: false when they could
    // not be flushed. A target that keeps nothing (a pipe, a device) was
    // delivered as it was written.
    bool Flush();
    // Waits for the bytes written so far to reach the medium (before the
    // user is asked something); an error shows in the next Flush. Bytes
    // copied ahead of their own copy are cut off first, by Flush and Close
    // too: the target holds only what was joined.
    void Settle();
    // The file the run writes against its name and the length the run left;
    // AsLeft before anything was opened.
    TargetState Check() const;
    // That file; nothing valid before it was opened.
    const FileIdentity& Identity() const { return identity_; }
    // path names that file, also spelt another way where the file system
    // folds case.
    bool IsNamedBy(const std::string& path, const FileIdentity& identity) const;

private:
    friend class AppendOne;
    // Opens the file the first time, without emptying it, and locks it; or
    // goes on with the one open, as the run left it. Positioned at its end.
    // Nothing when the copy may go on, else why not.
    std::optional<AppendStatus> Open();
    // Empties a regular file (the copy goes over it); false when it would not.
    bool Empty();
    // Closes a target that keeps nothing after a part: its reader sees the
    // part end. False when the close failed.
    bool Deliver();
    // What Flush says once the file was flushed (or not), with what the
    // flushes beside the copy and the write-back found.
    bool Flushed(bool flushed);
    // The source just opened at path is the target: the same file, or its
    // name spelt another way where the target's folder folds names.
    bool IsOpenedFrom(const std::string& path, const FileIdentity& identity);
    // Cuts the target back to end_ and lets the source copied ahead go;
    // its watch forgets those bytes while it is still there to be told.
    void CutAhead(bool tellWatch = true);

    // The first bytes of the source to be copied next, past end_, copied
    // while the verdict on the copy before them was worked out.
    struct Ahead {
        std::string path;
        FilePtr input;
        FileFacts facts;
        std::int64_t copied = 0;
        CopyWatch* watch = nullptr;
        bool broken = false;  // a step failed: its bytes in the target are unknown
    };

    std::string path_;
    RunLock* lock_;
    FilePtr file_;
    FileIdentity identity_;  // of the file first opened: the only one the run writes
    WriteBack::File written_;  // the open file's bytes on their way to the medium
    FileFacts facts_;  // size: where this copy starts
    std::int64_t end_ = 0;  // the length the run left a regular file at
    StepSize steps_;
    // Closing the open file may report an error of its own: each copy
    // closes a duplicate to see it.
    bool closeMayFail_ = true;
    // Where the target's folder folds names; asked once.
    std::optional<bool> foldsNames_;
    int openError_ = 0;  // why it did not open
    // Before the write-back, which tells it what reached the medium.
    FlushBeside flushBeside_;
    WriteBack writeBack_;
    bool lost_ = false;  // bytes written before Close did not reach the medium
    // The descriptor's offset is end_ plus the bytes copied ahead.
    bool atEnd_ = false;
    std::optional<Ahead> ahead_;
};

// Said when a run ends as its target's name no longer leads to the file it
// wrote, or as another program changed that file: nothing more was deleted.
inline constexpr const char* kTargetReplacedMessage =
    "Výsledný soubor byl mezitím nahrazen nebo přesunut -> spojená data pod jeho jménem nejsou, "
    "spojené soubory nebyly smazány";
inline constexpr const char* kTargetChangedMessage =
    "Výsledný soubor mezitím změnil jiný program -> spojené soubory nebyly smazány";

// What the user is told when a copy did not happen; nothing for the quiet
// cases (no path, a part that does not open) and for success.
std::optional<std::string> AppendFailureMessage(AppendStatus status, const FileFailure& failure = {},
                                                Audience audience = Audience::Window);

}  // namespace quillet
