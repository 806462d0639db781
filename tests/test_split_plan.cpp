// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing a file to split and reading its plan off the split page.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "support/WindowFixture.h"

namespace quillet::test {
namespace {

using SplitPlanPage = WindowTest;

constexpr std::int64_t kHd = 1457664;

struct PlanCase {
    const char* what;
    std::int64_t inputSize;
    const char* typedSize;  // typed into the part size combo before the pick
    const char* sizeLabel;
    const char* parts;
    const char* fullParts;
    const char* lastPart;
    bool canSplit;
};

TEST_F(SplitPlanPage, PlanOfAPickedFile) {
    const PlanCase cases[] = {
        {"two parts and a bit", 2 * kHd + 100, "1457664 (3.5 HD)", "2915428", "3", "2", "100", true},
        {"exact multiple", 2 * kHd, "1457664", "2915328", "2", "2", "0", true},
        {"smaller than a part", 1000, "1457664", "1000", "1", "0", "1000", false},
        {"exactly one part", kHd, "1457664", "1457664", "1", "1", "0", false},
        {"empty file", 0, "1457664", "0", "0", "0", "0", false},
        {"999 parts", 999 * 1000, "1000", "999000", "999", "999", "0", true},
        {"1000 parts refused", 999 * 1000 + 1, "1000", "999001", "1000", "999", "1", false},
        {"trailing text ignored", 2 * kHd + 100, "1457664abc", "2915428", "3", "2", "100", true},
        {"one-byte parts", 2, "1", "2", "2", "2", "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window = std::make_unique<THlavniOkno>();
        window->show();
        const std::string input = dir / "input.bin";
        MakeSparseFile(input, c.inputSize);
        auto* combo = Find<QComboBox>("ComboSplitSize");
        combo->lineEdit()->clear();
        TypeInto(combo, QString::fromUtf8(c.typedSize));
        dialogs.Choose(input);
        Click(Find<QPushButton>("ButtonOBrowse"));

        EXPECT_EQ(Text("SizeLabel"), c.sizeLabel);
        EXPECT_EQ(Text("EditDisksSplit"), c.parts);
        EXPECT_EQ(Text("EditTrDisksSplit"), c.fullParts);
        EXPECT_EQ(Text("EditRestSizeSplit"), c.lastPart);
        EXPECT_EQ(Find<QPushButton>("ButtonSplit")->isEnabled(), c.canSplit);
        EXPECT_EQ(Text("EditOpenSplit"), input);
        EXPECT_EQ(Text("EditSaveSplit"), input + ".###");
        EXPECT_TRUE(Find<QPushButton>("ButtonSBrowse")->isEnabled());
    }
}

TEST_F(SplitPlanPage, TypingUpdatesThePlanAtEveryKeystroke) {
    const std::string input = dir / "input.bin";
    MakeSparseFile(input, 1000);
    dialogs.Choose(input);
    Click(Find<QPushButton>("ButtonOBrowse"));
    auto* edit = Find<QComboBox>("ComboSplitSize")->lineEdit();
    TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("5"));
    EXPECT_EQ(Text("EditDisksSplit"), "200");
    EXPECT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());
    QTest::keyClicks(edit, QStringLiteral("0"));
    EXPECT_EQ(Text("EditDisksSplit"), "20");
    QTest::keyClicks(edit, QStringLiteral("0"));
    EXPECT_EQ(Text("EditDisksSplit"), "2");
    EXPECT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());
    QTest::keyClicks(edit, QStringLiteral("0"));
    EXPECT_EQ(Text("EditDisksSplit"), "1");
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());
    // No leading number: the split is refused and the last plan stays shown.
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("x"));
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
    EXPECT_EQ(Text("EditDisksSplit"), "2");
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, QStringLiteral("-5"));
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
    EXPECT_EQ(Text("EditDisksSplit"), "2");
}

TEST_F(SplitPlanPage, ChangingThePartSizeBeforeAnyFileShowsZeros) {
    TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("1457664"));
    EXPECT_EQ(Text("SizeLabel"), "0");
    EXPECT_EQ(Text("EditDisksSplit"), "0");
    EXPECT_EQ(Text("EditTrDisksSplit"), "0");
    EXPECT_EQ(Text("EditRestSizeSplit"), "0");
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
}

TEST_F(SplitPlanPage, CancelledFirstDialogChangesNothing) {
    dialogs.Cancel();
    Click(Find<QPushButton>("ButtonOBrowse"));
    EXPECT_EQ(Text("SizeLabel"), "velikost neznámá");
    EXPECT_EQ(Text("EditOpenSplit"), "");
    EXPECT_FALSE(Find<QPushButton>("ButtonSBrowse")->isEnabled());
    ASSERT_EQ(dialogs.dialogs.size(), 1u);
    EXPECT_EQ(dialogs.dialogs[0].title, "Vyber soubor k rozdělení");
    EXPECT_EQ(dialogs.dialogs[0].kind, TFileDialog::Kind::Open);
    EXPECT_TRUE(dialogs.dialogs[0].options.FileMustExist);
    EXPECT_TRUE(dialogs.dialogs[0].options.PathMustExist);
}

