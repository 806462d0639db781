// SPDX-License-Identifier: GPL-3.0-or-later
// The framework pieces under the window logic: dispatcher, reports, dialogs.
#include <sys/stat.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPushButton>
#include <QLineEdit>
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

TEST(FileDialog, ConfirmTakesTheChosenPathCancelKeepsTheOldOne) {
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

}  // namespace
}  // namespace quillet::test
