// SPDX-License-Identifier: GPL-3.0-or-later
// Recovery data on the real window: the files a split writes with
// "Vytvářet PAR2" checked, read by the system's par2 tool, which must
// verify the parts and rebuild any one of them; a split that cannot write
// them; older ones beside a series split without them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "split/SplitPlan.h"
#include "support/Par2.h"
#include "support/SmallFileSystem.h"
#include "support/WindowFixture.h"
#include "series/SeriesNames.h"

namespace quillet::test {
namespace {

class RecoveryWindow : public WindowTest {
public:
    // The boxes of the configuration page, as a user sets them.
    void SetBoxes(bool recovery, bool checksums, bool bat) {
        ShowPage(2);
        for (const auto& [name, on] : {std::pair{"CheckBoxRecovery", recovery}, std::pair{"CheckBoxChecksums", checksums},
                                       std::pair{"CheckBoxBat", bat}}) {
            auto* box = Find<QCheckBox>(name);
            if (box->isChecked() != on) Click(box);
            EXPECT_EQ(box->isChecked(), on) << name;
        }
    }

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

    static std::vector<std::string> FilesIn(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::string PartOf(const std::string& base, int n) {
    return PartName(base, n);
}

// Series split through the window with the box checked: par2 finds every
// part correct, and rebuilds each one lost in turn (the last, short one
// too) and a damaged middle one, byte for byte.
TEST_F(RecoveryWindow, ParVerifiesASplitAndRebuildsAnyOnePart) {
    struct Case {
        const char* what;
        std::string input;  // under the test's folder
        std::size_t size;
        int partSize;
        bool checksums;
        std::string base;  // "" : beside the input
        int parts;
    };
    const Case cases[] = {
        {"parts of even size", "film.avi", 3 * 4096, 4096, true, "", 3},
        {"a short last part, not whole words", "data.bin", 3 * 5001 + 2, 5001, true, "", 4},
        {"a last part of one byte", "small", 2 * 4096 + 1, 4096, true, "", 3},
        {"parts past 16 KiB, without checksums", "big.iso", 2 * 20000 + 7, 20000, false, "", 3},
        {"a base of its own elsewhere, spaces in it", "in.bin", 3 * 3000, 3000, true, "disk/my copy", 3},
    };
    ::mkdir((dir / "disk").c_str(), 0755);
    unsigned round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string input = dir / c.input;
        const std::string bytes = PatternBytes(c.size, ++round);
        WriteFile(input, bytes);
        const std::string base = c.base.empty() ? input : dir / c.base;
        const std::string folder = std::filesystem::path(base).parent_path();
        const std::string own = std::filesystem::path(base).filename();
        SetBoxes(true, c.checksums, false);
        dialogs.messages.clear();
        Split(input, c.partSize, c.base.empty() ? "" : base);
        EXPECT_TRUE(dialogs.messages.empty()) << dialogs.MessageTexts().front();
        ASSERT_TRUE(Exists(base + ".par2"));
        ASSERT_TRUE(Exists(base + ".vol0+1.par2"));
        EXPECT_EQ(Exists(base + ".sha256"), c.checksums);
        EXPECT_FALSE(Exists(PartOf(base, c.parts + 1)));
        ASSERT_EQ(Par2(folder, "verify '" + own + ".par2'"), 0);

        for (int n = 1; n <= c.parts; ++n) {
            SCOPED_TRACE(n);
            const std::string part = PartOf(base, n);
            const std::string good = ReadFile(part);
            ::unlink(part.c_str());
            EXPECT_NE(Par2(folder, "verify '" + own + ".par2'"), 0);
            ASSERT_EQ(Par2(folder, "repair '" + own + ".par2'"), 0);
            EXPECT_TRUE(ReadFile(part) == good);
        }
        std::string joined;
        for (int n = 1; n <= c.parts; ++n) joined += ReadFile(PartOf(base, n));
        EXPECT_TRUE(joined == bytes);

        // A byte of a middle part changed on the way.
        const std::string middle = PartOf(base, 2);
        const std::string good = ReadFile(middle);
        std::string damaged = good;
        damaged[damaged.size() / 2] ^= 0x20;
        WriteFile(middle, damaged);
        EXPECT_NE(Par2(folder, "verify '" + own + ".par2'"), 0);
        ASSERT_EQ(Par2(folder, "repair '" + own + ".par2'"), 0);
        EXPECT_TRUE(ReadFile(middle) == good);
    }
}

// The disk fills up after the parts: the split says so, once, and keeps
// every part whole; nothing of the recovery files is left, under any name.
TEST_F(RecoveryWindow, DiskTooFullForTheRecoveryDataKeepsThePartsAndSaysSo) {
    const std::string input = dir / "a.bin";
    const std::string bytes = PatternBytes(3 * 4096, 4);
    WriteFile(input, bytes);
    const SmallFileSystem disk(dir / "out", 4 * 4096);  // the three parts and one page more
    if (!disk.mounted()) GTEST_SKIP() << "no small file system here: " << disk.error();
    SetBoxes(true, false, false);
    Split(input, 4096, disk / "a.bin");
    EXPECT_EQ(dialogs.MessageTexts(),
              std::vector<std::string>{"Pozor!|Nemohu zapsat obnovovací data (plný disk?) -> soubory PAR2 nebyly vytvořeny"});
    EXPECT_EQ(FilesIn(dir / "out"), (std::vector<std::string>{"a.bin.001", "a.bin.002", "a.bin.003"}));
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(ReadFile(PartOf(disk / "a.bin", n)) == bytes.substr(static_cast<std::size_t>(n - 1) * 4096, 4096));
    EXPECT_EQ(PartsInProgressIn(dir / "out"), 0);
}

// A split owns the names it writes under: whatever an older split left
// beside its parts that describes them, not these (its batch file, list
// and recovery data), is offered in the one question with its older parts,
// each named as what it is; yes deletes them all.
TEST_F(RecoveryWindow, EveryOlderCompanionIsOfferedWithTheOlderParts) {
    const std::string folder = dir / "series";
    ::mkdir(folder.c_str(), 0755);
    const std::string input = folder + "/f";
    WriteFile(input, PatternBytes(5000, 1));
    SetBoxes(true, true, true);
    Split(input, 1000);
    ASSERT_TRUE(Exists(input + ".bat"));
    std::string newer = PatternBytes(5000, 1);
    newer[1500] ^= 0x40;
    WriteFile(input, newer);
    SetBoxes(false, false, false);
    dialogs.questions.clear();
    dialogs.AnswerQuestion(true);
    Split(input, 2000);
    EXPECT_TRUE(dialogs.messages.empty()) << dialogs.MessageTexts().front();
    EXPECT_EQ(dialogs.questions,
              std::vector<std::string>{"Pozor!|Ve složce zůstaly starší soubory f.004 až f.005, soubor kontrolních "
                                       "součtů f.sha256, BAT soubor f.bat a obnovovací data f.par2, f.vol0+1.par2, "
                                       "f.vol1+2.par2, f.vol3+1.par2 z dřívějšího rozdělení -> smazat je?"});
    EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"f", "f.001", "f.002", "f.003"}));
}

