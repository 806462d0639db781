// SPDX-License-Identifier: GPL-3.0-or-later
// A file named on the command line or dropped on the real window lands where
// a user would pick it: the split's input, or for the first part of a series
// the join page with the target proposed; drops during a run are ignored.
// And what screen readers call the window's fields.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "app/CommandLine.h"
#include "platform/Controls.h"
#include "support/KernelCopy.h"
#include "support/PromptScript.h"
#include "support/WindowFixture.h"

namespace quillet::test {
namespace {

// What the split page shows of its input and plan.
std::map<std::string, std::string> SplitPageShows(const WindowTest& t) {
    std::map<std::string, std::string> shown;
    for (const char* name : {"EditOpenSplit", "EditSaveSplit", "SizeLabel", "EditDisksSplit", "EditTrDisksSplit",
                             "EditRestSizeSplit", "ComboSplitSize"})
        shown[name] = t.Text(name);
    shown["ButtonSBrowse"] = t.Find<QPushButton>("ButtonSBrowse")->isEnabled() ? "enabled" : "disabled";
    shown["ButtonSplit"] = t.Find<QPushButton>("ButtonSplit")->isEnabled() ? "enabled" : "disabled";
    shown["page"] = std::to_string(t.Find<QTabWidget>("PageControl")->currentIndex());
    return shown;
}

// A drag of these URLs entering the widget, then dropped on it, as a file
// manager would send them; true when the window took the drop.
bool Drop(QWidget* on, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    const QPoint at = on->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(on, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(on, &drop);
    return drop.isAccepted();
}

QUrl FileUrl(const std::string& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path));
}

using OpenFile = WindowTest;

// Opening from outside leaves the split page as a pick in "Nalistovat" does.
TEST_F(OpenFile, AFileBecomesTheSplitsInputAsIfPickedInTheDialog) {
    const std::string input = dir / "film.avi";
    WriteFile(input, std::string(3000000, 'x'));
    dialogs.Choose(input);
    Click(Find<QPushButton>("ButtonOBrowse"));
    const auto picked = SplitPageShows(*this);
    EXPECT_EQ(picked.at("EditOpenSplit"), input);
    EXPECT_EQ(picked.at("SizeLabel"), "3000000");
    EXPECT_EQ(picked.at("EditSaveSplit"), input + ".###");
    EXPECT_EQ(picked.at("EditDisksSplit"), "3");

    struct Case {
        const char* what;
        std::function<void(THlavniOkno&)> open;
    };
    const Case cases[] = {
        {"named on the command line, relative to the working folder",
         [&](THlavniOkno& w) {
             const auto here = std::filesystem::current_path();
             std::filesystem::current_path(dir.path());
             const CommandLine line = ParseCommandLine({"quillet", "film.avi"});
             std::filesystem::current_path(here);
             ASSERT_EQ(line.action, CommandLine::Action::Run);
             std::filesystem::current_path(dir.path());
             w.OpenFile(line.file);
             std::filesystem::current_path(here);
         }},
        {"named with its full path", [&](THlavniOkno& w) { w.OpenFile(input); }},
        {"dropped on the window", [&](THlavniOkno& w) { EXPECT_TRUE(Drop(&w, {FileUrl(input)})); }},
        {"dropped on the field that shows the input",
         [&](THlavniOkno& w) { EXPECT_TRUE(Drop(w.EditOpenSplit, {FileUrl(input)})); }},
        {"dropped on the picture", [&](THlavniOkno& w) { EXPECT_TRUE(Drop(w.Image1, {FileUrl(input)})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window.reset();
        CreateWindows();
        ShowPage(2);  // from any page
        c.open(*window);
        EXPECT_EQ(SplitPageShows(*this), picked);
        EXPECT_EQ(window->OpenDialogSplit.FileName, input);
        EXPECT_TRUE(dialogs.messages.empty());
    }
    // Split from there, as after a pick: three parts.
    Click(Find<QPushButton>("ButtonSplit"));
    EXPECT_EQ(std::filesystem::file_size(dir / "film.avi.003"), 3000000u - 2u * 1457664u);
}

TEST_F(OpenFile, TheFirstPartOfASeriesReadiesTheJoinWithTheTargetProposedButNotWritten) {
    WriteFile(dir / "film.avi.001", "one,");
    WriteFile(dir / "film.avi.002", "two,");
    WriteFile(dir / "film.avi.003", "three");
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "on the command line");
        std::filesystem::remove(dir / "film.avi");
        window.reset();
        CreateWindows();
        dialogs.dialogs.clear();
        if (dropped) {
            EXPECT_TRUE(Drop(window.get(), {FileUrl(dir / "film.avi.001")}));
        } else {
            window->OpenFile(dir / "film.avi.001");
        }
        EXPECT_EQ(Find<QTabWidget>("PageControl")->currentWidget(), window->TabSheet2);
        EXPECT_EQ(Text("EditSaveMerge"), dir / "film.avi");
        EXPECT_TRUE(Find<QPushButton>("ButtonAdd")->isEnabled());
        EXPECT_FALSE(Exists(dir / "film.avi")) << "shown, not yet written";
        EXPECT_TRUE(dialogs.dialogs.empty());

        // The user confirms: the first pick proposes the part, the series follows.
        dialogs.ChooseWith([](const TFileDialog& d) { return std::optional<std::string>(d.FileName); });
        WhenShown(prompt, [&] { prompt->Button2->click(); });
        Click(Find<QPushButton>("ButtonAdd"));
        ASSERT_EQ(dialogs.dialogs.size(), 1u);
        EXPECT_EQ(dialogs.dialogs[0].title, "Vyberte první soubor (*.001)");
        EXPECT_EQ(dialogs.dialogs[0].fileName, dir / "film.avi.001");
        EXPECT_EQ(ReadFile(dir / "film.avi"), "one,two,three");
        EXPECT_EQ(Text("EditMerged"), "3");
    }
    // A later run picks afresh: nothing is proposed any more.
    dialogs.Cancel();
    Click(Find<QPushButton>("ButtonAdd"));
    ASSERT_EQ(dialogs.dialogs.size(), 2u);
    EXPECT_EQ(dialogs.dialogs[1].fileName, "");
}

// Escape in a part's dialog picks nothing: not the first part the program
// was opened with, which the dialog proposes, nor anything at a later pick.
// With delete on, a join that went ahead would take the parts away.
using OpenedPartJoin = PromptedWindowTest;

TEST_F(OpenedPartJoin, ACancelledPartDialogPicksNothingWhateverItHeld) {
    Find<QCheckBox>("CheckBoxDelete")->setChecked(true);
    struct Case {
        const char* what;
        bool firstConfirmed;  // else the first part's dialog is cancelled
        std::vector<Answer> answers;
        std::vector<std::string> questions;
        std::optional<std::string> joined;  // nothing: no target was made
        bool partsLeft;
        std::string merged;
    };
    const Case cases[] = {
        {"the first part's dialog, the part proposed in it", false, {}, {}, std::nullopt, true, "0"},
        {"a later pick", true, {Answer::Add, Answer::Finish},
         {"x.003 nenalezen. Co teď?", "x.003 nenalezen. Co teď?"}, "one,two", false, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "x.001", "one,");
        WriteFile(dir / "x.002", "two");
        std::filesystem::remove(dir / "x");
        dialogs.dialogs.clear();
        script->questions.clear();
        window->OpenFile(dir / "x.001");
        if (c.firstConfirmed) {
            dialogs.ChooseWith([](const TFileDialog& d) { return std::optional<std::string>(d.FileName); });
        }
        dialogs.Cancel();
        script->answers.insert(script->answers.end(), c.answers.begin(), c.answers.end());
        Click(Find<QPushButton>("ButtonAdd"));
        ASSERT_EQ(dialogs.dialogs.size(), c.firstConfirmed ? 2u : 1u);
        EXPECT_EQ(dialogs.dialogs[0].fileName, dir / "x.001");
        EXPECT_EQ(script->questions, c.questions);
        EXPECT_TRUE(dialogs.messages.empty());
        if (c.joined) {
            EXPECT_EQ(ReadFile(dir / "x"), *c.joined);
        } else {
            EXPECT_FALSE(Exists(dir / "x"));
        }
        EXPECT_EQ(Exists(dir / "x.001"), c.partsLeft);
        EXPECT_EQ(Exists(dir / "x.002"), c.partsLeft);
        EXPECT_EQ(Text("EditMerged"), c.merged);
    }
}

// The proposed target is not one the user chose in the save dialog: one that
// holds data is still asked about before the join empties it.
TEST_F(OpenFile, AProposedTargetThatHoldsDataIsAskedAboutBeforeItIsEmptied) {
    WriteFile(dir / "data.bin.001", "new");
    WriteFile(dir / "data.bin", "precious");
    window->OpenFile(dir / "data.bin.001");
    EXPECT_EQ(ReadFile(dir / "data.bin"), "precious");
    dialogs.ChooseWith([](const TFileDialog& d) { return std::optional<std::string>(d.FileName); });
    dialogs.AnswerQuestion(false);
    Click(Find<QPushButton>("ButtonAdd"));
    EXPECT_EQ(dialogs.questions,
              std::vector<std::string>{"Pozor!|Výsledný soubor už existuje a není prázdný -> přepsat ho?"});
    EXPECT_EQ(ReadFile(dir / "data.bin"), "precious");
}

TEST_F(OpenFile, WhatCannotBeOpenedIsSaidAndChangesNothing) {
    const auto before = SplitPageShows(*this);
    std::filesystem::create_directory(dir / "folder.001");
    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"a file that is not there", dir / "missing.avi"},
        {"the first part of a series that is not there", dir / "missing.avi.001"},
        {"a folder", dir.path()},
        {"a folder named like a first part", dir / "folder.001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs.messages.clear();
        window->OpenFile(c.path);
        EXPECT_EQ(dialogs.MessageTexts(), std::vector<std::string>{"Pozor!|Nemohu otevřít soubor " + c.path});
        EXPECT_EQ(SplitPageShows(*this), before);
        EXPECT_EQ(Text("EditSaveMerge"), "");
        EXPECT_FALSE(Find<QPushButton>("ButtonAdd")->isEnabled());
    }
}

TEST_F(OpenFile, DropsOfAnythingButOneLocalFileAreRefused) {
    WriteFile(dir / "a.bin", "a");
    WriteFile(dir / "b.bin", "b");
    const auto before = SplitPageShows(*this);
    struct Case {
        const char* what;
        QList<QUrl> urls;
    };
    const Case cases[] = {
        {"two files", {FileUrl(dir / "a.bin"), FileUrl(dir / "b.bin")}},
        {"a web address", {QUrl(QStringLiteral("https://tulvane.example/a.bin"))}},
        {"no address at all", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Drop(window.get(), c.urls));
        EXPECT_EQ(SplitPageShows(*this), before);
    }
    EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(OpenFile, DropsDuringARunAreIgnored) {
    const std::string input = dir / "big.iso";
    MakeSparseFile(input, std::int64_t{2} << 30);
    WriteFile(dir / "other.bin", "other");
    WriteFile(dir / "other.bin.001", "part");
    window->Tuned.runs = KernelCopyLimit(0);
    SetTextOf(Find<QLineEdit>("EditBufferSize"), "1024");
    TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("500000000"));
    window->OpenFile(input);
    auto* split = Find<QPushButton>("ButtonSplit");
    ASSERT_TRUE(split->isEnabled());
    const auto planned = SplitPageShows(*this);

    bool tookDrop = true;
    bool tookPartDrop = true;
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [&] {
        if (!split->text().startsWith(QStringLiteral("Pracuji... "))) return;
        poll->stop();
        poll->deleteLater();
        tookDrop = Drop(window.get(), {FileUrl(dir / "other.bin")});
        tookPartDrop = Drop(window->EditOpenSplit, {FileUrl(dir / "other.bin.001")});
        dialogs.AnswerQuestion(true);
        QTest::keyClick(split, Qt::Key_Escape);
    });
    poll->start(10);
    Click(split);
    EXPECT_FALSE(tookDrop);
    EXPECT_FALSE(tookPartDrop);
    auto after = SplitPageShows(*this);
    EXPECT_EQ(after, planned);
    EXPECT_EQ(Text("EditSaveMerge"), "");
    EXPECT_EQ(dialogs.MessageTexts().size(), 1u);  // the stop's own message
}

