// SPDX-License-Identifier: GPL-3.0-or-later
// The join's copy step without a window.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "join/AppendCopy.h"
#include "join/JoinRun.h"
#include "support/KernelCopy.h"
#include "support/Limits.h"
#include "support/ScriptedUser.h"
#include "support/TempDir.h"

namespace quillet {
namespace {

using test::Exists;
using test::PatternBytes;
using test::ReadFile;
using test::WriteFile;

constexpr std::int32_t kBuffer = 1024;

class AppendCopyTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string target = dir / "target";
    std::string part = dir / "part";
};

TEST_F(AppendCopyTest, CopiesOverOrOntoTheEnd) {
    struct Case {
        const char* what;
        std::optional<std::string> targetBefore;  // nothing: no target yet
        std::string source;
        bool append;
        std::string targetAfter;
    };
    const std::string data = PatternBytes(2500);
    const Case cases[] = {
        {"over an existing target", std::string("old contents"), data, false, data},
        {"onto its end", std::string("head-"), data, true, "head-" + data},
        {"append creates a missing target", std::nullopt, data, true, data},
        {"empty source empties the target", std::string("old"), "", false, ""},
        {"empty source appended changes nothing", std::string("old"), "", true, "old"},
        {"empty source appended creates an empty target", std::nullopt, "", true, ""},
        {"exact multiple of the buffer", std::nullopt, PatternBytes(3 * kBuffer), false, PatternBytes(3 * kBuffer)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(target.c_str());
        if (c.targetBefore) WriteFile(target, *c.targetBefore);
        WriteFile(part, c.source);
        const AppendResult r = AppendCopy(target, part, c.append, kBuffer);
        EXPECT_EQ(r.status, AppendStatus::Copied);
        EXPECT_EQ(r.size, static_cast<std::int64_t>(c.source.size()));
        EXPECT_EQ(ReadFile(target), c.targetAfter);
        EXPECT_EQ(ReadFile(part), c.source);  // the source is never changed
    }
}

TEST_F(AppendCopyTest, MissingOrStrangeSourcesNeverTouchTheTarget) {
    ::mkfifo((dir / "fifo").c_str(), 0600);
    ::mkdir((dir / "folder").c_str(), 0755);
    for (const std::string& source : {dir / "missing", dir / "fifo", dir / "folder", std::string("/dev/zero")}) {
        for (bool append : {false, true}) {
            SCOPED_TRACE(source + (append ? " append" : " over"));
            WriteFile(target, "precious");
            const AppendResult r = AppendCopy(target, source, append, kBuffer);
            EXPECT_EQ(r.status, AppendStatus::SourceNotOpen);
            EXPECT_EQ(r.size, -1);
            EXPECT_EQ(ReadFile(target), "precious");
        }
    }
    ::unlink(target.c_str());
    EXPECT_EQ(AppendCopy(target, dir / "missing", false, kBuffer).status, AppendStatus::SourceNotOpen);
    EXPECT_FALSE(Exists(target));
}

TEST_F(AppendCopyTest, EmptyPathsDoNothing) {
    WriteFile(part, "x");
    EXPECT_EQ(AppendCopy("", part, false, kBuffer).status, AppendStatus::NoPath);
    EXPECT_EQ(AppendCopy(target, "", false, kBuffer).status, AppendStatus::NoPath);
    EXPECT_FALSE(Exists(target));
}

TEST_F(AppendCopyTest, TheTargetIsNeverItsOwnPart) {
    WriteFile(target, "precious");
    EXPECT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(::link(target.c_str(), (dir / "hard").c_str()), 0);
    for (const std::string& source : {target, dir / "link", dir / "hard", dir.path() + "/./target"}) {
        for (bool append : {false, true}) {
            SCOPED_TRACE(source);
            EXPECT_EQ(AppendCopy(target, source, append, kBuffer).status, AppendStatus::SourceIsTarget);
            EXPECT_EQ(ReadFile(target), "precious");
        }
    }
}

TEST_F(AppendCopyTest, FailuresLeaveTheTargetAsItWas) {
    // The kernel copies, or refuses and leaves it to the buffer.
    for (const std::int64_t kernelLimit : {std::int64_t{-1}, std::int64_t{0}}) {
        SCOPED_TRACE("kernel limit " + std::to_string(kernelLimit));
        const RunHooks way = test::HooksWith(test::KernelCopyLimit(kernelLimit));
        WriteFile(part, PatternBytes(8000));

        WriteFile(target, "precious");
        EXPECT_EQ(AppendCopy(target, part, true, std::nullopt, way).status, AppendStatus::BadBuffer);
        EXPECT_EQ(ReadFile(target), "precious");

        EXPECT_EQ(AppendCopy(dir / "no/such/folder/t", part, true, kBuffer, way).status, AppendStatus::TargetNotOpen);
        ::mkfifo((dir / "reader-less").c_str(), 0600);
        EXPECT_EQ(AppendCopy(dir / "reader-less", part, true, kBuffer, way).status, AppendStatus::TargetNotOpen);

        ::unlink((dir / "full").c_str());  // left by the round before
        EXPECT_EQ(::symlink("/dev/full", (dir / "full").c_str()), 0);
        EXPECT_EQ(AppendCopy(dir / "full", part, true, kBuffer, way).status, AppendStatus::WriteFailed);

        {
            // Room for the head and a bit of the part: the append fails midway
            // (EFBIG, as on vfat past 4 GiB).
            test::FileSizeLimit limit(5000);
            EXPECT_EQ(AppendCopy(target, part, true, kBuffer, way).status, AppendStatus::TooLarge);
        }
        EXPECT_EQ(ReadFile(target), "precious");
        {
            test::FileSizeLimit limit(5000);
            EXPECT_EQ(AppendCopy(target, part, false, kBuffer, way).status, AppendStatus::TooLarge);
        }
        EXPECT_EQ(ReadFile(target), "");  // emptied, as a copy over it does first, but no torn part
    }
}

// Whether this process holds the file open for writing, by identity: it
// may have lost its name. (A join's lock holds its target open for reading
// from start to end.)
bool HeldOpen(const struct stat& file) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino) continue;
        const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return true;
    }
    return false;
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// A target opened for each part follows its name, whatever another program
// did to it in between. A run's target is the one file it opened: another
// file under its name, no file there, or bytes that another program added
// or took away end the run's copies there, and nothing is written anywhere.
TEST_F(AppendCopyTest, ARunsTargetIsTheFileItOpenedWhereAFreshOneFollowsItsName) {
    struct Case {
        const char* what;
        std::function<void(const std::string& target, const std::string& folder)> between;
        std::string fresh;  // with parts "one" and "two", the target opened for each
        AppendStatus kept;  // the second part's copy into the run's target
        std::optional<std::string> keptName;  // what is under the name afterwards; nothing: no file
    };
    const Case cases[] = {
        {"left alone", [](const std::string&, const std::string&) {}, "onetwo", AppendStatus::Copied,
         "onetwo"},
        {"deleted", [](const std::string& t, const std::string&) { ::unlink(t.c_str()); }, "two",
         AppendStatus::TargetReplaced, std::nullopt},
        {"replaced by another file",
         [](const std::string& t, const std::string& folder) {
             WriteFile(folder + "/other", "other");
             ::rename((folder + "/other").c_str(), t.c_str());
         },
         "othertwo", AppendStatus::TargetReplaced, "other"},
        {"appended to", [](const std::string& t, const std::string&) { std::ofstream(t, std::ios::app) << "+"; },
         "one+two", AppendStatus::TargetChanged, "one+"},
        {"cut short", [](const std::string& t, const std::string&) { EXPECT_EQ(::truncate(t.c_str(), 1), 0); },
         "otwo", AppendStatus::TargetChanged, "o"},
    };
    WriteFile(dir / "one", "one");
    WriteFile(dir / "two", "two");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool kept : {true, false}) {
            SCOPED_TRACE(kept ? "the run's target" : "opened for each part");
            ::unlink(target.c_str());
            AppendTarget runTarget(target);
            auto append = [&](const std::string& source, bool onto) {
                return kept ? AppendCopy(runTarget, source, onto, kBuffer) : AppendCopy(target, source, onto, kBuffer);
            };
            EXPECT_EQ(append(dir / "one", false).status, AppendStatus::Copied);
            const struct stat first = StatOf(target);
            EXPECT_EQ(HeldOpen(first), kept);
            EXPECT_EQ(runTarget.Check(), TargetState::AsLeft);
            c.between(target, dir.path());
            if (kept) {
                EXPECT_EQ(append(dir / "two", true).status, c.kept);
                if (c.keptName) {
                    EXPECT_EQ(ReadFile(target), *c.keptName);
                } else {
                    EXPECT_FALSE(Exists(target));
                }
                // Still the run's, whatever became of its name.
                EXPECT_TRUE(HeldOpen(first));
            } else {
                EXPECT_EQ(append(dir / "two", true).status, AppendStatus::Copied);
                EXPECT_EQ(ReadFile(target), c.fresh);
            }
            runTarget.Close();
            EXPECT_FALSE(HeldOpen(first));
        }
    }
}

