// SPDX-License-Identifier: GPL-3.0-or-later
// How a run goes about its work where the program's choice is one of many
// that are right: handed in with the job, the defaults for the program, and
// others for tests that watch a run step by step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace quillet {

enum class RemovalStep {
    Checked,  // the name led to the file expected
    Hidden,   // the name was moved to the hidden one
};

// What the kernel may still copy; past it the kernel refuses as an old one
// would, and the copies go on through the buffer. Shared by every copy of
// the runs that hold it.
using KernelCopyBudget = std::shared_ptr<std::atomic<std::int64_t>>;
inline KernelCopyBudget KernelCopyBytes(std::int64_t bytes) {
    return std::make_shared<std::atomic<std::int64_t>>(bytes);
}

inline constexpr std::uint64_t kRecoveryMemoryLimit = 256 << 20;

struct RunTuning {
    using Duration = std::chrono::steady_clock::duration;
    // Empty: no limit.
    KernelCopyBudget kernelCopy;
    // New files under hidden names even where the file system could write
    // unnamed ones.
    bool namedNewFiles = false;
    // Called at each step of a removal.
    std::function<void(RemovalStep)> removalPause;
    // The step of the flushes beside a join's copy; 0: the program's.
    std::int64_t flushBesideStep = 0;
    // Recovery blocks longer than this are gathered in the recovery file.
    std::uint64_t recoveryMemoryLimit = kRecoveryMemoryLimit;
    // The bytes a rebuild holds at once, beside its reads; 0: the program's.
    std::size_t rebuildWindow = 0;
    // Each checksum verdict is taken as late as the copy allows, as behind a
    // hasher slower than any copy.
    bool holdVerdicts = false;
    // Called on a split's hasher thread before it reads each range of the
    // input, to hold the sums behind the copy.
    std::function<void()> hashingPause;
    // Parts found by number are deleted a batch at a time, the target
    // flushed about this often, not once per part.
    Duration deletionFlushInterval = std::chrono::seconds(1);
};

}  // namespace quillet
