// SPDX-License-Identifier: GPL-3.0-or-later
// What start-up gives every window: Qt's own dialogs in Czech (English when
// the system lacks the translations), the program icon and the desktop entry.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

#include "app/Artwork.h"
#include "app/CommandLine.h"
#include "app/Startup.h"
#include "files/PathHelpers.h"
#include "platform/Ui.h"
#include "support/Program.h"
#include "support/TempDir.h"
#include "support/WindowFixture.h"

// Readable failures for Qt's strings.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace quillet::test {
namespace {

// What the user reads in the real file dialog and in the question it asks.
struct DialogTexts {
    // Holds visible buttons only, sorted by SortedTexts, so expected lists must be written in that
    // order too: "&No" before "&Yes", but "&Ano" before "&Ne".
    QStringList buttons;
    QString lookIn;
    QString fileName;
    // Empty until a tick has read the question. RunRealDialog takes the empty string to mean that
    // the question is still to come.
    QString question;
    QStringList questionButtons;
};

// Sorting takes the platform's button order out of the comparison, and a hidden button is left out
// because the user can't read it. The mnemonic mark stays in the text and sorts before letters,
// which puts "&Save" ahead of "Cancel".
QStringList SortedTexts(const QList<QAbstractButton*>& buttons) {
    QStringList texts;
    for (const QAbstractButton* button : buttons) {
        if (button->isVisible()) texts << button->text();
    }
    texts.sort();
    return texts;
}

// Runs the real dialog (no seam installed) and answers as a user: type a
// name, press the accept button, read the question that comes up, press
// Escape on it, then cancel the dialog. beforeAccept runs just before the
// press.
DialogTexts RunRealDialog(TFileDialog& dialog, const QString& typed, const std::function<void()>& beforeAccept) {
    // The timer's lambda fills this by reference. That is sound because Execute below blocks in
    // its own event loop, so these locals outlive every tick that uses them.
    DialogTexts seen;
    // A QPointer turns null by itself when the dialog is destroyed, so a late tick can't touch a
    // dead widget. While it is null, the ticks are still looking for the dialog.
    QPointer<QFileDialog> box;
    // Tells two states apart once the dialog is found: the accept press is scheduled and a
    // question is expected, or there was no accept button and the dialog only has to be cancelled.
    bool accepted = false;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Without this limit of ten seconds a question that never comes would leave Execute
        // blocked and hang the test run. The poll stops first so that the failure is reported
        // once. Then the topmost modal window is closed before the file dialog, because an open
        // question would keep the dialog's own loop from ending.
        if (clock.elapsed() > 10000) {
            poll.stop();
            ADD_FAILURE() << "the dialog or its question never showed";
            if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
            if (box) box->reject();
            return;
        }
        // First phase: find the dialog among the top-level windows, since Execute gives the test
        // no pointer to it. Nothing is typed until the window is exposed.
        if (!box) {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* found = qobject_cast<QFileDialog*>(w);
                if (found && found->isVisible()) box = found;
            }
            if (!box || !QTest::qWaitForWindowExposed(box)) return;
            auto* buttons = box->findChild<QDialogButtonBox*>();
            auto* edit = box->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            auto* lookIn = box->findChild<QLabel*>(QStringLiteral("lookInLabel"));
            auto* fileName = box->findChild<QLabel*>(QStringLiteral("fileNameLabel"));
            // The object names are those of Qt's widget-based dialog, which a native dialog would
            // not have. All of them are needed below, so a missing one fails the test and rejects
            // the dialog, which lets Execute return.
            if (!buttons || !edit || !lookIn || !fileName) {
                ADD_FAILURE() << "the file dialog lacks its buttons, name box or labels";
                poll.stop();
                box->reject();
                return;
            }
            // The texts are read before anything is typed or pressed, so they are what the user
            // sees on opening the dialog.
            seen.buttons = SortedTexts(buttons->buttons());
            seen.lookIn = lookIn->text();
            seen.fileName = fileName->text();
            edit->setFocus();
            // Selecting everything makes the typed name replace any text already in the box
            // instead of being added to it.
            edit->selectAll();
            QTest::keyClicks(edit, typed);
            // The question runs its own loop: press from outside this tick.
            QAbstractButton* accept = buttons->button(
                dialog.kind == TFileDialog::Kind::Save ? QDialogButtonBox::Save : QDialogButtonBox::Open);
            // Runs after the typing and before the press is even queued. The open case uses this
            // to delete its file at the one moment when the name has been entered but not yet
            // checked.
            if (beforeAccept) beforeAccept();
            // The zero timer calls click once this handler has returned to the event loop. A click
            // made right here would return only after the question was closed, while the tick that
            // closes the question could not do its work until then.
            if (accept) QTimer::singleShot(0, accept, &QAbstractButton::click);
            accepted = accept != nullptr;
            return;
        }
        // Second phase: the question is modal on top of the file dialog, so it is the active modal
        // widget. Until it shows, the cast gives null, because the active modal widget is the file
        // dialog itself.
        auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (question && question->isVisible()) {
            seen.question = question->text();
            seen.questionButtons = SortedTexts(question->buttons());
            // Escape dismisses only the question. The file dialog stays open, and a later tick
            // finds the question's text filled in and goes on to cancel.
            QTest::keyClick(question, Qt::Key_Escape);
            return;
        }
        // With the press scheduled and no text read, the poll keeps running, and the time limit
        // above catches a question that never comes. Without an accept button this test is false,
        // so the dialog is cancelled at once.
        if (accepted && seen.question.isEmpty()) return;  // still waiting for it
        poll.stop();
        if (auto* buttons = box->findChild<QDialogButtonBox*>()) {
            if (QAbstractButton* cancel = buttons->button(QDialogButtonBox::Cancel)) cancel->click();
        }
        // A fallback for a dialog that has no Cancel button or did not close on it. Execute must
        // return in either case.
        if (box->isVisible()) box->reject();
    });
    poll.start(10);
    // Blocks until the ticks have closed the dialog, so the texts are complete only after this
    // line.
    EXPECT_FALSE(dialog.Execute(nullptr)) << "the dialog was cancelled, it must not answer";
    return seen;
}