TEST_F(SplitPlanPage, CancelAfterAPickRepeatsItAndRestoresTheBaseName) {
    const std::string input = dir / "film.avi";
    MakeSparseFile(input, 3 * kHd);
    TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("1457664"));
    dialogs.Choose(input);
    Click(Find<QPushButton>("ButtonOBrowse"));
    dialogs.Choose(dir / "other/x");
    Click(Find<QPushButton>("ButtonSBrowse"));
    EXPECT_EQ(Text("EditSaveSplit"), (dir / "other/x") + ".###");
    ASSERT_EQ(dialogs.dialogs.size(), 2u);
    EXPECT_EQ(dialogs.dialogs[1].title, "Vyber cestu a zadej jméno pro rozdělený soubor");
    EXPECT_EQ(dialogs.dialogs[1].kind, TFileDialog::Kind::Save);
    EXPECT_EQ(dialogs.dialogs[1].fileName, input);  // the proposed base name is in the box
    EXPECT_FALSE(dialogs.dialogs[1].options.OverwritePrompt);

    MakeSparseFile(input, 2 * kHd);  // the plan follows the file as it is now
    dialogs.Cancel();
    Click(Find<QPushButton>("ButtonOBrowse"));
    EXPECT_EQ(window->SaveDialogSplit.FileName, (dir / "other/") + "film.avi");
    EXPECT_EQ(Text("EditSaveSplit"), (dir / "other/") + "film.avi.###");
    EXPECT_EQ(Text("EditDisksSplit"), "2");
    // The open dialog's initial folder was used once and then emptied.
    EXPECT_EQ(window->OpenDialogSplit.InitialDir, "");
}

TEST_F(SplitPlanPage, BaseNameGoesToTheSaveFolder) {
    struct Case {
        const char* what;
        std::string heldBaseName;  // what the save dialog holds before the pick
        std::string expected;
    };
    const std::string input = dir / "video/film.avi";
    ::mkdir((dir / "video").c_str(), 0755);
    MakeSparseFile(input, 3 * kHd);
    const Case cases[] = {
        {"nothing held: beside the input", "", input},
        {"save folder with separator", dir / "parts/", dir / "parts/film.avi"},
        {"save folder without separator", dir / "parts", dir / "film.avi"},
        {"a backslash in the held name is part of it", dir / "old\\x.bin", dir / "film.avi"},
        {"earlier base name", dir / "old/x.bin", dir / "old/film.avi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window->SaveDialogSplit.FileName = c.heldBaseName;
        dialogs.Choose(input);
        Click(Find<QPushButton>("ButtonOBrowse"));
        EXPECT_EQ(window->SaveDialogSplit.FileName, c.expected);
        EXPECT_EQ(Text("EditSaveSplit"), c.expected + ".###");
    }
}

TEST_F(SplitPlanPage, FileThatDoesNotOpenKeepsTheOldPlanUntilRecomputed) {
    const std::string good = dir / "good.bin";
    MakeSparseFile(good, 2 * kHd + 1);
    TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("1457664"));
    dialogs.Choose(good);
    Click(Find<QPushButton>("ButtonOBrowse"));
    ASSERT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());

    for (const std::string& bad : {dir / "missing.bin", dir.path()}) {
        SCOPED_TRACE(bad);
        dialogs.Choose(bad);
        Click(Find<QPushButton>("ButtonOBrowse"));
        EXPECT_EQ(window->InputSize, -1);
        EXPECT_EQ(window->OpenDialogSplit.FileName, bad);
        EXPECT_EQ(Text("EditOpenSplit"), good);
        EXPECT_EQ(Text("EditDisksSplit"), "3");
        EXPECT_EQ(Text("SizeLabel"), std::to_string(2 * kHd + 1));
        EXPECT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());
        EXPECT_TRUE(dialogs.messages.empty());
    }
    // The next recomputation shows the failed probe and refuses the split.
    QTest::keyClicks(Find<QComboBox>("ComboSplitSize")->lineEdit(), QStringLiteral("0"));
    EXPECT_EQ(Text("SizeLabel"), "-1");
    EXPECT_EQ(Text("EditDisksSplit"), "0");
    EXPECT_EQ(Text("EditTrDisksSplit"), "0");
    EXPECT_EQ(Text("EditRestSizeSplit"), "-1");
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
}

TEST_F(SplitPlanPage, FifoIsRefusedWithoutBlocking) {
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    dialogs.Choose(fifo);
    Click(Find<QPushButton>("ButtonOBrowse"));
    EXPECT_EQ(window->InputSize, -1);
    EXPECT_EQ(Text("EditOpenSplit"), "");
}

TEST_F(SplitPlanPage, FileBeyondFourGigabytesIsPlannedWithItsTrueSize) {
    const std::int64_t size = (std::int64_t{5} << 30) + 12345;  // 5 GiB and a bit
    const std::string input = dir / "huge.iso";
    MakeSparseFile(input, size);
    TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("2000000000"));
    dialogs.Choose(input);
    Click(Find<QPushButton>("ButtonOBrowse"));
    EXPECT_EQ(window->InputSize, size);
    EXPECT_EQ(Text("SizeLabel"), std::to_string(size));
    EXPECT_EQ(Text("EditDisksSplit"), "3");
    EXPECT_EQ(Text("EditTrDisksSplit"), "2");
    EXPECT_EQ(Text("EditRestSizeSplit"), std::to_string(size - 4000000000));
    EXPECT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());

    // With floppy parts it would take far more than 999 parts.
    auto* edit = Find<QComboBox>("ComboSplitSize")->lineEdit();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("1457664"));
    EXPECT_EQ(Text("EditDisksSplit"), std::to_string(size / kHd + 1));
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
}

}  // namespace
}  // namespace quillet::test
