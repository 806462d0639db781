// SPDX-License-Identifier: GPL-3.0-or-later
// The chunked copy, the batch file text and the parts a split leaves
// behind, without a window.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files/ChunkedCopy.h"
#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "files/Progress.h"
#include "files/Sha256.h"
#include "recovery/Par2Packets.h"
#include "split/BatFile.h"
#include "split/SplitRun.h"
#include "support/KernelCopy.h"
#include "support/Jobs.h"
#include "support/Limits.h"
#include "support/OtherProcess.h"
#include "support/Par2.h"
#include "support/TempDir.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using test::KernelCopyLimit;
using test::PatternBytes;
using test::ReadFile;
using test::WriteFile;

// A destination that records the length of every write it receives. It is
// a socket, so the kernel never copies into it and the buffer must.
class Recorder {
public:
    Recorder() {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) throw std::runtime_error("socketpair");
        reader_ = std::thread([this] {
            std::vector<char> message(1 << 17);
            ssize_t n;
            while ((n = ::recv(fds_[1], message.data(), message.size(), 0)) > 0) {
                writes.push_back(static_cast<std::size_t>(n));
                bytes.append(message.data(), static_cast<std::size_t>(n));
            }
        });
    }
    ~Recorder() { Finish(); }
    int fd() const { return fds_[0]; }
    // Hangs up and waits until every write is recorded.
    void Finish() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
        if (reader_.joinable()) reader_.join();
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

    std::vector<std::size_t> writes;
    std::string bytes;

private:
    int fds_[2] = {-1, -1};
    std::thread reader_;
};

// A descriptor closed at the end of the scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {
        if (fd_ < 0) throw std::runtime_error(std::string("open: ") + std::strerror(errno));
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd_; }
    off_t Position() const { return ::lseek(fd_, 0, SEEK_CUR); }

private:
    int fd_;
};

// The source is a regular file in the test's folder, read from `start`.
Fd SourceAt(const std::string& path, const std::string& bytes, off_t start = 0) {
    WriteFile(path, bytes);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ::lseek(fd.get(), start, SEEK_SET);
    return fd;
}

// The destination is a file beside it that already holds `head`, written on
// from its end.
Fd DestinationAfter(const std::string& path, const std::string& head) {
    WriteFile(path, head);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ::lseek(fd.get(), 0, SEEK_END);
    return fd;
}

TEST(ChunkedCopy, ChunksAreTheBufferSizeAndTheLastIsTheRest) {
    struct Case {
        std::int64_t bytes;
        std::int32_t chunk;
        std::vector<std::size_t> writes;
    };
    const Case cases[] = {
        {0, 1024, {}},
        {1, 1024, {1}},
        {1024, 1024, {1024}},
        {1025, 1024, {1024, 1}},
        {3072, 1024, {1024, 1024, 1024}},
        {5000, 65536, {5000}},
        {10000, 4096, {4096, 4096, 1808}},
    };
    test::TempDir dir;
    std::string source(20000, '\0');
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7 + 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " by " + std::to_string(c.chunk));
        Recorder recorder;
        const Fd in = SourceAt(dir / "in", source);
        std::vector<char> buffer(static_cast<std::size_t>(c.chunk));
        EXPECT_EQ(CopyChunks(in.get(), recorder.fd(), c.bytes, buffer.data(), c.chunk), CopyResult::Done);
        recorder.Finish();
        EXPECT_EQ(recorder.writes, c.writes);
        EXPECT_EQ(recorder.bytes, source.substr(0, static_cast<std::size_t>(c.bytes)));
    }
}

TEST(ChunkedCopy, NeverWritesWhatWasNotRead) {
    test::TempDir dir;
    Recorder recorder;
    const Fd in = SourceAt(dir / "in", std::string(2500, 'x'));
    std::vector<char> buffer(1024);
    EXPECT_EQ(CopyChunks(in.get(), recorder.fd(), 4096, buffer.data(), 1024), CopyResult::ShortRead);
    recorder.Finish();
    EXPECT_EQ(recorder.bytes.size(), 2048u);  // the two whole chunks, not the torn third
}