// The count typed beside the box is what the split's data rebuilds: with
// 2, any two parts lost are rebuilt by par2 from its eight blocks in four
// volumes, and three are more than they hold.
TEST_F(RecoveryWindow, TheCountBesideTheBoxIsHowManyPartsTheDataRebuilds) {
    const std::string folder = dir / "two";
    ::mkdir(folder.c_str(), 0755);
    const std::string input = folder + "/f";
    const std::string bytes = PatternBytes(5 * 4000 + 17, 4);
    WriteFile(input, bytes);
    SetBoxes(true, false, false);
    auto* parts = Find<QSpinBox>("SpinRecoveryParts");
    ASSERT_TRUE(parts->isEnabled());
    parts->setFocus(Qt::TabFocusReason);
    parts->selectAll();
    QTest::keyClicks(parts, "2");
    QTest::keyClick(parts, Qt::Key_Tab);
    ASSERT_EQ(parts->value(), 2);
    Split(input, 4000);
    EXPECT_TRUE(dialogs.messages.empty()) << dialogs.MessageTexts().front();
    EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"f", "f.001", "f.002", "f.003", "f.004", "f.005", "f.006", "f.par2",
                                                         "f.vol0+1.par2", "f.vol1+2.par2", "f.vol3+4.par2",
                                                         "f.vol7+1.par2"}));
    ::unlink((folder + "/f.002").c_str());
    ::unlink((folder + "/f.005").c_str());
    EXPECT_EQ(Par2(folder, "repair f.par2"), 0);
    EXPECT_TRUE(ReadFile(folder + "/f.002") == bytes.substr(4000, 4000));
    EXPECT_TRUE(ReadFile(folder + "/f.005") == bytes.substr(16000, 4000));
    for (const char* part : {"/f.001", "/f.003", "/f.004"}) ::unlink((folder + part).c_str());
    EXPECT_NE(Par2(folder, "repair f.par2"), 0);
}

