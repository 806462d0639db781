// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing a file to split and reading its plan off the split page.
#include <sys/stat.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "support/WindowFixture.h"

namespace quillet::test {
namespace {

using SplitPlanPage = WindowTest;

// Most plans here are built from this size: an input of 2 * kHd + 100 must give two full parts and
// 100 bytes over, and typing "1457664" selects the same part size.
constexpr std::int64_t kHd = 1457664;
constexpr std::int64_t kMi = 1024 * 1024;

// One row of the plan table. The expected numbers are strings because they are compared with the
// text on the page, so formatting counts as well as value.
struct PlanCase {
    const char* what;
    std::int64_t inputSize;
    const char* typedSize;  // typed into the part size combo before the pick
    const char* sizeLabel;
    const char* parts;
    const char* fullParts;
    // The remainder after the full parts, not the size of the final file: an exact multiple shows
    // "0", and there parts equals fullParts.
    const char* lastPart;
    bool canSplit;
    const char* reason;  // beside the part count, where "Rozdělit" stays grey
};

// Runs the whole path from typed size to picked file to displayed plan, once per row. A split is
// allowed only for 2 to 999 parts; an empty file, a single part or a 1000th part greys the button
// and gives a reason.
TEST_F(SplitPlanPage, PlanOfAPickedFile) {
    // The typed text counts as its leading number plus a unit directly after it. "700M" is 700 *
    // 1048576 = 734003200 bytes, so three of those and 5 bytes make 4 parts. "1GB" is 1000000000,
    // so 5000000001 bytes give 5 full parts and 1 byte. In "700 MB" the space cuts the unit off,
    // leaving 700-byte parts: 734003200 / 700 = 1048576, far over the limit.
    const PlanCase cases[] = {
        {"two parts and a bit", 2 * kHd + 100, "1457664 (3.5 HD)", "2915428", "3", "2", "100", true, ""},
        {"exact multiple", 2 * kHd, "1457664", "2915328", "2", "2", "0", true, ""},
        {"smaller than a part", 1000, "1457664", "1000", "1", "0", "1000", false, "vejde se do 1 dílu"},
        {"exactly one part", kHd, "1457664", "1457664", "1", "1", "0", false, "vejde se do 1 dílu"},
        {"empty file", 0, "1457664", "0", "0", "0", "0", false, "soubor je prázdný"},
        {"999 parts", 999 * 1000, "1000", "999000", "999", "999", "0", true, ""},
        {"1000 parts refused", 999 * 1000 + 1, "1000", "999001", "1000", "999", "1", false, "víc než 999 souborů"},
        {"trailing text ignored", 2 * kHd + 100, "1457664abc", "2915428", "3", "2", "100", true, ""},
        {"one-byte parts", 2, "1", "2", "2", "2", "0", true, ""},
        {"a unit after the number", 3 * 700 * kMi + 5, "700M", "2202009605", "4", "3", "5", true, ""},
        {"a unit of 1000s, and text after it", 5000000001, "1GB (typed)", "5000000001", "6", "5", "1", true, ""},
        {"a unit only right after the number", 700 * kMi, "700 MB", "734003200", "1048576", "1048576", "0", false,
         "víc než 999 souborů"},
        {"parts past 4 GiB", std::int64_t{9} << 30, "4295967296", "9663676416", "3", "2", "1071741824", true, ""},
        // Typed digit by digit: the plan of the last size that was one stays.
        {"a part too large for 64 bits", 2 * kHd, "99999999999999999999", "0", "0", "0", "0", false,
         "díl je příliš velký"},
        {"no number", 2 * kHd, "MB", "velikost neznámá", "0", "0", "0", false, "zadej velikost dílu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh window for each row, since a plan stays on the page when the typed size is no
        // number. With a shared window the last two rows would show the numbers of the row before
        // them.
        window = std::make_unique<THlavniOkno>();
        window->show();
        const std::string input = dir / "input.bin";
        MakeSparseFile(input, c.inputSize);
        auto* combo = Find<QComboBox>("ComboSplitSize");
        combo->lineEdit()->clear();
        TypeInto(combo, QString::fromUtf8(c.typedSize));
        // The dialog's answer has to be queued before the click, because the click is what opens
        // the dialog and reads the answer.
        dialogs.Choose(input);
        Click(Find<QPushButton>("ButtonOBrowse"));

        EXPECT_EQ(Text("SizeLabel"), c.sizeLabel);
        EXPECT_EQ(Text("EditDisksSplit"), c.parts);
        EXPECT_EQ(Text("EditTrDisksSplit"), c.fullParts);
        EXPECT_EQ(Text("EditRestSizeSplit"), c.lastPart);
        EXPECT_EQ(Find<QPushButton>("ButtonSplit")->isEnabled(), c.canSplit);
        EXPECT_EQ(Text("PlanReasonLabel"), c.reason);
        // The reason and Label4 are never visible together: one shows for a refused split, the
        // other for an allowed one.
        EXPECT_EQ(Find<QLabel>("PlanReasonLabel")->isVisible(), !c.canSplit);
        EXPECT_EQ(Find<QLabel>("Label4")->isVisible(), c.canSplit);
        EXPECT_EQ(Text("EditOpenSplit"), input);
        EXPECT_EQ(Text("EditSaveSplit"), input + ".###");
        EXPECT_TRUE(Find<QPushButton>("ButtonSBrowse")->isEnabled());
    }
}

// Each preset after the floppies, chosen from the list, plans a large file
// (sparse: it costs nothing) in parts of its exact byte count.
TEST_F(SplitPlanPage, EachPresetPlansItsExactSize) {
    // Big enough that even the largest preset still yields two parts (30000000000 / 25024266240 is
    // 1, with a remainder), while the three smallest presets pass 999 parts.
    const std::int64_t size = 30000000000;
    const std::string input = dir / "backup.tar";
    MakeSparseFile(input, size);
    // The file is picked once, ahead of the loop, so each choice from the list must recompute the
    // plan by itself.
    dialogs.Choose(input);
    Click(Find<QPushButton>("ButtonOBrowse"));
    struct Case {
        int index;
        std::int64_t partSize;
        bool canSplit;
    };
    const Case cases[] = {
        {0, 737280, false},      {1, 1447428, false},     {2, kHd, false},
        {3, 734003200, true},    {4, 4294967295, true},   {5, 4699324416, true},
        {6, 8542617600, true},   {7, 25024266240, true},
    };
    auto* combo = Find<QComboBox>("ComboSplitSize");
    // Ties the table to the combo's list: adding or removing a preset without a matching row stops
    // the test here.
    ASSERT_EQ(combo->count(), static_cast<int>(std::size(cases)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ChooseItem(combo, c.index);
        // Division rounded up, so a remainder adds one more part. For 734003200 the quotient is 40
        // with 639872000 bytes over, giving 41 parts.
        const std::int64_t parts = (size + c.partSize - 1) / c.partSize;
        EXPECT_EQ(window->PartSize, c.partSize);
        EXPECT_EQ(Text("EditDisksSplit"), std::to_string(parts));
        EXPECT_EQ(Text("EditTrDisksSplit"), std::to_string(size / c.partSize));
        EXPECT_EQ(Text("EditRestSizeSplit"), std::to_string(size % c.partSize));
        EXPECT_EQ(Find<QPushButton>("ButtonSplit")->isEnabled(), c.canSplit);
        EXPECT_EQ(Text("PlanReasonLabel"), c.canSplit ? "" : "víc než 999 souborů");
    }
}

// The reason stands where "souborů bude vytvořeno" stood, whole, inside the
// group and clear of every other control; nothing else moves or changes
// for it.
TEST_F(SplitPlanPage, TheReasonTakesTheCountsLabelsPlaceAndMovesNothing) {
    const std::string input = dir / "input.bin";
    // 3000 bytes in parts of 1000 is a valid plan, so the page starts with Label4 shown and the
    // reason hidden.
    MakeSparseFile(input, 3000);
    auto* combo = Find<QComboBox>("ComboSplitSize");
    TypeInto(combo, QStringLiteral("1000"));
    dialogs.Choose(input);
    Click(Find<QPushButton>("ButtonOBrowse"));
    ASSERT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());
    // Records the name and position of each named widget in the window, hidden ones included, so
    // showing the reason may not move or resize even the label that carries it. Unnamed widgets
    // are left out, as a mismatch could not be traced to them.
    auto geometries = [this] {
        std::vector<std::pair<QString, QRect>> all;
        for (QWidget* w : window->findChildren<QWidget*>())
            if (!w->objectName().isEmpty()) all.emplace_back(w->objectName(), w->geometry());
        return all;
    };
    // Taken while the plan is valid; every refused state in the loop is compared with this layout.
    const auto before = geometries();
    auto* reason = Find<QLabel>("PlanReasonLabel");
    auto* group = Find<QWidget>("GroupBox2");
    const QRect label4 = Find<QLabel>("Label4")->geometry();
    // Each size is refused, by different routes: too large for 64 bits, no number, 3000 parts, and
    // twice a part bigger than the whole file.
    for (const char* size : {"99999999999999999999", "x", "1", "5000", "1000000"}) {
        SCOPED_TRACE(size);
        TypeInto(combo, QString::fromLatin1(size));
        ASSERT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
        ASSERT_TRUE(reason->isVisible());
        EXPECT_FALSE(Find<QLabel>("Label4")->isVisible());
        EXPECT_EQ(geometries(), before);
        EXPECT_EQ(reason->geometry().topLeft(), label4.topLeft());
        // A label's size hint is the room its text wants, so a hint no wider than the label means
        // the reason is not cut off.
        EXPECT_LE(reason->sizeHint().width(), reason->width()) << Text("PlanReasonLabel");
        // geometry() is relative to the parent widget, so this comparison holds only while the
        // label is a direct child of the group.
        EXPECT_TRUE(group->contentsRect().contains(reason->geometry()));
        // Hidden widgets are skipped because Label4 keeps its place under the reason and would
        // always intersect it.
        for (QWidget* other : group->findChildren<QWidget*>())
            if (other != reason && other->isVisible())
                EXPECT_FALSE(other->geometry().intersects(reason->geometry())) << other->objectName().toStdString();
    }
    // Going back to a valid size must undo the swap without picking the file again.
    TypeInto(combo, QStringLiteral("1000"));
    EXPECT_FALSE(reason->isVisible());
    EXPECT_TRUE(Find<QLabel>("Label4")->isVisible());
    EXPECT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());
}

// Before a file is picked, and after one that does not open, the plan says so.
TEST_F(SplitPlanPage, TheReasonNamesAMissingOrUnreadableFile) {
    TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("1000"));
    EXPECT_EQ(Text("PlanReasonLabel"), "vyber soubor");
    const std::string input = dir / "input.bin";
    MakeSparseFile(input, 3000);
    dialogs.Choose(input);
    Click(Find<QPushButton>("ButtonOBrowse"));
    EXPECT_EQ(Text("PlanReasonLabel"), "");
    dialogs.Choose(dir / "missing.bin");
    Click(Find<QPushButton>("ButtonOBrowse"));
    // A failed pick alone does not refresh the plan; typing a new size does, and only then does
    // the reason appear.
    TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("500"));
    EXPECT_EQ(Text("PlanReasonLabel"), "soubor nelze číst");
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
}

