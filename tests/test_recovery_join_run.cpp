// SPDX-License-Identifier: GPL-3.0-or-later
// The join run over a series with recovery data, without a window: why it
// asks when the data cannot rebuild a part, and a stop in the middle of a
// rebuild.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "files/ScopeExit.h"
#include "join/JoinRun.h"
#include "recovery/Par2Packets.h"
#include "recovery/RecoverySet.h"
#include "recovery/RecoveryWriter.h"
#include "support/Jobs.h"
#include "support/Limits.h"
#include "support/LoopFileSystem.h"
#include "support/Par2.h"
#include "support/ScriptedUser.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

using test::Exists;
using test::ReadFile;
using test::ScriptedUser;
using test::WriteFile;

// parts parts of partSize bytes named x.001… in folder, with recovery data
// for them; the bytes of them all.
std::string SeriesWithRecovery(const std::string& folder, int parts, std::size_t partSize) {
    const std::string bytes = test::PatternBytes(parts * partSize, 3);
    RecoveryEncoder encoder(folder, RecoveryNamesOf("x"), partSize);
    for (int n = 1; n <= parts; ++n) {
        const std::string part = bytes.substr((n - 1) * partSize, partSize);
        WriteFile(folder + "/x" + PartSuffix(n), part);
        encoder.Add(reinterpret_cast<const unsigned char*>(part.data()), part.size());
        encoder.EndPart("x" + PartSuffix(n));
    }
    EXPECT_EQ(encoder.Write(), RecoveryWriteStatus::Written);
    return bytes;
}

// One part lost is rebuilt without a question and counted, its reads shown
// in the percent to their end; two lost are asked about as a part missing,
// the first of them named, nothing rebuilt.
TEST(RecoveryJoinRun, OneLostPartIsRebuiltTwoAreAskedAbout) {
    for (const int lost : {1, 2}) {
        SCOPED_TRACE(lost);
        test::TempDir dir;
        const std::string bytes = SeriesWithRecovery(dir.path(), 4, 3000);
        for (int n = 2; n < 2 + lost; ++n) ::unlink((dir / ("x" + PartSuffix(n))).c_str());
        ScriptedUser user;
        user.picks = {dir / "x.001"};
        user.answers = {JoinUi::Choice::Finish};
        JoinJob job = test::JoinJobFor(dir / "joined", false, 4096);
        // What the percent was told between the first part and the next.
        std::vector<std::pair<std::int64_t, std::int64_t>> between;
        std::int64_t joined = 0;
        user.onJoined = [&](const JoinCounters& counters) { joined = counters.joined; };
        job.hooks.progress = [&](std::int64_t done, std::int64_t planned) {
            if (joined == 1) between.emplace_back(done, planned);
        };
        const JoinResult result = RunJoin(job, user);
        EXPECT_EQ(result.status, JoinStatus::Finished);
        // The rebuild reads the block and the three others: four parts' bytes.
        const bool rebuildShown = std::any_of(between.begin(), between.end(), [](const auto& p) {
            return p.second == 4 * 3000 && p.first == p.second;
        });
        EXPECT_EQ(rebuildShown, lost == 1);
        // Past the parts the set names the series ends; a part it names is missing.
        ASSERT_EQ(user.reasons, std::vector<AskReason>{lost == 1 ? AskReason::SeriesEnd : AskReason::PartMissing});
        if (lost == 1) {
            EXPECT_EQ(user.questions, std::vector<std::string>{"x.005 nenalezen (obnovených souborů: 1). Co teď?"});
            EXPECT_EQ(result.counters.rebuilt, 1);
            EXPECT_EQ(result.counters.joined, 4);
            EXPECT_TRUE(ReadFile(dir / "joined") == bytes);
        } else {
            EXPECT_EQ(user.questions, std::vector<std::string>{"x.002 nenalezen. Co teď?"});
            EXPECT_EQ(result.counters.rebuilt, 0);
            EXPECT_TRUE(ReadFile(dir / "joined") == bytes.substr(0, 3000));
            EXPECT_FALSE(Exists(dir / "x.002") || Exists(dir / "x.003"));
        }
    }
}

