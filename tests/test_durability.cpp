// SPDX-License-Identifier: GPL-3.0-or-later
// "Done" means on the medium: parts and targets survive a power cut, parts
// take their names only when whole (unnamed files, or hidden names where the
// file system has none), on the file systems of sticks too, and a target
// that keeps nothing is delivered once written.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files/ChunkedCopy.h"
#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "files/Progress.h"
#include "files/ScopeExit.h"
#include "files/WriteBack.h"
#include "join/JoinRun.h"
#include "split/BatFile.h"
#include "split/ChecksumFile.h"
#include "split/SplitPlan.h"
#include "split/SplitRun.h"
#include "support/LoopFileSystem.h"
#include "support/OtherProcess.h"
#include "support/ScriptedUser.h"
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

std::string PartsOf(const std::string& baseName, std::int64_t count) {
    std::string all;
    for (std::int64_t i = 1; i <= count; ++i) all += ReadFile(PartName(baseName, i));
    return all;
}

// Names in folder that are neither the given files nor parts: what a run left.
std::vector<std::string> HiddenFilesIn(const std::string& folder) {
    std::vector<std::string> hidden;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".quillet-", 0) == 0) hidden.push_back(name);
    }
    return hidden;
}

// The folders in /proc/self/task of the process's threads named so.
std::vector<std::filesystem::path> ThreadsNamed(const std::string& wanted) {
    std::vector<std::filesystem::path> named;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == wanted) named.push_back(task.path());
    }
    return named;
}

// The flusher thread is inside a flush now.
bool FlushOnItsWay() {
    for (const auto& task : ThreadsNamed("quillet-flush")) {
        std::ifstream call(task / "syscall");
        long number = -1;
        if (call >> number && (number == SYS_syncfs || number == SYS_fdatasync)) return true;
    }
    return false;
}

// Picks the first part and finishes at the first question.
test::ScriptedUser SeriesUser(const std::string& first) {
    test::ScriptedUser user;
    user.picks = {first};
    user.answers = {JoinUi::Choice::Finish};
    return user;
}

class Durability : public ::testing::Test {
protected:
    test::TempDir dir;
};

// The power goes right after a split or a join reported its end: every part,
// the batch file and the target are whole after the file system comes back.
TEST_F(Durability, PartsAndTargetAreWholeAfterAPowerCut) {
    test::LoopFileSystem disk(dir.path(), "xfs", std::int64_t{400} << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no XFS image to cut the power of: " << disk.error();
    const std::string bytes = PatternBytes(48 << 20);
    WriteFile(dir / "input", bytes);
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden names" : "unnamed files");
        const std::string base = disk / (hidden ? "h.bin" : "u.bin");
        SplitJob job = test::SplitJobFor(dir / "input", base, static_cast<std::int64_t>(bytes.size()), 2500000);
        job.hooks.tuning.namedNewFiles = hidden;
        job.writeBat = true;
        SplitResult split = RunSplit(job);
        ASSERT_EQ(split.status, SplitStatus::Done);
        ASSERT_EQ(split.bat, BatStatus::Written);
        // The series' lock holds its folder open: let go, as the window
        // does at the end, the file system can be taken down.
        split.lock.reset();
        ASSERT_TRUE(disk.CutPower());
        for (std::int64_t i = 1; i <= job.partCount; ++i) {
            const std::int64_t expected = i == job.partCount ? job.lastPartSize : job.partSize;
            EXPECT_EQ(FileSizeOf(PartName(base, i)), expected) << "part " << i;
        }
        EXPECT_TRUE(PartsOf(base, job.partCount) == bytes);
        EXPECT_EQ(ReadFile(base + ".bat"), *BatFileText(base, dir / "input", job.partCount));
        EXPECT_TRUE(HiddenFilesIn(disk.path()).empty());
    }
    for (const bool deleting : {false, true}) {
        SCOPED_TRACE(deleting ? "join that deletes" : "join that keeps the parts");
        const std::string base = disk / (deleting ? "h.bin" : "u.bin");
        const std::string target = disk / (deleting ? "joined-deleting" : "joined");
        test::ScriptedUser user = SeriesUser(base + ".001");
        const JoinResult joined = RunJoin(test::JoinJobFor(target, deleting), user);
        ASSERT_EQ(joined.status, JoinStatus::Finished);
        ASSERT_TRUE(disk.CutPower());
        EXPECT_TRUE(ReadFile(target) == bytes);
        EXPECT_EQ(Exists(base + ".001"), !deleting);
    }
}