// Follows a 1000-byte file as the part size grows from 5 to 50, 500 and 5000, giving 200, 20, 2
// and 1 parts. The button must change state in both directions along the way.
TEST_F(SplitPlanPage, TypingUpdatesThePlanAtEveryKeystroke) {
    const std::string input = dir / "input.bin";
    MakeSparseFile(input, 1000);
    dialogs.Choose(input);
    Click(Find<QPushButton>("ButtonOBrowse"));
    // Keys go straight to the line edit from here on, so each one extends the text already there
    // and is checked as its own step.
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
    // A 5000-byte part holds the whole file, so the count is still updated but the split is
    // refused.
    EXPECT_EQ(Text("EditDisksSplit"), "1");
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());
    // No leading number: the split is refused and the last plan stays shown.
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("x"));
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
    EXPECT_EQ(Text("EditDisksSplit"), "2");
    // Backspace empties the field before "-5" is typed. Neither the empty text nor a leading minus
    // counts as a size, so the plan for 500 stays on display.
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, QStringLiteral("-5"));
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
    EXPECT_EQ(Text("EditDisksSplit"), "2");
}

// A valid size triggers the computation even with no file picked, which replaces the initial
// "velikost neznámá" with zeros.
TEST_F(SplitPlanPage, ChangingThePartSizeBeforeAnyFileShowsZeros) {
    TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("1457664"));
    EXPECT_EQ(Text("SizeLabel"), "0");
    EXPECT_EQ(Text("EditDisksSplit"), "0");
    EXPECT_EQ(Text("EditTrDisksSplit"), "0");
    EXPECT_EQ(Text("EditRestSizeSplit"), "0");
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
}