// However far the kernel gets before it refuses, the buffer goes on from
// exactly there: no byte is lost or written twice, and both positions end
// where they would after a plain read and write of the same bytes.
TEST(ChunkedCopy, EveryByteArrivesOnceWhereverTheKernelStops) {
    struct Case {
        const char* what;
        std::int64_t kernelLimit;  // negative: none
        std::size_t sourceSize;
        off_t start;
        std::int64_t bytes;
        std::int32_t chunk;
        std::string head;
    };
    const std::size_t big = (3 << 20) + 5;
    const Case cases[] = {
        {"kernel, small", -1, 5000, 0, 5000, 1024, ""},
        {"kernel, many growing steps, from the middle onto an end", -1, big, 777, big - 1000, 1024, "head"},
        {"buffer only", 0, big, 777, big - 1000, 100000, "head"},
        {"kernel stops after one byte", 1, 10000, 3, 9000, 1024, "h"},
        {"kernel stops one byte short of a chunk", 1023, 10000, 0, 10000, 1024, ""},
        {"kernel stops after a whole chunk", 1024, 10000, 0, 10000, 1024, "head"},
        {"kernel stops in the middle of a step", (3 << 19) + 3, big, 11, big - 11, 4096, "head"},
        {"kernel would go on past the bytes asked", -1, 10000, 100, 5000, 1024, ""},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = PatternBytes(c.sourceSize, static_cast<unsigned>(c.sourceSize));
        const Fd in = SourceAt(dir / "in", source, c.start);
        const Fd out = DestinationAfter(dir / "out", c.head);
        std::vector<char> buffer(static_cast<std::size_t>(c.chunk));
        {
            const RunHooks hooks = test::HooksWith(KernelCopyLimit(c.kernelLimit));
            ProgressMeter meter(hooks, c.bytes);
            EXPECT_EQ(CopyChunks(in.get(), out.get(), c.bytes, buffer.data(), c.chunk, &meter), CopyResult::Done);
        }
        EXPECT_EQ(in.Position(), c.start + c.bytes);
        EXPECT_EQ(out.Position(), static_cast<off_t>(c.head.size() + c.bytes));
        EXPECT_TRUE(ReadFile(dir / "out") ==
                    c.head + source.substr(static_cast<std::size_t>(c.start), static_cast<std::size_t>(c.bytes)));
    }
}

TEST(ChunkedCopy, SourceThatEndsTooSoonIsAShortReadEitherWay) {
    struct Case {
        const char* what;
        std::int64_t kernelLimit;
        std::size_t arrived;  // the kernel copies what is there; the buffer whole chunks
    };
    const Case cases[] = {
        {"kernel", -1, 2500},
        {"buffer", 0, 2048},
        {"kernel, then buffer", 1000, 2024},
    };
    test::TempDir dir;
    const std::string source = PatternBytes(2500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Fd in = SourceAt(dir / "in", source);
        const Fd out = DestinationAfter(dir / "out", "");
        std::vector<char> buffer(1024);
        const RunHooks hooks = test::HooksWith(KernelCopyLimit(c.kernelLimit));
        ProgressMeter meter(hooks, 4096);
        EXPECT_EQ(CopyChunks(in.get(), out.get(), 4096, buffer.data(), 1024, &meter), CopyResult::ShortRead);
        EXPECT_EQ(ReadFile(dir / "out"), source.substr(0, c.arrived));
    }
}

// A file that may grow no further, and a device that takes nothing (the kernel refuses
// to copy into it, and the buffer's write must then fail, not pass).
TEST(ChunkedCopy, WriteThatFailsIsReportedEitherWay) {
    test::TempDir dir;
    const std::string source = PatternBytes(8000);
    for (const std::int64_t kernelLimit : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{700}}) {
        SCOPED_TRACE("kernel limit " + std::to_string(kernelLimit));
        const RunHooks hooks = test::HooksWith(KernelCopyLimit(kernelLimit));
        ProgressMeter meter(hooks, 8000);
        std::vector<char> buffer(1024);
        {
            const Fd in = SourceAt(dir / "in", source);
            const Fd out = DestinationAfter(dir / "out", "");
            // EFBIG, as on vfat past 4 GiB, is told apart from a full disk.
            const test::FileSizeLimit full(1500);
            EXPECT_EQ(CopyChunks(in.get(), out.get(), 8000, buffer.data(), 1024, &meter), CopyResult::TooLarge);
        }
        const std::string arrived = ReadFile(dir / "out");
        EXPECT_LE(arrived.size(), 1500u);
        EXPECT_EQ(arrived, source.substr(0, arrived.size()));
        const Fd in = SourceAt(dir / "in", source);
        const Fd device(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(CopyChunks(in.get(), device.get(), 8000, buffer.data(), 1024, &meter), CopyResult::WriteFailed);
    }
}

// A stop request is asked before every step and every chunk: the copy ends
// after the first, whichever way it went.
TEST(ChunkedCopy, StopsBeforeTheNextStepOrChunk) {
    struct Case {
        const char* what;
        std::int64_t kernelLimit;
        std::size_t arrived;
    };
    const Case cases[] = {
        {"kernel", -1, static_cast<std::size_t>(StepSize::kFirst)},
        {"buffer", 0, 4096},
        {"kernel, then buffer", 1000, 1000},
    };
    test::TempDir dir;
    const std::string source = PatternBytes(3 << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Fd in = SourceAt(dir / "in", source);
        const Fd out = DestinationAfter(dir / "out", "");
        int asked = 0;
        RunHooks hooks = test::HooksWith(KernelCopyLimit(c.kernelLimit));
        hooks.stopRequested = [&asked] { return asked++ > 0; };
        ProgressMeter meter(hooks, 3 << 20);
        std::vector<char> buffer(4096);
        EXPECT_EQ(CopyChunks(in.get(), out.get(), 3 << 20, buffer.data(), 4096, &meter), CopyResult::Stopped);
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(meter.Done(), static_cast<std::int64_t>(c.arrived));
        EXPECT_TRUE(ReadFile(dir / "out") == source.substr(0, c.arrived));
    }
}