// A part rebuilt over a file of its name keeps that file beside it and
// says where: recovery data left by an older split rebuilds the bytes it
// describes, and the later part under the name, which it calls damaged,
// would be lost. A damaged part is kept the same way; a lost one leaves
// nothing beside it, and a name kept before is never taken.
TEST(RecoveryJoinRun, WhatARebuildReplacesIsKeptBesideIt) {
    struct Case {
        const char* what;
        const char* under;  // the bytes under x.002 at the join; nullptr: none
        bool keptBefore;    // x.002.quillet-kept is there already
        const char* keptAs;  // where the bytes under x.002 are kept; nullptr: nowhere
    };
    const Case cases[] = {
        {"a later split's part", "later", false, "x.002.quillet-kept"},
        {"a damaged part", "damaged", false, "x.002.quillet-kept"},
        {"a name kept before", "later", true, "x.002.quillet-kept-2"},
        {"a lost part", nullptr, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string bytes = SeriesWithRecovery(dir.path(), 3, 3000);
        std::string under;
        if (c.under && std::string(c.under) == "damaged") {
            under = bytes.substr(3000, 3000);
            under[100] = static_cast<char>(under[100] ^ 1);
        } else if (c.under) {
            under = test::PatternBytes(3000, 9);
        }
        ::unlink((dir / "x.002").c_str());
        if (c.under) WriteFile(dir / "x.002", under);
        if (c.keptBefore) WriteFile(dir / "x.002.quillet-kept", "kept before");
        ScriptedUser user;
        user.picks = {dir / "x.001"};
        user.answers = {JoinUi::Choice::Finish};
        JoinJob job = test::JoinJobFor(dir / "joined", false, 4096);
        const JoinResult result = RunJoin(job, user);
        EXPECT_EQ(result.status, JoinStatus::Finished);
        EXPECT_EQ(result.counters.rebuilt, 1);
        EXPECT_TRUE(ReadFile(dir / "joined") == bytes);
        EXPECT_TRUE(ReadFile(dir / "x.002") == bytes.substr(3000, 3000));
        if (c.keptAs) {
            EXPECT_EQ(user.told, std::vector<std::string>{std::string("Soubor x.002 byl obnoven z obnovovacích dat -> "
                                                                      "původní je uložen jako ") +
                                                          c.keptAs});
            EXPECT_TRUE(ReadFile(dir / c.keptAs) == under);
        } else {
            EXPECT_TRUE(user.told.empty());
            EXPECT_FALSE(Exists(dir / "x.002.quillet-kept"));
        }
        if (c.keptBefore) {
            EXPECT_EQ(ReadFile(dir / "x.002.quillet-kept"), "kept before");
        }
        EXPECT_EQ(test::PartsInProgressIn(dir.path()), 0);
    }
}

// Sets made by par2 itself, of small slices and several blocks: the join
// rebuilds every part lost, damaged or cut short that they cover, each
// under its own name and counted, and asks only where they cannot.
TEST(RecoveryJoinRun, ParsSetsRebuildEveryPartTheyCover) {
    struct Case {
        const char* what;
        const char* create;
        std::vector<int> lost, flipped, cut;
        int rebuilt;  // -1: more than the set covers, asked about
    };
    const Case cases[] = {
        {"par2's slices, one part lost", "-r10 -n3", {3}, {}, {}, 1},
        {"par2's slices, two parts lost", "-r10 -n3", {3, 6}, {}, {}, -1},
        {"quarter parts, two lost, one flipped, one cut", "-s2000 -c12 -n3", {2, 8}, {5}, {7}, 4},
        {"three lost of par2's slices", "-r30 -n3", {1, 4, 10}, {}, {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string bytes = test::PatternBytes(10 * 8000, 11);
        std::string names;
        for (int n = 1; n <= 10; ++n) {
            WriteFile(dir / ("x" + PartSuffix(n)), bytes.substr((n - 1) * 8000, 8000));
            names += " x" + PartSuffix(n);
        }
        ASSERT_EQ(test::Par2(dir.path(), std::string("create ") + c.create + " x.par2" + names), 0);
        for (const int n : c.lost) ::unlink((dir / ("x" + PartSuffix(n))).c_str());
        for (const int n : c.flipped) {
            std::string part = ReadFile(dir / ("x" + PartSuffix(n)));
            part[4321] = static_cast<char>(part[4321] ^ 0x40);
            WriteFile(dir / ("x" + PartSuffix(n)), part);
        }
        for (const int n : c.cut) ASSERT_EQ(::truncate((dir / ("x" + PartSuffix(n))).c_str(), 3000), 0);
        ScriptedUser user;
        user.picks = {dir / "x.001"};
        user.answers = {JoinUi::Choice::Finish};
        JoinJob job = test::JoinJobFor(dir / "joined", false, 4096);
        const JoinResult result = RunJoin(job, user);
        EXPECT_EQ(result.status, JoinStatus::Finished);
        // A part the set names, not rebuilt, is missing; past them all the series ends.
        ASSERT_EQ(user.reasons, std::vector<AskReason>{c.rebuilt < 0 ? AskReason::PartMissing : AskReason::SeriesEnd});
        if (c.rebuilt < 0) {
            EXPECT_EQ(result.counters.rebuilt, 0);
            EXPECT_EQ(user.questions, std::vector<std::string>{"x" + PartSuffix(c.lost.front()) + " nenalezen. Co teď?"});
            EXPECT_FALSE(Exists(dir / ("x" + PartSuffix(c.lost.front()))));
            continue;
        }
        EXPECT_EQ(result.counters.rebuilt, c.rebuilt);
        EXPECT_EQ(result.counters.joined, 10);
        EXPECT_TRUE(ReadFile(dir / "joined") == bytes);
        for (int n = 1; n <= 10; ++n)
            EXPECT_TRUE(ReadFile(dir / ("x" + PartSuffix(n))) == bytes.substr((n - 1) * 8000, 8000)) << n;
        EXPECT_EQ(test::Par2(dir.path(), "verify x.par2"), 0);
        EXPECT_EQ(test::PartsInProgressIn(dir.path()), 0);
    }
}

// A stop while the lost part is being rebuilt ends the run as stopped:
// nothing under the part's name, nothing half-written beside it, and with
// delete on the part joined before it is kept, as the whole was not verified.
TEST(RecoveryJoinRun, StopDuringARebuildLeavesNoPartAndDeletesNothing) {
    test::TempDir dir;
    const std::string bytes = SeriesWithRecovery(dir.path(), 3, 64 * 1024);
    ::unlink((dir / "x.002").c_str());
    ScriptedUser user;
    user.picks = {dir / "x.001"};
    int asked = -1;  // counted once the first part is in
    user.onJoined = [&](const JoinCounters&) { asked = 0; };
    JoinJob job = test::JoinJobFor(dir / "joined", true, 4096);
    job.hooks.tuning.rebuildWindow = 4096;  // many steps, a stop between any two
    job.hooks.stopRequested = [&] { return asked >= 0 && ++asked > 3; };
    const JoinResult result = RunJoin(job, user);
    EXPECT_EQ(result.status, JoinStatus::Stopped);
    EXPECT_GT(asked, 3);
    EXPECT_FALSE(Exists(dir / "x.002"));
    EXPECT_EQ(test::PartsInProgressIn(dir.path()), 0);
    EXPECT_TRUE(ReadFile(dir / "x.001") == bytes.substr(0, 64 * 1024));
    EXPECT_TRUE(ReadFile(dir / "joined") == bytes.substr(0, 64 * 1024));
    EXPECT_TRUE(user.questions.empty());
}

// Recovery data made to cost its reader the most: forged headers, each
// claiming the rest of the file. A stop while it is read is heard there,
// and the target is left as it was.
TEST(RecoveryJoinRun, AStopWhileHostileRecoveryDataIsReadLeavesTheTarget) {
    test::TempDir dir;
    const std::string bytes = SeriesWithRecovery(dir.path(), 3, 3000);
    WriteFile(dir / "x.par2", test::HostilePar2("rest", 1 << 20));
    WriteFile(dir / "joined", "the target's own bytes");
    ScriptedUser user;
    user.picks = {dir / "x.001"};
    JoinJob job = test::JoinJobFor(dir / "joined", true, 4096);
    int asked = 0;
    job.hooks.stopRequested = [&asked] { return ++asked >= 2; };
    const JoinResult result = RunJoin(job, user);
    EXPECT_EQ(result.status, JoinStatus::Stopped);
    EXPECT_FALSE(result.targetEmptied);
    EXPECT_EQ(ReadFile(dir / "joined"), "the target's own bytes");
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(Exists(dir / ("x" + PartSuffix(n)))) << n;
    EXPECT_TRUE(user.questions.empty());
}

// The process of the FUSE driver that serves the folder mounted at point.
pid_t FuseDriverOf(const std::string& point) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // Processes come and go meanwhile: one that is gone has no arguments.
        std::ifstream in(entry.path() / "cmdline");
        std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(args.begin(), args.end(), '\0', ' ');
        if (args.find("exfat") != std::string::npos && args.find(" " + point) != std::string::npos)
            return static_cast<pid_t>(std::stol(pid));
    }
    return -1;
}

// A part the rebuild needs fails to read (the stick's driver is gone as
// it reads, an I/O error): the rebuild says so, and the part is asked for.
TEST(RecoveryJoinRun, ARebuildWhoseReadFailsSaysSo) {
    test::TempDir dir;
    test::LoopFileSystem stick(dir.path(), "exfat", 64 << 20);
    if (!stick.mounted()) GTEST_SKIP() << "no exFAT here: " << stick.error();
    if (!stick.fuse()) GTEST_SKIP() << "exFAT is the kernel's here, not FUSE's";
    const pid_t driver = FuseDriverOf(stick.path());
    ASSERT_GT(driver, 0);
    const std::string folder = dir / "series";
    std::filesystem::create_directory(folder);
    const std::string bytes = SeriesWithRecovery(folder, 3, 3000);
    // The other parts lie on the stick, out of the page cache: whichever
    // the rebuild reads second is opened once the driver is gone.
    for (const char* name : {"x.001", "x.003"}) {
        WriteFile(stick / name, ReadFile(folder + "/" + name));
        const int fd = ::open((stick / name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
        ::unlink((folder + "/" + name).c_str());
        ASSERT_EQ(::symlink((stick / name).c_str(), (folder + "/" + name).c_str()), 0);
    }
    std::ofstream("/proc/sys/vm/drop_caches") << "1" << std::flush;
    ::unlink((folder + "/x.002").c_str());
    ScriptedUser user;
    user.picks = {folder + "/x.001"};
    user.answers = {JoinUi::Choice::Finish};
    JoinJob job = test::JoinJobFor(dir / "joined", false, 4096);
    job.hooks.tuning.namedNewFiles = true;
    // The rebuild's file is there: the next read is the rebuild's own.
    bool gone = false;
    job.hooks.stopRequested = [&] {
        if (!gone && test::PartsInProgressIn(folder) > 0) {
            gone = true;
            // Gone for sure before the next read: its end is waited for.
            const int process = static_cast<int>(::syscall(SYS_pidfd_open, driver, 0));
            EXPECT_GE(process, 0);
            EXPECT_EQ(::kill(driver, SIGKILL), 0);
            pollfd end{process, POLLIN, 0};
            EXPECT_EQ(::poll(&end, 1, -1), 1);
            ::close(process);
        }
        return false;
    };
    const JoinResult result = RunJoin(job, user);
    EXPECT_TRUE(gone);
    EXPECT_EQ(result.counters.rebuilt, 0);
    EXPECT_EQ(user.told, std::vector<std::string>{"Nemohu přečíst soubory k obnovení souboru x.002 -> nebyl obnoven"});
    EXPECT_EQ(user.questions, std::vector<std::string>{"x.002 nenalezen. Co teď?"});
    EXPECT_FALSE(Exists(folder + "/x.002"));
    EXPECT_EQ(test::PartsInProgressIn(folder), 0);
}

// The rebuilt part cannot be written where the series lies: the window
// says the cause the system gave (a full disk keeps its guess), the
// terminal names the file too; the part is asked for as a missing one, and
// nothing is left under its name.
TEST(RecoveryJoinRun, ARebuildNotWrittenSaysWhy) {
    struct Case {
        const char* what;
        // The series' folder, made on the file system; empty when this machine cannot.
        std::function<std::string(const std::string& folder, std::string& why)> make;
        std::string cause;
        rlim_t sizeLimit = RLIM_INFINITY;  // as a file system that holds no larger file
    };
    test::TempDir dir;
    std::optional<test::SmallFileSystem> full;
    std::vector<std::string> readOnly;
    const ScopeExit unmount([&] {
        for (const std::string& folder : readOnly) ::umount2(folder.c_str(), MNT_DETACH);
    });
    // The series with its second part lost.
    const auto series = [](const std::string& folder) {
        SeriesWithRecovery(folder, 3, 3000);
        ::unlink((folder + "/x.002").c_str());
    };
    const Case cases[] = {
        {"a full tmpfs",
         [&](const std::string& folder, std::string& why) {
             full.emplace(folder, 64 * 1024);
             why = full->error();
             if (!full->mounted()) return std::string();
             series(folder);
             // Every page taken: what is left is less than a part.
             const int fd = ::open((folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
             const std::string page(4096, 'f');
             while (::write(fd, page.data(), page.size()) > 0) {
             }
             ::close(fd);
             return folder;
         },
         "plný disk?"},
        {"a read-only bind",
         [&](const std::string& folder, std::string& why) {
             std::filesystem::create_directory(folder);
             series(folder);
             if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                 why = std::strerror(errno);
                 return std::string();
             }
             readOnly.push_back(folder);
             if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
                 why = std::strerror(errno);
                 return std::string();
             }
             return folder;
         },
         "disk je jen pro čtení"},
        {"a file larger than the file system holds",
         [&](const std::string& folder, std::string&) {
             std::filesystem::create_directory(folder);
             series(folder);
             return folder;
         },
         "disk neumí tak velký soubor", 1000},
    };
    // A null device of the test's own takes the joined bytes: no size limit
    // holds for it, and one run at a time writes a target.
    const std::string sink = dir / "sink";
    ASSERT_EQ(::mknod(sink.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << std::strerror(errno);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        const std::string folder = c.make(dir / ("fs" + std::to_string(++round)), why);
        if (folder.empty()) {
            std::printf("skipped: %s (%s)\n", c.what, why.c_str());
            continue;
        }
        for (const Audience audience : {Audience::Window, Audience::Terminal}) {
            ScriptedUser user;
            user.picks = {folder + "/x.001"};
            user.answers = {JoinUi::Choice::Finish};
            JoinJob job = test::JoinJobFor(sink, false, 4096);
            job.audience = audience;
            const JoinResult result = [&] {
                const test::FileSizeLimit limit(c.sizeLimit);
                return RunJoin(job, user);
            }();
            EXPECT_EQ(result.counters.rebuilt, 0);
            EXPECT_EQ(result.counters.joined, 1);
            const std::string named = audience == Audience::Window ? "x.002" : folder + "/x.002";
            EXPECT_EQ(user.told, std::vector<std::string>{"Nemohu zapsat obnovený soubor " + named + " (" + c.cause +
                                                           ") -> nebyl obnoven"});
            EXPECT_EQ(user.questions, std::vector<std::string>{"x.002 nenalezen. Co teď?"});
            EXPECT_FALSE(Exists(folder + "/x.002"));
            EXPECT_EQ(test::PartsInProgressIn(folder), 0);
        }
        full.reset();
    }
}

// exFAT through FUSE gives no links (EPERM) and no rename that refuses to
// replace (EINVAL), and no unnamed files: a damaged part is rebuilt all the
// same, what was under its name kept beside it, and what a rebuild killed
// there left under a hidden name is gone after the next one.
TEST(RecoveryJoinRun, OnExfatThroughFuseADamagedPartIsRebuiltAndKeptBeside) {
    test::TempDir dir;
    test::LoopFileSystem stick(dir.path(), "exfat", 64 << 20);
    if (!stick.mounted()) GTEST_SKIP() << "no exFAT here: " << stick.error();
    if (!stick.fuse()) GTEST_SKIP() << "exFAT is the kernel's here, not FUSE's";
    const std::string bytes = SeriesWithRecovery(stick.path(), 3, 3000);
    std::string damaged = bytes.substr(3000, 3000);
    damaged[100] = static_cast<char>(damaged[100] ^ 1);
    WriteFile(stick / "x.002", damaged);
    // A rebuild killed as it wrote: its file stays under a hidden name.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NewFile file;
        if (!file.Create(stick / "x.002", "x") || ::write(file.Descriptor(), "torn", 4) != 4) ::_exit(1);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(test::PartsInProgressIn(stick.path()), 1);

    ScriptedUser user;
    user.picks = {stick / "x.001"};
    user.answers = {JoinUi::Choice::Finish};
    const JoinResult result = RunJoin(test::JoinJobFor(dir / "joined", false, 4096), user);
    EXPECT_EQ(result.status, JoinStatus::Finished);
    EXPECT_EQ(result.counters.rebuilt, 1);
    EXPECT_EQ(user.told, std::vector<std::string>{"Soubor x.002 byl obnoven z obnovovacích dat -> původní je uložen "
                                                  "jako x.002.quillet-kept"});
    EXPECT_TRUE(ReadFile(dir / "joined") == bytes);
    EXPECT_TRUE(ReadFile(stick / "x.002") == bytes.substr(3000, 3000));
    EXPECT_TRUE(ReadFile(stick / "x.002.quillet-kept") == damaged);
    EXPECT_EQ(test::PartsInProgressIn(stick.path()), 0);
}

}  // namespace
}  // namespace quillet
