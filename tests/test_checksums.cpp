// SPDX-License-Identifier: GPL-3.0-or-later
// The sums on the real window: the list a split writes, read by the
// system's tool; the join that checks every part against it, says which
// part is damaged, takes a good copy and knows when the series is
// complete; the check boxes added to the settings.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "files/PathHelpers.h"
#include "platform/Controls.h"
#include "registry/RegistryFile.h"
#include "support/PromptScript.h"
#include "support/WindowFixture.h"

namespace quillet::test {
namespace {

constexpr const char* kComplete = "Všechny soubory jsou spojeny a kontrolní součty souhlasí. Co teď?";

int Shell(const std::string& command) {
    return std::system(command.c_str());
}
std::string Q(const std::string& path) {
    return "'" + path + "'";
}

class Checksums : public PromptedWindowTest {
public:
    // Quillet's own split of input into parts of partSize under baseName
    // (beside the input when empty).
    void Split(const std::string& input, int partSize, const std::string& baseName = "") {
        ShowPage(0);
        TypeInto(Find<QComboBox>("ComboSplitSize"), QString::number(partSize));
        dialogs.Choose(input);
        Click(Find<QPushButton>("ButtonOBrowse"));
        dialogs.Choose(baseName.empty() ? input : baseName);
        Click(Find<QPushButton>("ButtonSBrowse"));
        auto* button = Find<QPushButton>("ButtonSplit");
        ASSERT_TRUE(button->isEnabled());
        Click(button);
    }