// With no earlier pick to fall back on, cancelling leaves the page in its starting state, and the
// save button stays disabled until a file is chosen.
TEST_F(SplitPlanPage, CancelledFirstDialogChangesNothing) {
    dialogs.Cancel();
    Click(Find<QPushButton>("ButtonOBrowse"));
    EXPECT_EQ(Text("SizeLabel"), "velikost neznámá");
    EXPECT_EQ(Text("EditOpenSplit"), "");
    EXPECT_FALSE(Find<QPushButton>("ButtonSBrowse")->isEnabled());
    // An assertion rather than an expectation, because the lines below index the recorded dialogs.
    ASSERT_EQ(dialogs.dialogs.size(), 1u);
    EXPECT_EQ(dialogs.dialogs[0].title, "Vyber soubor k rozdělení");
    EXPECT_EQ(dialogs.dialogs[0].kind, TFileDialog::Kind::Open);
    EXPECT_TRUE(dialogs.dialogs[0].options.FileMustExist);
    EXPECT_TRUE(dialogs.dialogs[0].options.PathMustExist);
}

// Once a file has been picked, cancelling the open dialog acts as picking it again: its size is
// read afresh and the base name is rebuilt from the save folder and the input's own name. The "x"
// chosen in between is therefore lost, but its folder is kept.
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

