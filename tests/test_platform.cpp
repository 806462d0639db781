// SPDX-License-Identifier: GPL-3.0-or-later
// The framework pieces under the window logic: dispatcher, reports, dialogs.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QLineEdit>
#include <QScreen>
#include <QTreeView>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "platform/Exception.h"
#include "platform/Ui.h"
#include "support/ScriptedDialogs.h"
#include "support/TempDir.h"

namespace quillet::test {
namespace {

TEST(Dispatch, ReportsWhateverAHandlerThrowsAndGoesOn) {
    ScriptedDialogs dialogs;
    Dispatch(nullptr, [] { throw Exception("Failed to get data for 'create bat'"); });
    Dispatch(nullptr, [] { throw std::runtime_error("disk on fire"); });
    Dispatch(nullptr, [] { throw 42; });
    bool ran = false;
    Dispatch(nullptr, [&] { ran = true; });
    EXPECT_TRUE(ran);
    ASSERT_EQ(dialogs.messages.size(), 3u);
    EXPECT_EQ(dialogs.messages[0].caption, "Quillet v 2.0");
    EXPECT_EQ(dialogs.messages[0].text, "Failed to get data for 'create bat'.");
    EXPECT_EQ(dialogs.messages[0].icon, MessageIcon::Error);
    EXPECT_EQ(dialogs.messages[1].text, "disk on fire.");
    EXPECT_EQ(dialogs.messages[2].caption, "Quillet v 2.0");
}

TEST(Dispatch, FailureMessageIsPozorWithoutIcon) {
    ScriptedDialogs dialogs;
    ShowFailure(nullptr, "Nemohu otevřít vstupní soubor");
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].caption, "Pozor!");
    EXPECT_EQ(dialogs.messages[0].text, "Nemohu otevřít vstupní soubor");
    EXPECT_EQ(dialogs.messages[0].icon, MessageIcon::None);
}

// The settings' folder (where the folder last used is kept) inside a test's
// own folder while it lives, never the user's.
class OwnConfigHome {
public:
    explicit OwnConfigHome(const TempDir& dir) : home_(dir / "config") {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
        ::mkdir(home_.c_str(), 0755);
        ::mkdir((home_ + "/quillet").c_str(), 0755);
        Use(home_);
    }
    ~OwnConfigHome() {
        if (old_)
            ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }
    static void Use(const std::string& home) { ::setenv("XDG_CONFIG_HOME", home.c_str(), 1); }
    const std::string& home() const { return home_; }

private:
    std::string home_;
    std::optional<std::string> old_;
};

TEST(FileDialog, ConfirmTakesTheChosenPathCancelKeepsTheOldOne) {
    TempDir dir;
    OwnConfigHome config(dir);
    ScriptedDialogs dialogs;
    TFileDialog dialog(TFileDialog::Kind::Open, "Vyber", {.FileMustExist = true});
    dialog.FileName = "/old/name";
    dialogs.Choose("/new/name");
    dialog.Execute(nullptr);
    EXPECT_EQ(dialog.FileName, "/new/name");
    dialogs.Cancel();
    dialog.Execute(nullptr);
    EXPECT_EQ(dialog.FileName, "/new/name");
}

