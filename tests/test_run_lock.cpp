// SPDX-License-Identifier: GPL-3.0-or-later
// One run at a time per split series and per join target: a first run is
// held in the middle here, a second one starts in another process.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files/ChunkedCopy.h"
#include "files/Progress.h"
#include "files/PathHelpers.h"
#include "series/RunLock.h"
#include "join/JoinRun.h"
#include "split/SplitRun.h"
#include "support/Jobs.h"
#include "support/KernelCopy.h"
#include "support/Limits.h"
#include "support/LoopFileSystem.h"
#include "support/OtherProcess.h"
#include "support/SmallFileSystem.h"
#include "support/ScriptedUser.h"
#include "support/TempDir.h"

namespace quillet {
namespace {

using test::Exists;
using test::PatternBytes;
using test::ReadFile;
using test::RunElsewhere;
using test::WriteFile;

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Holds a run where it calls Arrive until the test lets it go on.
class Hold {
public:
    void Arrive() {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    bool WaitArrived() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return arrived_; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool released_ = false;
};

SplitJob SplitOf(const std::string& input, const std::string& baseName, std::int64_t size) {
    SplitJob job;
    job.input = input;
    job.baseName = baseName;
    job.plannedSize = size;
    job.partSize = 1000;
    job.partCount = (size + 999) / 1000;
    job.lastPartSize = size % 1000;
    job.bufferSize = 1024;
    return job;
}

TEST(RunLock, TwoSplitsIntoOneSeriesAtOnceTheSecondIsRefusedBeforeItWritesAnything) {
    test::TempDir dir;
    const std::string out = dir / "out";
    ::mkdir(out.c_str(), 0755);
    ASSERT_EQ(::symlink(out.c_str(), (dir / "link").c_str()), 0);
    const std::string first = PatternBytes(2500, 1);
    const std::string second = PatternBytes(3500, 2);
    WriteFile(dir / "first.bin", first);
    WriteFile(dir / "second.bin", second);

    // The first split stops at its first chunk, its first part begun.
    Hold hold;
    SplitJob job = SplitOf(dir / "first.bin", out + "/x", 2500);
    bool asked = false;
    job.hooks.stopRequested = [&] {
        if (!std::exchange(asked, true)) hold.Arrive();
        return false;
    };
    SplitResult firstResult;
    std::thread firstRun([&] { firstResult = RunSplit(job); });
    ASSERT_TRUE(hold.WaitArrived());
    const std::vector<std::string> during = FilesIn(out);

    struct Case {
        const char* what;
        std::string baseName;
        SplitStatus status;
        bool ownNetwork = false;  // a sandboxed or containerised copy
    };
    const Case cases[] = {
        {"same base name", out + "/x", SplitStatus::Busy},
        {"same base name, from another network namespace", out + "/x", SplitStatus::Busy, true},
        {"through a linked folder", dir / "link/x", SplitStatus::Busy},
        {"through a detour", out + "/../out/./x", SplitStatus::Busy},
        {"another base name in the same folder", out + "/y", SplitStatus::Done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SplitJob other = SplitOf(dir / "second.bin", c.baseName, 3500);
        EXPECT_EQ(RunElsewhere(
                      [&] {
                          if (c.ownNetwork && ::unshare(CLONE_NEWNET) != 0) return 99;
                          return static_cast<int>(RunSplit(other).status);
                      },
                      30),
                  static_cast<int>(c.status));
    }
    // Nothing of the refused ones, nor any file for the lock.
    std::vector<std::string> expected = during;
    for (const char* part : {"y.001", "y.002", "y.003", "y.004"}) expected.emplace_back(part);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(out), expected);
    EXPECT_EQ(ReadFile(out + "/y.004"), second.substr(3000));
    const std::optional<std::string> refusal = SplitFailureMessage(SplitResult{.status = SplitStatus::Busy, .failure = {}, .bat = {}, .partsWritten = 0, .staleFiles = {}, .lock = {}});
    EXPECT_EQ(refusal, "Rozdělený soubor tohoto jména právě vytváří jiné rozdělení -> zvol jiné jméno");

    // The first goes on unharmed.
    hold.Release();
    firstRun.join();
    EXPECT_EQ(firstResult.status, SplitStatus::Done);
    EXPECT_EQ(ReadFile(out + "/x.001") + ReadFile(out + "/x.002") + ReadFile(out + "/x.003"), first);

    // The series is free again once the run and its result are gone.
    firstResult = {};
    const SplitJob again = SplitOf(dir / "second.bin", out + "/x", 3500);
    EXPECT_EQ(RunElsewhere([&] { return static_cast<int>(RunSplit(again).status); }, 30),
              static_cast<int>(SplitStatus::Done));
    EXPECT_EQ(ReadFile(out + "/x.004"), second.substr(3000));
}

// A user who joins two parts by hand.
test::ScriptedUser TwoPartUser(const std::string& first, const std::string& second) {
    test::ScriptedUser user;
    user.picks = {first, second};
    user.answers = {JoinUi::Choice::AddAnother, JoinUi::Choice::Finish};
    return user;
}

TEST(RunLock, ASecondJoinIntoTheSameTargetIsRefusedBeforeItAsksOrEmptiesAnything) {
    test::TempDir dir;
    const std::string out = dir / "out";
    ::mkdir(out.c_str(), 0755);
    ASSERT_EQ(::symlink(out.c_str(), (dir / "link").c_str()), 0);
    WriteFile(dir / "a1", "first run, part one;");
    WriteFile(dir / "a2", "first run, part two");
    for (const char* name : {"b1", "b2"}) WriteFile(dir / name, std::string("second run's ") + name);

    struct Case {
        const char* what;
        bool exists;         // the target is there when the first run starts
        std::string second;  // the second run's target
        JoinStatus status;
        bool ownNetwork = false;  // the second is a sandboxed or containerised copy
    };
    const std::string target = out + "/joined";
    const Case cases[] = {
        {"new target, same name", false, target, JoinStatus::TargetBusy},
        {"new target, same name, from another network namespace", false, target, JoinStatus::TargetBusy, true},
        {"new target, through a linked folder", false, dir / "link/joined", JoinStatus::TargetBusy},
        {"new target, by a link to it", false, dir / "named-link", JoinStatus::TargetBusy},
        {"new target, by a hard link made since", false, out + "/hard", JoinStatus::TargetBusy},
        {"old target, same name", true, target, JoinStatus::TargetBusy},
        {"old target, by a hard link", true, out + "/hard", JoinStatus::TargetBusy},
        {"old target, by a hard link, from another network namespace", true, out + "/hard", JoinStatus::TargetBusy,
         true},
        {"another target in the same folder", true, out + "/other", JoinStatus::Finished},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"joined", "hard", "other"}) ::unlink((out + "/" + name).c_str());
        ::unlink((dir / "named-link").c_str());
        ASSERT_EQ(::symlink(target.c_str(), (dir / "named-link").c_str()), 0);
        if (c.exists) {
            WriteFile(target, "old");
            ASSERT_EQ(::link(target.c_str(), (out + "/hard").c_str()), 0);
        }

