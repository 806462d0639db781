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
    WriteFailed,     // the target did not take every byte (full disk)
    ReaderClosed,    // the target is a pipe whose reader has gone
    CloseFailed,     // the target took every byte, but closing it failed (full disk at write-back)
    TooLarge,        // the target's file system holds no file that long (4 GiB on vfat)
    Stopped,         // a stop was requested between two chunks
    RollbackFailed,  // the copy failed and the target could not be cut back
    Damaged,         // the bytes failed their check; the target was cut back
};

struct AppendResult {
    AppendStatus status = AppendStatus::NoPath;
    // The source's size as probed before the copy; -1 when it did not open.
    // Not set for NoPath.
    std::int64_t size = -1;
    // The source as its descriptor showed it when the copy ended, for
    // Copied: a part is deleted only while its name still leads to this.
    FileFacts source;
};

class AppendTarget;

// Copies the source over the target (append false) or onto its end. The
// target is opened only after the source opened. A copy that fails or is
// stopped after that cuts a regular target back to the length it had before
// (emptied, without append), so it never holds a torn part; when even that
// fails, the status says so. hooks count the bytes of this source. watch,
// when given, sees the bytes as they are copied; a copy it does not pass is
// cut back as a failed one.
AppendResult AppendCopy(AppendTarget& target, const std::string& source, bool append,
                        std::optional<std::int32_t> bufferSize, const RunHooks& hooks = {},
                        CopyWatch* watch = nullptr);

// The same for a target opened for this copy alone.
AppendResult AppendCopy(const std::string& target, const std::string& source, bool append,
                        std::optional<std::int32_t> bufferSize, const RunHooks& hooks = {});

// The target of the copies of one join run. A regular file stays open from
// one copy to the next while its name still leads to it; Close lets it go
// (before the user is asked anything, say), and the next copy opens it
// again by its name, as it would without this.
class AppendTarget {
public:
    explicit AppendTarget(std::string path) : path_(std::move(path)) {}
    ~AppendTarget() { Close(); }
    AppendTarget(const AppendTarget&) = delete;
    AppendTarget& operator=(const AppendTarget&) = delete;
    const std::string& Path() const { return path_; }
    // The file's bytes are waited for (an error shows in the next Flush).
    void Close();
    // The target's bytes and name are on the medium: false when they could
    // not be flushed. A target that keeps nothing (a pipe, a device) was
    // delivered as it was written.
    bool Flush();

private:
    friend class AppendOne;
    // Opens the file, or goes on with the one still open; positioned where
    // the copy starts.
    bool Open(bool append);
    // Closes a target that keeps nothing after a part: its reader sees the
    // part end. False when the close failed.
    bool Deliver();

    std::string path_;
    FilePtr file_;
    WriteBack::File written_;  // the open file's bytes on their way to the medium
    FileFacts facts_;  // size: where this copy starts
    std::int64_t end_ = 0;  // where the file's position is
    StepSize steps_;
    WriteBack writeBack_;
    bool lost_ = false;  // bytes written before Close did not reach the medium
};

// What the user is told when a copy did not happen; nullptr for the quiet
// cases (no path, a part that does not open) and for success.
const char* AppendFailureMessage(AppendStatus status);

}  // namespace quillet
