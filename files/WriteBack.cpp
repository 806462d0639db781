#include "files/WriteBack.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "files/Progress.h"

namespace quillet {
namespace {

// 0, or the error; a range the kernel cannot write back (the file system
// has no page cache of its own) counts as written.
int SyncRange(int fd, std::int64_t from, std::int64_t to, unsigned flags) {
    int r;
    do {
        r = ::sync_file_range(fd, from, to - from, flags);
    } while (r != 0 && errno == EINTR);
    if (r == 0 || errno == ESPIPE || errno == EINVAL || errno == ENOSYS) return 0;
    return errno;
}

constexpr unsigned kWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

}  // namespace

void MediumPace::Waited(std::int64_t bytes, Clock::time_point sent, Clock::time_point asked,
                        Clock::time_point returned, bool last) {
    // The medium could not start on them before they were sent, nor before
    // it was done with what it was busy with.
    if (pending_ == 0) pendingFrom_ = std::max(sent, busyUntil_);
    pending_ += bytes;
    if (returned - asked < kBlocked) {
        // Done some time before: with nothing behind them, nothing tells
        // how long the medium took, and an idle medium's bytes are no pace.
        if (last) pending_ = 0;
        return;
    }
    busyUntil_ = returned;
    const Clock::duration took = returned - pendingFrom_;
    if (took <= Clock::duration::zero()) return;
    samples_.push_back({pending_, took});
    bytes_ += pending_;
    took_ += took;
    pending_ = 0;
    while (samples_.size() > 1 && took_ - samples_.front().took >= kSpan) {
        bytes_ -= samples_.front().bytes;
        took_ -= samples_.front().took;
        samples_.pop_front();
    }
}

double MediumPace::Rate() const {
    if (samples_.empty()) return 0;
    return static_cast<double>(bytes_) / std::chrono::duration<double>(took_).count();
}

void FlushBeside::Reached(int fd, std::int64_t bytes) {
    since_ += bytes;
    if (since_ < (step_ > 0 ? step_ : kStep)) return;
    if (own_ >= 0) {
        const std::optional<bool> flushed = flusher_.Poll();
        if (!flushed) return;
        Took(*flushed);
    }
    // Through /proc the descriptor opens the file itself, whatever its name
    // is now. Without it there is only the flush at the end.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    own_ = ::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (own_ < 0) return;
    since_ = 0;
    ++started_;
    flusher_.Start({own_}, true);
}

void FlushBeside::Wait() {
    if (own_ >= 0) Took(flusher_.Wait());
}

void FlushBeside::Took(bool flushed) {
    if (!flushed) failed_ = true;
    ::close(std::exchange(own_, -1));
}

std::int64_t WriteBack::WindowFor(double rate) {
    if (rate <= 0) return kMinInFlight;
    const double window = std::min(rate * kLagSeconds, static_cast<double>(kMaxInFlight));
    return std::clamp(static_cast<std::int64_t>(window), kMinInFlight, kMaxInFlight);
}

void WriteBack::SetMeter(ProgressMeter* meter) {
    // Bytes not sent yet were written for the meter before: another one
    // does not count them.
    if (tracked_) uncounted_ = end_ - unsent_;
    meter_ = meter;
    // Ranges of an earlier copy are no longer counted anywhere.
    if (!meter)
        for (Range& range : ranges_) range.meter = nullptr;
}

WriteBack::File WriteBack::Begin(int fd, std::int64_t offset, bool regular) {
    const File file(++lastId_, fd);
    Continue(file, offset, regular);
    return file;
}

void WriteBack::Continue(const File& file, std::int64_t offset, bool regular) {
    if (file.id_ == current_.id_ && tracked_ && regular && offset == end_) return;
    Finish();
    current_ = file;
    tracked_ = regular && offset >= 0;
    unsent_ = end_ = offset;
    uncounted_ = 0;
}

bool WriteBack::Wrote(std::int64_t length) {
    if (!tracked_) {
        if (meter_) meter_->Advance(length);
        return true;
    }
    end_ += length;
    if (end_ - unsent_ >= kKick) Kick();
    while (inFlight_ > window_)
        if (!WaitOldest()) break;
    return !HasFailed(current_);
}

void WriteBack::Finish() {
    if (tracked_ && end_ > unsent_) Kick();
}

void WriteBack::Kick() {
    // Only starts the write; a failure shows when the range is waited for.
    SyncRange(current_.fd_, unsent_, end_, SYNC_FILE_RANGE_WRITE);
    ranges_.push_back({current_, unsent_, end_, meter_, Clock::now(), std::exchange(uncounted_, 0)});
    inFlight_ += end_ - unsent_;
    unsent_ = end_;
}

bool WriteBack::WaitOldest() {
    if (ranges_.empty()) return false;
    const Range range = ranges_.front();
    ranges_.pop_front();
    inFlight_ -= range.to - range.from;
    const Clock::time_point asked = Clock::now();
    if (const int error = SyncRange(range.file.fd_, range.from, range.to, kWait); error != 0) {
        failed_.push_back(range.file.id_);
        error_ = error;
        return true;
    }
    // The window follows the medium's pace (or the copy's, when that is
    // slower).
    pace_.Waited(range.to - range.from, range.sent, asked, Clock::now(), ranges_.empty());
    window_ = WindowFor(pace_.Rate());
    if (range.meter) range.meter->Advance(range.to - range.from - range.uncounted);
    if (flush_) flush_->Reached(range.file.fd_, range.to - range.from);
    return true;
}

bool WriteBack::WaitFor(const File& file, const ProgressMeter* stop, bool* stopped) {
    if (stopped) *stopped = false;
    if (file.id_ == current_.id_) Finish();
    // Ranges are waited in order, those of other files before them too: the
    // older they are, the sooner they are done.
    while (StateOf(file) == State::Underway) {
        if (stop && stop->StopRequested()) {
            if (stopped) *stopped = true;
            return false;
        }
        WaitOldest();
    }
    return !HasFailed(file);
}

WriteBack::State WriteBack::StateOf(const File& file) const {
    if (std::any_of(ranges_.begin(), ranges_.end(), [&file](const Range& r) { return r.file.id_ == file.id_; }))
        return State::Underway;
    return HasFailed(file) ? State::Failed : State::OnMedium;
}

bool WriteBack::HasFailed(const File& file) const {
    return std::find(failed_.begin(), failed_.end(), file.id_) != failed_.end();
}

void WriteBack::Drop(const File& file) {
    std::erase_if(ranges_, [&](const Range& r) {
        if (r.file.id_ != file.id_) return false;
        inFlight_ -= r.to - r.from;
        return true;
    });
    std::erase(failed_, file.id_);
    if (file.id_ == current_.id_) {
        current_ = File();
        tracked_ = false;
        uncounted_ = 0;
    }
}

}  // namespace quillet
