// SPDX-License-Identifier: GPL-3.0-or-later
// The split and the join with the kernel copying, with the buffer copying,
// and with the kernel stopping halfway: the same bytes and the same failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/PathHelpers.h"
#include "join/AppendCopy.h"
#include "split/SplitPlan.h"
#include "split/SplitRun.h"
#include "support/KernelCopy.h"
#include "support/SmallFileSystem.h"
#include "support/Jobs.h"
#include "support/TempDir.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

using test::Exists;
using test::PatternBytes;
using test::ReadFile;
using test::WriteFile;

// One manner of copying, run through each test below with the same input and the same expected
// result, so that the ways cannot drift apart. The name goes into SCOPED_TRACE and tells which way
// failed.
struct Way {
    const char* name;
    // Handed to test::KernelCopyLimit: -1 for the kernel way, 0 for the buffer way, and 70001 to
    // change over partway. 70001 is 17 * 4096 + 369, so it falls inside a 4096 byte chunk.
    std::int64_t kernelLimit;
};

// The last stops in the middle of a kernel step and of a buffer chunk.
const Way kWays[] = {{"kernel", -1}, {"buffer", 0}, {"kernel, then buffer", 70001}};

// What the parts of baseName hold, one after the other.
std::string PartsOf(const std::string& baseName, std::int64_t count) {
    std::string all;
    // Part numbers start at 1, and the parts are joined in number order, so a swapped, short or
    // overlong part shows up as a difference from the input.
    for (std::int64_t i = 1; i <= count; ++i) all += ReadFile(PartName(baseName, i));
    return all;
}

class CopyWays : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so files are shared between the rounds of one
    // test but not between tests.
    test::TempDir dir;
};

TEST_F(CopyWays, SplitPartsHoldTheInputByteForByte) {
    struct Input {
        const char* what;
        std::function<std::string(const std::string& path)> make;  // writes the input, returns its bytes
        std::int32_t partSize;
        std::int32_t buffer;
    };
    // The first input is 1048579 bytes: three parts of 300000 and a last one of 148579. The second
    // is 3145728 bytes, exactly three parts of 1048576, with its 5000 data bytes at 1500000 inside
    // the second part.
    const Input inputs[] = {
        {"parts no multiple of the buffer or of a block",
         [](const std::string& path) {
             const std::string bytes = PatternBytes((1 << 20) + 3);
             WriteFile(path, bytes);
             return bytes;
         },
         300000, 4096},
        {"holes around data, parts of whole blocks",
         [](const std::string& path) {
             test::MakeSparseFile(path, 3 << 20);
             const std::string data = PatternBytes(5000, 7);
             const int fd = ::open(path.c_str(), O_WRONLY);
             // Writes into the middle without truncating, so the file keeps its 3 MiB length and
             // the ranges before and after the data stay holes.
             EXPECT_EQ(::pwrite(fd, data.data(), data.size(), 1500000), 5000);
             ::close(fd);
             // Holes read back as zero bytes, so the expected contents are built in memory and do
             // not depend on how the file is stored.
             std::string bytes(3 << 20, '\0');
             bytes.replace(1500000, data.size(), data);
             return bytes;
         },
         1 << 20, 102400},
    };
    int round = 0;
    for (const auto& way : kWays) {
        for (const auto& in : inputs) {
            SCOPED_TRACE(std::string(way.name) + ", " + in.what);
            const RunTuning limit = test::KernelCopyLimit(way.kernelLimit);
            const std::string input = dir / "input";
            const std::string bytes = in.make(input);
            // A new base name each round. Under a shared one, the fourth part of the first input
            // would still be there after the second input's three, and the check for a part too
            // many would fail.
            const std::string base = dir / ("part" + std::to_string(++round));
            SplitJob job = test::SplitJobFor(input, base, static_cast<std::int64_t>(bytes.size()), in.partSize, in.buffer);
            job.hooks.tuning = limit;
            const SplitResult result = RunSplit(job);
            EXPECT_EQ(result.status, SplitStatus::Done);
            EXPECT_EQ(result.partsWritten, job.partCount);
            // The last part is left out because it may be shorter; its length is covered by the
            // comparison of the whole contents.
            for (std::int64_t i = 1; i < job.partCount; ++i)
                EXPECT_EQ(FileSizeOf(PartName(job.baseName, i)), in.partSize) << "part " << i;
            // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of both
            // strings.
            EXPECT_TRUE(PartsOf(job.baseName, job.partCount) == bytes);
            // When the size divides evenly, as 3 MiB into 1 MiB parts does, an empty extra part
            // would not change the joined bytes; only this check finds it.
            EXPECT_FALSE(Exists(PartName(job.baseName, job.partCount + 1)));
        }
    }
}

