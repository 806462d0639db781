// SPDX-License-Identifier: GPL-3.0-or-later
// Leaves the copies of one run to the buffer, wholly or after a number of
// bytes, as where the kernel refuses to copy.
#pragma once

#include <cstdint>

#include "files/Progress.h"

namespace quillet::test {

// 0: every byte goes through the buffer; negative: the kernel copies all
// it can.
inline RunTuning KernelCopyLimit(std::int64_t bytes) {
    RunTuning tuning;
    if (bytes >= 0) tuning.kernelCopy = KernelCopyBytes(bytes);
    return tuning;
}

// Hooks that carry nothing but tuning.
inline RunHooks HooksWith(const RunTuning& tuning) {
    RunHooks hooks;
    hooks.tuning = tuning;
    return hooks;
}

}  // namespace quillet::test