// Each field is called what the label beside it says; the picture has a name.
TEST_F(OpenFile, ScreenReadersHearEachFieldByItsLabel) {
    const std::map<std::string, std::string> expected = {
        {"EditOpenSplit", "Soubor určený k rozdělení:"},
        {"EditSaveSplit", "Rozdělený soubor (bude přidána přípona):"},
        {"ComboSplitSize", "Maximální velikost rozděl. souborů (v Bytech):"},
        {"EditDisksSplit", "souborů bude vytvořeno"},
        {"EditTrDisksSplit", "souborů o zvolené veliosti"},
        {"EditRestSizeSplit", "a jeden o této veliosti"},
        {"EditSaveMerge", "Soubor který vznikne spojením:"},
        {"EditMerged", "souborů bylo spojeno"},
        {"EditSizeMerge", "celková velikost"},
        {"EditLastFileMerge", "Poslední přidaný soubor:"},
        {"ComboInitSplit", "Velikost pro rozdělení při spuštění programu:"},
        {"EditOInitPath", "Cesta pro otevírání:"},
        {"EditSInitPath", "Cesta pro ukládání:"},
        {"EditBufferSize", "Velikost bufferu (v Bytech):"},
        {"SpinRecoveryParts", "Kolik dílů obnovovací data obnoví"},
        {"Memo1", "Informace"},
        {"Image1", "Quillet: brk a hromádka disket"},
    };
    // Every field of the window is in the table (a combo box's or a spin
    // box's own edit speaks through its box).
    std::map<std::string, std::string> heard;
    QList<QWidget*> fields;
    for (QLineEdit* edit : window->findChildren<QLineEdit*>())
        if (!qobject_cast<QComboBox*>(edit->parentWidget()) && !qobject_cast<QAbstractSpinBox*>(edit->parentWidget()))
            fields << edit;
    for (QComboBox* combo : window->findChildren<QComboBox*>()) fields << combo;
    for (QAbstractSpinBox* spin : window->findChildren<QAbstractSpinBox*>()) fields << spin;
    fields << Find<QWidget>("Memo1") << Find<QWidget>("Image1");
    std::map<std::string, std::string> labelledBy;
    for (QWidget* field : fields) {
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(field);
        ASSERT_NE(spoken, nullptr) << field->objectName().toStdString();
        const std::string name = field->objectName().toStdString();
        // On this desktop a combo box's name is its text; readers take its
        // label from the label relation.
        heard[name] = qobject_cast<QComboBox*>(field) ? expected.at(name) : spoken->text(QAccessible::Name).toStdString();
        // The group's caption may follow; the label beside the field comes first.
        const auto labels = spoken->relations(QAccessible::Label);
        if (!labels.isEmpty()) labelledBy[name] = labels.first().first->text(QAccessible::Name).toStdString();
    }
    EXPECT_EQ(heard, expected);
    // The relation names the label itself, the arrow included.
    std::map<std::string, std::string> relations = expected;
    relations.erase("Memo1");
    relations.erase("Image1");
    relations.erase("SpinRecoveryParts");  // beside a check box, not a label
    relations["EditRestSizeSplit"] = "<- a jeden o této veliosti";
    relations["EditSizeMerge"] = "<- celková velikost";
    EXPECT_EQ(labelledBy, relations);
}

// Each check box is heard as what it does; the short text of the recovery
// data's box is said in full, as the other boxes of the page say theirs.
TEST_F(OpenFile, ScreenReadersHearEachCheckBoxByWhatItDoes) {
    const std::map<std::string, std::string> expected = {
        {"CheckBoxBat", "Vytvářet BAT soubor"},
        {"CheckBoxChecksums", "Vytvářet kontrolní součty"},
        {"CheckBoxDelete", "Mazat již spojené soubory?"},
        {"CheckBoxRecovery", "Vytvářet obnovovací data"},
    };
    std::map<std::string, std::string> heard;
    for (QCheckBox* box : window->findChildren<QCheckBox*>()) {
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(box);
        ASSERT_NE(spoken, nullptr) << box->objectName().toStdString();
        heard[box->objectName().toStdString()] = spoken->text(QAccessible::Name).toStdString();
    }
    EXPECT_EQ(heard, expected);
}

}  // namespace
}  // namespace quillet::test