// Names up to the longest a part may have (255 bytes with ".001"), in plain
// and in Czech letters, unnamed and under hidden names, with an old part of
// that name replaced as ever.
TEST_F(Durability, APartNameThatFitsAlwaysWorks) {
    std::string czech;
    while (czech.size() < 246) czech += "ž";  // two bytes each
    const struct {
        const char* what;
        std::string name;
    } names[] = {{"250 plain letters", std::string(250, 'a')},
                 {"246-byte Czech name", czech},
                 {"251 bytes, the longest", std::string(251, 'b')}};
    const std::string bytes = PatternBytes(25000);
    for (const auto& n : names) {
        for (const bool hidden : {false, true}) {
            SCOPED_TRACE(std::string(n.what) + (hidden ? ", hidden names" : ", unnamed files"));
            const std::string folder = dir / (hidden ? "hidden" : "unnamed");
            ::mkdir(folder.c_str(), 0755);
            // The input has that name, and its parts go beside it.
            const std::string base = folder + "/" + n.name;
            WriteFile(base, bytes);
            WriteFile(base + ".002", "old part");
            SplitJob job = test::SplitJobFor(base, base, 25000, 10000);
            job.hooks.tuning.namedNewFiles = hidden;
            const SplitResult split = RunSplit(job);
            EXPECT_EQ(split.status, SplitStatus::Done);
            EXPECT_EQ(SplitFailureMessage(split), std::nullopt);
            EXPECT_TRUE(PartsOf(base, 3) == bytes);
            EXPECT_TRUE(HiddenFilesIn(folder).empty());
            EXPECT_EQ(test::PartsInProgressIn(folder), 0);
            test::ScriptedUser user = SeriesUser(base + ".001");
            ::unlink(base.c_str());
            const JoinResult joined = RunJoin(test::JoinJobFor(base, true), user);
            EXPECT_EQ(joined.status, JoinStatus::Finished);
            EXPECT_TRUE(ReadFile(base) == bytes);
            EXPECT_FALSE(Exists(base + ".001"));
        }
    }
}

// Sticks carry vfat or exFAT; neither has unnamed files (nor has exFAT
// through FUSE), so the hidden names carry the parts there.
TEST_F(Durability, SplitAndJoinWorkOnTheFileSystemsOfSticks) {
    const std::string bytes = PatternBytes((3 << 20) + 123);
    WriteFile(dir / "input", bytes);
    int tried = 0;
    std::string why;
    for (const char* type : {"vfat", "exfat"}) {
        SCOPED_TRACE(type);
        test::LoopFileSystem stick(dir.path(), type, 64 << 20);
        if (!stick.mounted()) {
            why += std::string(type) + ": " + stick.error() + "; ";
            continue;
        }
        ++tried;
        SplitJob job = test::SplitJobFor(dir / "input", stick / "film.avi", static_cast<std::int64_t>(bytes.size()), 1 << 20);
        job.writeBat = true;
        job.writeChecksums = true;
        WriteFile(stick / "film.avi.002", "old part");
        WriteFile(stick / "film.avi.sha256", "an older list");
        const SplitResult split = RunSplit(job);
        EXPECT_EQ(split.status, SplitStatus::Done);
        EXPECT_EQ(split.bat, BatStatus::Written);
        EXPECT_EQ(split.checksums, ChecksumStatus::Written);
        EXPECT_TRUE(PartsOf(stick / "film.avi", job.partCount) == bytes);
        EXPECT_TRUE(HiddenFilesIn(stick.path()).empty());
        EXPECT_EQ(std::system(("cd '" + stick.path() + "' && sha256sum --quiet --strict -c --ignore-missing film.avi.sha256").c_str()), 0);
        for (const bool deleting : {false, true}) {
            test::ScriptedUser user = SeriesUser(stick / "film.avi.001");
            const std::string target = stick / (deleting ? "moved.avi" : "film.avi");
            // The list's last line names the input, not the series: the parts are checked, nothing of the whole.
            EXPECT_EQ(RunJoin(test::JoinJobFor(target, deleting), user).status, JoinStatus::Finished);
            EXPECT_EQ(user.questions,
                      std::vector<std::string>{"film.avi.005 nenalezen, kontrolní součty spojených souborů souhlasí. Co teď?"});
            EXPECT_TRUE(ReadFile(target) == bytes);
        }
        EXPECT_FALSE(Exists(stick / "film.avi.001"));
    }
    if (tried == 0) GTEST_SKIP() << "no stick file system to mount: " << why;
}

