// SPDX-License-Identifier: GPL-3.0-or-later
// The join run's series rules, without a window: a scripted user answers
// the prompt and picks parts, real files are joined.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "join/JoinRun.h"
#include "support/KernelCopy.h"
#include "support/Limits.h"
#include "support/LoopFileSystem.h"
#include "support/OtherProcess.h"
#include "support/Overlay.h"
#include "support/ScriptedUser.h"
#include "support/SmallFileSystem.h"
#include "support/Jobs.h"
#include "support/TempDir.h"

namespace quillet {
namespace {

using test::Exists;
using test::ScriptedUser;
using test::ReadFile;
using test::WriteFile;
using Choice = JoinUi::Choice;
constexpr Choice Add = Choice::AddAnother;
constexpr Choice Finish = Choice::Finish;

struct Scenario {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // path in the folder, bytes
    std::vector<std::string> picks;                          // the first part first; "" cancels
    std::vector<Choice> answers;
    bool deleting = false;
    std::vector<std::string> questions;
    std::string joined;
    std::int64_t count = 0;
    std::vector<std::string> deleted;
    // Why each was asked, where a part is missing before the series' end
    // (a later part is there); otherwise the end, or no numbers.
    std::vector<AskReason> reasons = {};
};

TEST(JoinRules, SeriesQuestionsAndDeletions) {
    const Scenario scenarios[] = {
        {"a whole series joins by itself, then asks for the next number",
         {{"f.001", "aa"}, {"f.002", "bb"}, {"f.003", "c"}},
         {"f.001"}, {Finish}, false,
         {"f.004 nenalezen. Co teď?"}, "aabbc", 3, {}},
        {"a series on two disks continues from the part picked in the other folder",
         {{"a/f.001", "1"}, {"a/f.002", "2"}, {"b/f.003", "3"}, {"b/f.004", "4"}},
         {"a/f.001", "b/f.003"}, {Add, Finish}, false,
         {"f.003 nenalezen. Co teď?", "f.005 nenalezen. Co teď?"}, "1234", 4, {}},
        {"a part picked with another number keeps the series where it was",
         {{"p.001", "1"}, {"p.002", "2"}, {"p.004", "4"}, {"p.005", "5"}},
         {"p.001", "p.004"}, {Add, Finish}, false,
         {"p.003 nenalezen. Co teď?", "p.006 nenalezen. Co teď?"}, "12445", 5, {},
         {AskReason::PartMissing, AskReason::SeriesEnd}},
        {"the same with delete on: the picked part is gone when its number comes",
         {{"p.001", "1"}, {"p.002", "2"}, {"p.004", "4"}, {"p.005", "5"}},
         {"p.001", "p.004"}, {Add, Finish}, true,
         {"p.003 nenalezen. Co teď?", "p.004 nenalezen. Co teď?"}, "124", 3, {"p.001", "p.002", "p.004"},
         {AskReason::PartMissing, AskReason::PartMissing}},
        {"a cancelled or failed pick tries the number again; a failed pick with the number moves the series",
         {{"s.001", "1"}, {"s.002", "2"}},
         {"s.001", "", "missing.003"}, {Add, Add, Finish}, false,
         {"s.003 nenalezen. Co teď?", "s.003 nenalezen. Co teď?", "missing.003 nenalezen. Co teď?"}, "12", 2, {}},
        {"unnumbered parts are added by hand, asking after each",
         {{"part.txt", "first "}, {"other.bin", "second "}, {"last", "third"}},
         {"part.txt", "other.bin", "", "last"}, {Add, Add, Add, Finish}, true,
         std::vector<std::string>(4, "Co chcete nyní udělat?"), "first second third", 3,
         {"part.txt", "other.bin", "last"}},
        {"the first part of a split of a .001 file follows its own numbers",
         {{"a.001.001", "A"}, {"a.001.002", "B"}, {"a.002", "not this"}},
         {"a.001.001"}, {Finish}, false,
         {"a.001.003 nenalezen. Co teď?"}, "AB", 2, {}},
        {"a first part that does not open ends the run at once",
         {{"x.002", "2"}},
         {"x.001"}, {}, false,
         {}, "untouched", 0, {}},
        {"a cancelled first pick ends the run at once",
         {{"x.001", "1"}},
         {""}, {}, false,
         {}, "untouched", 0, {}},
        {"closing the prompt in free mode ends the run",
         {{"only", "1"}},
         {"only"}, {Finish}, true,
         {"Co chcete nyní udělat?"}, "1", 1, {"only"}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        test::TempDir dir;
        for (const auto& [name, bytes] : s.files) {
            const auto slash = name.find('/');
            if (slash != std::string::npos) ::mkdir((dir / name.substr(0, slash)).c_str(), 0755);
            WriteFile(dir / name, bytes);
        }
        const std::string target = dir / "out";
        WriteFile(target, "untouched");
        ScriptedUser user;
        for (const auto& pick : s.picks) user.picks.push_back(pick.empty() ? std::string() : dir / pick);
        user.answers.assign(s.answers.begin(), s.answers.end());
        const JoinResult result = RunJoin(test::JoinJobFor(target, s.deleting, 1024), user);

        EXPECT_EQ(user.questions, s.questions);
        // Why each was asked, for a front end without a window: a part
        // missing, the series' end, or none numbered.
        ASSERT_EQ(user.reasons.size(), user.questions.size());
        for (std::size_t i = 0; i < user.reasons.size(); ++i) {
            const AskReason expected = !s.reasons.empty()                      ? s.reasons[i]
                                       : user.questions[i] == kFreeModeQuestion ? AskReason::Unnumbered
                                                                                : AskReason::SeriesEnd;
            EXPECT_EQ(user.reasons[i], expected) << user.questions[i];
        }
        EXPECT_TRUE(user.picks.empty()) << user.picks.size() << " picks left";
        EXPECT_TRUE(user.answers.empty()) << user.answers.size() << " answers left";
        EXPECT_EQ(JoinEndMessage(result), std::nullopt);
        EXPECT_EQ(ReadFile(target), s.joined);
        EXPECT_EQ(result.counters.joined, s.count);
        EXPECT_EQ(result.counters.total, s.count ? static_cast<std::int64_t>(s.joined.size()) : 0);
        EXPECT_EQ(result.status, s.count ? JoinStatus::Finished : JoinStatus::NothingJoined);
        ASSERT_EQ(user.shown.size(), static_cast<std::size_t>(s.count));
        for (std::size_t i = 0; i < user.shown.size(); ++i) EXPECT_EQ(user.shown[i].joined, std::int64_t(i) + 1);
        for (const auto& [name, bytes] : s.files) {
            const bool gone = std::find(s.deleted.begin(), s.deleted.end(), name) != s.deleted.end();
            EXPECT_EQ(Exists(dir / name), !gone) << name;
        }
        EXPECT_EQ(user.titles.front(), "Vyberte první soubor (*.001)");
        for (std::size_t i = 1; i < user.titles.size(); ++i) EXPECT_EQ(user.titles[i], "Vyberte další soubor");
    }
}

TEST(JoinRules, SeriesGoesOnPastPart999) {
    test::TempDir dir;
    std::string expected;
    for (int i = 1; i <= 1001; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "m.%03d", i);
        WriteFile(dir / name, std::string(1, char('a' + i % 26)));
        expected += char('a' + i % 26);
    }
    ::mkdir((dir / "more").c_str(), 0755);
    WriteFile(dir / "more/m.1002", "Y");
    WriteFile(dir / "more/m.1003", "Z");
    ScriptedUser user;
    user.picks = {dir / "m.001", dir / "more/m.1002"};
    user.answers = {Add, Finish};
    const JoinResult result = RunJoin(test::JoinJobFor(dir / "m", false, 1024), user);
    // A part picked by hand past 999 moves the series by its whole suffix.
    EXPECT_EQ(user.questions, (std::vector<std::string>{"m.1002 nenalezen. Co teď?", "m.1004 nenalezen. Co teď?"}));
    EXPECT_EQ(ReadFile(dir / "m"), expected + "YZ");
    EXPECT_EQ(result.counters.joined, 1003);
    EXPECT_EQ(result.counters.lastPart, dir / "more/m.1003");
}

// Emptying the target at the start of a run loses its data unless the user
// agreed in this run: in the save dialog before the first run, by a
// question before any later one.
TEST(JoinSafety, ATargetWithDataIsEmptiedOnlyWithConsent) {
    struct Case {
        const char* what;
        std::optional<std::string> targetBefore;
        bool allowed;                 // the save dialog's question was answered
        std::vector<bool> consents;  // answers to the question, if asked
        bool firstPartThere;
        bool asked;
        std::string targetAfter;
    };
    const Case cases[] = {
        {"confirmed in the dialog", std::string("old"), true, {}, true, false, "12"},
        {"a later run asks; yes replaces", std::string("old"), false, {true}, true, true, "12"},
        {"a later run asks; no writes nothing", std::string("old"), false, {false}, true, true, "old"},
        {"an empty target needs no consent", std::string(), false, {}, true, false, "12"},
        {"a missing target needs no consent", std::nullopt, false, {}, true, false, "12"},
        {"a first part that does not open asks nothing", std::string("old"), false, {}, false, false, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        if (c.firstPartThere) WriteFile(dir / "x.001", "1");
        WriteFile(dir / "x.002", "2");
        if (c.targetBefore) WriteFile(dir / "out", *c.targetBefore);
        ScriptedUser user;
        user.picks = {dir / "x.001"};
        user.consents.assign(c.consents.begin(), c.consents.end());
        const bool joins = c.targetAfter == "12";
        if (joins) user.answers = {Finish};
        JoinJob job = test::JoinJobFor(dir / "out", true, 1024);
        job.consent.confirmed = c.allowed;
        const JoinResult result = RunJoin(job, user);
        EXPECT_EQ(user.confirmations,
                  c.asked ? std::vector<std::string>{"Výsledný soubor už existuje a není prázdný -> přepsat ho?"}
                          : std::vector<std::string>{});
        EXPECT_EQ(Exists(dir / "out") ? ReadFile(dir / "out") : "(none)", c.targetBefore || joins ? c.targetAfter : "(none)");
        EXPECT_EQ(result.status, joins ? JoinStatus::Finished : JoinStatus::NothingJoined);
        // Nothing is deleted by a run that wrote nothing.
        EXPECT_EQ(Exists(dir / "x.002"), !joins);
    }
}

// Any part the series may read, past a gap too (a part picked by hand with
// its number goes on from there), through any link, or a target named like
// one: emptying it would lose that part, or join the target into itself.
TEST(JoinSafety, ATargetThatIsALaterPartIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::vector<int> parts;  // t.00N present
        std::string target;      // a name in the folder
        std::string linkTo;      // the target is a link to this part ("hard:" for a hard link)
    };
    const Case cases[] = {
        {"named like the part", {1, 2, 3}, "t.003", ""},
        {"a link to the part", {1, 2, 3}, "link", "t.003"},
        {"a hard link to the part", {1, 2, 3}, "hard", "hard:t.003"},
        {"the part after a gap", {1, 2, 4}, "t.004", ""},
        {"a link to the part after a gap", {1, 2, 5}, "link", "t.005"},
        {"a hard link to the part after a gap", {1, 2, 5}, "hard", "hard:t.005"},
        {"a link in the series to the target", {1, 2}, "out", ""},
        {"named like a part not there yet", {1, 2}, "t.003", ""},
        {"named like a part past 999", {1, 2}, "t.1000", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        for (int n : c.parts) WriteFile(dir / ("t.00" + std::to_string(n)), std::to_string(n));
        const std::string target = dir / c.target;
        if (c.linkTo.rfind("hard:", 0) == 0) {
            EXPECT_EQ(::link((dir / c.linkTo.substr(5)).c_str(), target.c_str()), 0);
        } else if (!c.linkTo.empty()) {
            EXPECT_EQ(::symlink((dir / c.linkTo).c_str(), target.c_str()), 0);
        }
        if (c.target == "out") {
            WriteFile(target, "precious");
            EXPECT_EQ(::symlink(target.c_str(), (dir / "t.007").c_str()), 0);
        }
        const std::string before = Exists(target) ? ReadFile(target) : "(none)";
        ScriptedUser user;
        user.picks = {dir / "t.001"};
        const JoinResult result = RunJoin(test::JoinJobFor(target, true, 1024), user);
        EXPECT_EQ(result.status, JoinStatus::TargetIsPart);
        EXPECT_EQ(JoinEndMessage(result), "Výsledný soubor je jedním ze spojovaných souborů -> zvol jiné jméno");
        EXPECT_EQ(Exists(target) ? ReadFile(target) : "(none)", before);
        for (int n : c.parts) EXPECT_TRUE(Exists(dir / ("t.00" + std::to_string(n)))) << n;
        EXPECT_TRUE(user.questions.empty());
        EXPECT_FALSE(result.targetEmptied);
    }
    // Named like a part of another series, or in another folder: joined as ever.
    for (const char* other : {"u.003", "elsewhere/t.003"}) {
        SCOPED_TRACE(other);
        test::TempDir dir;
        ::mkdir((dir / "elsewhere").c_str(), 0755);
        WriteFile(dir / "t.001", "1");
        WriteFile(dir / "t.002", "2");
        ScriptedUser user;
        user.picks = {dir / "t.001"};
        user.answers = {Finish};
        const JoinResult result = RunJoin(test::JoinJobFor(dir / other, false, 1024), user);
        EXPECT_EQ(result.status, JoinStatus::Finished);
        EXPECT_EQ(ReadFile(dir / other), "12");
    }
}

TEST(JoinSafety, AFailureWithAMessageEndsTheRunAndDeletesNothingMore) {
    struct Case {
        const char* what;
        std::function<void(test::TempDir&)> prepare;  // makes part 3 fail
        AppendStatus failure;
        std::string message;
    };
    const Case cases[] = {
        {"the target reaches the largest size it may have in the middle of part 3",
         [](test::TempDir&) {}, AppendStatus::TooLarge,
         "Nemohu zapsat výsledný soubor (disk neumí tak velký soubor) -> soubor nebyl připojen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        WriteFile(dir / "p.001", std::string(1000, 'a'));
        WriteFile(dir / "p.002", std::string(1000, 'b'));
        WriteFile(dir / "p.003", std::string(4000, 'c'));
        WriteFile(dir / "p.004", std::string(1000, 'd'));
        c.prepare(dir);
        ScriptedUser user;
        user.picks = {dir / "p.001"};
        JoinResult result;
        {
            std::optional<test::FileSizeLimit> full;
            if (c.failure == AppendStatus::TooLarge) full.emplace(3000);
            result = RunJoin(test::JoinJobFor(dir / "out", true, 1024), user);
        }
        EXPECT_EQ(result.status, JoinStatus::AppendFailed);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(JoinEndMessage(result), c.message);
        EXPECT_EQ(result.counters.joined, 2);
        // The two joined parts are in the target, and only they were deleted.
        EXPECT_EQ(ReadFile(dir / "out"), std::string(1000, 'a') + std::string(1000, 'b'));
        EXPECT_FALSE(Exists(dir / "p.001") || Exists(dir / "p.002"));
        EXPECT_TRUE(Exists(dir / "p.004"));
        // No question follows a failure of the target.
        EXPECT_TRUE(user.questions.empty());
    }
}

TEST(JoinSafety, AStopEndsTheRunWithTheTargetCutBackToItsWholeParts) {
    test::TempDir dir;
    WriteFile(dir / "s.001", std::string(3000, 'a'));
    WriteFile(dir / "s.002", std::string(3000, 'b'));
    ScriptedUser user;
    user.picks = {dir / "s.001"};
    JoinJob job = test::JoinJobFor(dir / "out", true, 1024);
    job.hooks.tuning = test::KernelCopyLimit(0);  // chunks of the buffer are counted
    int chunks = 0;
    job.hooks.stopRequested = [&chunks] { return chunks++ >= 4; };  // in the middle of part 2
    const JoinResult result = RunJoin(job, user);
    EXPECT_EQ(result.status, JoinStatus::Stopped);
    EXPECT_EQ(JoinEndMessage(result), "Spojování bylo přerušeno -> spojených souborů: 1");
    EXPECT_EQ(ReadFile(dir / "out"), std::string(3000, 'a'));
    EXPECT_FALSE(Exists(dir / "s.001"));
    EXPECT_EQ(ReadFile(dir / "s.002"), std::string(3000, 'b'));
}

// A part picked by hand that is refused (the target itself) is told of and
// skipped, one that does not open is skipped quietly, and the run asks
// again; a name that is there but did not join is not "not found".
TEST(JoinSafety, ARefusedPartIsToldOfAndSkipped) {
    constexpr const char* kSelf = "Výsledný soubor nelze připojit sám k sobě";
    struct Case {
        const char* what;
        std::vector<std::string> picks;  // after the first part
        std::vector<Choice> answers;
        std::vector<std::string> told;
        std::vector<std::string> questions;
        std::string joined;
    };
    const Case cases[] = {
        {"the target picked for a missing number", {"out", "b/p.003"}, {Add, Add, Finish}, {kSelf},
         {"p.003 nenalezen. Co teď?", "p.003 nenalezen. Co teď?", "p.004 nenalezen. Co teď?"}, "123"},
        {"a part that does not open", {"nowhere", "b/p.003"}, {Add, Add, Finish}, {},
         {"p.003 nenalezen. Co teď?", "p.003 nenalezen. Co teď?", "p.004 nenalezen. Co teď?"}, "123"},
        {"a folder picked", {"b", "b/p.003"}, {Add, Add, Finish}, {},
         {"p.003 nenalezen. Co teď?", "p.003 nenalezen. Co teď?", "p.004 nenalezen. Co teď?"}, "123"},
        {"the target picked in free mode", {"out", "b/p.003"}, {Add, Add, Finish}, {kSelf},
         std::vector<std::string>(3, "Co chcete nyní udělat?"), "1p3"},
        {"a folder named like the next part", {"b/p.003"}, {Add, Finish}, {},
         {"p.003 nelze připojit. Co teď?", "p.004 nenalezen. Co teď?"}, "123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        ::mkdir((dir / "b").c_str(), 0755);
        const bool freeMode = std::string(c.what).find("free mode") != std::string::npos;
        WriteFile(dir / (freeMode ? "first" : "p.001"), freeMode ? "1p" : "1");
        WriteFile(dir / "p.002", "2");
        WriteFile(dir / "b/p.003", "3");
        if (std::string(c.what).find("folder named") != std::string::npos) ::mkdir((dir / "p.003").c_str(), 0755);
        WriteFile(dir / "out", "old");
        ScriptedUser user;
        user.picks.push_back(dir / (freeMode ? "first" : "p.001"));
        for (const auto& pick : c.picks) user.picks.push_back(dir / pick);
        user.answers.assign(c.answers.begin(), c.answers.end());
        const JoinResult result = RunJoin(test::JoinJobFor(dir / "out", true, 1024), user);
        EXPECT_EQ(result.status, JoinStatus::Finished);
        EXPECT_EQ(JoinEndMessage(result), std::nullopt);
        EXPECT_EQ(user.told, c.told);
        EXPECT_EQ(user.questions, c.questions);
        EXPECT_EQ(ReadFile(dir / "out"), c.joined);
        EXPECT_TRUE(user.picks.empty());
        EXPECT_TRUE(user.answers.empty());
    }
}

// With delete on, the parts joined so far are gone before each question,
// each file dialog and each message: a user who swaps disks then keeps none.
TEST(JoinSafety, PartsGoBeforeEveryQuestionDialogAndMessage) {
    test::TempDir dir;
    for (int n = 1; n <= 3; ++n) WriteFile(dir / ("q.00" + std::to_string(n)), std::string(100, char('0' + n)));
    ::mkdir((dir / "b").c_str(), 0755);
    WriteFile(dir / "b/q.004", "4");
    WriteFile(dir / "b/q.005", "5");
    ScriptedUser user;
    user.picks = {dir / "q.001", dir / "out", dir / "b/q.004"};
    user.answers = {Add, Add, Finish};
    std::vector<std::string> leftWhenAsked;
    auto look = [&](const std::string& when) {
        for (const char* name : {"q.001", "q.002", "q.003", "b/q.004", "b/q.005"})
            if (Exists(dir / name)) leftWhenAsked.push_back(when + ": " + name);
    };
    user.onAsk = [&](const std::string& question) { look(question); };
    user.onTell = [&](const std::string& message) { look(message); };
    const JoinResult result = RunJoin(test::JoinJobFor(dir / "out", true, 1024), user);
    EXPECT_EQ(result.status, JoinStatus::Finished);
    EXPECT_EQ(user.told, std::vector<std::string>{"Výsledný soubor nelze připojit sám k sobě"});
    // Only parts not joined yet are there when asked.
    EXPECT_EQ(leftWhenAsked, (std::vector<std::string>{
                                 "q.004 nenalezen. Co teď?: b/q.004", "q.004 nenalezen. Co teď?: b/q.005",
                                 "Výsledný soubor nelze připojit sám k sobě: b/q.004",
                                 "Výsledný soubor nelze připojit sám k sobě: b/q.005",
                                 "q.004 nenalezen. Co teď?: b/q.004", "q.004 nenalezen. Co teď?: b/q.005"}));
    EXPECT_EQ(user.questions.back(), "q.006 nenalezen. Co teď?");
    EXPECT_EQ(ReadFile(dir / "out"), std::string(100, '1') + std::string(100, '2') + std::string(100, '3') + "45");
}

// Another process at work on the parts while they are joined: one that
// rewrites the part being copied (a download finishing), and one that
// rewrites or replaces a part already copied but not yet deleted (a split
// into the same folder). Only the very files copied, unchanged, are deleted.
TEST(JoinSafety, APartIsDeletedOnlyWhileItIsTheVeryFileThatWasCopied) {
    struct Case {
        const char* what;
        const char* victim;
        bool replace;  // by another file under the name, else rewritten in place
        std::vector<std::string> told;
        std::vector<std::string> questions;
        std::string joined;  // letters of the parts joined
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"the part being copied is rewritten in place", "p.003", false,
         {"Spojovaný soubor se během čtení změnil -> nebyl připojen"}, {"p.003 nelze připojit. Co teď?"}, "ab", {"p.003"}},
        // Its old file lost its last name while it was read: that changes it too.
        {"the part being copied is replaced", "p.003", true,
         {"Spojovaný soubor se během čtení změnil -> nebyl připojen"}, {"p.003 nelze připojit. Co teď?"}, "ab", {"p.003"}},
        {"a part copied before is rewritten in place", "p.002", false,
         {"Spojený soubor p.002 se mezitím změnil -> nebyl smazán"}, {"p.004 nenalezen. Co teď?"}, "abc", {"p.002"}},
        {"a part copied before is replaced", "p.002", true,
         {"Spojený soubor p.002 se mezitím změnil -> nebyl smazán"}, {"p.004 nenalezen. Co teď?"}, "abc", {"p.002"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        constexpr std::size_t kPart = 8 * 1024;
        for (char letter : {'a', 'b', 'c'})
            WriteFile(dir / (std::string("p.00") + char('1' + letter - 'a')), std::string(kPart, letter));
        const std::string victim = dir / c.victim;
        ScriptedUser user;
        user.picks = {dir / "p.001"};
        user.answers = {Finish};
        JoinJob job = test::JoinJobFor(dir / "out", true, 1024);
        job.hooks.tuning = test::KernelCopyLimit(0);  // chunks of the buffer: a copy takes several steps
        bool done = false;
        // In the middle of part 3's copy, the other process does its work.
        job.hooks.stopRequested = [&] {
            if (done || FileSizeOf(dir / "out") < std::int64_t(2 * kPart + 1024)) return false;
            done = true;
            const int code = test::RunElsewhere(
                [&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past a coarse clock's tick
                    if (!c.replace) {
                        const int fd = ::open(victim.c_str(), O_WRONLY);
                        const std::string bytes(kPart, 'X');
                        return fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(kPart) ? 0 : 1;
                    }
                    WriteFile(victim + ".new", std::string(kPart, 'X'));
                    return ::rename((victim + ".new").c_str(), victim.c_str()) == 0 ? 0 : 1;
                },
                10);
            EXPECT_EQ(code, 0);
            return false;
        };
        const JoinResult result = RunJoin(job, user);
        EXPECT_TRUE(done);
        EXPECT_EQ(result.status, JoinStatus::Finished);
        EXPECT_EQ(user.told, c.told);
        EXPECT_EQ(user.questions, c.questions);
        // The joined file as the letters of its parts.
        const std::string joined = ReadFile(dir / "out");
        std::string letters;
        for (std::size_t at = 0; at < joined.size(); at += kPart)
            letters += joined.compare(at, kPart, std::string(kPart, joined[at])) == 0 ? joined[at] : '?';
        EXPECT_EQ(letters, c.joined);
        for (const char* name : {"p.001", "p.002", "p.003"}) {
            const bool left = std::find(c.left.begin(), c.left.end(), name) != c.left.end();
            EXPECT_EQ(Exists(dir / name), left) << name;
        }
        EXPECT_TRUE(ReadFile(victim) == std::string(kPart, 'X'));
    }
}

// The run writes one file from its first part to its end. Another program
// that moves a file over the target's name or moves the target away, while
// a part is copied or the prompt waits, or that adds bytes to it or takes
// some away while the prompt waits, ends the run at its next step: nothing
// more is deleted, nothing is written under the name, no verdict is given.
TEST(JoinSafety, TheTargetIsOneFileFromTheFirstPartToTheEnd) {
    constexpr std::size_t kPart = 8 * 1024;
    const std::string joined = std::string(kPart, '1') + std::string(kPart, '2') + std::string(kPart, '3');
    enum class When { CopyingTheFirstPart, AtThePrompt, AfterTheLastListedPart };
    enum class Does { MovesAFileOver, MovesItAway, AppendsBytes, CutsItShort };
    struct Case {
        const char* what;
        When when;
        Does does;
        bool deleting;
        JoinStatus status;
        std::vector<std::string> stay;  // parts that must still be there
        std::vector<std::string> gone;  // parts deleted before the intrusion
        std::optional<std::string> atName;  // what the target's name holds; nothing: no file
        std::string moved;  // what the target moved away holds
    };
    const std::vector<std::string> all = {"t.001", "t.002", "t.003", "loose"};
    const std::vector<std::string> series = {"t.001", "t.002", "t.003"};
    const Case cases[] = {
        {"a file moved over it while the first part is copied", When::CopyingTheFirstPart, Does::MovesAFileOver, true,
         JoinStatus::TargetReplaced, all, {}, "other", ""},
        {"moved away while the first part is copied", When::CopyingTheFirstPart, Does::MovesItAway, true,
         JoinStatus::TargetReplaced, all, {}, std::nullopt, joined.substr(0, kPart)},
        {"a file moved over it at the prompt", When::AtThePrompt, Does::MovesAFileOver, true,
         JoinStatus::TargetReplaced, {"loose"}, series, "other", ""},
        {"moved away at the prompt", When::AtThePrompt, Does::MovesItAway, true, JoinStatus::TargetReplaced,
         {"loose"}, series, std::nullopt, joined},
        {"bytes appended at the prompt", When::AtThePrompt, Does::AppendsBytes, true, JoinStatus::TargetChanged,
         {"loose"}, series, joined + "+", ""},
        {"cut short at the prompt", When::AtThePrompt, Does::CutsItShort, true, JoinStatus::TargetChanged,
         {"loose"}, series, "1", ""},
        // Every part matched its line: without the intrusion, the run would
        // say that the whole file does too.
        {"bytes appended after the last part its list names", When::AfterTheLastListedPart, Does::AppendsBytes,
         false, JoinStatus::TargetChanged, all, {}, joined + "+", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        for (char n : {'1', '2', '3'}) WriteFile(dir / (std::string("t.00") + n), std::string(kPart, n));
        WriteFile(dir / "loose", "loose");
        if (c.when == When::AfterTheLastListedPart) {
            WriteFile(dir / "t", joined);
            ASSERT_EQ(std::system(("cd '" + dir.path() + "' && sha256sum t.001 t.002 t.003 t > t.sha256").c_str()), 0);
            ::unlink((dir / "t").c_str());
        }
        const std::string target = dir / "out";
        // Another process does it, once.
        bool done = false;
        const auto intrude = [&] {
            if (std::exchange(done, true)) return;
            const int code = test::RunElsewhere(
                [&] {
                    switch (c.does) {
                        case Does::MovesAFileOver:
                            WriteFile(dir / "other", "other");
                            return ::rename((dir / "other").c_str(), target.c_str());
                        case Does::MovesItAway:
                            return ::rename(target.c_str(), (dir / "moved").c_str());
                        case Does::AppendsBytes: {
                            const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND);
                            return fd >= 0 && ::write(fd, "+", 1) == 1 && ::close(fd) == 0 ? 0 : 1;
                        }
                        case Does::CutsItShort:
                            return ::truncate(target.c_str(), 1);
                    }
                    return 1;
                },
                10);
            EXPECT_EQ(code, 0);
            for (const std::string& part : c.gone) EXPECT_FALSE(Exists(dir / part)) << part;
        };
        ScriptedUser user;
        user.picks = {dir / "t.001", dir / "loose"};
        user.answers = {Add, Finish};
        JoinJob job = test::JoinJobFor(target, c.deleting, 1024);
        job.hooks.tuning = test::KernelCopyLimit(0);  // a part takes several steps
        if (c.when == When::CopyingTheFirstPart) {
            job.hooks.stopRequested = [&] {
                if (FileSizeOf(target) >= 1024) intrude();
                return false;
            };
        } else if (c.when == When::AtThePrompt) {
            user.onAsk = [&](const std::string&) { intrude(); };
        } else {
            user.onJoined = [&](const JoinCounters& counters) {
                if (counters.joined == 3) intrude();
            };
        }
        const JoinResult result = RunJoin(job, user);
        EXPECT_TRUE(done);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(JoinEndMessage(result),
                  c.status == JoinStatus::TargetReplaced
                      ? "Výsledný soubor byl mezitím nahrazen nebo přesunut -> spojená data pod jeho jménem nejsou, "
                        "spojené soubory nebyly smazány"
                      : "Výsledný soubor mezitím změnil jiný program -> spojené soubory nebyly smazány");
        EXPECT_TRUE(user.told.empty());
        EXPECT_FALSE(result.rebuildable.has_value());
        for (const std::string& part : c.stay) EXPECT_TRUE(Exists(dir / part)) << part;
        if (c.atName) {
            EXPECT_EQ(ReadFile(target), *c.atName);
        } else {
            EXPECT_FALSE(Exists(target));
        }
        if (!c.moved.empty()) {
            EXPECT_EQ(ReadFile(dir / "moved"), c.moved);
        }
    }
}

// On exFAT, names that differ only in case name one file, and each spelling
// has an inode number of its own. A target that is a later part spelt
// another way is refused before anything is written; a part picked by hand
// that is the target spelt another way is refused and never deleted.
TEST(JoinSafety, NamesThatDifferOnlyInCaseAreOneFileOnExfat) {
    test::TempDir dir;
    test::LoopFileSystem stick(dir.path(), "exfat", 64 << 20);
    if (!stick.mounted()) GTEST_SKIP() << "no exFAT here: " << stick.error();
    ::mkdir((stick / "Dir").c_str(), 0777);
    ASSERT_EQ(::symlink((stick / "dIR").c_str(), (dir / "link").c_str()), 0);
    // The folder mounted elsewhere too, as a bind mount (its root the folder).
    ::mkdir((dir / "bound").c_str(), 0755);
    const test::BindMount bound(stick / "Dir", dir / "bound");
    ASSERT_TRUE(bound.mounted());
    const auto partBytes = [](int n) { return std::string(3000, char('0' + n)); };
    const auto writeParts = [&] {
        for (int n = 1; n <= 5; ++n) WriteFile(stick / ("Dir/out.00" + std::to_string(n)), partBytes(n));
    };
    struct Case {
        const char* what;
        std::string target;
    };
    const Case cases[] = {
        {"a later part in capitals", stick / "Dir/OUT.004"},
        {"a later part, its folder spelt otherwise too", stick / "DIR/Out.004"},
        {"a later part through a link on the disk", dir / "link/oUT.002"},
        {"a later part through the bind mount", dir / "bound/OUT.004"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeParts();
        ScriptedUser user;
        user.picks = {stick / "Dir/out.001"};
        const JoinResult result = RunJoin(test::JoinJobFor(c.target, true, 1024), user);
        EXPECT_EQ(result.status, JoinStatus::TargetIsPart);
        EXPECT_FALSE(result.targetEmptied);
        EXPECT_TRUE(user.questions.empty());
        for (int n = 1; n <= 5; ++n) EXPECT_EQ(ReadFile(stick / ("Dir/out.00" + std::to_string(n))), partBytes(n)) << n;
    }

    // Parts without numbers, the second the target in capitals.
    WriteFile(stick / "Dir/first", "first");
    ScriptedUser user;
    user.picks = {stick / "Dir/first", stick / "DIR/JOINED"};
    user.answers = {Add, Finish};
    const JoinResult result = RunJoin(test::JoinJobFor(stick / "Dir/joined", true, 1024), user);
    EXPECT_EQ(result.status, JoinStatus::Finished);
    EXPECT_EQ(user.told, std::vector<std::string>{"Výsledný soubor nelze připojit sám k sobě"});
    EXPECT_EQ(ReadFile(stick / "Dir/joined"), "first");
    EXPECT_FALSE(Exists(stick / "Dir/first"));
}

// A joined part is deleted only as the very file that was looked at: a
// file that another process renames over its name between the look and the
// deletion stays; one that cannot be put back, as yet another file took
// the name, is kept beside it, and the user is told where.
TEST(JoinSafety, AFileRenamedOverAPartAsItIsDeletedStays) {
    struct Case {
        const char* what;
        bool newcomer;  // a new file under the name once the part's name was moved out of reach
        std::vector<std::string> told;
        std::string atName;  // what q.002 holds afterwards
        std::optional<std::string> kept;  // what q.002.quillet-kept holds
    };
    const Case cases[] = {
        {"a file renamed over it", false, {"Spojený soubor q.002 se mezitím změnil -> nebyl smazán"}, "other",
         std::nullopt},
        {"a file renamed over it, and a new one under its name", true,
         {"Spojený soubor q.002 byl mezitím nahrazen jiným -> ten nebyl smazán, je uložen jako q.002.quillet-kept"},
         "new", "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        WriteFile(dir / "q.001", "1");
        WriteFile(dir / "q.002", "2");
        const std::string part = dir / "q.002";
        const auto elsewhere = [](const std::function<int()>& work) { EXPECT_EQ(test::RunElsewhere(work, 10), 0); };
        int looks = 0;
        JoinJob job = test::JoinJobFor(dir / "out", true, 1024);
        job.hooks.tuning.removalPause = [&](RemovalStep step) {
            // Parts go in order: the second look is at q.002.
            if (step == RemovalStep::Checked && ++looks == 2) {
                elsewhere([&] {
                    WriteFile(dir / "other", "other");
                    return ::rename((dir / "other").c_str(), part.c_str());
                });
            }
            if (step == RemovalStep::Hidden && looks == 2 && c.newcomer) {
                elsewhere([&] {
                    WriteFile(part, "new");
                    return 0;
                });
            }
        };
        ScriptedUser user;
        user.picks = {dir / "q.001"};
        user.answers = {Finish};
        const JoinResult result = RunJoin(job, user);
        EXPECT_EQ(looks, 2);
        EXPECT_EQ(result.status, JoinStatus::Finished);
        EXPECT_EQ(user.told, c.told);
        EXPECT_EQ(user.questions, std::vector<std::string>{"q.003 nenalezen. Co teď?"});
        EXPECT_EQ(ReadFile(dir / "out"), "12");
        EXPECT_FALSE(Exists(dir / "q.001"));
        EXPECT_EQ(ReadFile(part), c.atName);
        if (c.kept) {
            EXPECT_EQ(ReadFile(part + ".quillet-kept"), *c.kept);
        } else {
            EXPECT_FALSE(Exists(part + ".quillet-kept"));
        }
    }
}

// On tmpfs a flush keeps nothing: the parts stay, and the user is told once.
// So too behind an overlay whose upper layer, where its writes go, is a
// tmpfs (a container's /tmp).
TEST(JoinSafety, NothingIsDeletedIntoATargetHeldInMemory) {
    test::TempDir dir;
    test::SmallFileSystem ram(dir / "ram", 1 << 20);
    if (!ram.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << ram.error();
    test::Overlay container(dir / "lower", ram / "upper", ram / "work", dir / "container");
    std::vector<std::string> targets = {ram / "joined", ram / "again"};
    if (container.mounted()) targets.insert(targets.end(), {container / "joined", container / "again"});
    for (int n = 1; n <= 3; ++n) WriteFile(dir / ("r.00" + std::to_string(n)), std::to_string(n));
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        if (FileNameOf(target) == "again") WriteFile(target, "");  // there already, or made by the run
        ScriptedUser user;
        user.picks = {dir / "r.001"};
        user.answers = {Finish};
        // The terminal names the target.
        const bool terminal = FileNameOf(target) == "again";
        JoinJob job = test::JoinJobFor(target, true, 1024);
        job.audience = terminal ? Audience::Terminal : Audience::Window;
        const JoinResult result = RunJoin(job, user);
        EXPECT_EQ(result.status, JoinStatus::Finished);
        EXPECT_EQ(user.told, std::vector<std::string>{"Výsledný soubor " + (terminal ? target + " " : std::string()) +
                                                      "je jen v paměti (RAM disk) -> spojené soubory nebudou smazány"});
        EXPECT_EQ(ReadFile(target), "123");
        for (int n = 1; n <= 3; ++n) EXPECT_TRUE(Exists(dir / ("r.00" + std::to_string(n)))) << n;
    }
    // Without delete nothing is said.
    ScriptedUser user;
    user.picks = {dir / "r.001"};
    user.answers = {Finish};
    RunJoin(test::JoinJobFor(ram / "kept", false, 1024), user);
    EXPECT_TRUE(user.told.empty());
    if (!container.mounted()) GTEST_SKIP() << "the tmpfs only: cannot mount an overlay (" << container.error() << ")";
}

// A second run empties a joined file without asking while every part it
// was joined from is still there as it was: nothing is lost. Once a part
// went, changed, or the file itself changed, it asks.
TEST(JoinSafety, AJoinedFileIsReplacedWithoutAskingWhileItsPartsAreAllThere) {
    struct Case {
        const char* what;
        bool deleting;  // in the first run
        std::function<void(test::TempDir&)> between;
        bool asked;
    };
    const Case cases[] = {
        {"parts kept", false, [](test::TempDir&) {}, false},
        {"parts deleted", true, [](test::TempDir&) {}, true},
        {"a part rewritten since", false, [](test::TempDir& dir) { WriteFile(dir / "j.002", "Z"); }, true},
        {"a part gone since", false, [](test::TempDir& dir) { ::unlink((dir / "j.001").c_str()); }, true},
        {"the joined file written to since", false,
         [](test::TempDir& dir) { WriteFile(dir / "out", "someone else's"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        WriteFile(dir / "j.001", "1");
        WriteFile(dir / "j.002", "2");
        WriteFile(dir / "k.001", "new");
        ScriptedUser first;
        first.picks = {dir / "j.001"};
        first.answers = {Finish};
        const JoinResult earlier = RunJoin(test::JoinJobFor(dir / "out", c.deleting, 1024), first);
        ASSERT_TRUE(earlier.targetEmptied);
        EXPECT_EQ(earlier.rebuildable.has_value(), !c.deleting);
        c.between(dir);

        ScriptedUser second;
        second.picks = {dir / "k.001"};
        second.consents = {false};
        if (!c.asked) second.answers = {Finish};
        JoinJob job = test::JoinJobFor(dir / "out", false, 1024);
        job.consent.confirmed = false;
        job.consent.rebuildable = earlier.rebuildable;
        const JoinResult later = RunJoin(job, second);
        EXPECT_EQ(second.confirmations.size(), c.asked ? 1u : 0u);
        EXPECT_EQ(later.targetEmptied, !c.asked);
        if (!c.asked) {
            EXPECT_EQ(ReadFile(dir / "out"), "new");
        } else {
            EXPECT_NE(ReadFile(dir / "out"), "new");
        }
    }
}

// A run that writes nothing does not use up the consent to empty the target.
TEST(JoinSafety, OnlyARunThatEmptiedTheTargetSaysSo) {
    struct Case {
        const char* what;
        std::string firstPick;
        bool emptied;
        std::string after;  // the target
        JoinStatus status;
        rlim_t limit = 0;  // a file size limit for the run, if any
    };
    const Case cases[] = {
        {"a cancelled first pick", "", false, "old", JoinStatus::NothingJoined},
        {"a first part that does not open", "missing.001", false, "old", JoinStatus::NothingJoined},
        {"the target picked as the first part", "out", false, "old", JoinStatus::AppendFailed},
        {"a first part joined", "e.001", true, "1", JoinStatus::Finished},
        // Cut back to nothing, and the run ends there.
        {"a first part too large for the target's file system", "big.001", true, "", JoinStatus::AppendFailed, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        WriteFile(dir / "e.001", "1");
        WriteFile(dir / "big.001", std::string(5000, 'b'));
        WriteFile(dir / "out", "old");
        ScriptedUser user;
        user.picks = {c.firstPick.empty() ? std::string() : dir / c.firstPick};
        if (c.after == "1") user.answers = {Finish};
        JoinResult result;
        {
            std::optional<test::FileSizeLimit> limit;
            if (c.limit) limit.emplace(c.limit);
            result = RunJoin(test::JoinJobFor(dir / "out", false, 1024), user);
        }
        EXPECT_EQ(result.targetEmptied, c.emptied);
        EXPECT_EQ(ReadFile(dir / "out"), c.after);
        EXPECT_EQ(result.status, c.status);
    }
}

// The percent shown is of the whole run while the series' length is known
// (and reaches 100 % however small the parts), else of the part.
TEST(JoinProgress, OfTheWholeRunWhereTheSeriesIsKnown) {
    test::TempDir dir;
    for (int n = 1; n <= 5; ++n) WriteFile(dir / ("w.00" + std::to_string(n)), std::string(100, 'w'));
    WriteFile(dir / "loose", std::string(40, 'l'));
    ScriptedUser user;
    user.picks = {dir / "w.001", dir / "loose"};
    user.answers = {Add, Finish};
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    std::vector<std::pair<std::int64_t, std::int64_t>> atQuestions;
    user.onAsk = [&](const std::string&) { atQuestions.push_back(reports.empty() ? std::make_pair(0L, 0L) : reports.back()); };
    JoinJob job = test::JoinJobFor(dir / "out", false, 1024);
    job.hooks.progress = [&](std::int64_t done, std::int64_t planned) { reports.emplace_back(done, planned); };
    const JoinResult result = RunJoin(job, user);
    EXPECT_EQ(result.counters.total, 540);
    ASSERT_FALSE(atQuestions.empty());
    // Asked for w.006 with the whole series of 500 bytes done.
    EXPECT_EQ(atQuestions.front(), std::make_pair(std::int64_t{500}, std::int64_t{500}));
    for (const auto& [done, planned] : reports) EXPECT_LE(done, planned);
}

}  // namespace
}  // namespace quillet