        // The first run waits at its prompt after the first part.
        Hold hold;
        JoinJob job;
        job.target = target;
        job.consent.confirmed = true;
        job.bufferSize = 1024;
        // Its first question holds it until the test lets it go on.
        test::ScriptedUser firstUser = TwoPartUser(dir / "a1", dir / "a2");
        firstUser.onAsk = [&hold, asked = 0](const std::string&) mutable {
            if (++asked == 1) hold.Arrive();
        };
        JoinResult firstResult;
        std::thread firstRun([&] { firstResult = RunJoin(job, firstUser); });
        ASSERT_TRUE(hold.WaitArrived());
        if (!c.exists) {
            ASSERT_EQ(::link(target.c_str(), (out + "/hard").c_str()), 0);
        }

        // With delete on: a run that went ahead would empty the target and
        // delete its parts.
        const int code = RunElsewhere(
            [&] {
                if (c.ownNetwork && ::unshare(CLONE_NEWNET) != 0) return 99;
                JoinJob other = job;
                other.target = c.second;
                other.deleteJoined = true;
                test::ScriptedUser user = TwoPartUser(dir / "b1", dir / "b2");
                const JoinResult r = RunJoin(other, user);
                // Refused before any pick, question or consent.
                const bool quiet = user.titles.empty() && user.questions.empty() && user.confirmations.empty() &&
                                   user.told.empty();
                return static_cast<int>(r.status) * 10 + (quiet ? 1 : 0);
            },
            30);
        const bool refused = c.status == JoinStatus::TargetBusy;
        EXPECT_EQ(code, static_cast<int>(c.status) * 10 + (refused ? 1 : 0));
        EXPECT_EQ(Exists(dir / "b1"), refused);
        EXPECT_EQ(ReadFile(target), "first run, part one;");