TEST(QtTexts, FileDialogsAndTheirQuestionsAreCzechWithTheSystemsTranslations) {
    TempDir dir;
    WriteFile(dir / "film.avi", "x");
    // The temporary folder holds only the test's own files and no Qt translations, which is what
    // makes it the English case.
    const QString noTranslations = QString::fromStdString(dir.path());
    struct Language {
        const char* what;
        QString folder;
        // Used twice: as the expected answer of CzechQtTexts() and to choose which of a case's two
        // sets of texts must appear.
        bool czech;
    };
    const Language languages[] = {
        {"Czech from the system's Qt", SystemQtTranslations(), true},
        {"no translations: English, and it still works", noTranslations, false},
    };
    struct Case {
        const char* what;
        TFileDialog::Kind kind;
        DialogOptions options;
        QString typed;
        // May be null, as in the save case, where nothing has to happen between typing and
        // pressing. RunRealDialog tests it before the call.
        std::function<void()> beforeAccept;
        DialogTexts english;
        DialogTexts czech;
    };
    const Case cases[] = {
        {"save over an existing file asks first",
         TFileDialog::Kind::Save,
         {.PathMustExist = true, .OverwritePrompt = true},
         QStringLiteral("film.avi"),
         nullptr,
         {{"&Save", "Cancel"}, "Look in:", "File &name:",
          "film.avi already exists.\nDo you want to replace it?", {"&No", "&Yes"}},
         {{"&Uložit", "Zrušit"}, "Hledat v:", "Název &souboru:",
          "Soubor film.avi již existuje.\nChcete jej nahradit?", {"&Ano", "&Ne"}}},
        {"open a file that went away after its name was typed",
         TFileDialog::Kind::Open,
         {.PathMustExist = true, .FileMustExist = true},
         QStringLiteral("zmizel.bin"),
         [&] { ::unlink((dir / "zmizel.bin").c_str()); },
         {{"&Open", "Cancel"}, "Look in:", "File &name:",
          "zmizel.bin\nFile not found.\nPlease verify the correct file name was given.", {"OK"}},
         {{"&Otevřít", "Zrušit"}, "Hledat v:", "Název &souboru:",
          "zmizel.bin\nSoubor se nepodařilo nalézt.\nOvěřte, prosím, že byl zadán správný název souboru.",
          {"OK"}}},
    };
    for (const auto& language : languages) {
        SCOPED_TRACE(language.what);
        // Built anew for each language and before that language's dialogs, which all run while it
        // is alive.
        ApplicationSetup setup(language.folder);
        EXPECT_EQ(setup.CzechQtTexts(), language.czech);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // The open case deletes this file, so it is written again for every case. Otherwise
            // the second language would start without it, and the file would no longer go away
            // after its name was typed.
            WriteFile(dir / "zmizel.bin", "x");
            TFileDialog dialog(c.kind, "Vyber soubor", c.options);
            // The cases type bare names such as "film.avi", and this makes the dialog look for
            // them in the temporary folder.
            dialog.InitialDir = dir.path();
            const DialogTexts seen = RunRealDialog(dialog, c.typed, c.beforeAccept);
            const DialogTexts& expected = language.czech ? c.czech : c.english;
            EXPECT_EQ(seen.buttons, expected.buttons);
            EXPECT_EQ(seen.lookIn, expected.lookIn);
            EXPECT_EQ(seen.fileName, expected.fileName);
            EXPECT_EQ(seen.question, expected.question);
            EXPECT_EQ(seen.questionButtons, expected.questionButtons);
        }
    }
}

