// SPDX-License-Identifier: GPL-3.0-or-later
// Flushes files on a thread of its own, so that a copy goes on while the
// medium empties its cache: the split's batches of parts, and the join's
// target now and then.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillet {

// One flush at a time; its descriptors stay open until its outcome was
// taken. Without a thread to spare, the flush is done by the one asking.
class Flusher {
public:
    Flusher() = default;
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;
    // A flush asked for is done before it ends.
    ~Flusher();

    // Starts flushing the files: each alone (oneByOne), or the file system
    // of the first one.
    void Start(std::vector<int> files, bool oneByOne);
    // The flush's outcome once it came back; nothing while it is on its way.
    std::optional<bool> Poll();
    bool Wait();
    // The system's error of the last flush that failed; after Poll or Wait.
    int Error();

private:
    // The system's error; 0 when flushed.
    static int FlushFiles(const std::vector<int>& files, bool oneByOne);
    void Loop();

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;  // asked, or to quit
    std::condition_variable back_;  // done
    std::vector<int> files_;
    bool oneByOne_ = false;
    bool asked_ = false;
    bool done_ = false;
    bool flushed_ = false;
    int error_ = 0;
    bool quit_ = false;
};

}  // namespace quillet