// The real dialog, driven like a user would: it must open in the initial
// folder with the held name in its name box and the given title.
TEST(FileDialog, RealDialogShowsTitleFolderAndHeldName) {
    TempDir dir;
    OwnConfigHome config(dir);
    WriteFile(dir / "film.avi", "x");
    ::mkdir((dir / "start").c_str(), 0755);
    struct Case {
        const char* what;
        std::string initialDir;
        std::string heldName;
        TFileDialog::Kind kind;
        std::string expectFolder;
        QString expectNameBox;
    };
    const Case cases[] = {
        {"save proposes the base name in its folder", "", dir / "film.avi", TFileDialog::Kind::Save,
         dir.path(), QStringLiteral("film.avi")},
        {"open starts in the initial folder", dir / "start", "", TFileDialog::Kind::Open, dir / "start",
         QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TFileDialog dialog(c.kind, "Vyber soubor k rozdělení", {.PathMustExist = true});
        dialog.InitialDir = c.initialDir;
        dialog.FileName = c.heldName;
        QString title, folder, nameBox;
        // Answer as a user would once the dialog is up: type a name, press
        // the dialog's own accept button.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QFileDialog*>(w);
                if (!box || !box->isVisible()) continue;
                poll.stop();
                title = box->windowTitle();
                folder = box->directory().absolutePath();
                auto* edit = box->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                auto* buttons = box->findChild<QDialogButtonBox*>();
                if (!edit || !buttons) {
                    box->reject();
                    return;
                }
                nameBox = edit->text();
                box->activateWindow();
                EXPECT_TRUE(QTest::qWaitForWindowActive(box));
                edit->setFocus();
                edit->selectAll();
                QTest::keyClicks(edit, QStringLiteral("chosen.bin"));
                QAbstractButton* accept = buttons->button(c.kind == TFileDialog::Kind::Save ? QDialogButtonBox::Save
                                                                                           : QDialogButtonBox::Open);
                if (accept) accept->click();
                if (box->isVisible()) box->reject();
            }
        });
        poll.start(10);
        EXPECT_TRUE(dialog.Execute(nullptr) || c.kind == TFileDialog::Kind::Open);
        EXPECT_EQ(title, QStringLiteral("Vyber soubor k rozdělení"));
        EXPECT_EQ(folder, QString::fromStdString(c.expectFolder));
        EXPECT_EQ(nameBox, c.expectNameBox);
        if (c.kind == TFileDialog::Kind::Save) {
            EXPECT_EQ(dialog.FileName, dir / "chosen.bin");
        }
    }
}

// With no folder of its own and no name held, a dialog starts where the
// last one was confirmed, in this run and, from the settings' folder, the
// next; its own initial folder and a held name's folder come first.
TEST(FileDialog, StartsInTheFolderLastUsedWhenItHoldsNoFolder) {
    TempDir dir;
    OwnConfigHome config(dir);
    ScriptedDialogs dialogs;
    for (const char* folder : {"/a", "/b", "/c"}) ::mkdir((dir.path() + folder).c_str(), 0755);
    TFileDialog open(TFileDialog::Kind::Open, "Vyber", {});
    EXPECT_EQ(StartFolder(open), "");
    dialogs.Choose(dir / "a/part.001");
    ASSERT_TRUE(open.Execute(nullptr));
    EXPECT_EQ(ReadFile(config.home() + "/quillet/last-folder"), dir / "a/" + "\n");

    struct Case {
        const char* what;
        std::string initialDir;
        std::string heldName;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing of its own: the folder last used", "", "", dir / "a/"},
        {"a bare name: the folder last used", "", "joined.avi", dir / "a/"},
        {"a held name's folder", "", dir / "b/joined.avi", dir / "b/"},
        {"its initial folder first", dir / "c", dir / "b/joined.avi", dir / "c"},
        {"a held name in a folder that is gone", "", dir / "gone/x", dir / "a/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFileDialog save(TFileDialog::Kind::Save, "Zadej", {});
        save.InitialDir = c.initialDir;
        save.FileName = c.heldName;
        EXPECT_EQ(StartFolder(save), c.expected);
    }
    // A cancelled dialog moves nothing; a confirmed one anywhere does.
    dialogs.Cancel();
    open.Execute(nullptr);
    EXPECT_EQ(StartFolder(TFileDialog(TFileDialog::Kind::Open, "", {})), dir / "a/");
    dialogs.Choose(dir / "b/other");
    open.Execute(nullptr);
    EXPECT_EQ(StartFolder(TFileDialog(TFileDialog::Kind::Open, "", {})), dir / "b/");

    // Another user's settings know nothing of it; this one's, read afresh as
    // at the next start, do.
    const std::string otherHome = dir / "other";
    ::mkdir(otherHome.c_str(), 0755);
    OwnConfigHome::Use(otherHome);
    EXPECT_EQ(StartFolder(TFileDialog(TFileDialog::Kind::Open, "", {})), "");
    OwnConfigHome::Use(config.home());
    EXPECT_EQ(StartFolder(TFileDialog(TFileDialog::Kind::Open, "", {})), dir / "b/");
    // A folder that is gone since is not offered.
    ::rmdir((dir / "b").c_str());
    EXPECT_EQ(StartFolder(TFileDialog(TFileDialog::Kind::Open, "", {})), "");
}

// The real dialog opens in that folder, its list's columns as wide as what
// they show.
TEST(FileDialog, RealDialogOpensInTheFolderLastUsedWithItsColumnsWhole) {
    TempDir dir;
    OwnConfigHome config(dir);
    ::mkdir((dir / "last").c_str(), 0755);
    WriteFile(dir / "last/film.avi.001", std::string(1500, 'x'));
    WriteFile(config.home() + "/quillet/last-folder", dir / "last/" + "\n");
    TFileDialog dialog(TFileDialog::Kind::Open, "Vyberte další soubor", {.FileMustExist = true});
    QString folder;
    std::vector<std::pair<int, int>> columns;  // shown, needed
    bool wholeList = false, plainEdit = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QFileDialog*>(w);
            if (!box || !box->isVisible()) continue;
            auto* list = box->findChild<QTreeView*>(QStringLiteral("treeView"));
            if (!list) {
                box->reject();
                return;
            }
            // Once the folder's file is listed.
            if (list->model()->rowCount(list->rootIndex()) == 0) return;
            poll.stop();
            folder = box->directory().absolutePath();
            QApplication::processEvents();
            const QAbstractItemView* view = list;
            for (int column = 1; column <= 3; ++column)
                columns.emplace_back(list->header()->sectionSize(column), view->sizeHintForColumn(column));
            // Every column in view at once, and the name typed into a plain edit.
            wholeList = list->header()->length() <= list->viewport()->width();
            auto* nameBox = box->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            plainEdit = nameBox && !qobject_cast<QComboBox*>(nameBox->parentWidget());
            box->reject();
        }
    });
    poll.start(10);
    EXPECT_FALSE(dialog.Execute(nullptr));
    EXPECT_EQ(folder, QString::fromStdString(dir / "last"));
    ASSERT_EQ(columns.size(), 3u);
    for (const auto& [shown, needed] : columns) EXPECT_GE(shown, needed);
    EXPECT_TRUE(wholeList);
    EXPECT_TRUE(plainEdit);
}

