// SPDX-License-Identifier: GPL-3.0-or-later
// A reference for the join benchmark: the plainest copy through a buffer of
// the given size, read() and write() straight, the files in order onto one
// output. Debian's cat copies inside the kernel (copy_file_range) and uses no
// buffer at all, so it is not the same kind of copy.
//   copy_loop BUFFER_SIZE OUTPUT INPUT...
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: copy_loop BUFFER_SIZE OUTPUT INPUT...\n");
        return 2;
    }
    std::vector<char> buffer(static_cast<std::size_t>(std::atol(argv[1])));
    const auto start = std::chrono::steady_clock::now();
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) return 1;
    for (int i = 3; i < argc; ++i) {
        const int in = ::open(argv[i], O_RDONLY);
        if (in < 0) return 1;
        ssize_t n;
        while ((n = ::read(in, buffer.data(), buffer.size())) > 0)
            if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) return 1;
        ::close(in);
    }
    if (::close(out) != 0) return 1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("seconds=%.6f cpu=%.6f\n", took.count(), cpu);
    return 0;
}
