// SPDX-License-Identifier: GPL-3.0-or-later
// What a long copy tells the one who started it, and how it is told to stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "files/RunTuning.h"

namespace quillet {

// Both may be empty. progress gets bytes done of bytes planned, a few times
// a second at most; stopRequested is asked between chunks. tuning goes with
// them to every step of the run.
struct RunHooks {
    std::function<void(std::int64_t done, std::int64_t planned)> progress;
    std::function<bool()> stopRequested;
    RunTuning tuning;
};

// Counts the bytes of one run and passes them on at a bounded rate, so that
// the copy loop may call it after every chunk.
class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::milliseconds(200);

    ProgressMeter(const RunHooks& hooks, std::int64_t planned) : hooks_(hooks), planned_(planned) {}

    // bytes more are done (for a file with write-back: on the medium).
    void Advance(std::int64_t bytes);
    // A copy step moved bytes; the step's watcher is told at once.
    void Copied(std::int64_t bytes) {
        if (step_) step_(bytes);
    }
    // Told of every step's bytes as the copy moves them (for the checksums).
    void OnStep(std::function<void(std::int64_t bytes)> step) { step_ = std::move(step); }
    bool StopRequested() const { return hooks_.stopRequested && hooks_.stopRequested(); }
    // Passes the count on now, whatever the interval: at a run's end.
    void Report();
    std::int64_t Done() const { return done_; }
    const RunTuning& Tuning() const { return hooks_.tuning; }

private:
    const RunHooks& hooks_;
    std::int64_t planned_;
    std::int64_t done_ = 0;
    std::function<void(std::int64_t)> step_;
    Clock::time_point lastReport_ = Clock::now();
};

}  // namespace quillet
