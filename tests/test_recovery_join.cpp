// SPDX-License-Identifier: GPL-3.0-or-later
// The join on the real window where the series carries recovery data: a
// lost or damaged part is rebuilt under its name and joined without a
// question, the prompt counting it; data that cannot rebuild it, or a
// disk with no room for it, leaves the question as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

#include "files/PathHelpers.h"
#include "split/SplitPlan.h"
#include "support/Par2.h"
#include "support/PromptScript.h"
#include "support/SmallFileSystem.h"
#include "support/WindowFixture.h"
#include "series/SeriesNames.h"

namespace quillet::test {
namespace {

constexpr const char* kComplete = "Všechny soubory jsou spojeny a kontrolní součty souhlasí";

class RecoveryJoin : public PromptedWindowTest {
public:
    void SetBoxes(bool recovery, bool checksums) {
        ShowPage(2);
        for (const auto& [name, on] : {std::pair{"CheckBoxRecovery", recovery}, std::pair{"CheckBoxChecksums", checksums},
                                       std::pair{"CheckBoxBat", false}}) {
            auto* box = Find<QCheckBox>(name);
            if (box->isChecked() != on) Click(box);
        }
    }
    void Split(const std::string& input, int partSize) {
        ShowPage(0);
        TypeInto(Find<QComboBox>("ComboSplitSize"), QString::number(partSize));
        dialogs.Choose(input);
        Click(Find<QPushButton>("ButtonOBrowse"));
        dialogs.Choose(input);
        Click(Find<QPushButton>("ButtonSBrowse"));
        auto* button = Find<QPushButton>("ButtonSplit");
        ASSERT_TRUE(button->isEnabled());
        Click(button);
        ASSERT_TRUE(dialogs.messages.empty()) << dialogs.MessageTexts().front();
    }
    void Join(const std::string& target, const std::string& firstPart, std::vector<Answer> answers) {
        dialogs.Choose(target);
        Click(Find<QPushButton>("ButtonMBrowse"));
        script->answers.insert(script->answers.end(), answers.begin(), answers.end());
        dialogs.Choose(firstPart);
        Click(Find<QPushButton>("ButtonAdd"));
    }
};

void FlipByte(const std::string& path, std::size_t at) {
    std::string bytes = ReadFile(path);
    bytes[at] ^= 0x41;
    WriteFile(path, bytes);
}

// A byte of the recovery block itself, past its packet's header.
void DamageRecoveryBlock(const std::string& path) {
    const std::string bytes = ReadFile(path);
    const auto at = bytes.find("RecvSlic");
    ASSERT_NE(at, std::string::npos);
    FlipByte(path, at + 200);
}

// The volumes after the first of a split's recovery data: its one block
// is all that is left.
void LoseAllButFirstVolume(const std::string& base) {
    ASSERT_EQ(::unlink((base + ".vol1+2.par2").c_str()), 0);
    ASSERT_EQ(::unlink((base + ".vol3+1.par2").c_str()), 0);
}

// A series of three parts of 4 KiB and a short fourth, split through the
// window, then hurt in one way: the join gives back the input, the part
// is back under its name as it was, and the prompt counts it.
TEST_F(RecoveryJoin, LostOrDamagedPartIsRebuiltAndJoined) {
    struct Case {
        const char* what;
        bool list;
        bool byPar2;  // the recovery data made by par2 create, not by the split
        std::function<void(const std::string& base)> hurt;
        int part;  // the one hurt
        const char* caption;
    };
    const auto lose = [](int n) { return [n](const std::string& base) { ::unlink(PartName(base, n).c_str()); }; };
    const auto damage = [](int n) { return [n](const std::string& base) { FlipByte(PartName(base, n), 100); }; };
    const auto cut = [](int n) {
        return [n](const std::string& base) { ASSERT_EQ(::truncate(PartName(base, n).c_str(), 1000), 0); };
    };
    const Case cases[] = {
        {"a lost middle part, with a list", true, false, lose(2), 2, kComplete},
        {"a damaged middle part, with a list", true, false, damage(2), 2, kComplete},
        {"a lost first part, with a list", true, false, lose(1), 1, kComplete},
        {"a lost short last part, without a list", false, false, lose(4), 4, "f.005 nenalezen"},
        {"a damaged part, without a list", false, false, damage(3), 3, "f.005 nenalezen"},
        {"a cut part, without a list", false, false, cut(2), 2, "f.005 nenalezen"},
        {"a lost part, par2's own recovery data", true, true, lose(3), 3, kComplete},
        {"a damaged part, par2's own data, without a list", false, true, damage(2), 2, "f.005 nenalezen"},
    };
    unsigned round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / ("c" + std::to_string(++round));
        ::mkdir(folder.c_str(), 0755);
        const std::string base = folder + "/f";
        const std::string input = PatternBytes(3 * 4096 + 1001, round);
        WriteFile(base, input);
        SetBoxes(!c.byPar2, c.list);
        Split(base, 4096);
        if (c.byPar2) {
            ASSERT_EQ(Par2(folder, "create -q -s4096 -c1 -n1 f.par2 f.001 f.002 f.003 f.004"), 0);
        }
        ASSERT_TRUE(Exists(base + ".par2"));
        const std::string good = ReadFile(PartName(base, c.part));
        ::unlink(base.c_str());
        c.hurt(base);
        // What a damaged part's name held stays beside the rebuilt part.
        const bool lost = !Exists(PartName(base, c.part));
        const std::string hurt = lost ? std::string() : ReadFile(PartName(base, c.part));
        const std::string kept = PartName(base, c.part) + ".quillet-kept";
        script->questions.clear();
        dialogs.messages.clear();
        Join(folder + "/joined", base + ".001", {Answer::Finish});
        EXPECT_EQ(script->questions, std::vector<std::string>{std::string(c.caption) + " (obnovených souborů: 1). Co teď?"});
        if (lost) {
            EXPECT_TRUE(dialogs.messages.empty()) << dialogs.MessageTexts().front();
            EXPECT_FALSE(Exists(kept));
        } else {
            EXPECT_EQ(dialogs.MessageTexts(), std::vector<std::string>{"Pozor!|Soubor " + FileNameOf(PartName(base, c.part)) +
                                                                       " byl obnoven z obnovovacích dat -> původní je "
                                                                       "uložen jako " + FileNameOf(kept)});
            EXPECT_TRUE(ReadFile(kept) == hurt);
            dialogs.messages.clear();  // the next round's split says nothing
        }
        EXPECT_TRUE(ReadFile(folder + "/joined") == input);
        EXPECT_TRUE(ReadFile(PartName(base, c.part)) == good);
        EXPECT_EQ(Text("EditMerged"), "4");
    }
}

// Data that cannot rebuild the part: the run asks as it does without any,
// and nothing is named under the part's name.
TEST_F(RecoveryJoin, DataThatCannotRebuildLeavesTheQuestion) {
    struct Case {
        const char* what;
        std::function<void(const std::string& base)> hurt;
        const char* question;
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"two parts lost",
         [](const std::string& base) {
             ::unlink(PartName(base, 2).c_str());
             ::unlink(PartName(base, 3).c_str());
         },
         "f.002 nenalezen. Co teď?", {}},
        {"a part lost, a later one damaged: the result is not the part",
         [](const std::string& base) {
             ::unlink(PartName(base, 2).c_str());
             FlipByte(PartName(base, 3), 11);
         },
         "f.002 nenalezen. Co teď?", {}},
        {"the one recovery file left damaged",
         [](const std::string& base) {
             ::unlink(PartName(base, 2).c_str());
             LoseAllButFirstVolume(base);
             DamageRecoveryBlock(base + ".vol0+1.par2");
         },
         "f.002 nenalezen. Co teď?", {}},
        {"a damaged part, the one recovery file left damaged",
         [](const std::string& base) {
             FlipByte(PartName(base, 2), 7);
             LoseAllButFirstVolume(base);
             DamageRecoveryBlock(base + ".vol0+1.par2");
         },
         "f.002 je poškozený. Co teď?",
         {"Pozor!|Soubor f.002 je poškozený (nesouhlasí kontrolní součet) -> nebyl připojen"}},
    };
    unsigned round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / ("c" + std::to_string(++round));
        ::mkdir(folder.c_str(), 0755);
        const std::string base = folder + "/f";
        const std::string input = PatternBytes(3 * 4096, round);
        WriteFile(base, input);
        SetBoxes(true, true);
        Split(base, 4096);
        ::unlink(base.c_str());
        c.hurt(base);
        const bool lost = !Exists(PartName(base, 2));
        const std::string hurt = lost ? "" : ReadFile(PartName(base, 2));
        script->questions.clear();
        dialogs.messages.clear();
        Join(folder + "/joined", base + ".001", {Answer::Finish});
        EXPECT_EQ(script->questions, std::vector<std::string>{c.question});
        EXPECT_EQ(dialogs.MessageTexts(), c.told);
        EXPECT_TRUE(ReadFile(folder + "/joined") == input.substr(0, 4096));
        EXPECT_EQ(Exists(PartName(base, 2)), !lost);
        if (!lost) {
            EXPECT_TRUE(ReadFile(PartName(base, 2)) == hurt);
        }
        EXPECT_EQ(PartsInProgressIn(folder), 0);
    }
}