// The base name is the held name up to and including its last slash, followed by the input's file
// name. Without a final separator, "parts" counts as a file name and is replaced; only a forward
// slash separates folders. An empty held name falls back to the input's own folder.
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
        // Set anew for each case, since every pick overwrites this name with its result and the
        // next case would otherwise start from that.
        window->SaveDialogSplit.FileName = c.heldBaseName;
        dialogs.Choose(input);
        Click(Find<QPushButton>("ButtonOBrowse"));
        EXPECT_EQ(window->SaveDialogSplit.FileName, c.expected);
        EXPECT_EQ(Text("EditSaveSplit"), c.expected + ".###");
    }
}

// A failed pick changes InputSize to -1 and leaves the bad name in the dialog, while the page
// keeps showing the previous file's plan until something recomputes it.
TEST_F(SplitPlanPage, FileThatDoesNotOpenKeepsTheOldPlanUntilRecomputed) {
    const std::string good = dir / "good.bin";
    MakeSparseFile(good, 2 * kHd + 1);
    TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("1457664"));
    dialogs.Choose(good);
    Click(Find<QPushButton>("ButtonOBrowse"));
    ASSERT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());

    // A path that does not exist and a directory must end the same way, with no message shown for
    // either.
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
    // The added digit makes the part size 14576640, and the plan is worked out from InputSize -1.
    // C++ division truncates toward zero, so the quotient is 0 and the remainder -1.
    EXPECT_EQ(Text("SizeLabel"), "-1");
    EXPECT_EQ(Text("EditDisksSplit"), "0");
    EXPECT_EQ(Text("EditTrDisksSplit"), "0");
    EXPECT_EQ(Text("EditRestSizeSplit"), "-1");
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
}

// Opening a FIFO for reading normally waits for a writer, and there is none here, so a blocking
// open would hang the test at the click.
TEST_F(SplitPlanPage, FifoIsRefusedWithoutBlocking) {
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    dialogs.Choose(fifo);
    Click(Find<QPushButton>("ButtonOBrowse"));
    EXPECT_EQ(window->InputSize, -1);
    EXPECT_EQ(Text("EditOpenSplit"), "");
}

// 5368721465 bytes in parts of 2000000000 give two full parts and 1368721465 bytes over. Cut to 32
// bits the size would be 1073754169, which fits in a single part, so any narrowing on the way
// shows up in the counts.
TEST_F(SplitPlanPage, FileBeyondFourGigabytesIsPlannedWithItsTrueSize) {
    // The shift needs a 64-bit operand: 5 << 30 does not fit in a 32-bit int.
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
    // Adding one rounds up correctly only because the size is not a multiple of kHd: 3683 full
    // parts leave 144953 bytes, hence 3684.
    EXPECT_EQ(Text("EditDisksSplit"), std::to_string(size / kHd + 1));
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
}

}  // namespace
}  // namespace quillet::test