    // Joins from firstPart into target; picks answer the file dialogs after the first.
    void Join(const std::string& target, const std::string& firstPart, std::initializer_list<Answer> answers,
              std::initializer_list<std::string> picks = {}) {
        dialogs.Choose(target);
        Click(Find<QPushButton>("ButtonMBrowse"));
        script->answers.insert(script->answers.end(), answers.begin(), answers.end());
        dialogs.Choose(firstPart);
        for (const auto& pick : picks) dialogs.Choose(pick);
        Click(Find<QPushButton>("ButtonAdd"));
    }

};

// Inputs split by Quillet: the list beside the parts is read by sha256sum
// where the parts are, and again after a join by cat beside the input.
TEST_F(Checksums, ListOfARealSplitIsReadBySha256sum) {
    struct Case {
        const char* what;
        std::string input;  // under the test's folder
        std::size_t size;
        int partSize;
        std::string base;   // "" : beside the input
        int parts;
    };
    const Case cases[] = {
        {"parts of even size", "film.avi", 3 * 4096, 4096, "", 3},
        {"short last part", "data.bin", 2 * 5000 + 1, 5000, "", 3},
        {"a last part of one byte", "small", 4097, 4096, "", 2},
        {"a base of its own elsewhere", "film.avi", 2 * 3000 + 7, 3000, "disk/x", 3},
        {"spaces and a percent sign", "my 50% file.txt", 7000, 3000, "", 3},
        {"a large input in many steps", "big.iso", (3 << 20) + 11, 1 << 20, "", 4},
    };
    int round = 0;
    ::mkdir((dir / "disk").c_str(), 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string input = dir / c.input;
        WriteFile(input, PatternBytes(c.size, ++round));
        const std::string base = c.base.empty() ? input : dir / c.base;
        Split(input, c.partSize, c.base.empty() ? "" : base);
        EXPECT_TRUE(dialogs.messages.empty()) << dialogs.MessageTexts().front();
        const std::string list = base + ".sha256";
        const std::string text = ReadFile(list);
        // One line a part and one for the whole, each "<64 hex>  <name>\n".
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.parts + 1);
        const std::string lastLine = text.substr(text.rfind('\n', text.size() - 2) + 1);
        EXPECT_EQ(lastLine.substr(64), "  " + c.input + "\n");
        for (char ch : text.substr(0, 64)) EXPECT_TRUE(std::isdigit(ch) || (ch >= 'a' && ch <= 'f')) << ch;

        const std::string folder = std::filesystem::path(base).parent_path();
        EXPECT_EQ(Shell("cd " + Q(folder) + " && sha256sum --quiet --strict -c --ignore-missing " + Q(list)), 0);
        // Joined by cat where the list is, under the input's name.
        const std::string joined = dir / "joined";
        ::mkdir(joined.c_str(), 0755);
        ASSERT_EQ(Shell("cat " + Q(base) + ".[0-9][0-9][0-9] > " + Q(joined + "/" + c.input)), 0);
        ASSERT_EQ(Shell("cp " + Q(list) + " " + Q(joined)), 0);
        ASSERT_EQ(Shell("cp " + Q(base) + ".[0-9][0-9][0-9] " + Q(joined)), 0);
        EXPECT_EQ(Shell("cd " + Q(joined) + " && sha256sum --quiet --strict -c " + Q(FileNameOf(list))), 0);
        std::filesystem::remove_all(joined);
    }
}

// A split with the default settings, then a join of its parts with the
// default settings: the run ends at the join prompt, as without a list,
// and its caption says what the sums showed. The whole is claimed only for
// the list's parts joined in order under a line that names the series; a
// list of the parts alone is followed past its end as without a list. A
// part picked by hand is matched against every line: another part of the
// series joins, and the series goes on after it, never joining a part
// twice. Only a mismatch is a message.
TEST_F(Checksums, JoinOfAQuilletSplitEndsAtThePromptWithWhatTheSumsShowed) {
    const std::string input = PatternBytes(4500, 12);  // five parts, the last one short
    auto part = [&input](int n) { return input.substr(static_cast<std::size_t>(n - 1) * 1000, 1000); };
    const std::string missing2 = "film.002 nenalezen. Co teď?";
    const std::string partsMatch6 = "film.006 nenalezen, kontrolní součty spojených souborů souhlasí. Co teď?";
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> prepare;  // after the split
        std::initializer_list<Answer> answers;
        std::vector<std::string> picks;  // under the case's folder
        std::vector<std::string> questions;
        std::vector<std::string> messages;
        std::string joined;
        int parts;
    };
    const Case cases[] = {
        {"the series as split", [](const std::string&) {}, {Answer::Finish}, {}, {kComplete}, {}, input, 5},
        {"an older part left past the list",
         [](const std::string& folder) { WriteFile(folder + "/film.006", "from an older split"); }, {Answer::Finish},
         {}, {kComplete}, {}, input, 5},
        {"another file added after the verified end", [](const std::string&) {}, {Answer::Add, Answer::Finish},
         {"more"}, {kComplete, "film.007 nenalezen, kontrolní součty souborů ze seznamu souhlasí. Co teď?"}, {},
         input + "more", 6},
        {"the list's line for the whole spoiled",
         [](const std::string& folder) {
             std::string list = ReadFile(folder + "/film.sha256");
             list[list.rfind('\n', list.size() - 2) + 1] ^= 0x01;
             WriteFile(folder + "/film.sha256", list);
         },
         {Answer::Finish}, {}, {"Všechny soubory jsou spojeny. Co teď?"},
         {"Pozor!|Výsledný soubor nesouhlasí s kontrolním součtem -> spojených souborů: 5"}, input, 5},
        {"a list of every part without the whole, by sha256sum",
         [](const std::string& folder) {
             ASSERT_EQ(Shell("cd " + Q(folder) + " && sha256sum film.00? > film.sha256"), 0);
         },
         {Answer::Finish}, {}, {partsMatch6}, {}, input, 5},
        {"a list of the first parts alone, by sha256sum",
         [](const std::string& folder) {
             ASSERT_EQ(Shell("cd " + Q(folder) + " && sha256sum film.001 film.002 > film.sha256"), 0);
         },
         {Answer::Finish}, {}, {"film.006 nenalezen, kontrolní součty souborů ze seznamu souhlasí. Co teď?"}, {},
         input, 5},
        {"the third part picked where the second is missing",
         [](const std::string& folder) { ::unlink((folder + "/film.002").c_str()); }, {Answer::Add, Answer::Finish},
         {"film.003"}, {missing2, partsMatch6}, {}, part(1) + part(3) + part(4) + part(5), 4},
        {"the last part picked where the fourth is missing",
         [](const std::string& folder) { ::unlink((folder + "/film.004").c_str()); }, {Answer::Add, Answer::Finish},
         {"film.005"}, {"film.004 nenalezen. Co teď?", partsMatch6}, {}, part(1) + part(2) + part(3) + part(5), 4},
        {"a later part from another folder, whose parts follow",
         [](const std::string& folder) {
             ::mkdir((folder + "/stick").c_str(), 0755);
             for (const char* n : {"003", "004", "005"})
                 ASSERT_EQ(Shell("cp " + Q(folder + "/film." + n) + " " + Q(folder + "/stick/")), 0);
             ::unlink((folder + "/film.002").c_str());
             WriteFile(folder + "/film.004", "spoiled here, whole on the stick");
         },
         {Answer::Add, Answer::Finish}, {"stick/film.003"}, {missing2, partsMatch6}, {},
         part(1) + part(3) + part(4) + part(5), 4},
        {"the missing part under another name",
         [](const std::string& folder) {
             ::rename((folder + "/film.002").c_str(), (folder + "/copy of part 2").c_str());
         },
         {Answer::Add, Answer::Finish}, {"copy of part 2"}, {missing2, kComplete}, {}, input, 5},
        {"the first part picked again",
         [](const std::string& folder) { ::unlink((folder + "/film.002").c_str()); }, {Answer::Add, Answer::Finish},
         {"film.001"}, {missing2, missing2}, {}, part(1) + part(1), 2},
        {"a file that is no part",
         [](const std::string& folder) { ::unlink((folder + "/film.002").c_str()); }, {Answer::Add, Answer::Finish},
         {"more"}, {missing2, missing2},
         {"Pozor!|Soubor more je poškozený (nesouhlasí kontrolní součet) -> nebyl připojen"}, part(1), 1},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / ("case" + std::to_string(++round));
        ::mkdir(folder.c_str(), 0755);
        WriteFile(folder + "/film", input);
        WriteFile(folder + "/more", "more");
        Split(folder + "/film", 1000);
        ASSERT_TRUE(Exists(folder + "/film.sha256"));
        ::unlink((folder + "/film").c_str());
        c.prepare(folder);
        dialogs.messages.clear();
        script->questions.clear();
        std::vector<std::string> shown;
        script->onQuestion = [&](const std::string&) {
            shown.push_back(FromQ(Find<QPushButton>("ButtonAdd")->text()));
            shown.push_back(FromQ(window->windowTitle()).substr(0, 14));
        };
        std::vector<std::string> picks;
        for (const auto& pick : c.picks) picks.push_back(folder + "/" + pick);
        dialogs.Choose(folder + "/joined");
        Click(Find<QPushButton>("ButtonMBrowse"));
        script->answers.insert(script->answers.end(), c.answers.begin(), c.answers.end());
        dialogs.Choose(folder + "/film.001");
        for (const auto& pick : picks) dialogs.Choose(pick);
        Click(Find<QPushButton>("ButtonAdd"));
        EXPECT_EQ(script->questions, c.questions);
        EXPECT_EQ(dialogs.MessageTexts(), c.messages);
        EXPECT_TRUE(ReadFile(folder + "/joined") == c.joined);
        EXPECT_EQ(Text("EditMerged"), std::to_string(c.parts));
        // The run waits at its last question: no percent on the button or
        // in the title, which would say it works.
        ASSERT_GE(shown.size(), 2u);
        EXPECT_EQ(shown[shown.size() - 2], "Pracuji...");
        EXPECT_EQ(shown.back(), "Quillet 2.0 - ");
        EXPECT_EQ(dialogs.PendingAnswers(), 0u);
    }
}