// A failed part is cut back in the run's file, which stays open for the next.
TEST_F(AppendCopyTest, KeptTargetIsCutBackAfterAFailedPartAndGoesOn) {
    AppendTarget runTarget(target);
    WriteFile(dir / "one", PatternBytes(3000, 1));
    WriteFile(dir / "two", PatternBytes(3000, 2));
    EXPECT_EQ(AppendCopy(runTarget, dir / "one", false, kBuffer).status, AppendStatus::Copied);
    const struct stat first = StatOf(target);
    {
        test::FileSizeLimit full(4000);
        EXPECT_EQ(AppendCopy(runTarget, dir / "two", true, kBuffer).status, AppendStatus::TooLarge);
    }
    EXPECT_EQ(ReadFile(target), PatternBytes(3000, 1));
    EXPECT_TRUE(HeldOpen(first));
    EXPECT_EQ(runTarget.Check(), TargetState::AsLeft);
    EXPECT_EQ(AppendCopy(runTarget, dir / "two", true, kBuffer).status, AppendStatus::Copied);
    EXPECT_EQ(ReadFile(target), PatternBytes(3000, 1) + PatternBytes(3000, 2));
    // The target named as the next part is refused while it is held open too.
    EXPECT_EQ(AppendCopy(runTarget, target, true, kBuffer).status, AppendStatus::SourceIsTarget);
    EXPECT_EQ(ReadFile(target), PatternBytes(3000, 1) + PatternBytes(3000, 2));
    // Copied over again (a good copy of a first part that failed its check):
    // the same file, emptied, not a new one under the name.
    EXPECT_EQ(AppendCopy(runTarget, dir / "one", false, kBuffer).status, AppendStatus::Copied);
    EXPECT_EQ(ReadFile(target), PatternBytes(3000, 1));
    EXPECT_EQ(StatOf(target).st_ino, first.st_ino);
}