        hold.Release();
        firstRun.join();
        EXPECT_EQ(firstResult.status, JoinStatus::Finished);
        EXPECT_EQ(ReadFile(target), "first run, part one;first run, part two");
        if (!refused) {
            EXPECT_EQ(ReadFile(c.second), "second run's b1second run's b2");
        }
        for (const char* name : {"b1", "b2"}) WriteFile(dir / name, std::string("second run's ") + name);
    }
    JoinResult busy;
    busy.status = JoinStatus::TargetBusy;
    EXPECT_EQ(JoinEndMessage(busy),
              "Do výsledného souboru právě zapisuje jiné spojování -> zvol jiné jméno");
}

// The file a join creates is its own from that moment, before its first
// part is whole: a hard link made to it meanwhile leads a second join there,
// also a sandboxed one, and that join is refused before it writes anything.
TEST(RunLock, AJoinHoldsTheTargetItCreatesFromItsFirstByte) {
    test::TempDir dir;
    const std::string part = PatternBytes(64 * 1024, 1);
    WriteFile(dir / "a1", part);
    WriteFile(dir / "b1", "second run's part");
    const std::string target = dir / "joined";

    // The first run stops in the middle of its first part.
    Hold hold;
    JoinJob job = test::JoinJobFor(target, false, 1024);
    job.hooks.tuning = test::KernelCopyLimit(0);  // the part takes several steps
    bool arrived = false;
    job.hooks.stopRequested = [&] {
        if (!arrived && FileSizeOf(target) > 0) {
            arrived = true;
            hold.Arrive();
        }
        return false;
    };
    test::ScriptedUser firstUser;
    firstUser.picks = {dir / "a1"};
    firstUser.answers = {JoinUi::Choice::Finish};
    JoinResult firstResult;
    std::thread firstRun([&] { firstResult = RunJoin(job, firstUser); });
    ASSERT_TRUE(hold.WaitArrived());
    ASSERT_EQ(::link(target.c_str(), (dir / "hard").c_str()), 0);

    for (const bool ownNetwork : {false, true}) {
        SCOPED_TRACE(ownNetwork ? "from another network namespace" : "from this one");
        // With delete on: a run that went ahead would empty the file and delete its part.
        const int code = RunElsewhere(
            [&] {
                if (ownNetwork && ::unshare(CLONE_NEWNET) != 0) return 99;
                test::ScriptedUser user;
                user.picks = {dir / "b1"};
                user.answers = {JoinUi::Choice::Finish};
                return static_cast<int>(RunJoin(test::JoinJobFor(dir / "hard", true, 1024), user).status);
            },
            30);
        EXPECT_EQ(code, static_cast<int>(JoinStatus::TargetBusy));
        EXPECT_TRUE(Exists(dir / "b1"));
    }

    hold.Release();
    firstRun.join();
    EXPECT_EQ(firstResult.status, JoinStatus::Finished);
    EXPECT_EQ(ReadFile(target), part);
    EXPECT_EQ(ReadFile(dir / "hard"), part);
}

// A killed holder leaves nothing behind: no file, and the name is free at once.
TEST(RunLock, AKilledHolderLeavesNothingBehind) {
    test::TempDir dir;
    struct Case {
        const char* what;
        RunLock (*take)(const std::string&);
    };
    for (const Case& c : {Case{"series", &RunLock::ForSeries}, Case{"target", &RunLock::ForTarget}}) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "x";
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            const RunLock held = c.take(path);
            const char byte = held.Busy() ? 'b' : 'h';
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(byte, 'h');
        EXPECT_TRUE(c.take(path).Busy());
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        EXPECT_FALSE(c.take(path).Busy());
        EXPECT_TRUE(FilesIn(dir.path()).empty());
    }
}

