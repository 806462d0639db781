// SPDX-License-Identifier: GPL-3.0-or-later
// Write-back that follows the copy: what a copy wrote is sent to the medium
// soon after, and older ranges are waited for, so that little stays dirty in
// memory, the final flush waits for little, and the percent shown counts
// bytes that are on the medium, not bytes that are in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "files/Flusher.h"

namespace quillet {

class ProgressMeter;

// How fast the medium takes what is sent to it, from the waits for ranges
// sent: a wait that had to wait marks a moment the medium was busy up to, and
// the bytes finished since the last such moment (or since they were sent,
// when that was later) took the medium that long. A range already done when
// waited for adds its bytes to the next such interval, never a burst of its
// own: when it was done is not known. Smoothed over about a second.
class MediumPace {
public:
    using Clock = std::chrono::steady_clock;
    // A wait this short found its range done.
    static constexpr Clock::duration kBlocked = std::chrono::microseconds(250);
    static constexpr Clock::duration kSpan = std::chrono::seconds(1);

    // A range of bytes, sent at sent, was waited for from asked until
    // returned; last: nothing else was on its way then.
    void Waited(std::int64_t bytes, Clock::time_point sent, Clock::time_point asked, Clock::time_point returned,
                bool last);
    // Bytes a second, 0 while not known.
    double Rate() const;

private:
    struct Sample {
        std::int64_t bytes;
        Clock::duration took;
    };
    std::deque<Sample> samples_;
    std::int64_t bytes_ = 0;  // of the samples
    Clock::duration took_{};  // of the samples
    std::int64_t pending_ = 0;  // finished, the time they took not known yet
    Clock::time_point pendingFrom_{};  // the medium had them from then on
    Clock::time_point busyUntil_{};  // the last wait that had to wait returned
};

// Flushes a file the write-back sends to the medium, now and then, on a
// thread of its own while the writing goes on. A disk with a cache of its
// own (a virtual disk: its host's memory) would otherwise be handed all of
// it by the flush at the end, and the run would wait for that. Each flush
// goes through a descriptor opened for it: it sees only failures that came
// after it opened, and takes none away from the file's own descriptor,
// whose flush at the end still reports them. A failed flush stays failed.
class FlushBeside {
public:
    // After this many more bytes reached the medium, once the last flush came back.
    static constexpr std::int64_t kStep = std::int64_t{32} << 20;

    FlushBeside() = default;
    // Waits for a flush on its way.
    ~FlushBeside() { Wait(); }
    FlushBeside(const FlushBeside&) = delete;
    FlushBeside& operator=(const FlushBeside&) = delete;

    // The run's own step; 0 or less: kStep.
    void SetStep(std::int64_t bytes) { step_ = bytes; }
    // bytes more of the regular file behind fd reached the medium.
    void Reached(int fd, std::int64_t bytes);
    // Waits for a flush on its way: Failed then says all there is.
    void Wait();
    // A flush did not come back good: what reached the medium may be lost.
    bool Failed() const { return failed_; }
    // Flushes started so far.
    std::int64_t Started() const { return started_; }

private:
    // The flush on its way came back.
    void Took(bool flushed);

    std::int64_t step_ = 0;
    std::int64_t since_ = 0;  // bytes that reached the medium since the last flush began
    std::int64_t started_ = 0;
    int own_ = -1;  // the descriptor the flush on its way goes through
    bool failed_ = false;
    Flusher flusher_;
};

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

    // One file written through the write-back. Its ranges, and a failure of
    // any of them, stay its own: the system gives a closed descriptor's
    // number to the next file it opens, a handle is never given twice.
    class File {
    public:
        File() = default;
        explicit operator bool() const { return id_ != 0; }

    private:
        friend class WriteBack;
        File(std::uint64_t id, int fd) : id_(id), fd_(fd) {}
        std::uint64_t id_ = 0;
        int fd_ = -1;
    };

    // Where a file's bytes are.
    enum class State {
        Underway,  // a range is still on its way to the medium
        OnMedium,  // every range reached it
        Failed,    // a range did not reach it
    };

    // The meter is advanced by the bytes known to be on the medium; a file
    // that has no write-back (a pipe, a device) advances it as it is written.
    void SetMeter(ProgressMeter* meter);

    // fd is written from offset on (regular: it has write-back of its own):
    // its handle, new.
    File Begin(int fd, std::int64_t offset, bool regular);
    // The same for more of a file begun before. Going on from where the
    // file written now got, its bytes not sent yet go with those that follow.
    void Continue(const File& file, std::int64_t offset, bool regular);
    // length more bytes were written to the file written now. False when an
    // earlier range of it failed to reach the medium.
    bool Wrote(std::int64_t length);
    // The system's error of the last range that did not reach the medium.
    int Error() const { return error_; }
    // The file written now is whole: its tail starts on its way. A file that
    // is to go on (a joined file between its parts) need not: small writes
    // then go to the medium together.
    void Finish();
    // Waits until every range of the file is on the medium, in slices; stop
    // (when given) is asked between them. False on a failed range, or when
    // stopped (stopped then says so).
    bool WaitFor(const File& file, const ProgressMeter* stop = nullptr, bool* stopped = nullptr);
    // Nothing of the file is waited for any more, and a failure of it is
    // forgotten (it is about to close).
    void Drop(const File& file);
    State StateOf(const File& file) const;
    // How much may be on its way now.
    std::int64_t Window() const { return window_; }
    // The file written now is a regular file with write-back of its own.
    bool Tracked() const { return tracked_; }
    // How much is on its way now.
    std::int64_t InFlight() const { return inFlight_; }
    // What may be on its way at a medium's pace (bytes a second, 0: not
    // known yet): about half a second of it, within the bounds.
    static std::int64_t WindowFor(double rate);
    // Ranges of a regular file that reached the medium are told to flush,
    // which is to outlive this write-back.
    void FlushAlong(FlushBeside* flush) { flush_ = flush; }

private:
    struct Range {
        File file;
        std::int64_t from;
        std::int64_t to;
        ProgressMeter* meter;
        Clock::time_point sent;
        std::int64_t uncounted;  // written while another meter, or none, counted
    };
    bool WaitOldest();
    void Kick();
    bool HasFailed(const File& file) const;

    ProgressMeter* meter_ = nullptr;
    std::deque<Range> ranges_;  // started, oldest first
    std::int64_t inFlight_ = 0;
    std::uint64_t lastId_ = 0;
    File current_;          // the file written now
    bool tracked_ = false;  // it has write-back
    std::int64_t unsent_ = 0;  // from here on, nothing of it was sent yet
    std::int64_t end_ = 0;
    std::int64_t uncounted_ = 0;  // of those not sent, written before the meter was set
    std::int64_t window_ = kMinInFlight;
    MediumPace pace_;
    FlushBeside* flush_ = nullptr;
    std::deque<std::uint64_t> failed_;  // files a range of which did not reach the medium
    int error_ = 0;
};

}  // namespace quillet