TEST_F(CopyWays, JoinRebuildsTheFileByteForByte) {
    // Each part has its own pattern, so parts in the wrong order are noticed. The empty one must
    // still report Copied, with size 0, and the run must go on past it to the 70001 byte and 1
    // byte parts.
    const std::vector<std::string> parts = {PatternBytes(1 << 20, 1), PatternBytes(300001, 2), "",
                                            PatternBytes(70001, 3), PatternBytes(1, 4)};
    std::string whole;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        WriteFile(dir / ("p" + std::to_string(i)), parts[i]);
        whole += parts[i];
    }
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        const RunTuning limit = test::KernelCopyLimit(way.kernelLimit);
        // The first AppendCopy gets false for its append argument and must replace these old
        // contents; the later ones get true and add to the end. Were the old text kept, the final
        // comparison would fail.
        WriteFile(dir / "target", "old contents, longer than nothing");
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const AppendResult r = AppendCopy(dir / "target", dir / ("p" + std::to_string(i)), i > 0, 4096, test::HooksWith(limit));
            EXPECT_EQ(r.status, AppendStatus::Copied) << "part " << i;
            EXPECT_EQ(r.size, static_cast<std::int64_t>(parts[i].size()));
        }
        EXPECT_TRUE(ReadFile(dir / "target") == whole);
    }
}

// Parts on another file system, as on a stick: the kernel refuses to copy
// across, and the buffer does it.
TEST_F(CopyWays, AcrossFileSystemsTheBufferCopies) {
    const test::SmallFileSystem stick(dir / "stick", 8 << 20);
    // Mounting may not be possible where the tests run; the test is then skipped with the reason,
    // not failed.
    if (!stick.mounted()) GTEST_SKIP() << "no tmpfs to mount: " << stick.error();
    struct stat here {}, there {};
    ASSERT_EQ(::stat(dir.path().c_str(), &here), 0);
    ASSERT_EQ(::stat((stick / "").c_str(), &there), 0);
    // Guards the test itself: on a single device nothing would be copied across file systems, and
    // the checks below would prove nothing about it.
    ASSERT_NE(here.st_dev, there.st_dev);
    const std::string bytes = PatternBytes((3 << 20) + 77);
    WriteFile(dir / "input", bytes);
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        const RunTuning limit = test::KernelCopyLimit(way.kernelLimit);
        // The split writes from the directory onto the stick and the join reads back from it, so
        // both directions cross over. The 3145805 bytes give three full parts and a last one of
        // 77.
        SplitJob job = test::SplitJobFor(dir / "input", stick / "part", static_cast<std::int64_t>(bytes.size()), 1 << 20, 10000);
        job.hooks.tuning = limit;
        EXPECT_EQ(RunSplit(job).status, SplitStatus::Done);
        EXPECT_TRUE(PartsOf(job.baseName, job.partCount) == bytes);
        for (std::int64_t i = 1; i <= job.partCount; ++i) {
            // The append argument is false for part 1, so the joined file of the previous way is
            // replaced, not extended.
            const AppendResult r = AppendCopy(dir / "joined", PartName(job.baseName, i), i > 1, 10000, test::HooksWith(limit));
            EXPECT_EQ(r.status, AppendStatus::Copied) << "part " << i;
        }
        EXPECT_TRUE(ReadFile(dir / "joined") == bytes);
    }
}

