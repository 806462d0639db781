// SPDX-License-Identifier: GPL-3.0-or-later
// Whole reads and writes at a place in a file, through signals and short counts.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace quillet {

// False on an error, or when the file ends first.
inline bool ReadAt(int fd, void* data, std::size_t length, std::uint64_t offset) {
    auto* p = static_cast<unsigned char*>(data);
    while (length > 0) {
        const ssize_t n = ::pread(fd, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool WriteAt(int fd, const void* data, std::size_t length, std::uint64_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace quillet
