// The join run's series rules, without a window: a scripted user answers
// the prompt and picks parts, real files are joined.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "join/JoinRun.h"
#include "support/KernelCopy.h"
#include "support/Limits.h"
#include "support/TempDir.h"

namespace quillet {
namespace {

using test::Exists;
using test::ReadFile;
using test::WriteFile;
using Choice = JoinUi::Choice;
constexpr Choice Add = Choice::AddAnother;
constexpr Choice Finish = Choice::Finish;

class ScriptedUser final : public JoinUi {
public:
    Choice Ask(const std::string& question) override {
        questions.push_back(question);
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected question: " << question;
            return Finish;
        }
        const Choice answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::string PickPart(const std::string& title) override {
        titles.push_back(title);
        if (picks.empty()) {
            ADD_FAILURE() << "unexpected pick: " << title;
            return {};
        }
        std::string pick = picks.front();
        picks.pop_front();
        return pick;
    }
    void PartJoined(const JoinCounters& counters) override { shown.push_back(counters); }
    bool Confirm(const std::string& question) override {
        confirmations.push_back(question);
        if (consents.empty()) {
            ADD_FAILURE() << "unexpected question: " << question;
            return false;
        }
        const bool yes = consents.front();
        consents.pop_front();
        return yes;
    }

    std::deque<Choice> answers;
    std::deque<std::string> picks;  // full paths; "" is a cancelled dialog
    std::vector<std::string> questions;
    std::vector<std::string> titles;
    std::deque<bool> consents;
    std::vector<JoinCounters> shown;
    std::vector<std::string> confirmations;
};

JoinJob JobFor(const std::string& target, bool deleting = false) {
    JoinJob job;
    job.target = target;
    job.overwriteAllowed = true;
    job.deleteJoined = deleting;
    job.bufferSize = 1024;
    return job;
}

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
         {"p.003 nenalezen. Co teď?", "p.006 nenalezen. Co teď?"}, "12445", 5, {}},
        {"the same with delete on: the picked part is gone when its number comes",
         {{"p.001", "1"}, {"p.002", "2"}, {"p.004", "4"}, {"p.005", "5"}},
         {"p.001", "p.004"}, {Add, Finish}, true,
         {"p.003 nenalezen. Co teď?", "p.004 nenalezen. Co teď?"}, "124", 3, {"p.001", "p.002", "p.004"}},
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
        const JoinResult result = RunJoin(JobFor(target, s.deleting), user);

        EXPECT_EQ(user.questions, s.questions);
        EXPECT_TRUE(user.picks.empty()) << user.picks.size() << " picks left";
        EXPECT_TRUE(user.answers.empty()) << user.answers.size() << " answers left";
        EXPECT_EQ(JoinFailureMessage(result), std::nullopt);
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
    const JoinResult result = RunJoin(JobFor(dir / "m"), user);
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
        JoinJob job = JobFor(dir / "out", true);
        job.overwriteAllowed = c.allowed;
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

TEST(JoinSafety, ATargetThatIsALaterPartIsRefusedBeforeAnythingIsWritten) {
    for (const char* how : {"named like the part", "a link to the part", "a hard link to the part"}) {
        SCOPED_TRACE(how);
        test::TempDir dir;
        WriteFile(dir / "t.001", "1");
        WriteFile(dir / "t.002", "2");
        WriteFile(dir / "t.003", "3");
        std::string target = dir / "t.003";
        if (std::string(how) == "a link to the part") {
            target = dir / "link";
            ::symlink((dir / "t.003").c_str(), target.c_str());
        } else if (std::string(how) == "a hard link to the part") {
            target = dir / "hard";
            ::link((dir / "t.003").c_str(), target.c_str());
        }
        ScriptedUser user;
        user.picks = {dir / "t.001"};
        const JoinResult result = RunJoin(JobFor(target, true), user);
        EXPECT_EQ(result.status, JoinStatus::TargetIsPart);
        EXPECT_EQ(JoinFailureMessage(result), "Výsledný soubor je jedním ze spojovaných souborů -> zvol jiné jméno");
        EXPECT_EQ(ReadFile(dir / "t.003"), "3");
        EXPECT_TRUE(Exists(dir / "t.001") && Exists(dir / "t.002"));
        EXPECT_TRUE(user.questions.empty());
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
        {"part 3 is the target itself, picked by hand",
         [](test::TempDir& dir) {
             ::unlink((dir / "p.003").c_str());
         },
         AppendStatus::SourceIsTarget, "Výsledný soubor nelze připojit sám k sobě"},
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
        if (c.failure == AppendStatus::SourceIsTarget) {
            user.picks.push_back(dir / "out");
            user.answers = {Add};
        }
        JoinResult result;
        {
            std::optional<test::FileSizeLimit> full;
            if (c.failure == AppendStatus::TooLarge) full.emplace(3000);
            result = RunJoin(JobFor(dir / "out", true), user);
        }
        EXPECT_EQ(result.status, JoinStatus::AppendFailed);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(JoinFailureMessage(result), c.message);
        EXPECT_EQ(result.counters.joined, 2);
        // The two joined parts are in the target, and only they were deleted.
        EXPECT_EQ(ReadFile(dir / "out"), std::string(1000, 'a') + std::string(1000, 'b'));
        EXPECT_FALSE(Exists(dir / "p.001") || Exists(dir / "p.002"));
        EXPECT_TRUE(Exists(dir / "p.004"));
        // No question follows a failure that was reported.
        EXPECT_EQ(user.questions.size(), c.failure == AppendStatus::SourceIsTarget ? 1u : 0u);
    }
}

TEST(JoinSafety, AStopEndsTheRunWithTheTargetCutBackToItsWholeParts) {
    const test::KernelCopyLimit buffered(0);  // chunks of the buffer are counted
    test::TempDir dir;
    WriteFile(dir / "s.001", std::string(3000, 'a'));
    WriteFile(dir / "s.002", std::string(3000, 'b'));
    ScriptedUser user;
    user.picks = {dir / "s.001"};
    JoinJob job = JobFor(dir / "out", true);
    int chunks = 0;
    job.hooks.stopRequested = [&chunks] { return chunks++ >= 4; };  // in the middle of part 2
    const JoinResult result = RunJoin(job, user);
    EXPECT_EQ(result.status, JoinStatus::Stopped);
    EXPECT_EQ(JoinFailureMessage(result), "Spojování bylo přerušeno -> spojených souborů: 1");
    EXPECT_EQ(ReadFile(dir / "out"), std::string(3000, 'a'));
    EXPECT_FALSE(Exists(dir / "s.001"));
    EXPECT_EQ(ReadFile(dir / "s.002"), std::string(3000, 'b'));
}

}  // namespace
}  // namespace quillet
