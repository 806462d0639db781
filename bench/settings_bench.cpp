// SPDX-License-Identifier: GPL-3.0-or-later
// Times loading and saving settings files near the store's 16 MiB limit: one
// key of many values, many keys, and both at once. Prints the median of
// several rounds for each step.
//   settings_bench WORK_FOLDER [ROUNDS]
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "registry/Registry.h"
#include "registry/RegistryFile.h"
#include "settings/SettingsStore.h"

namespace {

using namespace quillet;

constexpr std::size_t kLimit = 16u << 20;
// What the save adds must still fit under the limit.
constexpr std::size_t kTarget = kLimit - (64u << 10);

std::string Numbered(const char* format, std::size_t n) {
    char text[96];
    std::snprintf(text, sizeof text, format, n);
    return text;
}

struct Shape {
    const char* name;
    double valueShare;  // of the bytes: values in one key; the rest are keys
};

// Counts of values and keys, as written
struct Made {
    std::string text;
    std::size_t values = 0;
    std::size_t keys = 0;
};

Made MakeFile(const Shape& shape) {
    Made made;
    std::string& text = made.text;
    text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n\n[HKEY_CURRENT_USER\\Software\\Many Values]\n";
    const auto valueBytes = static_cast<std::size_t>(static_cast<double>(kTarget) * shape.valueShare);
    while (text.size() < valueBytes) text += Numbered("\"Value %07zu\"=\"some text of a value\"\n", made.values++);
    text += "\n[HKEY_CURRENT_USER\\Software\\Many Keys]\n\n";
    for (;;) {
        std::string key = Numbered("[HKEY_CURRENT_USER\\Software\\Many Keys\\Key %07zu]\n\"v\"=dword:00000001\n\n", made.keys);
        if (text.size() + key.size() > kTarget) break;
        text += key;
        ++made.keys;
    }
    return made;
}

double CpuSeconds() {
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Wall-clock seconds; the processor time it took is added to cpu when given
// (the machine may be shared, and then the two differ).
double Seconds(const std::function<void()>& step, std::vector<double>* cpu = nullptr) {
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    step();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cpu) cpu->push_back(CpuSeconds() - cpuStart);
    return wall;
}

double Median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

void Fail(const std::string& what) {
    std::fprintf(stderr, "settings_bench: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) Fail("usage: settings_bench WORK_FOLDER [ROUNDS]");
    const std::string work = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string file = work + "/quillet/registry.reg";
    ::mkdir((work + "/quillet").c_str(), 0700);

    const Shape shapes[] = {{"many values", 1.0}, {"many keys", 0.0}, {"half and half", 0.5}};
    const Settings settings{false, true, "/data/in", "/data/parts/", "65536", "737280 (3. 5 DD)"};
    std::printf("%-14s %6s %7s %7s %8s %8s %8s %8s %8s %8s\n", "file", "MiB", "values", "keys", "parse s", "write s",
                "load s", "(cpu)", "save s", "(cpu)");
    for (const Shape& shape : shapes) {
        const Made made = MakeFile(shape);
        std::vector<double> parse, write, load, save, loadCpu, saveCpu;
        for (int round = 0; round < rounds; ++round) {
            std::ofstream(file, std::ios::binary | std::ios::trunc) << made.text;
            ParsedRegistry parsed;
            parse.push_back(Seconds([&] { parsed = ParseRegistryText(made.text); }));
            if (!parsed.ok) Fail("the generated file does not read: " + parsed.error);
            std::string written;
            write.push_back(Seconds([&] { written = WriteRegistryText(parsed.root); }));
            if (written != made.text) Fail("the generated file does not write back the same");
            // As the window does: one store for the load, another for the save.
            load.push_back(Seconds([&] {
                TRegistry reg(file);
                const LoadedSettings loaded = LoadSettings(reg);
                if (!loaded.damage.empty()) Fail("load: " + loaded.damage);
            }, &loadCpu));
            save.push_back(Seconds([&] {
                TRegistry reg(file);
                const StoreResult saved = SaveSettings(reg, settings);
                if (saved.status != StoreResult::Status::Done) Fail("save failed: " + saved.error);
            }, &saveCpu));
        }
        struct stat st {};
        ::stat(file.c_str(), &st);
        if (static_cast<std::size_t>(st.st_size) > kLimit) Fail("the saved file is past the limit");
        std::printf("%-14s %6.2f %7zu %7zu %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f\n", shape.name,
                    static_cast<double>(made.text.size()) / (1 << 20), made.values, made.keys, Median(parse),
                    Median(write), Median(load), Median(loadCpu), Median(save), Median(saveCpu));
    }
    std::printf("median of %d rounds, wall-clock seconds and the processor time of it; a load reads and\n"
                "parses the file, a save loads it, reads it again under the lock, writes it whole and syncs it\n",
                rounds);
    return 0;
}