// A lock that another copy of the program holds, taken in a process of its
// own: what it takes is a series (base name) or a target.
struct Lock {
    bool series;
    std::string path;
};

RunLock Take(const Lock& lock) {
    return lock.series ? RunLock::ForSeries(lock.path) : RunLock::ForTarget(lock.path);
}

test::Holder HeldElsewhere(const Lock& lock, bool ownNetwork = false) {
    return test::Holder(
        [lock](const test::Holder::Ready& ready) {
            const RunLock held = Take(lock);
            ready(!held.Busy());
        },
        ownNetwork);
}

// The file systems runs write to, each mounted for the test: the disk, a
// RAM disk, XFS and exFAT (through FUSE where the kernel has no driver).
struct Mounts {
    explicit Mounts(const test::TempDir& dir)
        : ram(dir / "tmpfs", 16 << 20),
          xfs(dir.path(), "xfs", std::int64_t{300} << 20),
          exfat(dir.path(), "exfat", 64 << 20) {
        folders.emplace_back("disk", dir / "disk");
        ::mkdir((dir / "disk").c_str(), 0755);
        if (ram.mounted()) folders.emplace_back("tmpfs", dir / "tmpfs");
        if (xfs.mounted()) folders.emplace_back("XFS", xfs.path());
        if (exfat.mounted()) folders.emplace_back(exfat.fuse() ? "exFAT through FUSE" : "exFAT", exfat.path());
    }
    test::SmallFileSystem ram;
    test::LoopFileSystem xfs;
    test::LoopFileSystem exfat;
    std::vector<std::pair<std::string, std::string>> folders;
};