using DesktopIdentity = WindowTest;

TEST_F(DesktopIdentity, WindowAndPromptCarryTheProgramIconAndTheEntryName) {
    // Both values are global to the process. Clearing them first means that what is checked below
    // was set by the ApplicationSetup built here and not left over from earlier.
    QApplication::setWindowIcon(QIcon());
    QGuiApplication::setDesktopFileName(QString());
    ApplicationSetup setup;
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("cz.tulvane.Quillet"));
    const QImage drawn = ProgramIcon().pixmap(48).toImage();
    // The icons the windows hand to the desktop while they are shown.
    QIcon windowIcon, promptIcon;
    windowIcon = window->windowHandle()->icon();
    // The prompt's icon is read from its native window while it is on screen, so the callback must
    // be in place before Ask is called. The icon is copied out, and the click on Button2 then
    // answers the prompt.
    WhenShown(prompt, [&] {
        promptIcon = prompt->windowHandle()->icon();
        prompt->Button2->click();
    });
    prompt->Ask(QStringLiteral("film.avi.004 nenalezen. Co teď?"));
    for (const auto& [what, icon] : {std::pair{"window", windowIcon}, std::pair{"prompt", promptIcon}}) {
        SCOPED_TRACE(what);
        for (int size : kProgramIconSizes) {
            // Asks for each exact size among those the icon offers. A picture merely scaled from
            // another size would not satisfy this.
            EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
        }
        // QImage counts images of different pixel formats as unequal, so the format is aligned
        // first and only the pixels decide.
        EXPECT_EQ(icon.pixmap(48).toImage().convertToFormat(drawn.format()), drawn);
    }
}