// A part written to after its bytes were copied but while its check still
// reads them (the check follows the copy) passes on bytes the target does
// not hold: it is a part that changed during the copy, cut back, not kept.
TEST_F(AppendCopyTest, PartWrittenWhileItsCheckStillReadsIsNotCopied) {
    class LateWriter final : public CopyWatch {
    public:
        explicit LateWriter(std::string path) : path_(std::move(path)) {}
        void Begin(int, std::int64_t) override {}
        void Copied(std::int64_t) override {}
        bool Passed() override {
            // A downloader finishing the part in place, its bytes now the good ones.
            std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(10);
            file.put('G');
            file.close();
            return true;
        }
        void Keep() override { kept = true; }
        void Drop() override { dropped = true; }
        bool kept = false;
        bool dropped = false;

    private:
        std::string path_;
    };
    WriteFile(target, "head");
    WriteFile(part, PatternBytes(3000, 7));
    AppendTarget runTarget(target);
    LateWriter watch(part);
    EXPECT_EQ(AppendCopy(runTarget, part, true, kBuffer, {}, &watch).status, AppendStatus::SourceChanged);
    EXPECT_EQ(ReadFile(target), "head");
    EXPECT_TRUE(watch.dropped);
    EXPECT_FALSE(watch.kept);
}