TEST(RunLock, ACopyInAnotherNetworkNamespaceHoldsItOnEveryFileSystemUntilItIsKilled) {
    test::TempDir dir;
    const Mounts mounts(dir);
    for (const auto& [fsName, folder] : mounts.folders) {
        WriteFile(folder + "/old", "a target that is there");
        struct Case {
            const char* what;
            Lock held;
            Lock other;  // in the same folder: free
        };
        const Case cases[] = {
            {"series", {true, folder + "/film.avi"}, {true, folder + "/film.avi2"}},
            {"new target", {false, folder + "/joined"}, {false, folder + "/joined2"}},
            {"target that is there", {false, folder + "/old"}, {false, folder + "/joined"}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(fsName + ": " + c.what);
            test::Holder holder = HeldElsewhere(c.held, true);
            ASSERT_TRUE(holder.Holding()) << holder.Error();
            EXPECT_TRUE(Take(c.held).Busy());
            EXPECT_FALSE(Take(c.other).Busy());
            holder.Kill();
            EXPECT_FALSE(Take(c.held).Busy());
            // Nothing on the disk for it, alive or killed.
            std::vector<std::string> left = FilesIn(folder);
            left.erase(std::remove(left.begin(), left.end(), "lost+found"), left.end());
            EXPECT_EQ(left, std::vector<std::string>{"old"});
        }
    }
    if (mounts.folders.size() < 4)
        GTEST_SKIP() << "not every file system mounted: " << mounts.xfs.error() << " " << mounts.exfat.error();
}

TEST(RunLock, EverySpellingOfANameOnExfatIsOneLock) {
    test::TempDir dir;
    test::LoopFileSystem stick(dir.path(), "exfat", 64 << 20);
    if (!stick.mounted()) GTEST_SKIP() << "no exFAT here: " << stick.error();
    ::mkdir((stick / "Dir").c_str(), 0777);
    WriteFile(stick / "Dir/OUT.004", "a joined file");
    WriteFile(stick / "Dir/Žluťoučký.001", "a joined file");
    // A link on the disk, spelt as it pleases.
    ASSERT_EQ(::symlink((stick / "dIR").c_str(), (dir / "link").c_str()), 0);
    // The folder mounted elsewhere too, as a bind mount (its root the folder).
    ::mkdir((dir / "bound").c_str(), 0755);
    const test::BindMount bound(stick / "Dir", dir / "bound");
    ASSERT_TRUE(bound.mounted());

    struct Case {
        const char* what;
        Lock held;
        Lock second;
        bool busy;
    };
    const Lock out{false, stick / "Dir/OUT.004"};
    const Lock series{true, stick / "Dir/Film.avi"};
    const Case cases[] = {
        {"target, another case", out, {false, stick / "Dir/out.004"}, true},
        {"target, its folder in another case too", out, {false, stick / "DIR/Out.004"}, true},
        {"target, through a link on the disk", out, {false, dir / "link/oUT.004"}, true},
        {"target, through the bind mount", out, {false, dir / "bound/oUT.004"}, true},
        {"target through the bind mount, then by its folder", {false, dir / "bound/New"}, {false, stick / "dir/NEW"},
         true},
        {"series, through the bind mount", series, {true, dir / "bound/film.avi"}, true},
        {"target with Czech letters", {false, stick / "Dir/Žluťoučký.001"}, {false, stick / "dir/žLUŤOUČKÝ.001"},
         true},
        {"new target", {false, stick / "Dir/Nový"}, {false, stick / "dir/NOVÝ"}, true},
        {"another target", out, {false, stick / "Dir/OUT.005"}, false},
        {"series", series, {true, stick / "dir/FILM.AVI"}, true},
        {"another series", series, {true, stick / "Dir/Film.avi2"}, false},
        {"a join into a part of the series", series, {false, stick / "dIr/film.AVI.003"}, true},
        {"a split of the series a join writes the batch file of", {false, stick / "Dir/film.avi.BAT"},
         {true, stick / "DIR/Film.Avi"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::Holder holder = HeldElsewhere(c.held);
        ASSERT_TRUE(holder.Holding()) << holder.Error();
        EXPECT_EQ(Take(c.second).Busy(), c.busy);
    }
}

// A run refused as another copy of the program holds a name says which
// kind of run that is: a split or a join.
TEST(RunLock, ARefusalSaysWhichKindOfRunIsInTheWay) {
    test::TempDir dir;
    WriteFile(dir / "input", PatternBytes(2500));
    WriteFile(dir / "p.001", "a part");
    struct Case {
        const char* what;
        Lock held;      // by the other copy
        Lock refused;   // a split of a base name, or a join into a target, with delete on
        std::string message;
    };
    const Case cases[] = {
        {"a join into a part of a series a split writes", {true, dir / "x"}, {false, dir / "x.003"},
         "Do výsledného souboru právě zapisuje jiné rozdělení -> zvol jiné jméno"},
        {"a join into a target another join writes", {false, dir / "t"}, {false, dir / "t"},
         "Do výsledného souboru právě zapisuje jiné spojování -> zvol jiné jméno"},
        {"a split into a series another split writes", {true, dir / "x"}, {true, dir / "x"},
         "Rozdělený soubor tohoto jména právě vytváří jiné rozdělení -> zvol jiné jméno"},
        {"a split into a series whose batch file a join writes", {false, dir / "x.bat"}, {true, dir / "x"},
         "Do souboru tohoto jména právě zapisuje jiné spojování -> zvol jiné jméno"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::Holder holder = HeldElsewhere(c.held);
        ASSERT_TRUE(holder.Holding()) << holder.Error();
        std::optional<std::string> message;
        if (c.refused.series) {
            const SplitResult result = RunSplit(SplitOf(dir / "input", c.refused.path, 2500));
            EXPECT_EQ(result.status, SplitStatus::Busy);
            EXPECT_EQ(result.partsWritten, 0);
            message = SplitFailureMessage(result);
        } else {
            test::ScriptedUser user;
            user.picks = {dir / "p.001"};
            const JoinResult result = RunJoin(test::JoinJobFor(c.refused.path, true, 1024), user);
            EXPECT_EQ(result.status, JoinStatus::TargetBusy);
            EXPECT_TRUE(user.titles.empty());
            message = JoinEndMessage(result);
        }
        EXPECT_EQ(message, c.message);
        EXPECT_FALSE(Exists(dir / "x.001"));
        EXPECT_TRUE(Exists(dir / "p.001"));
    }
}

TEST(RunLock, ASplitAndAJoinThatWouldWriteOneNameExcludeEachOtherWhicheverComesFirst) {
    test::TempDir dir;
    const auto split = [&dir](const char* base) { return Lock{true, dir / base}; };
    const auto join = [&dir](const char* target) { return Lock{false, dir / target}; };
    struct Case {
        Lock first;
        Lock second;
        bool busy;
    };
    const Case cases[] = {
        {join("x.003"), split("x"), true},
        {split("x"), join("x.003"), true},
        {split("x"), join("x.1000"), true},
        {split("x"), join("x.bat"), true},
        {split("x"), join("x.sha256"), true},
        {split("x"), join("x.par2"), true},
        {split("x"), join("x.vol00+01.par2"), true},
        {join("x.vol00+01.par2"), split("x"), true},
        {join("x.sha256"), split("x"), true},
        // Nothing that either would write.
        {join("x.003"), split("x.003"), false},  // x.003.001, ...
        {join("x.003"), join("x.005"), false},
        {split("x"), join("x.03"), false},
        {split("x"), join("xy.003"), false},
        {split("x"), join("X.003"), false},  // another name on this disk
        {split("x"), split("y"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.first.series ? "split " : "join ") + FileNameOf(c.first.path) + ", then " +
                     (c.second.series ? "split " : "join ") + FileNameOf(c.second.path));
        test::Holder holder = HeldElsewhere(c.first);
        ASSERT_TRUE(holder.Holding()) << holder.Error();
        const RunLock second = Take(c.second);
        EXPECT_EQ(second.Busy(), c.busy);
        // Which run is in the way, for the message.
        const RunLock::Run first = c.first.series ? RunLock::Run::Split : RunLock::Run::Join;
        EXPECT_EQ(second.BusyWith(), c.busy ? first : RunLock::Run::None);
    }
}

TEST(RunLock, ATargetIsLockedByWhatItIsFromTheMomentItIsCreated) {
    test::TempDir dir;
    const std::string target = dir / "joined";
    RunLock lock = RunLock::ForTarget(target);
    ASSERT_FALSE(lock.Busy());
    // The run creates the target; another name comes to it at once.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(lock.AddOpenFile(fd));
    ASSERT_EQ(::link(target.c_str(), (dir / "hard").c_str()), 0);
    const auto busyElsewhere = [](const std::string& path) {
        return RunElsewhere([&] { return RunLock::ForTarget(path).Busy() ? 1 : 0; }, 30);
    };
    EXPECT_EQ(busyElsewhere(dir / "hard"), 1);
    // Moved away, it is still the target; and what comes to its name is too.
    ASSERT_EQ(::rename(target.c_str(), (dir / "moved").c_str()), 0);
    EXPECT_EQ(busyElsewhere(dir / "moved"), 1);
    WriteFile(target, "a newcomer");
    EXPECT_EQ(busyElsewhere(target), 1);
    // Taken again, by descriptor or name: still this run's, not busy against itself.
    EXPECT_TRUE(lock.AddOpenFile(fd));
    lock.AddFile(dir / "hard");
    EXPECT_FALSE(lock.Busy());

    // A file another run holds is busy: this run holds nothing then.
    WriteFile(dir / "theirs", "another run's target");
    test::Holder holder = HeldElsewhere({false, dir / "theirs"});
    ASSERT_TRUE(holder.Holding()) << holder.Error();
    RunLock mine = RunLock::ForTarget(dir / "mine");
    ASSERT_FALSE(mine.Busy());
    const int theirs = ::open((dir / "theirs").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    EXPECT_FALSE(mine.AddOpenFile(theirs));
    EXPECT_TRUE(mine.Busy());
    EXPECT_EQ(busyElsewhere(dir / "mine"), 0);
    ::close(theirs);
    ::close(fd);
}

TEST(RunLock, APipeTargetIsLockedByItsNameAndNeverOpenedForReading) {
    test::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RunLock lock = RunLock::ForTarget(fifo);
    ASSERT_FALSE(lock.Busy());
    EXPECT_EQ(RunElsewhere([&] { return RunLock::ForTarget(fifo).Busy() ? 1 : 0; }, 30), 1);
    // No reader: a writer that would not wait is turned away.
    EXPECT_EQ(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENXIO);
    // Nor does taking it from the writer's descriptor read it.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(lock.AddOpenFile(writer));
    ::close(reader);
    const test::BrokenPipesFail failing;
    EXPECT_EQ(::write(writer, "x", 1), -1);  // the only reader has gone
    EXPECT_EQ(errno, EPIPE);
    ::close(writer);
}

// A pipe whose reader does not read holds a write for ever; a stop request
// must still end the copy.
TEST(ChunkedCopyStop, AStopIsHeardWhileAPipeWithAStalledReaderWaits) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int writer = ::open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    WriteFile(dir / "in", PatternBytes(4 << 20));
    const int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);

    // The stop comes once the pipe is full: the write waits on the reader then.
    const int capacity = ::fcntl(writer, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    std::atomic<bool> full{false};
    RunHooks hooks;
    hooks.stopRequested = [&] {
        int waiting = 0;
        if (!full && ::ioctl(reader, FIONREAD, &waiting) == 0 && waiting >= capacity) full = true;
        return full.load();
    };
    ProgressMeter meter(hooks, 4 << 20);
    std::vector<char> buffer(1 << 20);
    std::promise<void> endedPromise;
    std::future<void> ended = endedPromise.get_future();
    CopyOutcome result;
    std::thread copy([&] {
        result = CopyChunks(in, writer, 4 << 20, buffer.data(), 1 << 20, &meter);
        endedPromise.set_value();
    });
    // A bound only for a copy that never hears it, not a measure.
    const bool stopped = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!stopped) {
        // Unstuck it so the test ends, and fail.
        char drain[65536];
        while (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            pollfd ready{reader, POLLIN, 0};
            ::poll(&ready, 1, 10);
            while (::read(reader, drain, sizeof drain) > 0) {
            }
        }
    }
    copy.join();
    EXPECT_TRUE(full) << "the pipe took everything";
    EXPECT_TRUE(stopped) << "the copy did not hear the stop";
    EXPECT_EQ(result, CopyResult::Stopped);
    EXPECT_LT(meter.Done(), 4 << 20);
    // The descriptor is left as it was given: blocking.
    EXPECT_EQ(::fcntl(writer, F_GETFL) & O_NONBLOCK, 0);
    for (int fd : {in, writer, reader}) ::close(fd);
}

}  // namespace
}  // namespace quillet