TEST(CommandLineOptions, AreReadBeforeAnyWindow) {
    using Action = CommandLine::Action;
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::string file;
        // What is left for Qt, with the program name first and the original order kept. From
        // "-style fusion a.001 --platform offscreen" the file a.001 is taken out and the other
        // arguments stay as they were.
        std::vector<std::string> qt;
        std::string error;
    };
    const Case cases[] = {
        {{"quillet"}, Action::Run, "", {"quillet"}, ""},
        {{"quillet", "film.avi"}, Action::Run, "film.avi", {"quillet"}, ""},
        {{"quillet", "--help"}, Action::Help, "", {}, ""},
        {{"quillet", "-h", "film.avi"}, Action::Help, "", {}, ""},
        {{"quillet", "film.avi", "--version"}, Action::Version, "", {}, ""},
        // After "--" everything is a file, also what looks like an option.
        {{"quillet", "--", "--help"}, Action::Run, "--help", {"quillet"}, ""},
        {{"quillet", "-"}, Action::Run, "-", {"quillet"}, ""},
        // Qt's own options go to Qt, with their values.
        {{"quillet", "-style", "fusion", "a.001", "--platform", "offscreen", "-reverse", "-stylesheet=x.qss"},
         Action::Run, "a.001",
         {"quillet", "-style", "fusion", "--platform", "offscreen", "-reverse", "-stylesheet=x.qss"}, ""},
        {{"quillet", "-x"}, Action::Error, "", {}, "quillet: neznámá volba „-x“\nVíce informací: quillet --help\n"},
        {{"quillet", "--versio"}, Action::Error, "", {}, "quillet: neznámá volba „--versio“\nVíce informací: quillet --help\n"},
        {{"quillet", "--reverse=yes"}, Action::Error, "", {}, "quillet: neznámá volba „--reverse=yes“\nVíce informací: quillet --help\n"},
        {{"quillet", "-style"}, Action::Error, "", {}, "quillet: volba „-style“ potřebuje hodnotu\nVíce informací: quillet --help\n"},
        {{"quillet", "a", "b"}, Action::Error, "", {}, "quillet: lze otevřít jen jeden soubor\nVíce informací: quillet --help\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const CommandLine line = ParseCommandLine(c.args);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.error, c.error);
        // For help, version and error rows only the action and the error text are checked. Their
        // empty file and Qt lists are not compared with anything.
        if (c.action != Action::Run) continue;
        EXPECT_EQ(line.file, c.file);
        EXPECT_EQ(line.qtArguments, c.qt);
    }
}

// The modes without a window take their file and options in any order,
// with a value after the option or joined to it by "=".
TEST(CommandLineOptions, ModesWithoutAWindowTakeTheirOptions) {
    using Action = CommandLine::Action;
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::string file;
        // Filled by position: part size, output, batch file, checksums, the two flags for --delete
        // and --force, then recovery. Checksums are on unless --no-checksums is given, and a join
        // has part size 0. "--size=4K" gives 4 * 1024 = 4096.
        TerminalOptions options;
    };
    const Case cases[] = {
        {{"quillet", "--split", "film.avi", "--size", "1000"}, Action::Split, "film.avi", {1000, "", false, true, false, false}},
        {{"quillet", "--size=4K", "--no-checksums", "--bat", "--output", "-", "--split=film.avi"},
         Action::Split, "film.avi", {4096, "-", true, false, false, false}},
        {{"quillet", "--join", "film.avi.001", "--output", "-"}, Action::Join, "film.avi.001", {0, "-", false, true, false, false}},
        {{"quillet", "--force", "--output=out", "--delete", "--join", "a/film.avi.001"},
         Action::Join, "a/film.avi.001", {0, "out", false, true, true, true}},
        {{"quillet", "--check", "film.avi.001"}, Action::Check, "film.avi.001", {}},
        {{"quillet", "--recovery", "--split", "film.avi", "--size", "1000"},
         Action::Split, "film.avi", {1000, "", false, true, false, false, true}},
        // A value is taken as it is, also one that looks like an option.
        {{"quillet", "--split", "--size", "--size", "1"}, Action::Split, "--size", {1, "", false, true, false, false}},
        {{"quillet", "--", "--split", "x"}, Action::Error, "", {}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const CommandLine line = ParseCommandLine(c.args);
        EXPECT_EQ(line.action, c.action) << line.error;
        // The error row has "--split" and "x" after "--", which makes both of them files, and only
        // one is accepted. The wording of that error is checked in the test above.
        if (c.action == Action::Error) continue;
        EXPECT_EQ(line.file, c.file);
        EXPECT_EQ(line.error, "");
        EXPECT_EQ(line.options.partSize, c.options.partSize);
        EXPECT_EQ(line.options.output, c.options.output);
        EXPECT_EQ(line.options.writeBat, c.options.writeBat);
        EXPECT_EQ(line.options.writeChecksums, c.options.writeChecksums);
        EXPECT_EQ(line.options.deleteJoined, c.options.deleteJoined);
        EXPECT_EQ(line.options.force, c.options.force);
        EXPECT_EQ(line.options.writeRecovery, c.options.writeRecovery);
    }
}