TEST(StepSize, GrowsWhileFastShrinksWhenSlowAndSharesOnlyWhenShared) {
    using Clock = StepSize::Clock;
    struct Step {
        std::int64_t bytes;
        Clock::duration took;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::int64_t next;
    };
    const std::int64_t k = 1024;
    const std::int64_t m = 1024 * k;
    const Case cases[] = {
        {"first step", {}, 256 * k},
        {"copied bytes, fast: doubles", {{256 * k, 100us}}, 512 * k},
        {"copied bytes, fast: up to the cap", {{256 * k, 100us}, {512 * k, 200us}, {m, 400us}, {m, 400us}}, m},
        {"shared extents: beyond it", {{256 * k, 10us}, {512 * k, 10us}, {m, 10us}, {2 * m, 10us}}, 4 * m},
        {"shared extents: up to their cap", std::vector<Step>(20, {m, 10us}), std::int64_t{1} << 30},
        {"copied bytes after shared ones: back under the cap",
         {{256 * k, 10us}, {512 * k, 10us}, {m, 10us}, {2 * m, 10us}, {4 * m, 1ms}}, m},
        {"neither fast nor slow: stays", {{256 * k, 100us}, {512 * k, 20ms}}, 512 * k},
        {"slow: shrinks to what fits the target time", {{256 * k, 100us}, {512 * k, 200us}, {m, 200ms}}, 256 * k},
        {"very slow: the smallest step", {{256 * k, 10s}}, 64 * k},
        {"shrinking keeps whole blocks", {{256 * k, 100us}, {512 * k, 200us}, {m, 150ms}}, 320 * k},
        {"a step too fast to measure", {{256 * k, Clock::duration::zero()}}, 512 * k},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StepSize step;
        for (const auto& s : c.steps) step.After(s.bytes, s.took);
        EXPECT_EQ(step.Next(), c.next);
    }
}

TEST(BatFile, ThreeLinesEndingInCrLf) {
    struct Case {
        const char* what;
        std::string base;
        std::string input;
        std::int64_t parts;
        std::string third;
    };
    const Case cases[] = {
        {"same name", "/out/film.avi", "/video/film.avi", 3,
         "copy /b \"film.avi.001\" + \"film.avi.002\" + \"film.avi.003\" \"film.avi\""},
        {"base chosen apart", "/media/floppy/x", "/home/u/film.avi", 2, "copy /b \"x.001\" + \"x.002\" \"film.avi\""},
        {"percent signs", "/tmp/100% done", "/tmp/a%PATH%b.iso", 2,
         "copy /b \"100%% done.001\" + \"100%% done.002\" \"a%%PATH%%b.iso\""},
        {"special characters are literal in quotes", "/tmp/a & b (1)^!", "/tmp/c|d<e>.bin", 2,
         "copy /b \"a & b (1)^!.001\" + \"a & b (1)^!.002\" \"c|d<e>.bin\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto text = BatFileText(c.base, c.input, c.parts);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, "@Echo Off\r\nEcho Created with Quillet v2.0 by Tulvane Interactive\r\n" + c.third + "\r\n");
    }
}

// The interpreter reads a line in the console's code page (852 on a Czech
// Windows): names outside ASCII are read in UTF-8 between lines that switch
// to it and back to the console's own.
TEST(BatFile, NamesOutsideAsciiAreReadInUtf8AndTheCodePageIsPutBack) {
    struct Case {
        const char* what;
        std::string base;
        std::string input;
    };
    const Case cases[] = {
        {"the parts", "/tmp/čaj žluťoučký.bin", "/tmp/tea.bin"},
        {"the joined file", "/tmp/tea.bin", "/tmp/kůň.avi"},
        {"beyond any code page", "/tmp/日本 😀", "/tmp/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = c.base.substr(5);
        const std::string input = c.input.substr(5);
        const auto text = BatFileText(c.base, c.input, 2);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, "@Echo Off\r\n"
                         "Echo Created with Quillet v2.0 by Tulvane Interactive\r\n"
                         "setlocal\r\n"
                         "for /f \"tokens=2 delims=:.\" %%c in ('chcp') do set \"codepage=%%c\"\r\n"
                         "chcp 65001 >nul\r\n"
                         "copy /b \"" + base + ".001\" + \"" + base + ".002\" \"" + input + "\"\r\n"
                         "chcp %codepage% >nul\r\n"
                         "endlocal\r\n");
    }
    // Bytes that are no UTF-8 name no file there: no batch file.
    for (const std::string& bad : {std::string("caf\xe9"), std::string("cut\xc4"), std::string("\xed\xa0\x80"),
                                   std::string("long\xc0\xae")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(BatFileText("/tmp/" + bad, "/tmp/ok", 2).has_value());
        EXPECT_FALSE(BatFileText("/tmp/ok", "/tmp/" + bad, 2).has_value());
    }
}

TEST(BatFile, NamesTheInterpreterCannotTakeGetNoBatchFile) {
    // A backslash is part of a name here but a folder to the interpreter.
    for (const std::string& bad : {std::string("a\"b"), std::string("line\nbreak"), std::string("tab\there"),
                                   std::string("cr\r"), std::string("del\x7f"), std::string("C:\\out\\film.avi")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(BatFileText("/tmp/" + bad, "/tmp/ok", 2).has_value());
        EXPECT_FALSE(BatFileText("/tmp/ok", "/tmp/" + bad, 2).has_value());
    }
    // Only the names without their folders go into the file.
    EXPECT_TRUE(BatFileText("/tmp/we\"ird/ok", "/x\ny/ok", 2).has_value());
}

// What the command interpreter makes of the copy lines: quoted names joined
// by " + ", the last one the output; an output that is also the first
// source is appended to.
std::string RunCopyLines(const std::string& bat, const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> folder = files;
    std::istringstream lines(bat);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.back(), '\r');
        line.pop_back();
        EXPECT_LE(line.size(), kMaxBatLine);
        if (line.rfind("copy /b ", 0) != 0) continue;
        std::vector<std::string> names;
        for (std::size_t at = line.find('"'); at != std::string::npos; at = line.find('"', line.find('"', at + 1) + 1))
            names.push_back(line.substr(at + 1, line.find('"', at + 1) - at - 1));
        const std::string output = names.back();
        names.pop_back();
        std::string joined = names.front() == output ? folder[output] : std::string();
        for (std::size_t i = names.front() == output ? 1 : 0; i < names.size(); ++i) {
            EXPECT_TRUE(folder.count(names[i])) << names[i];
            joined += folder[names[i]];
        }
        folder[output] = joined;
    }
    return folder["out.bin"];
}

TEST(BatFile, ALongSeriesIsCopiedInLinesTheInterpreterCanRead) {
    struct Case {
        std::size_t nameLength;
        std::int64_t parts;
        bool oneLine;
    };
    const Case cases[] = {
        {8, 999, false},  // 999 short names: about 17,000 characters
        {200, 999, false},
        {8, 400, true},  // fits: one line, as always
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.parts) + " parts of a " + std::to_string(c.nameLength) + "-character name");
        const std::string base(c.nameLength, 'p');
        std::map<std::string, std::string> files;
        std::string expected;
        for (std::int64_t i = 1; i <= c.parts; ++i) {
            files[base + PartSuffix(i)] = std::to_string(i) + ",";
            expected += std::to_string(i) + ",";
        }
        const auto text = BatFileText("/x/" + base, "/y/out.bin", c.parts);
        ASSERT_TRUE(text.has_value());
        std::size_t copies = 0;
        for (std::size_t at = text->find("copy /b "); at != std::string::npos; at = text->find("copy /b ", at + 1))
            ++copies;
        EXPECT_EQ(copies == 1, c.oneLine) << copies;
        EXPECT_EQ(RunCopyLines(*text, files), expected);
    }
}

