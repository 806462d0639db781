// SPDX-License-Identifier: GPL-3.0-or-later
// A reference for the benchmark: the plainest split and join inside the
// kernel, copy_file_range straight from one file into the other with no
// checks and no steps. What a split costs beyond cat's copy of the whole
// file (one file created per part) shows here too.
//   kernel_copy split INPUT PART_SIZE BASE_NAME
//   kernel_copy join OUTPUT INPUT...
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Copies until the source ends or `bytes` are copied; false on an error.
bool Copy(int in, int out, long long bytes) {
    while (bytes > 0) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(bytes), 0);
        if (n < 0) return false;
        if (n == 0) break;
        bytes -= n;
    }
    return true;
}

int Split(const char* input, long long partSize, const std::string& base) {
    const int in = ::open(input, O_RDONLY);
    if (in < 0) return 1;
    const long long size = ::lseek(in, 0, SEEK_END);
    ::lseek(in, 0, SEEK_SET);
    char suffix[32];
    for (long long done = 0, i = 1; done < size; done += partSize, ++i) {
        std::snprintf(suffix, sizeof suffix, ".%03lld", i);
        const int out = ::open((base + suffix).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0 || !Copy(in, out, partSize) || ::close(out) != 0) return 1;
    }
    return 0;
}

int Join(const char* output, char** inputs, int count) {
    const int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) return 1;
    for (int i = 0; i < count; ++i) {
        const int in = ::open(inputs[i], O_RDONLY);
        if (in < 0 || !Copy(in, out, 1LL << 62)) return 1;
        ::close(in);
    }
    return ::close(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!(mode == "split" && argc == 5) && !(mode == "join" && argc >= 4)) {
        std::fprintf(stderr, "usage: kernel_copy split INPUT PART_SIZE BASE_NAME\n"
                             "       kernel_copy join OUTPUT INPUT...\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpuBefore = CpuSeconds();
    const int status = mode == "split" ? Split(argv[2], std::atoll(argv[3]), argv[4]) : Join(argv[2], argv + 3, argc - 3);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("seconds=%.6f cpu=%.6f\n", took.count(), CpuSeconds() - cpuBefore);
    return status;
}