// A series larger than 4 GiB (sparse parts cost nothing) joined onto vfat:
// the message says the file system holds no file that large.
TEST_F(Durability, JoinPastFourGiBOntoVfatSaysTheFileIsTooLarge) {
    test::LoopFileSystem stick(dir.path(), "vfat", std::int64_t{5} << 30);
    if (!stick.mounted() || stick.fuse()) GTEST_SKIP() << "no vfat in the kernel: " << stick.error();
    test::MakeSparseFile(dir / "big.001", std::int64_t{3} << 30);
    test::MakeSparseFile(dir / "big.002", std::int64_t{3} << 30);
    test::ScriptedUser user = SeriesUser(dir / "big.001");
    const JoinResult joined = RunJoin(test::JoinJobFor(stick / "big", false), user);
    EXPECT_EQ(joined.status, JoinStatus::AppendFailed);
    EXPECT_EQ(JoinEndMessage(joined),
              "Nemohu zapsat výsledný soubor (disk neumí tak velký soubor) -> soubor nebyl připojen");
    EXPECT_EQ(FileSizeOf(stick / "big"), std::int64_t{3} << 30);  // the first part, whole
}

// A stop that comes while the last parts are being flushed ends the wait;
// the parts named by then are whole, the others gone without a trace.
TEST_F(Durability, AStopDuringTheFinalFlushKeepsOnlyWholeNamedParts) {
    const std::string bytes = PatternBytes(12 << 20);
    WriteFile(dir / "input", bytes);
    SplitJob job = test::SplitJobFor(dir / "input", dir / "p", static_cast<std::int64_t>(bytes.size()), 1 << 20);
    job.writeBat = true;
    const std::string last = PartName(job.baseName, job.partCount);
    // The copy asks before each step, so a yes once the last part is whole
    // can only come from the flush.
    job.hooks.stopRequested = [&] { return test::SizeOfPartInProgress(last) == 1 << 20; };
    const SplitResult split = RunSplit(job);
    EXPECT_EQ(split.status, SplitStatus::Stopped);
    EXPECT_EQ(SplitFailureMessage(split),
              "Rozdělení bylo přerušeno -> hotových souborů: " + std::to_string(split.partsWritten));
    EXPECT_LT(split.partsWritten, job.partCount);
    for (std::int64_t i = 1; i <= job.partCount; ++i)
        EXPECT_EQ(Exists(PartName(job.baseName, i)), i <= split.partsWritten) << "part " << i;
    EXPECT_TRUE(PartsOf(job.baseName, split.partsWritten) == bytes.substr(0, split.partsWritten << 20));
    EXPECT_FALSE(Exists(dir / "p.bat"));
    EXPECT_EQ(test::PartsInProgressIn(dir.path()), 0);
}

// The percent shown counts bytes that reached the medium: behind the copy by
// no more than what is on its way, and all of them once its write-back was waited for.
TEST_F(Durability, ProgressCountsBytesOnTheMedium) {
    // More than can ever be on its way at once.
    const std::int64_t size = WriteBack::kMaxInFlight + (64 << 20);
    test::MakeSparseFile(dir / "src", size);
    const int source = ::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC);
    const int target = ::open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(source, 0);
    ASSERT_GE(target, 0);
    std::vector<std::int64_t> reported;
    RunHooks hooks;
    hooks.progress = [&](std::int64_t done, std::int64_t) { reported.push_back(done); };
    ProgressMeter meter(hooks, size);
    WriteBack writeBack;
    writeBack.SetMeter(&meter);
    const WriteBack::File written = writeBack.Begin(target, 0, true);
    std::vector<char> buffer(65536);
    EXPECT_EQ(CopyChunks(source, target, size, buffer.data(), 65536, &meter, nullptr, &writeBack), CopyResult::Done);
    writeBack.Finish();
    EXPECT_LT(meter.Done(), size);
    EXPECT_GE(meter.Done(), size - writeBack.Window() - WriteBack::kKick);
    EXPECT_LE(writeBack.Window(), WriteBack::kMaxInFlight);
    EXPECT_TRUE(writeBack.WaitFor(written));
    EXPECT_EQ(meter.Done(), size);
    ::close(source);
    ::close(target);
}

