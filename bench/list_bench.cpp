// SPDX-License-Identifier: GPL-3.0-or-later
// Times the join's reading of a long list of sums beside a series against
// sha256sum -c --ignore-missing on the same list, with none of the files
// it names present (so both only read the list). The list names the parts
// of a series, every other line an unrelated file, a few escaped names
// among them, and the whole file last. Rounds alternate their order.
//   list_bench WORK_FOLDER [ROUNDS [LINES]]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "files/PathHelpers.h"
#include "files/Sha256.h"
#include "join/ChecksumCheck.h"
#include "split/ChecksumFile.h"
#include "series/SeriesNames.h"

extern char** environ;

namespace {

using namespace quillet;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

Sha256Digest DigestOf(const std::string& text) {
    Sha256 hash;
    hash.Update(text.data(), text.size());
    return hash.Final();
}

// The list's text and the number of parts it names.
std::pair<std::string, std::size_t> MakeList(std::size_t lines) {
    std::string text;
    std::size_t parts = 0;
    for (std::size_t i = 0; i + 1 < lines; ++i) {
        const std::string n = std::to_string(i);
        if (i % 2 == 0) {
            text += ChecksumLineText(DigestOf(n), "series" + PartSuffix(static_cast<std::int64_t>(++parts)));
        } else if (i % 1000 == 1) {
            text += ChecksumLineText(DigestOf(n), "odd\\name " + n + "\nline");
        } else {
            text += ChecksumLineText(DigestOf(n), "photos/holiday " + n + ".jpg");
        }
    }
    text += ChecksumLineText(DigestOf("whole"), "series");
    return {text, parts};
}

// Wall time of sha256sum -c --ignore-missing on the list, run in folder.
double ToolSeconds(const std::string& folder, const std::string& list) {
    const std::string command = "cd '" + folder + "' && exec sha256sum --quiet -c --ignore-missing '" + list +
                                "' >/dev/null 2>&1";
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Seconds(start);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Row(const char* what, const std::vector<double>& v, const char* unit) {
    std::printf("  %-38s median %8.4f%s  range %.4f-%.4f\n", what, Median(v), unit,
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "list_bench WORK_FOLDER [ROUNDS [LINES]]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    const std::size_t lines = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000;
    const auto [text, parts] = MakeList(lines);
    std::ofstream(folder + "/series.sha256", std::ios::binary) << text;

    std::vector<double> ours, tool, ratio;
    for (int r = 0; r < rounds; ++r) {
        double our = 0, their = 0;
        for (int step = 0; step < 2; ++step) {
            if ((step == 0) == (r % 2 == 0)) {
                const auto start = Clock::now();
                SeriesSums sums;
                const SumsFound found = FindSeriesSums(folder + "/series", sums);
                our = Seconds(start);
                if (found != SumsFound::Usable || sums.parts.size() != parts || !sums.whole) {
                    std::fprintf(stderr, "the list was not read as written\n");
                    return 1;
                }
            } else {
                their = ToolSeconds(folder, "series.sha256");
                if (their < 0) {
                    std::fprintf(stderr, "sha256sum did not start\n");
                    return 1;
                }
            }
        }
        ours.push_back(our);
        tool.push_back(their);
        ratio.push_back(our / their);
    }
    std::printf("a list of %zu lines (%.1f MiB, %zu parts), %d rounds, wall-clock seconds:\n", lines,
                static_cast<double>(text.size()) / (1 << 20), parts, rounds);
    Row("Quillet's reader", ours, " s");
    Row("sha256sum -c --ignore-missing", tool, " s");
    Row("ratio per round (Quillet / sha256sum)", ratio, "  ");
    return 0;
}
