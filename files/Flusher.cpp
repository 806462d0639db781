#include "files/Flusher.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quillet {

Flusher::~Flusher() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Flusher::Start(std::vector<int> files, bool oneByOne) {
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { Loop(); });
        } catch (const std::system_error&) {
            // No thread to spare: the copy waits for the flush instead.
            const int error = FlushFiles(files, oneByOne);
            const std::lock_guard<std::mutex> lock(mutex_);
            flushed_ = error == 0;
            if (error != 0) error_ = error;
            done_ = true;
            return;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        files_ = std::move(files);
        oneByOne_ = oneByOne;
        asked_ = true;
        done_ = false;
    }
    wake_.notify_all();
}

std::optional<bool> Flusher::Poll() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!done_) return std::nullopt;
    done_ = false;
    return flushed_;
}

bool Flusher::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    back_.wait(lock, [this] { return done_; });
    done_ = false;
    return flushed_;
}

int Flusher::Error() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

int Flusher::FlushFiles(const std::vector<int>& files, bool oneByOne) {
    if (!oneByOne) return ::syncfs(files.front()) == 0 ? 0 : errno;
    for (const int file : files)
        if (::fdatasync(file) != 0) return errno;
    return 0;
}

void Flusher::Loop() {
    ::pthread_setname_np(::pthread_self(), "quillet-flush");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || asked_; });
        // A flush asked for is done before the thread ends.
        if (!asked_) return;
        asked_ = false;
        const std::vector<int> files = std::move(files_);
        const bool oneByOne = oneByOne_;
        lock.unlock();
        const int error = FlushFiles(files, oneByOne);
        lock.lock();
        flushed_ = error == 0;
        if (error != 0) error_ = error;
        done_ = true;
        back_.notify_all();
    }
}

}  // namespace quillet
