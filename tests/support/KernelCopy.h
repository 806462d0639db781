// SPDX-License-Identifier: GPL-3.0-or-later
// Leaves the copies of one scope to the buffer, wholly or after a number of
// bytes, as where the kernel refuses to copy.
#pragma once

#include <cstdint>

#include "files/ChunkedCopy.h"

namespace quillet::test {

class KernelCopyLimit {
public:
    // 0: every byte goes through the buffer.
    explicit KernelCopyLimit(std::int64_t bytes) { LimitKernelCopy(bytes); }
    ~KernelCopyLimit() { LimitKernelCopy(-1); }
    KernelCopyLimit(const KernelCopyLimit&) = delete;
    KernelCopyLimit& operator=(const KernelCopyLimit&) = delete;
};

}  // namespace quillet::test
