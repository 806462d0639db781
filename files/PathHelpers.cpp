#include "files/PathHelpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace quillet {
namespace {

// Only the slash separates folders here; a backslash is part of a name.
std::string::size_type LastSeparator(const std::string& path) {
    return path.find_last_of('/');
}

}  // namespace

std::string FileNameOf(const std::string& path) {
    const auto pos = LastSeparator(path);
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string FilePathOf(const std::string& path) {
    const auto pos = LastSeparator(path);
    return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::int64_t FileSizeOf(const std::string& path) {
    if (path.empty()) return -1;
    // O_NONBLOCK: a FIFO must never hold the window up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    std::int64_t size = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end >= 0) size = end;
    }
    ::close(fd);
    return size;
}

}  // namespace quillet