// With delete on, a rebuilt series goes once the whole file is verified;
// a series whose part could not be rebuilt keeps every part.
TEST_F(RecoveryJoin, DeleteOnWaitsForTheVerifiedWhole) {
    for (const bool rebuildable : {true, false}) {
        SCOPED_TRACE(rebuildable ? "rebuilt" : "not rebuilt");
        const std::string folder = dir / (rebuildable ? "yes" : "no");
        ::mkdir(folder.c_str(), 0755);
        const std::string base = folder + "/f";
        const std::string input = PatternBytes(3 * 4096, 9);
        WriteFile(base, input);
        SetBoxes(true, true);
        Split(base, 4096);
        ::unlink(base.c_str());
        ::unlink(PartName(base, 3).c_str());
        if (!rebuildable) DamageRecoveryBlock(base + ".vol0+1.par2");
        Find<QCheckBox>("CheckBoxDelete")->setChecked(true);
        script->questions.clear();
        Join(folder + "/joined", base + ".001", {Answer::Finish});
        if (rebuildable) {
            EXPECT_EQ(script->questions, std::vector<std::string>{std::string(kComplete) + " (obnovených souborů: 1). Co teď?"});
            EXPECT_TRUE(ReadFile(folder + "/joined") == input);
            for (int n = 1; n <= 3; ++n) EXPECT_FALSE(Exists(PartName(base, n))) << n;
        } else {
            EXPECT_EQ(script->questions, std::vector<std::string>{"f.003 nenalezen. Co teď?"});
            EXPECT_TRUE(Exists(PartName(base, 1)));
            EXPECT_TRUE(Exists(PartName(base, 2)));
        }
    }
}

