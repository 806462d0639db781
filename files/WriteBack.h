// SPDX-License-Identifier: GPL-3.0-or-later
// Write-back that follows the copy: what a copy wrote is sent to the medium
// soon after, and older ranges are waited for, so that little stays dirty in
// memory, the final flush waits for little, and the percent shown counts
// bytes that are on the medium, not bytes that are in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace quillet {

class ProgressMeter;

class WriteBack {
public:
    using Clock = std::chrono::steady_clock;
    // Write-back starts for each this many bytes written...
    static constexpr std::int64_t kKick = 4 << 20;
    // ...and the copy waits while more is on its way than the medium takes
    // in about half a second, within these bounds: a slow stick is written
    // at its own pace, a fast disk is kept busy.
    static constexpr std::int64_t kMinInFlight = 16 << 20;
    static constexpr std::int64_t kMaxInFlight = 128 << 20;
    static constexpr double kLagSeconds = 0.5;

    // The meter is advanced by the bytes known to be on the medium; a file
    // that has no write-back (a pipe, a device) advances it as it is written.
    void SetMeter(ProgressMeter* meter);

    // fd is written from offset on (regular: it has write-back of its own).
    void Begin(int fd, std::int64_t offset, bool regular);
    // length more bytes were written to the file of Begin. False when an
    // earlier range failed to reach the medium.
    bool Wrote(std::int64_t length);
    // The file of Begin is whole: its tail starts on its way.
    void Finish();
    // Waits until every range of fd is on the medium, in slices; stop (when
    // given) is asked between them. False on a failed range, or when stopped
    // (stopped then says so).
    bool Settle(int fd, const ProgressMeter* stop = nullptr, bool* stopped = nullptr);
    // Nothing of fd is waited for any more (it is about to close).
    void Drop(int fd);
    // Every range of fd has been waited for.
    bool Settled(int fd) const;
    // How much may be on its way now.
    std::int64_t Window() const { return window_; }

private:
    struct Range {
        int fd;
        std::int64_t from;
        std::int64_t to;
        ProgressMeter* meter;
    };
    bool WaitOldest();
    void Kick();

    ProgressMeter* meter_ = nullptr;
    std::deque<Range> ranges_;  // started, oldest first
    std::int64_t inFlight_ = 0;
    int fd_ = -1;
    bool tracked_ = false;  // the file of Begin has write-back
    std::int64_t unsent_ = 0;  // from here on, nothing of fd_ was sent yet
    std::int64_t end_ = 0;
    std::int64_t window_ = kMinInFlight;
    double rate_ = 0;  // bytes per second reaching the medium, smoothed
    Clock::time_point lastWait_{};  // when the last wait ended
    std::deque<int> failed_;  // files a range of which did not reach the medium
};

}  // namespace quillet