struct BoxSeen {
    QRect box;        // the box's frame
    int width;        // inside the frame
    QRect text;       // its text's label, in the box
    int textWidth;    // the text as drawn
    QRect screen;
};

// Shows a message through the real boxes and looks at the box once it is up.
BoxSeen ShowReal(const std::function<void()>& show) {
    InstallSeam(nullptr);
    BoxSeen seen{};
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        poll.stop();
        QApplication::processEvents();
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        if (label) {
            seen.text = label->geometry();
            seen.textWidth = label->fontMetrics().horizontalAdvance(label->text());
        }
        seen.box = box->frameGeometry();
        seen.width = box->width();
        seen.screen = box->screen()->availableGeometry();
        box->accept();
    });
    poll.start(5);
    show();
    return seen;
}

// A box without an icon has no room kept for one: its text has the same
// margin on both sides, or sits centred over wider buttons.
TEST(MessageBox, TextWithoutAnIconIsCentredInTheBox) {
    struct Case {
        const char* what;
        std::function<void()> show;
    };
    const Case cases[] = {
        {"a long failure", [] { ShowFailure(nullptr, "Nemohu otevřít vstupní soubor /tmp/nějaký/delší/soubor.avi"); }},
        {"a short failure", [] { ShowFailure(nullptr, "Hotovo"); }},
        {"a question", [] { AskYesNo(nullptr, "Práce ještě není hotová -> přerušit ji?"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BoxSeen seen = ShowReal(c.show);
        ASSERT_FALSE(seen.box.isEmpty());
        const int left = seen.text.left();
        const int right = seen.width - seen.text.right() - 1;
        EXPECT_EQ(left, right);
        EXPECT_LE(seen.textWidth, seen.text.width());
    }
}

// A box asked for by a window not on the screen yet (the settings read as
// the main window is made) is centred on the screen, where that window
// comes, not at the screen's top left.
TEST(MessageBox, BoxOfAWindowNotShownYetIsCentredOnTheScreen) {
    QWidget hidden;
    hidden.resize(387, 305);
    for (bool report : {false, true}) {
        SCOPED_TRACE(report ? "error report" : "failure");
        const BoxSeen seen = ShowReal([&] {
            if (report)
                ShowErrorReport(&hidden, "Failed to get data for 'create bat'");
            else
                ShowFailure(&hidden, "Soubor nastavení je poškozený");
        });
        ASSERT_FALSE(seen.box.isEmpty());
        EXPECT_LE(std::abs(seen.box.center().x() - seen.screen.center().x()), 2);
        EXPECT_LE(std::abs(seen.box.center().y() - seen.screen.center().y()), 2);
    }
}

}  // namespace
}  // namespace quillet::test