// A pipe is closed after every part: its reader sees the part end, as ever.
TEST_F(AppendCopyTest, OnlyARegularTargetIsKeptOpen) {
    WriteFile(part, "data");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const int reader = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    AppendTarget runTarget(dir / "pipe");
    EXPECT_EQ(AppendCopy(runTarget, part, false, kBuffer).status, AppendStatus::Copied);
    char got[16];
    EXPECT_EQ(::read(reader, got, sizeof got), 4);
    EXPECT_EQ(::read(reader, got, sizeof got), 0);  // the end, not "nothing yet"
    ::close(reader);
}

// A reader that takes some of the part and quits: the copy says so, in its
// own words, and the program (which catches SIGPIPE) lives on.
TEST_F(AppendCopyTest, APipeWhoseReaderQuitsIsToldApartFromAFullDisk) {
    WriteFile(part, PatternBytes(1 << 20));
    const std::string pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const test::BrokenPipesFail failing;
    AppendResult result;
    std::thread copy([&] { result = AppendCopy(pipe, part, false, kBuffer); });
    char got[4096];
    ssize_t taken = -1;
    for (int i = 0; i < 3000 && taken <= 0; ++i) {
        taken = ::read(reader, got, sizeof got);
        if (taken <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(taken, 0) << "nothing came through the pipe";
    ::close(reader);
    copy.join();
    EXPECT_EQ(result.status, AppendStatus::ReaderClosed);
    EXPECT_EQ(AppendFailureMessage(result.status, result.failure),
              "Nemohu zapsat výsledný soubor (čtoucí program skončil) -> soubor nebyl připojen");
    EXPECT_EQ(ReadFile(part), PatternBytes(1 << 20));
}

// The run's target is held open from its first copy to the run's end, while
// the user is asked too; before that nothing is open, nor afterwards.
TEST(JoinRunTarget, HeldFromItsFirstCopyToTheEndOfTheRun) {
    test::TempDir dir;
    WriteFile(dir / "f.001", "1");
    WriteFile(dir / "f.002", "2");
    WriteFile(dir / "f.003", "3");
    WriteFile(dir / "loose", "L");
    JoinJob job;
    job.target = dir / "joined";
    job.bufferSize = kBuffer;
    auto held = [&job] {
        struct stat st {};
        return ::stat(job.target.c_str(), &st) == 0 && HeldOpen(st);
    };
    test::ScriptedUser user;
    user.picks = {dir / "f.001", dir / "loose"};
    user.answers = {JoinUi::Choice::AddAnother, JoinUi::Choice::Finish};
    std::vector<bool> heldWhenAsked;
    std::vector<bool> heldWhenJoined;
    user.onTurn = [&] { heldWhenAsked.push_back(held()); };
    user.onJoined = [&](const JoinCounters&) { heldWhenJoined.push_back(held()); };
    const JoinResult result = RunJoin(job, user);
    EXPECT_EQ(result.counters.joined, 4);
    EXPECT_EQ(ReadFile(dir / "joined"), "123L");
    // The pick of part 1, before the target exists; the two questions about
    // f.004 and the pick of the loose part between them.
    EXPECT_EQ(heldWhenAsked, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(heldWhenJoined, std::vector<bool>(4, true));
    EXPECT_FALSE(HeldOpen(StatOf(dir / "joined")));
}

}  // namespace
}  // namespace quillet