// A 256 KiB file system that fills up in the middle of a part: the torn part
// goes, the target is cut back, and what was whole before stays whole.
TEST_F(CopyWays, AFileSystemThatFillsUpLeavesNothingTorn) {
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        const RunTuning limit = test::KernelCopyLimit(way.kernelLimit);
        const test::SmallFileSystem disk(dir / "disk", 256 << 10);
        if (!disk.mounted()) GTEST_SKIP() << "no tmpfs to mount: " << disk.error();

        // 160 KiB input and a 50 KiB part fit, the second part does not.
        const std::string bytes = PatternBytes(160 << 10);
        WriteFile(disk / "input", bytes);
        // The input is also the base name, so the parts land beside it and share its space: 160 +
        // 50 KiB leave 46 KiB, too little for the second 50 KiB part.
        SplitJob job = test::SplitJobFor(disk / "input", disk / "input", static_cast<std::int64_t>(bytes.size()), 50 << 10, 4096);
        job.hooks.tuning = limit;
        job.writeBat = true;
        const SplitResult split = RunSplit(job);
        EXPECT_EQ(split.status, SplitStatus::WriteFailed);
        // Counts whole parts only: the first was finished, the torn second is not included.
        EXPECT_EQ(split.partsWritten, 1);
        EXPECT_TRUE(ReadFile(disk / "input.001") == bytes.substr(0, 50 << 10));
        EXPECT_FALSE(Exists(disk / "input.002"));
        // The batch file was asked for through writeBat, but a split that failed must not leave
        // one behind.
        EXPECT_FALSE(Exists(disk / "input.bat"));
        EXPECT_TRUE(ReadFile(disk / "input") == bytes);
        ::unlink((disk / "input").c_str());
        ::unlink((disk / "input.001").c_str());

        // 100 KiB target and a 100 KiB part fit, the part once more does not.
        const std::string head = PatternBytes(100 << 10, 5);
        const std::string part = PatternBytes(100 << 10, 6);
        WriteFile(disk / "target", head);
        WriteFile(disk / "part", part);
        // Target and part take 200 of the 256 KiB, so the append runs out after at most 56 KiB
        // more. The target must then be back at its 100 KiB head, and the part untouched.
        EXPECT_EQ(AppendCopy(disk / "target", disk / "part", true, 4096, test::HooksWith(limit)).status, AppendStatus::WriteFailed);
        EXPECT_TRUE(ReadFile(disk / "target") == head);
        EXPECT_TRUE(ReadFile(disk / "part") == part);
    }
}

// Another program shortens or lengthens the source while it is copied (here
// from the stop request, which is asked between steps and chunks).
TEST_F(CopyWays, SourceThatChangesDuringTheCopyIsCaught) {
    const std::string bytes = PatternBytes(2 << 20);
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        const RunTuning limit = test::KernelCopyLimit(way.kernelLimit);

        WriteFile(dir / "input", bytes);
        SplitJob job = test::SplitJobFor(dir / "input", dir / "input", 2 << 20, 1 << 20, 4096);
        job.hooks.tuning = limit;
        // The hook serves as a way into the middle of the copy. It returns false, so the run ends
        // because of the changed file and not because of a stop.
        job.hooks.stopRequested = [&] {
            // Waits until the first part has received bytes, then cuts the input to 300000, short
            // of the 1048576 that part needs. Repeating the cut at later calls changes nothing.
            if (test::SizeOfPartInProgress(dir / "input.001") > 0) {
                EXPECT_EQ(::truncate((dir / "input").c_str(), 300000), 0);
            }
            return false;
        };
        const SplitResult split = RunSplit(job);
        EXPECT_EQ(split.status, SplitStatus::InputShrank);
        EXPECT_EQ(split.partsWritten, 0);
        EXPECT_FALSE(Exists(dir / "input.001"));
        // Besides the missing finished name, no file of a part still being written may remain in
        // the folder.
        EXPECT_EQ(test::PartsInProgressIn(dir.path()), 0);

        for (const bool grows : {false, true}) {
            SCOPED_TRACE(grows ? "part grows" : "part shrinks");
            WriteFile(dir / "part", bytes);
            WriteFile(dir / "target", "head");
            RunHooks hooks = test::HooksWith(limit);
            bool changed = false;
            hooks.stopRequested = [&] {
                // The target starts as the 4 bytes of "head", so a larger size means that bytes of
                // the part have arrived. The flag makes the change happen once; otherwise "more"
                // would be added at each call.
                if (!changed && FileSizeOf(dir / "target") > 4) {
                    changed = true;
                    if (grows) {
                        std::ofstream(dir / "part", std::ios::binary | std::ios::app) << "more";
                    } else {
                        EXPECT_EQ(::truncate((dir / "part").c_str(), 300000), 0);
                    }
                }
                return false;
            };
            // A part that grew is refused like one that shrank, although the bytes it had at the
            // start are all still there. In both cases the target goes back to its 4 bytes.
            EXPECT_EQ(AppendCopy(dir / "target", dir / "part", true, 4096, hooks).status, AppendStatus::SourceChanged);
            EXPECT_EQ(ReadFile(dir / "target"), "head");
        }
    }
}

}  // namespace
}  // namespace quillet
