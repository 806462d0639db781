// SPDX-License-Identifier: GPL-3.0-or-later
// The progress report and the stop request of both runs, without a window:
// a stopped run leaves what a failed one leaves.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files/PathHelpers.h"
#include "files/Progress.h"
#include "join/AppendCopy.h"
#include "split/SplitPlan.h"
#include "split/SplitRun.h"
#include "support/KernelCopy.h"
#include "support/Limits.h"
#include "support/TempDir.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

using test::Exists;
using test::PatternBytes;
using test::ReadFile;
using test::WriteFile;

TEST(ProgressMeter, ReportsAtABoundedRateAndCountsEveryByte) {
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    RunHooks hooks;
    hooks.progress = [&](std::int64_t done, std::int64_t planned) { reports.emplace_back(done, planned); };
    ProgressMeter meter(hooks, 5000000);
    for (int i = 0; i < 1000; ++i) meter.Advance(1000);
    // A thousand chunks in well under the interval: nobody is flooded.
    EXPECT_LE(reports.size(), 1u);
    std::this_thread::sleep_for(ProgressMeter::kInterval + std::chrono::milliseconds(20));
    meter.Advance(1000);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(std::int64_t{1001000}, std::int64_t{5000000}));
    EXPECT_EQ(meter.Done(), 1001000);
    EXPECT_FALSE(meter.StopRequested());  // no stop hook: never stop
}