// Where a program of that name is found on PATH; empty where it is not.
std::string OnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    // Walks the colon-separated folders. For "/usr/bin:/bin" (13 characters) the first colon is at
    // 8, so "/usr/bin" is tried and the walk goes on at 9. No further colon is found, min turns
    // npos into 13, "/bin" is tried, and the next start, 14, ends the loop.
    for (std::size_t at = 0; at <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', at), folders.size());
        const std::string candidate = folders.substr(at, end - at) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return {};
}

// --size is read as split -b reads it: every text held against what the
// real split makes of it, where it is installed; split takes a text when
// the program does, and cuts its first part of the same size.
TEST(CommandLineOptions, PartSizesReadAsSplitReadsThem) {
    constexpr std::int64_t kKi = 1024, kMi = kKi * kKi, kGi = kMi * kKi, kTi = kGi * kKi;
    // The upper bound, 2^63 - 1. The table has rows on both sides of it: 18014398509481983b is
    // 2^63 - 512 and is accepted, while 18014398509481984b is exactly 2^63 and is refused.
    // Likewise 8388607T fits and 8388608T does not.
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    // An empty optional means that the text must be refused. In the accepted rows a bare letter or
    // one with "iB" counts in powers of 1024, one with "B" in powers of 1000, and "b" is 512. A
    // suffix without a number means one unit, but not after a sign or a space. Only k and m may be
    // lower case.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"1000", 1000},
        {"010", 10},  // decimal, not octal
        {"+42", 42},
        {" \t\n42", 42},
        {"00000000000000000000000000001", 1},
        {"b", 512},
        {"3b", 3 * 512},
        {"K", kKi},
        {"kB", 1000},
        {"4K", 4 * kKi},
        {"4k", 4 * kKi},
        {"4KiB", 4 * kKi},
        {"4kiB", 4 * kKi},
        {"4KB", 4000},
        {"4kB", 4000},
        {"3M", 3 * kMi},
        {"3m", 3 * kMi},
        {"3MiB", 3 * kMi},
        {"3miB", 3 * kMi},
        {"3MB", 3000000},
        {"3mB", 3000000},
        {"1G", kGi},
        {"4G", 4 * kGi},  // past 32 bits
        {"2GiB", 2 * kGi},
        {"5GB", 5000000000},
        {"2T", 2 * kTi},
        {"2TiB", 2 * kTi},
        {"2TB", 2000000000000},
        {"1P", kTi * kKi},
        {"1PB", 1000000000000000},
        {"7E", 7 * kTi * kMi},
        {"9EB", 9000000000000000000},
        {"EiB", kTi * kMi},
        {"4295167296", 4295167296},  // no wrap at 2^32
        {"99999999999999", 99999999999999},
        {"9223372036854775807", kMost},
        {"18014398509481983b", 18014398509481983 * 512},
        {"8388607T", 8388607 * kTi},
        // Refused, each as split refuses it.
        {"", std::nullopt},
        {"0", std::nullopt},
        {"00", std::nullopt},
        {"0K", std::nullopt},
        {"+0", std::nullopt},
        {"-0", std::nullopt},
        {"-5", std::nullopt},
        {"-4293918720", std::nullopt},
        {"-K", std::nullopt},
        {"+K", std::nullopt},
        {" K", std::nullopt},
        {"+ 10", std::nullopt},
        {"++10", std::nullopt},
        {"10 ", std::nullopt},
        {"10 K", std::nullopt},
        {"700 MB", std::nullopt},
        {"1457664 (3.5 HD)", std::nullopt},
        {"1457664abc", std::nullopt},
        {"1.5M", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"10kb", std::nullopt},
        {"10Kb", std::nullopt},
        {"10KIB", std::nullopt},
        {"10Kib", std::nullopt},
        {"10bB", std::nullopt},
        {"10B", std::nullopt},
        {"10iB", std::nullopt},
        {"B", std::nullopt},
        {"iB", std::nullopt},
        {"1g", std::nullopt},
        {"1t", std::nullopt},
        {"1mb", std::nullopt},
        {"1KiB ", std::nullopt},
        {"10Kx", std::nullopt},
        {"10KBx", std::nullopt},
        {"1kk", std::nullopt},
        {"1KM", std::nullopt},
        {"1w", std::nullopt},
        {"1R", std::nullopt},
        {"1Q", std::nullopt},
        // Past 64 bits: no part size, never a wrapped one.
        {"9223372036854775808", std::nullopt},
        {"18446744073709551617", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"99999999999999999999K", std::nullopt},
        {"9223372036854775807b", std::nullopt},
        {"18014398509481984b", std::nullopt},
        {"8388608T", std::nullopt},
        {"8E", std::nullopt},
        {"8EiB", std::nullopt},
        {"10EB", std::nullopt},
        {"1Z", std::nullopt},
        {"1ZB", std::nullopt},
        {"Y", std::nullopt},
    };
    for (const auto& [text, size] : cases) EXPECT_EQ(ReadPartSize(text), size) << "„" << text << "“";

    const std::string split = OnPath("split");
    // The skip comes after the loop above, so the program's own reading has been checked by then,
    // and only the comparison with split is left out.
    if (split.empty()) GTEST_SKIP() << "no split on PATH: the program's reading is checked alone";
    TempDir dir;
    for (const auto& [text, size] : cases) {
        SCOPED_TRACE("„" + text + "“");
        const std::string folder = dir / ("case" + std::to_string(&text - &cases[0].first));
        // Each split writes a part named xaa, so cases sharing a folder could read each other's
        // result. mkdir fails on a folder that already exists, which would stop the test here.
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        // One byte more than a part where that is small enough to write,
        // else a few bytes: split's first part tells the size it read.
        const std::int64_t small = size && *size <= 4 * kMi ? *size + 1 : 3;
        WriteFile(folder + "/in", std::string(static_cast<std::size_t>(small), 'x'));
        ProgramRun::Options in;
        in.folder = folder;
        const Finished ran = RunProgram(split, {"-b", text, "in"}, in);
        ASSERT_TRUE(ran.exited);
        if (!size) {
            EXPECT_NE(ran.status, 0) << "split took it";
            EXPECT_NE(ran.err.find("invalid number of bytes"), std::string::npos) << ran.err;
            // The program refuses it as wrong use, quoting it.
            const Finished quillet = RunProgram(QUILLET_PROGRAM, {"--split", "in", "--size", text}, in);
            // The text is passed as a separate argument, so even an empty one or one starting with
            // "-" reaches --size as its value. For the empty text the quoted form looked for below
            // is just the pair of quotation marks.
            EXPECT_EQ(quillet.status, kUsageExitStatus);
            EXPECT_NE(quillet.err.find("„" + text + "“"), std::string::npos) << quillet.err;
            continue;
        }
        EXPECT_EQ(ran.status, 0) << ran.err;
        // For "4K" the input is 4097 bytes and xaa must have 4096. For "1G" the input is only 3
        // bytes, all of which land in xaa, so that row shows that split accepts the text but not
        // the size it read.
        EXPECT_EQ(FileSizeOf(folder + "/xaa"), std::min(*size, small));
    }
}