// Split again without recovery data: the older pair names parts that are
// no more, and is offered with the older parts; what the user keeps stays
// as it was. A split with recovery data replaces it without asking, and a
// set of the same name that protects some other file is never offered.
TEST_F(RecoveryWindow, OlderRecoveryFilesAreOfferedAfterASplitWithoutThem) {
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "deleted" : "kept");
        const std::string folder = dir / (yes ? "yes" : "no");
        ::mkdir(folder.c_str(), 0755);
        const std::string input = folder + "/f";
        WriteFile(input, PatternBytes(4000, 1));
        SetBoxes(true, true, false);
        Split(input, 1000);
        ASSERT_TRUE(Exists(input + ".vol0+1.par2"));
        const std::string index = ReadFile(input + ".par2");
        const std::string volume = ReadFile(input + ".vol0+1.par2");

        WriteFile(input, PatternBytes(3000, 2));
        SetBoxes(false, true, false);
        dialogs.questions.clear();
        dialogs.AnswerQuestion(yes);
        Split(input, 1000);
        EXPECT_TRUE(dialogs.messages.empty()) << dialogs.MessageTexts().front();
        // The part as a part, the recovery files by name: never one range.
        EXPECT_EQ(dialogs.questions, std::vector<std::string>{"Pozor!|Ve složce zůstaly starší soubor f.004 a obnovovací "
                                                              "data f.par2, f.vol0+1.par2, f.vol1+2.par2, f.vol3+1.par2 z dřívějšího "
                                                              "rozdělení -> smazat je?"});
        EXPECT_EQ(Exists(input + ".004"), !yes);
        EXPECT_EQ(Exists(input + ".par2"), !yes);
        EXPECT_EQ(Exists(input + ".vol0+1.par2"), !yes);
        if (!yes) {
            EXPECT_TRUE(ReadFile(input + ".par2") == index);
            EXPECT_TRUE(ReadFile(input + ".vol0+1.par2") == volume);
            // With recovery data again the pair is replaced, without a question.
            SetBoxes(true, true, false);
            dialogs.questions.clear();
            dialogs.AnswerQuestion(false);  // the older fourth part
            Split(input, 1000);
            EXPECT_EQ(dialogs.questions, std::vector<std::string>{"Pozor!|Ve složce zůstal starší soubor f.004 z "
                                                                  "dřívějšího rozdělení -> smazat ho?"});
            EXPECT_EQ(Par2(folder, "verify f.par2"), 0);
        }
    }

    // par2's own set for the input itself, under the same names: it speaks
    // of no part, so it is not asked about and stays.
    const std::string folder = dir / "own";
    ::mkdir(folder.c_str(), 0755);
    WriteFile(folder + "/gift.bin", PatternBytes(3000, 3));
    ASSERT_EQ(Par2(folder, "create -q -n1 gift.bin.par2 gift.bin"), 0);
    const std::vector<std::string> before = FilesIn(folder);
    ASSERT_GT(before.size(), 2u);
    SetBoxes(false, false, false);
    dialogs.questions.clear();
    Split(folder + "/gift.bin", 1000);
    EXPECT_TRUE(dialogs.questions.empty()) << dialogs.questions.front();
    EXPECT_EQ(Par2(folder, "verify gift.bin.par2"), 0);
    std::vector<std::string> expected = before;
    for (const char* part : {"gift.bin.001", "gift.bin.002", "gift.bin.003"}) expected.emplace_back(part);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(folder), expected);
}

}  // namespace
}  // namespace quillet::test
