// The join run's series rules, without a window: a scripted user answers
// the prompt and picks parts, real files are joined.
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "join/JoinRun.h"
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
    void ShowFailure(const std::string& message) override { failures.push_back(message); }

    std::deque<Choice> answers;
    std::deque<std::string> picks;  // full paths; "" is a cancelled dialog
    std::vector<std::string> questions;
    std::vector<std::string> titles;
    std::vector<JoinCounters> shown;
    std::vector<std::string> failures;
};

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
        JoinJob job;
        job.target = target;
        job.deleteJoined = s.deleting;
        job.bufferSize = 1024;

        const JoinResult result = RunJoin(job, user);

        EXPECT_EQ(user.questions, s.questions);
        EXPECT_TRUE(user.picks.empty()) << user.picks.size() << " picks left";
        EXPECT_TRUE(user.answers.empty()) << user.answers.size() << " answers left";
        EXPECT_TRUE(user.failures.empty());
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
    JoinJob job;
    job.target = dir / "m";
    job.bufferSize = 4096;
    const JoinResult result = RunJoin(job, user);
    // A part picked by hand past 999 moves the series by its whole suffix.
    EXPECT_EQ(user.questions, (std::vector<std::string>{"m.1002 nenalezen. Co teď?", "m.1004 nenalezen. Co teď?"}));
    EXPECT_EQ(ReadFile(dir / "m"), expected + "YZ");
    EXPECT_EQ(result.counters.joined, 1003);
    EXPECT_EQ(result.counters.lastPart, dir / "more/m.1003");
}

TEST(JoinRules, ATargetFoundAsAPartIsRefusedNeverEmptiedNorDeleted) {
    test::TempDir dir;
    WriteFile(dir / "t.001", "1");
    WriteFile(dir / "t.002", "2");
    // The target is named like the third part of the series it is built from.
    const std::string target = dir / "t.003";
    ScriptedUser user;
    user.picks = {dir / "t.001", target};
    user.answers = {Add, Finish};
    JoinJob job;
    job.target = target;
    job.deleteJoined = true;
    job.bufferSize = 1024;
    RunJoin(job, user);
    EXPECT_EQ(ReadFile(target), "12");
    // Found by number, picked by hand, and found by number again.
    EXPECT_EQ(user.failures, std::vector<std::string>(3, "Výsledný soubor nelze připojit sám k sobě"));
}

}  // namespace
}  // namespace quillet