// The real program, with no display anywhere in its environment.
TEST(CommandLineOptions, HelpAndVersionNeedNoDisplayAndUnknownOptionsEndWithStatusTwo) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes too, because a value such as "offscreen" inherited from the test run
    // would let the program open its window without a display.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(name));
    struct Case {
        QStringList args;
        // Three outcomes are told apart: 0 for a request that was answered, 2 for wrong usage and
        // 1 for a window that can't be opened.
        int status;
        std::string out;
        std::string err;
    };
    const std::string noDisplay =
        "Quillet needs a graphical display, and there is none here (DISPLAY is not set).\n"
        "Start it from a desktop session, or under a virtual display: xvfb-run -a quillet\n";
    const Case cases[] = {
        {{QStringLiteral("--help")}, 0, HelpText(), ""},
        {{QStringLiteral("-h")}, 0, HelpText(), ""},
        {{QStringLiteral("--version")}, 0, VersionText(), ""},
        {{QStringLiteral("--bogus")}, 2, "", "quillet: neznámá volba „--bogus“\nVíce informací: quillet --help\n"},
        {{QStringLiteral("a"), QStringLiteral("b")}, 2, "", "quillet: lze otevřít jen jeden soubor\nVíce informací: quillet --help\n"},
        // A file to open still needs a window, and says so.
        {{QStringLiteral("film.avi")}, 1, "", noDisplay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(QUILLET_PROGRAM), c.args);
        // Also false when the program could not be started. The exit code and the output below
        // mean something only after it has finished, so the test stops here otherwise.
        ASSERT_TRUE(program.waitForFinished(30000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), c.status);
        EXPECT_EQ(program.readAllStandardOutput().toStdString(), c.out);
        // Both streams are compared whole, so one extra warning on standard error fails the row,
        // even for --help.
        EXPECT_EQ(program.readAllStandardError().toStdString(), c.err);
    }
    // The help is Czech and names every option the program takes.
    EXPECT_NE(HelpText().find("Použití: quillet [VOLBA...] [SOUBOR]"), std::string::npos);
    for (const char* option : {"-h, --help", "--version", "--split SOUBOR", "--join DÍL.001", "--check DÍL.001",
                               "--size VELIKOST", "--output JMÉNO", "--bat", "--no-checksums", "--recovery", "--delete", "--force"})
        EXPECT_NE(HelpText().find(option), std::string::npos) << option;
}

