#include "files/ChunkedCopy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "files/Progress.h"
#include "files/WriteBack.h"

namespace quillet {
namespace {

// A regular source gives fewer bytes only where it ends or fails; error
// says which (0: it ended).
bool ReadFull(int fd, char* buffer, std::size_t length, int& error) {
    while (length > 0) {
        const ssize_t n = ::read(fd, buffer, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            return false;
        }
        buffer += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// How often a write that waits (a pipe whose reader does not read, a
// device) asks whether to stop.
constexpr int kWaitStepMs = 100;

// A destination that can make a write wait for ever is written without
// blocking for one copy, so that the wait can be left on a stop request.
class NonBlockingWrites {
public:
    // regular: the caller knows fd is a regular file (no need to ask).
    NonBlockingWrites(int fd, bool regular) : fd_(fd) {
        struct stat st {};
        if (regular || ::fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) return;
        flags_ = ::fcntl(fd, F_GETFL);
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags_ | O_NONBLOCK) != 0) flags_ = -1;
    }
    ~NonBlockingWrites() {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_);
    }
    NonBlockingWrites(const NonBlockingWrites&) = delete;
    NonBlockingWrites& operator=(const NonBlockingWrites&) = delete;

private:
    int fd_;
    int flags_ = -1;
};

CopyOutcome WriteAll(int fd, const char* data, std::size_t length, ProgressMeter* meter) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (meter && meter->StopRequested()) return {CopyResult::Stopped};
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, meter ? kWaitStepMs : -1);
            continue;
        }
        if (n == 0) errno = ENOSPC;
        // The program catches SIGPIPE, so a reader that quit shows here.
        if (n < 0 && errno == EPIPE) return {CopyResult::ReaderClosed, EPIPE};
        if (n <= 0) return {errno == EFBIG ? CopyResult::TooLarge : CopyResult::WriteFailed, errno};
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return {};
}

// Bytes the kernel copied, 0 when it did not. Whatever the reason (another
// file system, a device, an old kernel, a full disk, the source's end), the
// buffer takes over from the same positions and tells a failed read from a
// failed write.
std::int64_t KernelStep(int source, int destination, std::int64_t length, const KernelCopyBudget& budget) {
    const std::int64_t limit = budget ? budget->load(std::memory_order_relaxed) : -1;
    if (limit >= 0) length = std::min(length, limit);
    if (length <= 0) return 0;
    ssize_t n;
    do {
        n = ::copy_file_range(source, nullptr, destination, nullptr, static_cast<std::size_t>(length), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    if (limit >= 0) budget->fetch_sub(n, std::memory_order_relaxed);
    return n;
}

}  // namespace

void StepSize::After(std::int64_t bytes, Clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    const bool shared = seconds <= 0 || static_cast<double>(bytes) / seconds > static_cast<double>(kSharedRate);
    std::int64_t next = next_;
    if (took > kTarget) {
        next = static_cast<std::int64_t>(static_cast<double>(bytes) * std::chrono::duration<double>(kTarget).count() /
                                         seconds);
    } else if (took < kTarget / 4) {
        next = next_ * 2;
    }
    next = std::clamp(next, kMin, shared ? kSharedCap : kCopiedCap);
    // Whole blocks keep extents shareable from one step to the next.
    next_ = next / kMin * kMin;
}

CopyOutcome CopyChunks(int source, int destination, std::int64_t bytes, char* buffer, std::int32_t chunk,
                       ProgressMeter* meter, StepSize* steps, WriteBack* writeBack) {
    StepSize ownSteps;
    StepSize& step = steps ? *steps : ownSteps;
    const NonBlockingWrites waitable(destination, writeBack && writeBack->Tracked());
    bool inKernel = true;
    static const KernelCopyBudget kNoLimit;
    const KernelCopyBudget& budget = meter ? meter->Tuning().kernelCopy : kNoLimit;
    while (bytes > 0) {
        if (meter && meter->StopRequested()) return {CopyResult::Stopped};
        std::int64_t done = 0;
        if (inKernel) {
            // A short tail goes with the last step: every step costs the
            // destination's time stamps and the file system's journal.
            const std::int64_t ask = bytes <= step.Next() + step.Next() / 2 ? bytes : step.Next();
            const auto start = StepSize::Clock::now();
            done = KernelStep(source, destination, ask, budget);
            inKernel = done > 0;
            if (inKernel) step.After(done, StepSize::Clock::now() - start);
        }
        if (!inKernel) {
            const auto length = static_cast<std::size_t>(std::min<std::int64_t>(bytes, chunk));
            int error = 0;
            if (!ReadFull(source, buffer, length, error)) return {CopyResult::ShortRead, error};
            if (const CopyOutcome written = WriteAll(destination, buffer, length, meter); written.status != CopyResult::Done)
                return written;
            done = static_cast<std::int64_t>(length);
        }
        if (meter) meter->Copied(done);
        if (writeBack) {
            if (!writeBack->Wrote(done)) return {CopyResult::WriteFailed, writeBack->Error()};
        } else if (meter) {
            meter->Advance(done);
        }
        bytes -= done;
    }
    return {};
}

}  // namespace quillet