// An XFS image on a tmpfs that fills up under it, as a stick that fails a
// write: once Fill() took the tmpfs's room, the image's blocks not written
// yet find none; Free() gives it back.
class DiskThatRunsFull {
public:
    explicit DiskThatRunsFull(const test::TempDir& dir)
        : backing_(dir / "backing", std::int64_t{160} << 20), disk_(dir / "backing", "xfs", std::int64_t{320} << 20) {}
    // Why there is no such disk here; empty when there is.
    std::string Missing() const {
        if (!backing_.mounted()) return "cannot mount a tmpfs: " + backing_.error();
        if (!disk_.mounted()) return "no XFS image: " + disk_.error();
        return {};
    }
    std::string operator/(const std::string& name) const { return disk_ / name; }
    void Fill() {
        struct statvfs room {};
        ASSERT_EQ(::statvfs(backing_.path().c_str(), &room), 0);
        const int fill = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fill, 0);
        ASSERT_EQ(::posix_fallocate(fill, 0, static_cast<off_t>(room.f_bavail * room.f_frsize) - (1 << 20)), 0);
        ::close(fill);
    }
    void Free() { ASSERT_EQ(::unlink(Filler().c_str()), 0); }

private:
    std::string Filler() const { return backing_ / "filler"; }
    test::SmallFileSystem backing_;
    test::LoopFileSystem disk_;
};