// The program opens its window through its module, as from a desktop: the
// module is loaded, the window's handlers are in place and its message loop
// takes the signal in, and the program then ends by it, as a shell expects.
TEST(CommandLineOptions, TheProgramOpensItsWindowThroughItsModule) {
    TempDir dir;
    WriteFile(dir / "film.avi", PatternBytes(3000));
    // XDG_CONFIG_HOME points into the temporary folder, so the run does not depend on the
    // configuration of whoever runs the tests.
    const WindowStart start =
        StartWindowAndStop(QUILLET_PROGRAM, {dir / "film.avi"}, QUILLET_WINDOW_MODULE, {"XDG_CONFIG_HOME=" + (dir / "config")});
    EXPECT_TRUE(start.handling) << start.end.err;
    EXPECT_TRUE(start.moduleMapped);
    // The process has to die of the signal itself and not catch it and exit with a status. Only
    // then does a shell report 128 + 15 = 143 for SIGTERM.
    EXPECT_FALSE(start.end.exited);
    EXPECT_EQ(start.end.signal, SIGTERM) << start.end.err;
    EXPECT_EQ(start.end.out, "");
}

// A signal that the shell set to be ignored (nohup, a background job)
// stays ignored by the window too; another still ends it, by itself.
TEST(CommandLineOptions, TheWindowLeavesAnIgnoredSignalIgnored) {
    TempDir dir;
    WriteFile(dir / "film.avi", PatternBytes(3000));
    ProgramRun::Options options;
    options.env = {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + (dir / "config")};
    // After -c the first argument becomes $0, here the program, and the file becomes "$@". An
    // ignored signal stays ignored across exec, whereas a handler would not survive it. Since exec
    // replaces the shell, the process id of the run is that of the program.
    ProgramRun run("/bin/sh", {"-c", "trap '' HUP; exec \"$0\" \"$@\"", QUILLET_PROGRAM, dir / "film.avi"}, options);
    ASSERT_TRUE(run.Started());
    // The masks are worth reading only once the program has installed its handlers. A caught
    // SIGTERM is the sign of that.
    ASSERT_TRUE(WaitUntilCaught(run.Pid(), SIGTERM, 60));
    // The kernel's masks keep signal n in bit n - 1, so SIGHUP, which is 1, is the lowest bit. It
    // must be set among the ignored signals and clear among the caught ones.
    EXPECT_NE(SignalMask(run.Pid(), "SigIgn:") & (1ULL << (SIGHUP - 1)), 0u);
    EXPECT_EQ(SignalMask(run.Pid(), "SigCgt:") & (1ULL << (SIGHUP - 1)), 0u);
    run.Signal(SIGHUP);  // dropped by the kernel
    // Sent after SIGHUP on purpose: had the first signal taken effect, the program would have
    // ended by SIGHUP and the check of the ending signal below would fail.
    run.Signal(SIGTERM);
    const Finished end = run.Wait();
    EXPECT_FALSE(end.exited) << end.status;
    EXPECT_EQ(end.signal, SIGTERM) << end.err;
}

}  // namespace
}  // namespace quillet::test