// Names sha256sum escapes get their list, which it reads back; a whole
// file named "-" would be its standard input, so that list is not written.
TEST_F(Checksums, ListUnlessTheBoxIsClearOrTheToolCannotNameTheFile) {
    struct Case {
        const char* what;
        std::string input;
        bool box;
        bool listed;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"box cleared", "plain.bin", false, false, {}},
        {"backslash in the name", "back\\slash.bin", true, true, {}},
        {"line end in the name", "two\nlines.bin", true, true, {}},
        {"carriage return ending the name", "return.bin\r", true, true, {}},
        {"input named as standard input", "-", true, false,
         {"Pozor!|Jména souborů nelze zapsat do souboru kontrolních součtů -> soubor nebyl vytvořen"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs.messages.clear();
        ShowPage(2);
        Find<QCheckBox>("CheckBoxBat")->setChecked(false);  // the batch file has its own rules for names
        Find<QCheckBox>("CheckBoxChecksums")->setChecked(c.box);
        const std::string input = dir / c.input;
        WriteFile(input, PatternBytes(2500));
        Split(input, 1000, input);
        EXPECT_EQ(dialogs.MessageTexts(), c.messages);
        EXPECT_TRUE(Exists(input + ".003"));  // the parts are written all the same
        EXPECT_EQ(Exists(input + ".sha256"), c.listed);
        if (c.listed) {
            ASSERT_EQ(Shell("cp " + Q(input + ".sha256") + " " + Q(dir / "list")), 0);
            EXPECT_EQ(Shell("cd " + Q(dir.path()) + " && sha256sum --quiet --strict -c list"), 0);
            EXPECT_EQ(Shell("grep -c '^\\\\' " + Q(dir / "list") + " >/dev/null"), 0);  // escaped as the tool does
            // And the join checks the parts and the whole against it.
            Find<QCheckBox>("CheckBoxDelete")->setChecked(false);
            dialogs.messages.clear();
            script->questions.clear();
            Join(input + ".joined", input + ".001", {Answer::Finish});
            EXPECT_EQ(script->questions, std::vector<std::string>{kComplete});
            EXPECT_TRUE(dialogs.messages.empty());
            EXPECT_TRUE(ReadFile(input + ".joined") == PatternBytes(2500));
        }
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().string().find(".sha256."), std::string::npos) << e.path();
    }
}

