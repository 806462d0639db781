// SPDX-License-Identifier: GPL-3.0-or-later
// The one copy of the split and the join: N bytes from the source's
// position to the destination's. The kernel copies where it can, in steps
// short enough for the progress and a stop request; where it refuses, the
// bytes go through the buffer in chunks of its size, the last chunk shorter.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillet {

class ProgressMeter;
class WriteBack;

// Messages both copies share.
inline constexpr const char* kNoMemoryMessage =
    "Nemohu alokovat pamět -> je nutné zmenšit velikost bufferu v konfiguraci";
inline constexpr const char* kCannotOpenOutputMessage = "Nemohu otevřít výstupní soubor";

enum class CopyResult {
    Done,
    ShortRead,     // the source ended or failed before N bytes
    WriteFailed,   // the destination took fewer bytes than given
    TooLarge,      // the destination's file system holds no file that long
    Stopped,       // a stop was requested between two steps or chunks, or while a
                   // write waited for a pipe or a device to take more
    ReaderClosed,  // the destination is a pipe whose reader has gone: of what
                   // it was given, some may never have been read
};

// How a copy ended, with the system's error of the step that failed (0 for
// none: done, stopped, or a source that ended early).
struct CopyOutcome {
    CopyResult status = CopyResult::Done;
    int error = 0;
    friend bool operator==(const CopyOutcome& outcome, CopyResult status) { return outcome.status == status; }
};

// How many bytes the next in-kernel step asks for (the last step also takes
// a tail of up to half a step): as many as take a small part of a second. A step that moved the bytes themselves stays small, so a
// device that suddenly slows down (a USB stick once the page cache is full)
// holds one step up for a fraction of a second at most; steps the kernel
// answers faster than any copy of bytes could (extents shared on btrfs or
// XFS) may grow much larger.
class StepSize {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::int64_t kFirst = 256 * 1024;
    static constexpr std::int64_t kMin = 64 * 1024;
    static constexpr std::int64_t kCopiedCap = 1024 * 1024;
    static constexpr std::int64_t kSharedCap = std::int64_t{1} << 30;
    static constexpr Clock::duration kTarget = std::chrono::milliseconds(50);
    // Bytes per second beyond which a step cannot have copied its bytes.
    static constexpr std::int64_t kSharedRate = std::int64_t{16} << 30;

    std::int64_t Next() const { return next_; }
    // A step of `bytes` took `took`.
    void After(std::int64_t bytes, Clock::duration took);

private:
    std::int64_t next_ = kFirst;
};

// source and destination are descriptors; both positions move on by what
// was copied. buffer holds at least chunk bytes; chunk is at least 1.
// Nothing is ever written that was not read. meter, when given, counts every
// step and is asked before each whether to stop; its tuning may leave the
// copy to the buffer. steps, when given, carries
// the step size from one copy of a run to the next. writeBack, when given,
// has seen Begin for destination: it is told every step and counts the
// meter by what reached the medium.
CopyOutcome CopyChunks(int source, int destination, std::int64_t bytes, char* buffer, std::int32_t chunk,
                       ProgressMeter* meter = nullptr, StepSize* steps = nullptr, WriteBack* writeBack = nullptr);

}  // namespace quillet
