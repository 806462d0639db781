#include "files/WriteBack.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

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

void WriteBack::SetMeter(ProgressMeter* meter) {
    meter_ = meter;
    // Ranges of an earlier copy are no longer counted anywhere.
    if (!meter)
        for (Range& range : ranges_) range.meter = nullptr;
}

void WriteBack::Begin(int fd, std::int64_t offset, bool regular) {
    fd_ = fd;
    tracked_ = regular && offset >= 0;
    unsent_ = end_ = offset;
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
    return std::find(failed_.begin(), failed_.end(), fd_) == failed_.end();
}

void WriteBack::Finish() {
    if (tracked_ && end_ > unsent_) Kick();
}

void WriteBack::Kick() {
    // Only starts the write; a failure shows when the range is waited for.
    SyncRange(fd_, unsent_, end_, SYNC_FILE_RANGE_WRITE);
    ranges_.push_back({fd_, unsent_, end_, meter_});
    inFlight_ += end_ - unsent_;
    unsent_ = end_;
}

bool WriteBack::WaitOldest() {
    if (ranges_.empty()) return false;
    const Range range = ranges_.front();
    ranges_.pop_front();
    inFlight_ -= range.to - range.from;
    if (SyncRange(range.fd, range.from, range.to, kWait) != 0) {
        failed_.push_back(range.fd);
        return true;
    }
    // The pace of the waits is the medium's (or the copy's, when that is
    // slower): the window follows it.
    const Clock::time_point now = Clock::now();
    if (lastWait_ != Clock::time_point{}) {
        const double seconds = std::chrono::duration<double>(now - lastWait_).count();
        if (seconds > 0) {
            const double sample = static_cast<double>(range.to - range.from) / seconds;
            rate_ = rate_ > 0 ? 0.7 * rate_ + 0.3 * sample : sample;
            window_ = std::clamp(static_cast<std::int64_t>(rate_ * kLagSeconds), kMinInFlight, kMaxInFlight);
        }
    }
    lastWait_ = now;
    if (range.meter) range.meter->Advance(range.to - range.from);
    return true;
}

bool WriteBack::Settle(int fd, const ProgressMeter* stop, bool* stopped) {
    if (stopped) *stopped = false;
    if (fd == fd_) Finish();
    // Ranges are waited in order, those of other files before them too: the
    // older they are, the sooner they are done.
    for (;;) {
        const auto last = std::find_if(ranges_.rbegin(), ranges_.rend(), [fd](const Range& r) { return r.fd == fd; });
        if (last == ranges_.rend()) break;
        if (stop && stop->StopRequested()) {
            if (stopped) *stopped = true;
            return false;
        }
        WaitOldest();
    }
    return std::find(failed_.begin(), failed_.end(), fd) == failed_.end();
}

bool WriteBack::Settled(int fd) const {
    return std::none_of(ranges_.begin(), ranges_.end(), [fd](const Range& r) { return r.fd == fd; });
}

void WriteBack::Drop(int fd) {
    std::erase_if(ranges_, [&](const Range& r) {
        if (r.fd != fd) return false;
        inFlight_ -= r.to - r.from;
        return true;
    });
    std::erase(failed_, fd);
    if (fd == fd_) {
        fd_ = -1;
        tracked_ = false;
    }
}

}  // namespace quillet