// No room on the disk for the rebuilt part: the user is told, asked as for
// a missing part, and nothing is under its name, whole or torn.
TEST_F(RecoveryJoin, RebuildThatCannotBeWrittenAsks) {
    const std::string input = PatternBytes(3 * 8192, 5);
    WriteFile(dir / "f", input);
    SetBoxes(true, true);
    Split(dir / "f", 8192);
    const SmallFileSystem disk(dir / "disk", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "no small file system here: " << disk.error();
    ASSERT_EQ(std::system(("cd '" + dir.path() + "' && cp f.001 f.003 f.sha256 f.par2 f.vol*.par2 disk/ && "
                           "dd if=/dev/zero of=disk/fill bs=1024 2>/dev/null; true")
                              .c_str()),
              0);
    Join(dir / "joined", disk / "f.001", {Answer::Finish});
    EXPECT_EQ(dialogs.MessageTexts(),
              std::vector<std::string>{"Pozor!|Nemohu zapsat obnovený soubor f.002 (plný disk?) -> nebyl obnoven"});
    EXPECT_EQ(script->questions, std::vector<std::string>{"f.002 nenalezen. Co teď?"});
    EXPECT_FALSE(Exists(disk / "f.002"));
    EXPECT_EQ(PartsInProgressIn(dir / "disk"), 0);
    EXPECT_TRUE(ReadFile(dir / "joined") == input.substr(0, 8192));
}

}  // namespace
}  // namespace quillet::test