// A list of that name from before is replaced by the new one.
TEST_F(Checksums, NewSplitReplacesTheOlderList) {
    const std::string input = dir / "f";
    WriteFile(input, PatternBytes(3000, 1));
    WriteFile(input + ".sha256", "an older list\n");
    Split(input, 1000);
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(Shell("cd " + Q(dir.path()) + " && sha256sum --quiet --strict -c f.sha256"), 0);
}

// Split again with the box cleared: the older list is offered with the
// older parts; kept, the join finds the new parts damaged against it, and
// deleted, the join goes as without a list.
TEST_F(Checksums, OlderListBesideASeriesSplitWithoutOneIsOffered) {
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "deleted" : "kept");
        const std::string folder = dir / (yes ? "yes" : "no");
        ::mkdir(folder.c_str(), 0755);
        const std::string input = folder + "/f";
        WriteFile(input, PatternBytes(3000, 1));
        ShowPage(2);
        Find<QCheckBox>("CheckBoxChecksums")->setChecked(true);
        Split(input, 1000);
        ASSERT_TRUE(Exists(input + ".sha256"));
        WriteFile(input, PatternBytes(3000, 2));
        ShowPage(2);
        Find<QCheckBox>("CheckBoxChecksums")->setChecked(false);
        dialogs.questions.clear();
        dialogs.AnswerQuestion(yes);
        Split(input, 1000);
        EXPECT_EQ(dialogs.questions, std::vector<std::string>{"Pozor!|Ve složce zůstal starší soubor kontrolních "
                                                              "součtů f.sha256 z dřívějšího rozdělení -> smazat ho?"});
        EXPECT_EQ(Exists(input + ".sha256"), !yes);

        ::unlink(input.c_str());
        Find<QCheckBox>("CheckBoxDelete")->setChecked(false);
        dialogs.messages.clear();
        script->questions.clear();
        Join(folder + "/joined", input + ".001", {Answer::Finish});
        if (yes) {
            EXPECT_EQ(script->questions, std::vector<std::string>{"f.004 nenalezen. Co teď?"});
            EXPECT_TRUE(ReadFile(folder + "/joined") == PatternBytes(3000, 2));
        } else {
            EXPECT_EQ(script->questions, std::vector<std::string>{"f.001 je poškozený. Co teď?"});
        }
    }
}