// A stop in the middle of part 2 keeps part 1 and removes the part it tore,
// between two chunks of the buffer or two steps of the kernel, whether the
// kernel or the buffer wrote the torn part's first bytes; no batch file
// follows.
TEST(StopRequest, SplitStopsAndRemovesTheTornPart) {
    constexpr std::int64_t mib = 1 << 20;
    struct Case {
        const char* what;
        std::int64_t kernelLimit;
        std::int64_t size;
        std::int32_t partSize;
        // Asks to stop in the middle of part 2 of input.
        std::function<bool(const std::string& input, int& asked)> stop;
    };
    const Case cases[] = {
        // Part 1 is four chunks.
        {"between chunks of the buffer", 0, 10 * 1024, 4096,
         [](const std::string&, int& asked) { return asked++ >= 6; }},
        // Steps that copy bytes are 1 MiB at most: part 2 takes several.
        {"between kernel steps", -1, 10 * mib, static_cast<std::int32_t>(4 * mib),
         [](const std::string& input, int&) { return test::SizeOfPartInProgress(input + ".002") > 0; }},
        {"between kernel steps after the buffer took over", 4 * mib + 100, 10 * mib,
         static_cast<std::int32_t>(4 * mib),
         [](const std::string& input, int&) { return test::SizeOfPartInProgress(input + ".002") > 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunTuning limit = test::KernelCopyLimit(c.kernelLimit);
        test::TempDir dir;
        const std::string input = dir / "in.bin";
        const std::string bytes = PatternBytes(static_cast<std::size_t>(c.size));
        WriteFile(input, bytes);
        const SplitPlan plan = PlanSplit(c.size, c.partSize);
        ASSERT_EQ(plan.PartCount, 3);
        SplitJob job;
        job.hooks.tuning = limit;
        job.input = input;
        job.baseName = input;
        job.plannedSize = c.size;
        job.partSize = c.partSize;
        job.partCount = plan.PartCount;
        job.lastPartSize = plan.LastPartSize;
        job.writeBat = true;
        job.bufferSize = 1024;
        int asked = 0;
        job.hooks.stopRequested = [&] { return c.stop(input, asked); };
        const SplitResult result = RunSplit(job);
        EXPECT_EQ(result.status, SplitStatus::Stopped);
        EXPECT_EQ(SplitFailureMessage(result), "Rozdělení bylo přerušeno -> hotových souborů: 1");
        EXPECT_EQ(result.partsWritten, 1);
        EXPECT_TRUE(ReadFile(input + ".001") == bytes.substr(0, static_cast<std::size_t>(c.partSize)));
        EXPECT_FALSE(Exists(input + ".002"));
        EXPECT_FALSE(Exists(input + ".003"));
        EXPECT_FALSE(Exists(input + ".bat"));
        EXPECT_EQ(test::PartsInProgressIn(dir.path()), 0);
        EXPECT_EQ(result.bat, BatStatus::NotWritten);
    }
}

TEST(StopRequest, SplitReportsProgressInBytesOfTheInput) {
    struct Case {
        const char* what;
        std::int64_t kernelLimit;
        std::chrono::microseconds pause;  // per question: slow enough that the interval passes
    };
    // The kernel's steps are at most 1.5 MiB when it copies bytes: 6 or more here.
    const Case cases[] = {
        {"buffer, 1024-byte chunks", 0, std::chrono::microseconds(50)},
        {"kernel steps", -1, std::chrono::milliseconds(50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunTuning limit = test::KernelCopyLimit(c.kernelLimit);
        test::TempDir dir;
        const std::string input = dir / "in.bin";
        test::MakeSparseFile(input, 8 << 20);
        std::int64_t lastDone = 0;
        std::int64_t planned = 0;
        SplitJob job;
        job.hooks.tuning = limit;
        job.input = input;
        job.baseName = dir / "in.bin";
        job.plannedSize = 8 << 20;
        job.partSize = 2 << 20;
        job.partCount = 4;
        job.bufferSize = 1024;
        job.hooks.progress = [&](std::int64_t done, std::int64_t total) {
            EXPECT_GE(done, lastDone);
            lastDone = done;
            planned = total;
        };
        job.hooks.stopRequested = [&c] {
            std::this_thread::sleep_for(c.pause);
            return false;
        };
        EXPECT_EQ(RunSplit(job).status, SplitStatus::Done);
        EXPECT_EQ(planned, 8 << 20);
        EXPECT_GT(lastDone, 0);
        EXPECT_LE(lastDone, 8 << 20);
    }
}

// With recovery data the percent counts its files beside the input, as
// they reach the medium, and the last report is the whole: with the sums
// taken from the same reads or without them.
TEST(StopRequest, SplitWithRecoveryDataCountsItsFilesToTheWhole) {
    for (const bool checksums : {true, false}) {
        SCOPED_TRACE(checksums ? "with checksums" : "without checksums");
        test::TempDir dir;
        const std::string input = dir / "in.bin";
        const std::int64_t size = (6 << 20) + 5;
        WriteFile(input, PatternBytes(static_cast<std::size_t>(size)));
        const SplitPlan plan = PlanSplit(size, 2 << 20);
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;
        SplitJob job;
        job.input = input;
        job.baseName = input;
        job.plannedSize = size;
        job.partSize = 2 << 20;
        job.partCount = plan.PartCount;
        job.lastPartSize = plan.LastPartSize;
        job.writeChecksums = checksums;
        job.writeRecovery = true;
        job.bufferSize = 102400;
        job.hooks.progress = [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); };
        const SplitResult result = RunSplit(job);
        EXPECT_EQ(result.status, SplitStatus::Done);
        EXPECT_EQ(result.recovery, RecoveryWriteStatus::Written);
        EXPECT_TRUE(SplitEndMessages(result).empty());
        std::int64_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().extension() == ".par2") files += FileSizeOf(entry.path());
        EXPECT_GT(files, 2 << 20);  // the blocks are together as long as the largest part
        ASSERT_FALSE(reports.empty());
        std::int64_t last = 0;
        for (const auto& [done, total] : reports) {
            EXPECT_EQ(total, size + files);
            EXPECT_GE(done, last);
            last = done;
        }
        EXPECT_EQ(reports.back(), std::make_pair(size + files, size + files));
    }
}

// A stop while the recovery data is written stops the split as any stop
// does: every part stays whole under its name, the batch file and the list
// written before it too; no recovery file is left under any name, the older
// ones stay as they were, and nothing is offered for deletion.
TEST(StopRequest, StopWhileTheRecoveryDataIsWrittenKeepsEveryPart) {
    test::TempDir dir;
    const std::string input = dir / "in.bin";
    const std::string bytes = PatternBytes(3 * 5000 - 1);
    WriteFile(input, bytes);
    WriteFile(input + ".par2", "an older index");
    WriteFile(input + ".vol0+1.par2", "an older block");
    WriteFile(input + ".004", "an older part");
    SplitJob job;
    job.input = input;
    job.baseName = input;
    job.plannedSize = static_cast<std::int64_t>(bytes.size());
    job.partSize = 5000;
    job.partCount = 3;
    job.lastPartSize = 4999;
    job.writeBat = true;
    job.writeChecksums = true;
    job.writeRecovery = true;
    job.bufferSize = 1024;
    // Once the last part has its name and the list is written, what asks
    // next is the recovery data's writing (the sums heard a stop before).
    job.hooks.stopRequested = [&] { return Exists(input + ".003") && Exists(input + ".sha256"); };
    const SplitResult result = RunSplit(job);
    EXPECT_EQ(result.status, SplitStatus::Stopped);
    EXPECT_EQ(result.recovery, RecoveryWriteStatus::Stopped);
    EXPECT_EQ(SplitEndMessages(result), std::vector<std::string>{"Rozdělení bylo přerušeno -> hotových souborů: 3"});
    EXPECT_EQ(result.partsWritten, 3);
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(ReadFile(PartName(input, n)) == bytes.substr(static_cast<std::size_t>(n - 1) * 5000, 5000)) << n;
    EXPECT_EQ(result.bat, BatStatus::Written);
    EXPECT_EQ(result.checksums, ChecksumStatus::Written);
    EXPECT_EQ(ReadFile(input + ".par2"), "an older index");
    EXPECT_EQ(ReadFile(input + ".vol0+1.par2"), "an older block");
    EXPECT_EQ(test::PartsInProgressIn(dir.path()), 0);
    EXPECT_TRUE(result.staleFiles.empty());
}

// A stop cuts the target back to what it held, over it (emptied) or onto
// its end, between chunks of the buffer or between kernel steps; the part
// is never changed.
TEST(StopRequest, AppendStopsAndCutsTheTargetBack) {
    struct Case {
        const char* what;
        std::int64_t kernelLimit;
        std::size_t size;
        // Asks to stop in the middle of the copy onto target, which held "head" (4 bytes) when appended to.
        std::function<bool(const std::string& target, bool append, int& asked)> stop;
    };
    const Case cases[] = {
        {"between chunks of the buffer", 0, 8000,
         [](const std::string&, bool, int& asked) { return asked++ >= 3; }},
        // The part is more than the kernel's first step.
        {"between kernel steps", -1, 3 << 20,
         [](const std::string& target, bool append, int&) { return FileSizeOf(target) > (append ? 4 : 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunTuning limit = test::KernelCopyLimit(c.kernelLimit);
        test::TempDir dir;
        const std::string part = PatternBytes(c.size);
        WriteFile(dir / "part", part);
        for (bool append : {false, true}) {
            SCOPED_TRACE(append ? "append" : "over");
            WriteFile(dir / "target", "head");
            int asked = 0;
            RunHooks hooks = test::HooksWith(limit);
            hooks.stopRequested = [&] { return c.stop(dir / "target", append, asked); };
            const AppendResult r = AppendCopy(dir / "target", dir / "part", append, 1024, hooks);
            EXPECT_EQ(r.status, AppendStatus::Stopped);
            EXPECT_EQ(ReadFile(dir / "target"), append ? "head" : "");
            EXPECT_TRUE(ReadFile(dir / "part") == part);
        }
    }
}

// An append-only file cannot be cut: with the disk full in the middle of a
// part, the torn end stays, and the run must say so instead of "not joined".
TEST(StopRequest, RollbackThatFailsIsReportedAsSuch) {
    test::TempDir dir;
    WriteFile(dir / "part", PatternBytes(8000));
    WriteFile(dir / "target", "head");
    const int fd = ::open((dir / "target").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool canMark = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_APPEND_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!canMark) {
        ::close(fd);
        GTEST_SKIP() << "this file system cannot mark a file append-only";
    }
    AppendResult r;
    {
        test::FileSizeLimit full(5000);
        r = AppendCopy(dir / "target", dir / "part", true, 1024);
    }
    flags &= ~FS_APPEND_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    EXPECT_EQ(r.status, AppendStatus::RollbackFailed);
    EXPECT_EQ(AppendFailureMessage(r.status, r.failure),
              "Nemohu zapsat výsledný soubor ani ho vrátit do původního stavu -> jeho konec je poškozený");
    // The terminal names it, and why the write failed.
    EXPECT_EQ(AppendFailureMessage(r.status, r.failure, Audience::Terminal),
              "Nemohu zapsat výsledný soubor " + dir / "target" +
                  " ani ho vrátit do původního stavu (disk neumí tak velký soubor) -> jeho konec je poškozený");
    EXPECT_GT(ReadFile(dir / "target").size(), 4u);  // the torn end is there, as reported
}

}  // namespace
}  // namespace quillet
