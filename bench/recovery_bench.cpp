// SPDX-License-Identifier: GPL-3.0-or-later
// Times the recovery data's work apart from any copy (bench/recovery_bench.sh).
//   recovery_bench pass FILE PART_SIZE [FOLDER]
//     reads FILE (from the page cache) in 256 KiB blocks, as the hasher that
//     follows a split reads, and feeds every byte to the encoder in parts of
//     PART_SIZE: MD5, CRC-32 and the block's sum. Prints the pass's wall and
//     CPU time; with FOLDER it then writes the two files there, timed apart.
//   recovery_bench kernels [ROUNDS]
//     the multiply-add kernels alone, in GB/s of input, on a buffer that stays
//     in the cache and on one that does not; CRC-32 and MD5 for scale.
//   recovery_bench rebuild FOLDER BASE PART
//     loads the recovery data <BASE>.par2 and <BASE>.vol*.par2 in FOLDER and
//     rebuilds the file PART of it, as a join does; prints the wall time.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "recovery/Crc32.h"
#include "recovery/Gf16.h"
#include "recovery/Md5.h"
#include "recovery/RecoverySet.h"
#include "recovery/RecoveryWriter.h"
#include "series/SeriesNames.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int Pass(const char* path, std::uint64_t partSize, const char* folder) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path);
        return 1;
    }
    constexpr std::size_t kBlock = 256 * 1024;
    std::vector<unsigned char> block(kBlock);
    quillet::RecoveryEncoder encoder(folder ? folder : ".", quillet::RecoveryNamesOf("bench"), partSize);
    const auto start = Clock::now();
    const double cpuStart = CpuSeconds();
    std::uint64_t offset = 0, inPart = 0;
    int part = 0;
    for (;;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, partSize - inPart));
        const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(offset));
        if (n < 0) {
            std::perror("read");
            return 1;
        }
        if (n > 0) encoder.Add(block.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
        inPart += static_cast<std::uint64_t>(n);
        if (inPart == partSize || (n == 0 && inPart > 0)) {
            encoder.EndPart("bench." + std::to_string(++part));
            inPart = 0;
        }
        if (n == 0) break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuStart;
    std::printf("seconds=%.6f cpu=%.6f bytes=%llu parts=%d\n", seconds, cpu, static_cast<unsigned long long>(offset),
                part);
    if (folder) {
        const auto writeStart = Clock::now();
        const auto status = encoder.Write();
        std::printf("write seconds=%.6f status=%d\n",
                    std::chrono::duration<double>(Clock::now() - writeStart).count(), static_cast<int>(status));
    }
    ::close(fd);
    return encoder.Status() == quillet::RecoveryWriteStatus::Written ? 0 : 1;
}

// GB/s of input over rounds: median and range.
void Report(const char* what, int rounds, std::size_t bytes, std::size_t repeat, const std::function<void()>& work) {
    std::vector<double> rates;
    work();  // tables built, pages touched
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < repeat; ++i) work();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        rates.push_back(static_cast<double>(bytes) * static_cast<double>(repeat) / seconds / 1e9);
    }
    std::sort(rates.begin(), rates.end());
    const double median = rates.size() % 2 ? rates[rates.size() / 2]
                                           : (rates[rates.size() / 2 - 1] + rates[rates.size() / 2]) / 2;
    std::printf("  %-28s median %6.2f GB/s  range %.2f-%.2f\n", what, median, rates.front(), rates.back());
}

int Kernels(int rounds) {
    namespace gf16 = quillet::gf16;
    std::mt19937 random(1);
    struct Size {
        const char* name;
        std::size_t bytes;
        std::size_t repeat;
    };
    // 64 KiB: the encoder's steps, in the cache; 64 MiB: through memory.
    for (const Size size : {Size{"64 KiB", 64 << 10, 4096}, Size{"64 MiB", 64 << 20, 4}}) {
        std::vector<unsigned char> src(size.bytes), dst(size.bytes);
        for (auto& b : src) b = static_cast<unsigned char>(random());
        std::printf("buffers of %s:\n", size.name);
        for (const gf16::Kernel kernel : gf16::SupportedKernels()) {
            for (const std::uint16_t factor : {std::uint16_t{1}, std::uint16_t{0x1234}}) {
                const std::string what = std::string(gf16::KernelName(kernel)) +
                                         (factor == 1 ? ", factor 1 (XOR)" : ", factor 0x1234");
                Report(what.c_str(), rounds, size.bytes, size.repeat,
                       [&] { gf16::MultiplyAdd(kernel, dst.data(), src.data(), size.bytes, factor); });
            }
        }
        std::uint32_t crc = 0;
        Report(quillet::Crc32Folds() ? "CRC-32, folding" : "CRC-32", rounds, size.bytes, size.repeat,
               [&] { crc = quillet::Crc32(crc, src.data(), size.bytes); });
        Report("CRC-32, tables", rounds, size.bytes, size.repeat / 4 + 1,
               [&] { crc = quillet::Crc32Plain(crc, src.data(), size.bytes); });
        quillet::Md5 md5;
        Report("MD5", rounds, size.bytes, size.repeat / 8 + 1, [&] { md5.Update(src.data(), size.bytes); });
        if (crc == 0x12345678) std::printf(" ");  // keeps the CRC
    }
    return 0;
}

int Rebuild(const std::string& folder, const std::string& base, const std::string& part) {
    const auto start = std::chrono::steady_clock::now();
    const quillet::RecoverySet set = quillet::RecoverySet::Load(folder, quillet::RecoveryNamesOf(base));
    const auto index = set.Find(part);
    if (set.Status() != quillet::RecoveryLoad::Usable || !index) {
        std::fprintf(stderr, "no recovery set for %s\n", part.c_str());
        return 1;
    }
    const quillet::RebuildStatus status = set.Rebuild(*index);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != quillet::RebuildStatus::Rebuilt) {
        std::fprintf(stderr, "not rebuilt: %d\n", static_cast<int>(status));
        return 1;
    }
    std::printf("seconds=%.6f\n", seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pass" && argc >= 4) return Pass(argv[2], std::strtoull(argv[3], nullptr, 10), argc > 4 ? argv[4] : nullptr);
    if (mode == "kernels") return Kernels(argc > 2 ? std::atoi(argv[2]) : 7);
    if (mode == "rebuild" && argc == 5) return Rebuild(argv[2], argv[3], argv[4]);
    std::fprintf(stderr,
                 "usage: recovery_bench pass FILE PART_SIZE [FOLDER]\n"
                 "       recovery_bench kernels [ROUNDS]\n"
                 "       recovery_bench rebuild FOLDER BASE PART\n");
    return 2;
}