// A series split again into fewer parts: its older parts past the new
// ones and, when the new split writes no list, its older list are offered
// in one question, each named as what it is; yes deletes them all.
TEST_F(Checksums, OlderFilesOfASeriesSplitAgainAreOfferedEachAsWhatItIs) {
    struct Case {
        const char* what;
        std::size_t size;  // of the newer input; the older made five parts
        bool box;
        const char* question;
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        {"fewer parts, no list", 2500, false,
         "Pozor!|Ve složce zůstaly starší soubory f.004 až f.005 a soubor kontrolních součtů f.sha256 z dřívějšího "
         "rozdělení -> smazat je?",
         {"f.004", "f.005", "f.sha256"}},
        {"one part fewer, no list", 3500, false,
         "Pozor!|Ve složce zůstaly starší soubor f.005 a soubor kontrolních součtů f.sha256 z dřívějšího rozdělení -> "
         "smazat je?",
         {"f.005", "f.sha256"}},
        {"fewer parts and a list of their own", 2500, true,
         "Pozor!|Ve složce zůstaly starší soubory f.004 až f.005 z dřívějšího rozdělení -> smazat je?",
         {"f.004", "f.005"}},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / ("case" + std::to_string(++round));
        ::mkdir(folder.c_str(), 0755);
        const std::string input = folder + "/f";
        WriteFile(input, PatternBytes(4500, 1));
        ShowPage(2);
        Find<QCheckBox>("CheckBoxChecksums")->setChecked(true);
        Split(input, 1000);
        ASSERT_TRUE(Exists(input + ".005") && Exists(input + ".sha256"));
        WriteFile(input, PatternBytes(c.size, 2));
        ShowPage(2);
        Find<QCheckBox>("CheckBoxChecksums")->setChecked(c.box);
        dialogs.questions.clear();
        dialogs.AnswerQuestion(true);
        Split(input, 1000);
        EXPECT_EQ(dialogs.questions, std::vector<std::string>{c.question});
        for (const auto& name : c.offered) EXPECT_FALSE(Exists(folder + "/" + name)) << name;
        EXPECT_TRUE(Exists(input + ".001"));
        EXPECT_EQ(Exists(input + ".sha256"), c.box);
        EXPECT_TRUE(dialogs.messages.empty());
    }
}