TEST(BatFile, MakerNoticeHoldsNothingTheInterpreterWouldRead) {
    EXPECT_EQ(std::strpbrk(kBatMakerNotice, "%&|<>^\"()!"), nullptr);
}

// After a split, only plain files left from an earlier one under the
// following numbers are offered for deletion: never the input itself (by
// any name), nor what a link leads to, nor a folder.
TEST(StaleParts, OnlyPlainEarlierPartsAndNeverTheInput) {
    struct Case {
        const char* what;
        std::function<void(test::TempDir&)> prepare;  // the input is x.005 or "in"
        std::string input;
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        {"the input named like the next part", [](test::TempDir&) {}, "x.005", {}},
        {"the input past an earlier part", [](test::TempDir& dir) { WriteFile(dir / "x.005", "old"); }, "x.006",
         {"x.005"}},
        {"a hard link to the input", [](test::TempDir& dir) { EXPECT_EQ(::link((dir / "in").c_str(), (dir / "x.005").c_str()), 0); },
         "in", {}},
        {"a link to a file", [](test::TempDir& dir) {
             WriteFile(dir / "other", "o");
             EXPECT_EQ(::symlink((dir / "other").c_str(), (dir / "x.005").c_str()), 0);
         }, "in", {}},
        {"a folder", [](test::TempDir& dir) { ::mkdir((dir / "x.005").c_str(), 0755); }, "in", {}},
        {"two earlier parts", [](test::TempDir& dir) {
             WriteFile(dir / "x.005", "old");
             WriteFile(dir / "x.006", "old");
         }, "in", {"x.005", "x.006"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        WriteFile(dir / c.input, test::PatternBytes(4000));
        c.prepare(dir);
        SplitJob job;
        job.input = dir / c.input;
        job.baseName = dir / "x";
        job.plannedSize = 4000;
        job.partSize = 1000;
        job.partCount = 4;
        job.bufferSize = 1024;
        const SplitResult result = RunSplit(job);
        ASSERT_EQ(result.status, SplitStatus::Done);
        std::vector<std::string> offered;
        for (const auto& file : result.staleFiles) {
            EXPECT_EQ(file.kind, StaleFile::Kind::Part);
            offered.push_back(FileNameOf(file.path));
        }
        EXPECT_EQ(offered, c.offered);
        EXPECT_EQ(test::ReadFile(dir / c.input), test::PatternBytes(4000));
    }
}

// Recovery files of the series from before, when this split wrote none: each
// file that holds a packet of a set that describes one of the parts (par2's
// own, with a file that holds no block), and only such a plain file.
// Older recovery data beside the series is read once the split is done, to
// find what a join would take for this one's; a stop while that is read is
// heard there, everything the split wrote kept.
TEST(StaleParts, AStopWhileOlderRecoveryDataIsReadIsHeard) {
    test::TempDir dir;
    WriteFile(dir / "in", PatternBytes(3000));
    // Forged headers, each claiming the rest of the file: the costliest to read.
    const std::string forged = test::HostilePar2("rest", 1 << 20);
    WriteFile(dir / "x.par2", forged);
    SplitJob job = test::SplitJobFor(dir / "in", dir / "x", 3000, 1000, 4096);
    job.writeChecksums = true;
    // Once the list is there, what asks next is that reading.
    job.hooks.stopRequested = [&] { return test::Exists(dir / "x.sha256"); };
    const SplitResult result = RunSplit(job);
    EXPECT_EQ(result.status, SplitStatus::Stopped);
    EXPECT_EQ(SplitEndMessages(result), std::vector<std::string>{"Rozdělení bylo přerušeno -> hotových souborů: 3"});
    EXPECT_EQ(result.checksums, ChecksumStatus::Written);
    EXPECT_TRUE(result.staleFiles.empty());
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(test::Exists(dir / ("x" + PartSuffix(n)))) << n;
    EXPECT_TRUE(ReadFile(dir / "x.par2") == forged);
}

TEST(StaleParts, OlderRecoveryFilesAreThoseOfASetThatDescribesAPart) {
    // par2's set of four older parts (three blocks, in three files and an index).
    const auto olderSet = [](const std::string& folder) {
        for (int n = 1; n <= 4; ++n) WriteFile(folder + "/old.bin" + PartSuffix(n), PatternBytes(1000, 10 + n));
        ASSERT_EQ(test::Par2(folder, "create -q -q -s1000 -c3 -n3 old.bin.par2 old.bin.0??"), 0);
    };
    const std::vector<std::string> parSet = {"old.bin.par2", "old.bin.vol0+1.par2", "old.bin.vol1+2.par2",
                                             "old.bin.vol3+0.par2"};
    struct Case {
        const char* what;
        std::string input;
        std::function<void(test::TempDir&)> prepare;
        bool recovery;  // this split writes its own
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        {"par2's set of the older parts", "in", [&](test::TempDir& dir) { olderSet(dir.path()); }, false, parSet},
        {"its index no recovery data any more", "in",
         [&](test::TempDir& dir) {
             olderSet(dir.path());
             WriteFile(dir / "old.bin.par2", "not recovery data");
         },
         false, {"old.bin.vol0+1.par2", "old.bin.vol1+2.par2", "old.bin.vol3+0.par2"}},
        {"a set for the input itself, under the same names", "old.bin",
         [](test::TempDir& dir) { ASSERT_EQ(test::Par2(dir.path(), "create -q -q -n1 old.bin.par2 old.bin"), 0); },
         false, {}},
        {"a link to an older set elsewhere", "in",
         [&](test::TempDir& dir) {
             ::mkdir((dir / "elsewhere").c_str(), 0755);
             olderSet(dir / "elsewhere");
             EXPECT_EQ(::symlink((dir / "elsewhere/old.bin.par2").c_str(), (dir / "old.bin.par2").c_str()), 0);
         },
         false, {}},
        // What it did not replace is of another set, which par2 reads beside this one's.
        {"this split wrote its own", "in", [&](test::TempDir& dir) { olderSet(dir.path()); }, true,
         {"old.bin.vol3+0.par2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        WriteFile(dir / c.input, PatternBytes(4000, 2));
        c.prepare(dir);
        SplitJob job;
        job.input = dir / c.input;
        job.baseName = dir / "old.bin";
        job.plannedSize = 4000;
        job.partSize = 1000;
        job.partCount = 4;
        job.bufferSize = 1024;
        job.writeRecovery = c.recovery;
        const SplitResult result = RunSplit(job);
        ASSERT_EQ(result.status, SplitStatus::Done);
        std::vector<std::string> offered;
        for (const StaleFile& file : result.staleFiles) {
            EXPECT_EQ(file.kind, StaleFile::Kind::Recovery);
            offered.push_back(FileNameOf(file.path));
        }
        EXPECT_EQ(offered, c.offered);
        if (c.recovery) {
            EXPECT_TRUE(test::Exists(dir / "old.bin.vol3+0.par2"));
            EXPECT_EQ(test::Par2(dir.path(), "verify old.bin.par2"), 0);
        }
    }
}

// Each file is named as what it is: parts as a range of numbers, the list
// of sums and other files by name; one file in the singular.
TEST(StaleParts, OneIsAskedAboutInTheSingular) {
    using Kind = StaleFile::Kind;
    const StaleFile p4{Kind::Part, "/d/a.bin.004"}, p5{Kind::Part, "/d/a.bin.005"}, p6{Kind::Part, "/d/a.bin.006"};
    const StaleFile list{Kind::SumsList, "/d/a.bin.sha256"};
    const StaleFile rec{Kind::Recovery, "/d/a.bin.par2"}, vol{Kind::Recovery, "/d/a.bin.vol0+1.par2"};
    const StaleFile bat{Kind::Bat, "/d/a.bin.bat"};
    struct Case {
        std::vector<StaleFile> files;
        const char* question;
    };
    const Case cases[] = {
        {{p4}, "Ve složce zůstal starší soubor a.bin.004 z dřívějšího rozdělení -> smazat ho?"},
        {{p4, p5}, "Ve složce zůstaly starší soubory a.bin.004 až a.bin.005 z dřívějšího rozdělení -> smazat je?"},
        {{list}, "Ve složce zůstal starší soubor kontrolních součtů a.bin.sha256 z dřívějšího rozdělení -> smazat ho?"},
        {{p4, p5, p6, list},
         "Ve složce zůstaly starší soubory a.bin.004 až a.bin.006 a soubor kontrolních součtů a.bin.sha256 z "
         "dřívějšího rozdělení -> smazat je?"},
        {{p4, list},
         "Ve složce zůstaly starší soubor a.bin.004 a soubor kontrolních součtů a.bin.sha256 z dřívějšího "
         "rozdělení -> smazat je?"},
        {{rec, vol},
         "Ve složce zůstala starší obnovovací data a.bin.par2, a.bin.vol0+1.par2 z dřívějšího rozdělení -> smazat je?"},
        {{bat}, "Ve složce zůstal starší BAT soubor a.bin.bat z dřívějšího rozdělení -> smazat ho?"},
        {{p4, bat}, "Ve složce zůstaly starší soubor a.bin.004 a BAT soubor a.bin.bat z dřívějšího rozdělení -> smazat je?"},
        {{p4, p5, list, rec, vol},
         "Ve složce zůstaly starší soubory a.bin.004 až a.bin.005, soubor kontrolních součtů a.bin.sha256 a "
         "obnovovací data a.bin.par2, a.bin.vol0+1.par2 z dřívějšího rozdělení -> smazat je?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        EXPECT_EQ(StaleFilesQuestion(c.files), c.question);
    }
    EXPECT_EQ(StaleFilesKeptMessage(1), "Starší soubor nelze smazat -> smaž ho prosím sám");
    EXPECT_EQ(StaleFilesKeptMessage(2), "Starší soubory nelze smazat -> smaž je prosím sám");
}

// The user agreed to delete the older files as they were found. What
// another program has done to them since (in place, or by a file renamed
// over one, also as it is being deleted) keeps that file, and is said.
TEST(StaleParts, OnlyTheFilesFoundAreDeleted) {
    test::TempDir dir;
    const auto rename = [&dir](const std::string& from, const std::string& to) {
        return [&dir, from, to] {
            EXPECT_EQ(test::RunElsewhere([&] { return ::rename((dir / from).c_str(), (dir / to).c_str()); }, 10), 0);
        };
    };
    const auto make = [&dir](const std::string& name, const std::string& bytes) {
        return [&dir, name, bytes] {
            EXPECT_EQ(test::RunElsewhere(
                          [&] {
                              WriteFile(dir / name, bytes);
                              return 0;
                          },
                          10),
                      0);
        };
    };
    struct Case {
        const char* what;
        std::function<void()> since;    // between the split and the deletion
        std::function<void()> checked;  // as x.006 is deleted, after it was looked at
        std::function<void()> hidden;   // once its name was moved out of reach
        std::vector<std::string> messages;
        std::map<std::string, std::string> left;  // what stays, and what it holds
    };
    const Case cases[] = {
        {"left alone", {}, {}, {}, {}, {}},
        {"one written to and one replaced since",
         [&] {
             std::ofstream(dir / "x.004", std::ios::app) << "+";
             WriteFile(dir / "new", "new");
             rename("new", "x.005")();
         },
         {}, {}, {"Starší soubory x.004, x.005 se mezitím změnily -> nebyly smazány"},
         {{"x.004", "old 4+"}, {"x.005", "new"}}},
        {"another file renamed over one as it is deleted", {}, [&] { make("other", "other")(); rename("other", "x.006")(); },
         {}, {"Starší soubor x.006 se mezitím změnil -> nebyl smazán"}, {{"x.006", "other"}}},
        {"and a new file under its name before that one is put back", {},
         [&] { make("other", "other")(); rename("other", "x.006")(); }, make("x.006", "newer"),
         {"Starší soubor x.006 byl mezitím nahrazen jiným -> ten nebyl smazán, je uložen jako x.006.quillet-kept"},
         {{"x.006", "newer"}, {"x.006.quillet-kept", "other"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(entry);
        WriteFile(dir / "in", PatternBytes(3000));
        for (int n = 4; n <= 6; ++n) WriteFile(dir / ("x.00" + std::to_string(n)), "old " + std::to_string(n));
        const SplitResult result = RunSplit(test::SplitJobFor(dir / "in", dir / "x", 3000, 1000, 1024));
        ASSERT_EQ(result.status, SplitStatus::Done);
        ASSERT_EQ(result.staleFiles.size(), 3u);
        if (c.since) c.since();
        // They go in order: x.006 is looked at once the others are gone.
        bool atTheLast = false;
        const StaleDeletion deletion = DeleteStaleFiles(result.staleFiles, [&](RemovalStep step) {
            if (step == RemovalStep::Checked) atTheLast = !test::Exists(dir / "x.004") && !test::Exists(dir / "x.005");
            if (!atTheLast) return;
            if (step == RemovalStep::Checked && c.checked) c.checked();
            if (step == RemovalStep::Hidden && c.hidden) c.hidden();
        });
        EXPECT_EQ(StaleDeletionMessages(deletion), c.messages);
        std::map<std::string, std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename();
            if (name.compare(0, 2, "x.") == 0 && name != "x.001" && name != "x.002" && name != "x.003")
                left[name] = ReadFile(entry.path());
        }
        EXPECT_EQ(left, c.left);
    }
}

// The sums of a split are those sha256sum finds, however the parts fall on
// the hasher's hand-overs: many small parts in one, a part across several,
// a part size that is no whole block.
TEST(SplitSums, EveryPartsSumIsTheToolsWhereverTheHandOversFall) {
    struct Case {
        const char* what;
        std::int64_t size;
        std::int32_t part;
    };
    const std::vector<Case> cases = {
        {"300 parts of 1000 bytes", 300'000, 1000},
        {"130 parts of 4 KiB, the last short", 130 * 4096 - 7, 4096},
        {"parts of 1.5 MiB", 4 << 20, 3 << 19},
        {"one part", 777, 1000},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir / "out");
        ::mkdir((dir / "out").c_str(), 0755);
        WriteFile(dir / "in", PatternBytes(static_cast<std::size_t>(c.size)));
        SplitJob job = test::SplitJobFor(dir / "in", dir / "out/x", c.size, c.part, 65536);
        job.writeChecksums = true;
        const SplitResult result = RunSplit(job);
        ASSERT_EQ(result.status, SplitStatus::Done);
        ASSERT_EQ(result.checksums, ChecksumStatus::Written);
        // Every part and the whole (under the input's name, copied beside).
        WriteFile(dir / "out/in", PatternBytes(static_cast<std::size_t>(c.size)));
        const std::string check = "cd '" + dir / "out" + "' && sha256sum -c --quiet x.sha256 >/dev/null 2>&1";
        EXPECT_EQ(std::system(check.c_str()), 0);
        std::ifstream list(dir / "out/x.sha256");
        std::int64_t lines = 0;
        for (std::string line; std::getline(list, line);) ++lines;
        EXPECT_EQ(lines, job.partCount + 1);
    }
}

// Standard input, fed by another thread through a pipe (the kernel moves
// the bytes) or a socket (they go through the buffer), for one scope.
class StandardInputFrom {
public:
    StandardInputFrom(bool socket, std::string bytes) {
        int ends[2];
        const bool made = socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0
                                 : ::pipe2(ends, O_CLOEXEC) == 0;
        if (!made) return;
        saved_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        ::dup2(ends[0], STDIN_FILENO);
        ::close(ends[0]);
        writer_ = std::thread([fd = ends[1], bytes = std::move(bytes)] {
            for (std::size_t at = 0; at < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 7000));
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    ~StandardInputFrom() {
        if (writer_.joinable()) writer_.join();
        if (saved_ >= 0) {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        }
    }
    StandardInputFrom(const StandardInputFrom&) = delete;
    StandardInputFrom& operator=(const StandardInputFrom&) = delete;
    bool Ready() const { return saved_ >= 0; }

private:
    int saved_ = -1;
    std::thread writer_;
};

// A split of standard input writes, byte for byte, what the split of the
// same bytes from a file of the parts' name writes: parts, list, recovery
// data, batch file; with unnamed parts and with parts under hidden names.
TEST(StandardInput, ItsSplitIsTheFilesSplit) {
    const std::string bytes = test::PatternBytes(5 * 64 * 1024 + 333, 9);
    const std::int32_t partSize = 64 * 1024;
    test::TempDir dir;
    ::mkdir((dir / "file").c_str(), 0755);
    WriteFile(dir / "file/x", bytes);
    SplitJob fileJob = test::SplitJobFor(dir / "file/x", dir / "file/x", static_cast<std::int64_t>(bytes.size()), partSize);
    fileJob.writeBat = fileJob.writeChecksums = fileJob.writeRecovery = true;
    ASSERT_EQ(RunSplit(fileJob).status, SplitStatus::Done);
    std::filesystem::remove(dir / "file/x");
    const auto files = [](const std::string& folder) {
        std::map<std::string, std::string> all;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            all[entry.path().filename()] = ReadFile(entry.path());
        return all;
    };
    // The parts, list, batch file, and the index with three volumes.
    ASSERT_EQ(files(dir / "file").size(), 6u + 2u + 4u);
    for (const bool hidden : {false, true}) {
        for (const bool socket : {false, true}) {
            SCOPED_TRACE(std::string(hidden ? "hidden names, " : "unnamed parts, ") + (socket ? "a socket" : "a pipe"));
            const std::string folder = dir / (std::string(hidden ? "h" : "u") + (socket ? "s" : "p"));
            ::mkdir(folder.c_str(), 0755);
            SplitJob job;
            job.hooks.tuning.namedNewFiles = hidden;
            job.input = folder + "/x";  // the name the whole goes by
            job.baseName = folder + "/x";
            job.partSize = partSize;
            job.bufferSize = 4096;
            job.writeBat = job.writeChecksums = job.writeRecovery = true;
            job.standardInput = true;
            SplitResult result;
            {
                const StandardInputFrom input(socket, bytes);
                ASSERT_TRUE(input.Ready());
                result = RunSplit(job);
            }
            EXPECT_EQ(result.status, SplitStatus::Done);
            EXPECT_EQ(result.partsWritten, 6);
            EXPECT_EQ(result.checksums, ChecksumStatus::Written);
            EXPECT_EQ(result.bat, BatStatus::Written);
            EXPECT_TRUE(files(folder) == files(dir / "file"));
        }
    }
}

// An input cut short during the split is one that changed: the parts
// named before it are removed as well, as after any other change.
TEST(SplitRuns, AnInputCutShortLeavesNothingBehind) {
    test::TempDir dir;
    constexpr std::int64_t kPart = 64 << 10;
    constexpr std::int64_t kSize = 6 * kPart;
    for (const bool sums : {false, true}) {
        SCOPED_TRACE(sums ? "with the list" : "without");
        std::filesystem::remove_all(dir / "out");
        ::mkdir((dir / "out").c_str(), 0755);
        WriteFile(dir / "in", PatternBytes(kSize));
        SplitJob job = test::SplitJobFor(dir / "in", dir / "out/x", kSize, kPart, 4096);
        job.writeChecksums = sums;
        job.writeBat = true;
        bool cut = false;
        job.hooks.stopRequested = [&] {
            // Early enough that the copy has not read the last part yet,
            // however far it runs ahead of the parts being named.
            if (!cut && test::SizeOfPartInProgress(dir / "out/x.002") > 0) {
                cut = true;
                EXPECT_EQ(::truncate((dir / "in").c_str(), 5 * kPart + 100), 0);
            }
            return false;
        };
        const SplitResult result = RunSplit(job);
        EXPECT_TRUE(cut);
        EXPECT_EQ(result.status, SplitStatus::InputShrank);
        EXPECT_EQ(result.partsWritten, 0);
        EXPECT_EQ(SplitEndMessages(result),
                  std::vector<std::string>{"Vstupní soubor se během čtení zkrátil -> rozdělení nebylo dokončeno"});
        // The terminal names it.
        EXPECT_EQ(SplitEndMessages(result, Audience::Terminal),
                  std::vector<std::string>{"Vstupní soubor " + dir / "in" +
                                           " se během čtení zkrátil -> rozdělení nebylo dokončeno"});
        EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
    }
}

std::atomic<bool> stopSignalled{false};
extern "C" void OnStopSignal(int) {
    stopSignalled = true;
}

// SIGTERM after the last part is named, while the sums and the recovery
// data still read the input behind the copy (held there until the signal
// came): the split stops, keeps its parts, and leaves no list and no
// recovery data.
TEST(SplitSums, ASignalWhileTheSumsFinishStopsTheSplit) {
    struct Case {
        const char* what;
        bool sums;
        bool recovery;
    };
    const Case cases[] = {
        {"the list", true, false},
        {"the recovery data", false, true},
        {"both", true, true},
    };
    struct sigaction action {}, before {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGTERM, &action, &before), 0);
    test::TempDir dir;
    constexpr std::int64_t kSize = 300'000;
    WriteFile(dir / "in", PatternBytes(kSize));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir / "out");
        ::mkdir((dir / "out").c_str(), 0755);
        stopSignalled = false;
        std::mutex mutex;
        std::condition_variable wake;
        bool released = false;
        SplitJob job = test::SplitJobFor(dir / "in", dir / "out/x", kSize, 100'000);
        job.hooks.tuning.hashingPause = [&] {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return released; });
        };
        job.writeChecksums = c.sums;
        job.writeRecovery = c.recovery;
        bool signalled = false;
        job.hooks.stopRequested = [&] {
            if (!signalled && test::Exists(dir / "out/x.003")) {
                signalled = true;
                ::raise(SIGTERM);
                const std::lock_guard lock(mutex);
                released = true;
                wake.notify_all();
            }
            return stopSignalled.load();
        };
        const SplitResult result = RunSplit(job);
        EXPECT_TRUE(signalled);
        EXPECT_EQ(result.status, SplitStatus::Stopped);
        EXPECT_EQ(result.partsWritten, 3);
        EXPECT_EQ(SplitEndMessages(result), std::vector<std::string>{"Rozdělení bylo přerušeno -> hotových souborů: 3"});
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"x.001", "x.002", "x.003"}));
        EXPECT_EQ(ReadFile(dir / "out/x.002"), PatternBytes(kSize).substr(100'000, 100'000));
    }
    ::sigaction(SIGTERM, &before, nullptr);
}

}  // namespace
}  // namespace quillet