// A range that did not reach the medium (the disk under the file system ran
// full: an XFS image on a small tmpfs, as a stick that fails a write)
// leaves its file failed, also once no range of it is on its way any more:
// a flush of that file alone would not say so again. The failure is the
// file's own: the next file, given the same descriptor number once the
// first is closed, starts clean.
TEST_F(Durability, AFailedWriteBackStaysWithItsFileAlone) {
    DiskThatRunsFull disk(dir);
    if (const std::string missing = disk.Missing(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_NO_FATAL_FAILURE(disk.Fill());

    const std::string bytes = PatternBytes(8 << 20);
    WriteBack writeBack;
    auto write = [&](const std::string& path, int& fd) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        const WriteBack::File file = writeBack.Begin(fd, 0, true);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(writeBack.Wrote(static_cast<std::int64_t>(bytes.size())));
        writeBack.Finish();
        return file;
    };
    int lostFd = -1;
    const WriteBack::File lost = write(disk / "lost", lostFd);
    EXPECT_EQ(writeBack.StateOf(lost), WriteBack::State::Underway);
    EXPECT_FALSE(writeBack.WaitFor(lost));
    EXPECT_EQ(writeBack.StateOf(lost), WriteBack::State::Failed);
    ::close(lostFd);  // its failure not dropped

    ASSERT_NO_FATAL_FAILURE(disk.Free());
    int keptFd = -1;
    const WriteBack::File kept = write(disk / "kept", keptFd);
    ASSERT_EQ(keptFd, lostFd);
    EXPECT_TRUE(writeBack.WaitFor(kept));
    EXPECT_EQ(writeBack.StateOf(kept), WriteBack::State::OnMedium);
    EXPECT_EQ(writeBack.StateOf(lost), WriteBack::State::Failed);
    writeBack.Drop(lost);
    EXPECT_EQ(writeBack.StateOf(lost), WriteBack::State::OnMedium);  // nothing of it is known any more
    ::close(keptFd);
}

// A flush beside the copy that fails (the disk under the file system ran
// full, as in the test above) stays failed, and takes nothing away from the
// file's own descriptor: its flush at the end fails too. Once there is room,
// a flush beside comes back good.
TEST_F(Durability, AFailedFlushBesideTheCopyStaysFailed) {
    DiskThatRunsFull disk(dir);
    if (const std::string missing = disk.Missing(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_NO_FATAL_FAILURE(disk.Fill());

    const std::string bytes = PatternBytes(8 << 20);
    const auto flushBeside = [&](const std::string& path, bool& failed) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        FlushBeside flush;
        flush.Reached(fd, FlushBeside::kStep);
        flush.Wait();
        EXPECT_EQ(flush.Started(), 1);
        failed = flush.Failed();
        return fd;
    };
    bool failed = false;
    const int lost = flushBeside(disk / "lost", failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(::fsync(lost), 0);
    ::close(lost);

    ASSERT_NO_FATAL_FAILURE(disk.Free());
    const int kept = flushBeside(disk / "kept", failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(::fsync(kept), 0);
    ::close(kept);
}

// With delete on, a target that keeps nothing (a pipe, a device) is
// delivered once written, with no "Nemohu uložit výsledný soubor na disk";
// as nothing the program can vouch for keeps its bytes, no part is deleted
// into it, which is said once. A target whose folder does not open for
// reading still joins, and its parts go.
TEST_F(Durability, TargetsWithoutDurabilityAreDeliveredOnceWritten) {
    const std::string bytes = PatternBytes(300000);
    struct Case {
        const char* what;
        std::function<std::string()> makeTarget;  // the target's path
    };
    std::string piped;
    std::thread reader;
    const Case cases[] = {
        {"a pipe with a reader",
         [&] {
             const std::string fifo = dir / "fifo";
             ::mkfifo(fifo.c_str(), 0600);
             // Held open from before the join to the end: each part opens
             // the pipe anew and closes it.
             const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             reader = std::thread([fd, total = bytes.size(), &piped] {
                 char chunk[65536];
                 for (int idle = 0; piped.size() < total && idle < 5000;) {
                     const ssize_t n = ::read(fd, chunk, sizeof chunk);
                     if (n > 0) {
                         piped.append(chunk, static_cast<std::size_t>(n));
                         idle = 0;
                     } else {
                         ++idle;
                         ::usleep(2000);
                     }
                 }
                 ::close(fd);
             });
             return fifo;
         }},
        // A node of its own for /dev/null's device: a join into /dev/null
        // itself in another test at the same time holds its lock.
        {"a character device",
         [&] {
             const std::string null = dir / "null";
             EXPECT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
             return null;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const int n : {1, 2, 3}) WriteFile(dir / ("s.00" + std::to_string(n)), bytes.substr((n - 1) * 100000, 100000));
        const std::string target = c.makeTarget();
        test::ScriptedUser user = SeriesUser(dir / "s.001");
        const JoinResult joined = RunJoin(test::JoinJobFor(target, true), user);
        EXPECT_EQ(joined.status, JoinStatus::Finished);
        EXPECT_EQ(JoinEndMessage(joined), std::nullopt);
        EXPECT_EQ(joined.counters.joined, 3);
        EXPECT_EQ(user.told,
                  std::vector<std::string>{"Výsledný soubor je roura nebo zařízení -> spojené soubory nebudou smazány"});
        for (const int n : {1, 2, 3})
            EXPECT_TRUE(ReadFile(dir / ("s.00" + std::to_string(n))) == bytes.substr((n - 1) * 100000, 100000)) << n;
        if (reader.joinable()) {
            reader.join();
            EXPECT_TRUE(piped == bytes);
        }
    }

    // A folder that does not open for reading: as another user, who may
    // write in it but not list it.
    ::chmod(dir.path().c_str(), 0755);
    const std::string parts = dir / "parts";
    const std::string hidden = dir / "unlisted";
    ::mkdir(parts.c_str(), 0755);
    ::mkdir(hidden.c_str(), 0755);
    for (const int n : {1, 2}) WriteFile(parts + "/t.00" + std::to_string(n), bytes.substr((n - 1) * 150000, 150000));
    for (const std::string& path : {parts, parts + "/t.001", parts + "/t.002", hidden})
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ::chmod(hidden.c_str(), 0300);
    const int code = test::RunElsewhere(
        [&] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
            if (::open(hidden.c_str(), O_RDONLY | O_DIRECTORY) >= 0) return 11;  // it must not open
            test::ScriptedUser user = SeriesUser(parts + "/t.001");
            const JoinResult joined = RunJoin(test::JoinJobFor(hidden + "/t", true), user);
            if (joined.status != JoinStatus::Finished) return 12;
            if (Exists(parts + "/t.001") || Exists(parts + "/t.002")) return 13;
            return 0;
        },
        60);
    EXPECT_EQ(code, 0) << "10 no other user, 11 the folder opened, 12 the join failed, 13 parts kept";
    ::chmod(hidden.c_str(), 0755);
    EXPECT_TRUE(ReadFile(hidden + "/t") == bytes);
}

// The target's file system goes away before the target is flushed (shut
// down as by a failing stick): the run says so and deletes no part that
// the failed flush was to make safe. So too when the target was being
// flushed beside the copy all along, a flush maybe on its way as it went.
TEST_F(Durability, ATargetThatCannotBeFlushedKeepsEveryPart) {
    const struct {
        const char* when;
        int parts;
        std::int64_t partBytes;
        std::int64_t flushStep;  // 0: as the program has it
    } cases[] = {{"flushed at the end", 3, 1 << 20, 0}, {"flushed beside the copy too", 6, 4 << 20, 1 << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        test::TempDir parts;
        test::LoopFileSystem disk(parts.path(), "xfs", std::int64_t{400} << 20);
        if (!disk.mounted()) GTEST_SKIP() << "no XFS image to shut down: " << disk.error();
        const std::string bytes = PatternBytes(static_cast<std::size_t>(c.parts * c.partBytes));
        for (int n = 1; n <= c.parts; ++n)
            WriteFile(parts / ("s" + PartSuffix(n)), bytes.substr(static_cast<std::size_t>((n - 1) * c.partBytes),
                                                                  static_cast<std::size_t>(c.partBytes)));
        test::ScriptedUser user = SeriesUser(parts / "s.001");
        user.onJoined = [&](const JoinCounters& counters) {
            if (counters.joined != c.parts) return;
            // Flushes beside the copy began (or, at the program's step, never did).
            EXPECT_EQ(!ThreadsNamed("quillet-flush").empty(), c.flushStep > 0);
            ASSERT_EQ(std::system(("xfs_io -x -c shutdown '" + disk.path() + "'").c_str()), 0);
        };
        JoinJob job = test::JoinJobFor(disk / "t", true);
        job.hooks.tuning.flushBesideStep = c.flushStep;
        // No batch of parts falls due however long the parts take: part 1,
        // picked by hand, is deleted once flushed, the others wait for the
        // flush at the end.
        job.hooks.tuning.deletionFlushInterval = RunTuning::Duration::max();
        const JoinResult joined = RunJoin(job, user);
        EXPECT_EQ(joined.status, JoinStatus::NotDurable);
        EXPECT_EQ(JoinEndMessage(joined), "Nemohu uložit výsledný soubor na disk -> spojené soubory nebyly smazány");
        // Parts joined since the target was last flushed stay.
        for (int n = 2; n <= c.parts; ++n) EXPECT_TRUE(Exists(parts / ("s" + PartSuffix(n)))) << n;
    }
}

// The file system goes away (shut down as by a failing stick) while the
// flush of a batch of small parts is on its way beside the copy, after an
// earlier batch was named: nothing of the batch in flight, nor after it, is
// named, the split says it could not write, and what does have a name is
// whole once the file system is back.
TEST_F(Durability, AFileSystemLostDuringAFlushNamesNothingOfItsBatch) {
    test::LoopFileSystem disk(dir.path(), "xfs", std::int64_t{400} << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no XFS image to shut down: " << disk.error();
    constexpr std::int32_t kPart = 8192;
    const std::string bytes = PatternBytes(1000 * kPart);
    WriteFile(dir / "input", bytes);
    SplitJob job = test::SplitJobFor(dir / "input", disk / "s", static_cast<std::int64_t>(bytes.size()), kPart, 4096);
    // Asked before each part's only step, on the copying thread, which
    // alone names parts: the count cannot move while it is taken.
    int flushesSeen = 0;
    bool seen = false;
    std::int64_t namedBefore = -1;
    job.hooks.stopRequested = [&] {
        if (namedBefore >= 0) return false;
        const bool now = FlushOnItsWay();
        flushesSeen += now && !seen;
        seen = now;
        if (flushesSeen == 2) {
            namedBefore = 0;
            while (Exists(PartName(job.baseName, namedBefore + 1))) ++namedBefore;
            EXPECT_EQ(std::system(("xfs_io -x -c shutdown '" + disk.path() + "'").c_str()), 0);
        }
        return false;
    };
    SplitResult split = RunSplit(job);
    ASSERT_GE(namedBefore, 0) << "no second flush was seen on its way";
    EXPECT_EQ(split.status, SplitStatus::WriteFailed);
    // The device's error, not a guess at a full disk.
    EXPECT_EQ(SplitFailureMessage(split),
              "Nemohu zapsat výstupní soubor (chyba čtení/zápisu zařízení) -> rozdělení nebylo dokončeno");
    EXPECT_EQ(split.partsWritten, namedBefore);
    split.lock.reset();
    disk.CutPower();  // shut down already: only its mounting again counts
    ASSERT_TRUE(disk.mounted());
    // The names given before the loss may not have reached the log; a name
    // that did leads to a whole part.
    for (std::int64_t i = 1; i <= job.partCount; ++i) {
        const std::string part = PartName(job.baseName, i);
        if (i > namedBefore) {
            EXPECT_FALSE(Exists(part)) << "part " << i;
        } else if (Exists(part)) {
            EXPECT_TRUE(ReadFile(part) == bytes.substr(static_cast<std::size_t>(i - 1) * kPart, kPart)) << "part " << i;
        }
    }
    EXPECT_TRUE(HiddenFilesIn(disk.path()).empty());
}

}  // namespace
}  // namespace quillet