// A series split by Quillet, then spoiled on the way; the join asked for it
// from part 1 on, answering each question as scripted.
TEST_F(Checksums, JoinNamesTheDamagedOrMissingPartAndKeepsItOutOfTheTarget) {
    const std::string good = PatternBytes(3 * 1000, 5);
    const std::string part1 = good.substr(0, 1000);
    struct Case {
        const char* what;
        std::function<void(const std::string& base)> spoil;
        std::vector<std::string> questions;
        std::vector<std::string> messages;
        bool part2Stays;
    };
    const std::string damaged = "Pozor!|Soubor film.002 je poškozený (nesouhlasí kontrolní součet) -> nebyl připojen";
    const Case cases[] = {
        {"a flipped byte",
         [](const std::string& base) {
             std::string bytes = ReadFile(base + ".002");
             bytes[500] ^= 0x01;
             WriteFile(base + ".002", bytes);
         },
         {"film.002 je poškozený. Co teď?"}, {damaged}, true},
        {"a truncated part", [](const std::string& base) { EXPECT_EQ(::truncate((base + ".002").c_str(), 999), 0); },
         {"film.002 je poškozený. Co teď?"}, {damaged}, true},
        {"a part of another split",
         [](const std::string& base) { WriteFile(base + ".002", PatternBytes(1000, 99)); },
         {"film.002 je poškozený. Co teď?"}, {damaged}, true},
        {"parts swapped by hand",
         [](const std::string& base) {
             ::rename((base + ".002").c_str(), (base + ".tmp").c_str());
             ::rename((base + ".003").c_str(), (base + ".002").c_str());
             ::rename((base + ".tmp").c_str(), (base + ".003").c_str());
         },
         {"film.002 je poškozený. Co teď?"}, {damaged}, true},
        {"a missing middle part", [](const std::string& base) { ::unlink((base + ".002").c_str()); },
         {"film.002 nenalezen. Co teď?"}, {}, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / ("case" + std::to_string(++round));
        ::mkdir(folder.c_str(), 0755);
        WriteFile(folder + "/film", good);
        Split(folder + "/film", 1000);
        ::unlink((folder + "/film").c_str());
        c.spoil(folder + "/film");
        const std::string part2 = Exists(folder + "/film.002") ? ReadFile(folder + "/film.002") : "";
        Find<QCheckBox>("CheckBoxDelete")->setChecked(false);
        dialogs.messages.clear();
        script->questions.clear();
        Join(folder + "/joined", folder + "/film.001", {Answer::Finish});
        EXPECT_EQ(script->questions, c.questions);
        EXPECT_EQ(dialogs.MessageTexts(), c.messages);
        // Cut back to the part before: nothing of the damaged part in it.
        EXPECT_EQ(ReadFile(folder + "/joined"), part1);
        EXPECT_EQ(Text("EditMerged"), "1");
        if (c.part2Stays) {
            EXPECT_EQ(ReadFile(folder + "/film.002"), part2);
        }
    }
}

// With delete on, the parts that passed go once the target is safe; the
// damaged one and those after it stay.
TEST_F(Checksums, DeleteOnKeepsTheDamagedPart) {
    WriteFile(dir / "d", PatternBytes(4000, 3));
    Split(dir / "d", 1000);
    std::string bytes = ReadFile(dir / "d.003");
    bytes[0] ^= 0x80;
    WriteFile(dir / "d.003", bytes);
    ::unlink((dir / "d").c_str());
    Find<QCheckBox>("CheckBoxDelete")->setChecked(true);
    Join(dir / "out", dir / "d.001", {Answer::Finish});
    EXPECT_EQ(script->questions, std::vector<std::string>{"d.003 je poškozený. Co teď?"});
    EXPECT_EQ(ReadFile(dir / "out"), PatternBytes(4000, 3).substr(0, 2000));
    EXPECT_FALSE(Exists(dir / "d.001"));
    EXPECT_FALSE(Exists(dir / "d.002"));
    EXPECT_EQ(ReadFile(dir / "d.003"), bytes);
    EXPECT_TRUE(Exists(dir / "d.004"));
    EXPECT_TRUE(Exists(dir / "d.sha256"));
}

// After a damaged part the user picks copies from elsewhere: one damaged
// too, then a good one under another name; the series goes on by itself,
// ends after its last part without joining one never made, and the prompt
// says the joined file is verified. With delete on, the good copy goes, the
// damaged ones stay.
TEST_F(Checksums, GoodCopyPickedAfterADamagedOneCompletesTheVerifiedJoin) {
    const std::string input = PatternBytes(3 * 700 + 5, 8);
    WriteFile(dir / "s", input);
    Split(dir / "s", 700);
    ::mkdir((dir / "backup").c_str(), 0755);
    ASSERT_EQ(Shell("cp " + Q(dir / "s.002") + " " + Q(dir / "backup/good copy")), 0);
    std::string bad = ReadFile(dir / "s.002");
    bad[699] ^= 0x10;
    WriteFile(dir / "s.002", bad);
    WriteFile(dir / "backup/damaged copy", bad + "x");
    WriteFile(dir / "s.005", "left from an older split");
    ::unlink((dir / "s").c_str());
    Find<QCheckBox>("CheckBoxDelete")->setChecked(true);
    Join(dir / "joined", dir / "s.001", {Answer::Add, Answer::Add, Answer::Finish},
         {dir / "backup/damaged copy", dir / "backup/good copy"});
    EXPECT_EQ(script->questions,
              (std::vector<std::string>{"s.002 je poškozený. Co teď?", "s.002 je poškozený. Co teď?", kComplete}));
    EXPECT_EQ(dialogs.MessageTexts(),
              (std::vector<std::string>{
                  "Pozor!|Soubor s.002 je poškozený (nesouhlasí kontrolní součet) -> nebyl připojen",
                  "Pozor!|Soubor damaged copy je poškozený (nesouhlasí kontrolní součet) -> nebyl připojen"}));
    EXPECT_TRUE(ReadFile(dir / "joined") == input);
    EXPECT_EQ(Text("EditMerged"), "4");
    EXPECT_EQ(Text("EditLastFileMerge"), dir / "s.004");
    EXPECT_FALSE(Exists(dir / "backup/good copy"));
    EXPECT_EQ(ReadFile(dir / "s.002"), bad);
    EXPECT_EQ(ReadFile(dir / "backup/damaged copy"), bad + "x");
    EXPECT_FALSE(Exists(dir / "s.001") || Exists(dir / "s.003") || Exists(dir / "s.004"));
    EXPECT_TRUE(Exists(dir / "s.005"));  // never asked for, never joined
}

// The first part itself damaged: asked for again before anything else.
TEST_F(Checksums, DamagedFirstPartIsAskedForAgain) {
    WriteFile(dir / "a", PatternBytes(1500, 2));
    Split(dir / "a", 1000);
    ASSERT_EQ(Shell("cp " + Q(dir / "a.001") + " " + Q(dir / "spare")), 0);
    WriteFile(dir / "a.001", "not the first part");
    ::unlink((dir / "a").c_str());
    Join(dir / "out", dir / "a.001", {Answer::Add, Answer::Finish}, {dir / "spare"});
    EXPECT_EQ(script->questions, (std::vector<std::string>{"a.001 je poškozený. Co teď?", kComplete}));
    EXPECT_EQ(ReadFile(dir / "out"), PatternBytes(1500, 2));
    EXPECT_EQ(dialogs.MessageTexts(),
              std::vector<std::string>{"Pozor!|Soubor a.001 je poškozený (nesouhlasí kontrolní součet) -> nebyl připojen"});
}

// A list whose last line does not belong to its parts: every part passes,
// the whole does not, and that is said before the prompt, once.
TEST_F(Checksums, WholeThatDoesNotMatchItsLineIsSaid) {
    WriteFile(dir / "w", PatternBytes(2500, 4));
    Split(dir / "w", 1000);
    std::string list = ReadFile(dir / "w.sha256");
    list[list.rfind('\n', list.size() - 2) + 1] ^= 0x01;  // the whole's first hex digit
    WriteFile(dir / "w.sha256", list);
    std::vector<std::string> toldFirst;
    script->onQuestion = [&](const std::string&) { toldFirst = dialogs.MessageTexts(); };
    Join(dir / "out", dir / "w.001", {Answer::Finish});
    const std::vector<std::string> mismatch{"Pozor!|Výsledný soubor nesouhlasí s kontrolním součtem -> spojených souborů: 3"};
    EXPECT_EQ(toldFirst, mismatch);
    EXPECT_EQ(dialogs.MessageTexts(), mismatch);
    EXPECT_EQ(script->questions, std::vector<std::string>{"Všechny soubory jsou spojeny. Co teď?"});
    EXPECT_EQ(ReadFile(dir / "out"), PatternBytes(2500, 4));
}

// A list that cannot be read: the user decides whether to join unchecked.
TEST_F(Checksums, UnreadableListAsksBeforeJoiningUnchecked) {
    WriteFile(dir / "u.001", "1");
    WriteFile(dir / "u.002", "2");
    WriteFile(dir / "u.sha256", "not a list of sums\n");
    const std::string question = "Pozor!|Soubor kontrolních součtů u.sha256 nelze přečíst -> spojit soubory bez kontroly?";
    dialogs.AnswerQuestion(false);
    Join(dir / "out", dir / "u.001", {});
    EXPECT_EQ(dialogs.questions, std::vector<std::string>{question});
    EXPECT_FALSE(Exists(dir / "out"));
    EXPECT_EQ(Text("EditMerged"), "0");

    dialogs.AnswerQuestion(true);
    Join(dir / "out", dir / "u.001", {Answer::Finish});
    EXPECT_EQ(dialogs.questions, std::vector<std::string>(2, question));
    EXPECT_EQ(script->questions, std::vector<std::string>{"u.003 nenalezen. Co teď?"});
    EXPECT_EQ(ReadFile(dir / "out"), "12");
}

// The check boxes added to the design: as by default at first, saved,
// loaded, wiped and reset with the rest.
class ChecksumSetting : public WindowTest {
protected:
    ChecksumSetting() { createInSetUp = false; }
    void StoreSettings(const std::string& valueLines) {
        ::mkdir(ConfigHome().c_str(), 0700);
        ::mkdir((ConfigHome() + "/quillet").c_str(), 0700);
        WriteFile(SettingsFile(),
                  "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tulvane Interactive\\Quillet2.0]\n" + valueLines);
    }
    bool Checked(const char* box = "CheckBoxChecksums") { return Find<QCheckBox>(box)->isChecked(); }
    const RegValue* Stored(const ParsedRegistry& parsed, const char* value = "create checksums") {
        const RegKey* key = parsed.root.FindSubkey("Software");
        key = key ? key->FindSubkey("Tulvane Interactive") : nullptr;
        key = key ? key->FindSubkey("Quillet2.0") : nullptr;
        return key ? key->FindValue(value) : nullptr;
    }
};

constexpr const char* kOlderSettings =
    "\"create bat\"=dword:00000000\n\"delete files\"=dword:00000001\n\"init open path\"=\"/data/in\"\n"
    "\"init save path\"=\"/data/parts/\"\n\"buffer size\"=\"4096\"\n\"split size\"=\"737280 (3. 5 DD)\"\n";

TEST_F(ChecksumSetting, EachAddedBoxIsSavedLoadedWipedAndResetWithTheOthers) {
    struct Case {
        const char* box;
        const char* value;
        bool byDefault;
    };
    const Case cases[] = {
        {"CheckBoxChecksums", "create checksums", true},
        {"CheckBoxRecovery", "create recovery data", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        std::filesystem::remove_all(ConfigHome());
        window.reset();
        CreateWindows();
        EXPECT_EQ(Checked(c.box), c.byDefault);
        ShowPage(2);
        Click(Find<QCheckBox>(c.box));
        EXPECT_EQ(Checked(c.box), !c.byDefault);
        Click(Find<QPushButton>("ButtonSOptions"));
        const ParsedRegistry saved = ParseRegistryText(ReadFile(SettingsFile()));
        const RegValue* stored = Stored(saved, c.value);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->type, static_cast<std::uint32_t>(REG_DWORD));
        EXPECT_EQ(stored->data, c.byDefault ? std::string(4, '\0') : std::string("\1\0\0\0", 4));

        window.reset();
        CreateWindows();
        EXPECT_EQ(Checked(c.box), !c.byDefault);
        ShowPage(2);
        Click(Find<QPushButton>("ButtonDefOptions"));
        EXPECT_EQ(Checked(c.box), c.byDefault);
        Click(Find<QCheckBox>(c.box));
        Click(Find<QPushButton>("ButtonCleanReg"));
        const ParsedRegistry wiped = ParseRegistryText(ReadFile(SettingsFile()));
        EXPECT_EQ(Stored(wiped, c.value), nullptr);
        EXPECT_EQ(Checked(c.box), !c.byDefault);  // the controls keep their values after a wipe
        window.reset();
        CreateWindows();
        EXPECT_EQ(Checked(c.box), c.byDefault);
        dialogs.messages.clear();  // the wipes' own confirmations
    }
}

// Settings stored before the box existed: all of them come back, the box
// as it is by default, nothing is reported and the file stays as it was
// until the next save, which adds the newer values.
TEST_F(ChecksumSetting, OlderSettingsFileReadsAsTheDefault) {
    StoreSettings(kOlderSettings);
    const std::string before = ReadFile(SettingsFile());
    CreateWindows();
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_TRUE(Checked());
    EXPECT_FALSE(Checked("CheckBoxRecovery"));
    EXPECT_FALSE(Find<QCheckBox>("CheckBoxBat")->isChecked());
    EXPECT_TRUE(Find<QCheckBox>("CheckBoxDelete")->isChecked());
    EXPECT_EQ(Text("EditBufferSize"), "4096");
    EXPECT_EQ(Text("ComboSplitSize"), "737280 (3. 5 DD)");
    EXPECT_EQ(window->OpenDialogSplit.InitialDir, "/data/in");
    EXPECT_EQ(ReadFile(SettingsFile()), before);

    ShowPage(2);
    Click(Find<QPushButton>("ButtonSOptions"));
    ParsedRegistry expected = ParseRegistryText(before);
    ASSERT_TRUE(expected.ok);
    expected.root.FindSubkey("Software")
        ->FindSubkey("Tulvane Interactive")
        ->FindSubkey("Quillet2.0")
        ->SetValue("create checksums", REG_DWORD, std::string("\1\0\0\0", 4));
    expected.root.FindSubkey("Software")
        ->FindSubkey("Tulvane Interactive")
        ->FindSubkey("Quillet2.0")
        ->SetValue("create recovery data", REG_DWORD, std::string(4, '\0'));
    expected.root.FindSubkey("Software")
        ->FindSubkey("Tulvane Interactive")
        ->FindSubkey("Quillet2.0")
        ->SetValue("recovery parts", REG_DWORD, std::string("\1\0\0\0", 4));
    EXPECT_TRUE(ParseRegistryText(ReadFile(SettingsFile())).root == expected.root);

    // A value of the wrong type reads as missing: nothing is reported and
    // the other values are all applied.
    StoreSettings(std::string(kOlderSettings) + "\"create checksums\"=\"0\"\n");
    window.reset();
    CreateWindows();
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_TRUE(Checked());
    EXPECT_EQ(Text("EditBufferSize"), "4096");
    EXPECT_EQ(Text("ComboSplitSize"), "737280 (3. 5 DD)");
    EXPECT_EQ(window->OpenDialogSplit.InitialDir, "/data/in");
}

}  // namespace
}  // namespace quillet::test
