// SPDX-License-Identifier: GPL-3.0-or-later
// What start-up gives every window: Qt's own dialogs in Czech (English when
// the system lacks the translations), the program icon and the desktop entry.
#include <unistd.h>

#include <csignal>
#include <functional>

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
    QStringList buttons;
    QString lookIn;
    QString fileName;
    QString question;
    QStringList questionButtons;
};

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
    DialogTexts seen;
    QPointer<QFileDialog> box;
    bool accepted = false;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (clock.elapsed() > 10000) {
            poll.stop();
            ADD_FAILURE() << "the dialog or its question never showed";
            if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
            if (box) box->reject();
            return;
        }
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
            if (!buttons || !edit || !lookIn || !fileName) {
                ADD_FAILURE() << "the file dialog lacks its buttons, name box or labels";
                poll.stop();
                box->reject();
                return;
            }
            seen.buttons = SortedTexts(buttons->buttons());
            seen.lookIn = lookIn->text();
            seen.fileName = fileName->text();
            edit->setFocus();
            edit->selectAll();
            QTest::keyClicks(edit, typed);
            // The question runs its own loop: press from outside this tick.
            QAbstractButton* accept = buttons->button(
                dialog.kind == TFileDialog::Kind::Save ? QDialogButtonBox::Save : QDialogButtonBox::Open);
            if (beforeAccept) beforeAccept();
            if (accept) QTimer::singleShot(0, accept, &QAbstractButton::click);
            accepted = accept != nullptr;
            return;
        }
        auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (question && question->isVisible()) {
            seen.question = question->text();
            seen.questionButtons = SortedTexts(question->buttons());
            QTest::keyClick(question, Qt::Key_Escape);
            return;
        }
        if (accepted && seen.question.isEmpty()) return;  // still waiting for it
        poll.stop();
        if (auto* buttons = box->findChild<QDialogButtonBox*>()) {
            if (QAbstractButton* cancel = buttons->button(QDialogButtonBox::Cancel)) cancel->click();
        }
        if (box->isVisible()) box->reject();
    });
    poll.start(10);
    EXPECT_FALSE(dialog.Execute(nullptr)) << "the dialog was cancelled, it must not answer";
    return seen;
}

TEST(QtTexts, FileDialogsAndTheirQuestionsAreCzechWithTheSystemsTranslations) {
    TempDir dir;
    WriteFile(dir / "film.avi", "x");
    const QString noTranslations = QString::fromStdString(dir.path());
    struct Language {
        const char* what;
        QString folder;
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
        ApplicationSetup setup(language.folder);
        EXPECT_EQ(setup.CzechQtTexts(), language.czech);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            WriteFile(dir / "zmizel.bin", "x");
            TFileDialog dialog(c.kind, "Vyber soubor", c.options);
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
    QApplication::setWindowIcon(QIcon());
    QGuiApplication::setDesktopFileName(QString());
    ApplicationSetup setup;
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("cz.tulvane.Quillet"));
    const QImage drawn = ProgramIcon().pixmap(48).toImage();
    // The icons the windows hand to the desktop while they are shown.
    QIcon windowIcon, promptIcon;
    windowIcon = window->windowHandle()->icon();
    WhenShown(prompt, [&] {
        promptIcon = prompt->windowHandle()->icon();
        prompt->Button2->click();
    });
    prompt->Ask(QStringLiteral("film.avi.004 nenalezen. Co teď?"));
    for (const auto& [what, icon] : {std::pair{"window", windowIcon}, std::pair{"prompt", promptIcon}}) {
        SCOPED_TRACE(what);
        for (int size : kProgramIconSizes) {
            EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
        }
        EXPECT_EQ(icon.pixmap(48).toImage().convertToFormat(drawn.format()), drawn);
    }
}

TEST(CommandLineOptions, AreReadBeforeAnyWindow) {
    using Action = CommandLine::Action;
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::string file;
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

// --size reads as the window reads its part-size field, or with split's
// suffixes right after the number; nothing a part cannot be.
TEST(CommandLineOptions, PartSizesReadAsTheWindowReadsThemOrWithSuffixes) {
    const std::pair<std::string, std::optional<std::int32_t>> cases[] = {
        {"1000", 1000},
        {"1457664 (3.5 HD)", 1457664},  // a preset as the list shows it
        {"  +42", 42},
        {"10 K", 10},            // the window's rule: the leading number counts
        {"4294967297", 1},       // and wraps as the window's field does
        {"4K", 4096},
        {"3M", 3 * 1024 * 1024},
        {"1G", 1024 * 1024 * 1024},
        {"2047M", 2047 * 1024 * 1024},
        {"4KB", 4000},
        {"3MB", 3000000},
        {"2GB", 2000000000},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"K", std::nullopt},
        {"-1K", std::nullopt},
        {"2G", std::nullopt},    // past the largest part
        {"3GB", std::nullopt},
        {"99999999999K", std::nullopt},
        {"10k", std::nullopt},   // only the suffixes named
        {"10KiB", std::nullopt},
        {"10Kx", std::nullopt},
        {"4294967297K", std::nullopt},
    };
    for (const auto& [text, size] : cases) EXPECT_EQ(ReadPartSize(text), size) << "„" << text << "“";
}

// The real program, with no display anywhere in its environment.
TEST(CommandLineOptions, HelpAndVersionNeedNoDisplayAndUnknownOptionsEndWithStatusTwo) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(name));
    struct Case {
        QStringList args;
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
        ASSERT_TRUE(program.waitForFinished(30000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), c.status);
        EXPECT_EQ(program.readAllStandardOutput().toStdString(), c.out);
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
    const WindowStart start =
        StartWindowAndStop(QUILLET_PROGRAM, {dir / "film.avi"}, QUILLET_WINDOW_MODULE, {"XDG_CONFIG_HOME=" + (dir / "config")});
    EXPECT_TRUE(start.handling) << start.end.err;
    EXPECT_TRUE(start.moduleMapped);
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
    ProgramRun run("/bin/sh", {"-c", "trap '' HUP; exec \"$0\" \"$@\"", QUILLET_PROGRAM, dir / "film.avi"}, options);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(WaitUntilCaught(run.Pid(), SIGTERM, 60));
    EXPECT_NE(SignalMask(run.Pid(), "SigIgn:") & (1ULL << (SIGHUP - 1)), 0u);
    EXPECT_EQ(SignalMask(run.Pid(), "SigCgt:") & (1ULL << (SIGHUP - 1)), 0u);
    run.Signal(SIGHUP);  // dropped by the kernel
    run.Signal(SIGTERM);
    const Finished end = run.Wait();
    EXPECT_FALSE(end.exited) << end.status;
    EXPECT_EQ(end.signal, SIGTERM) << end.err;
}

}  // namespace
}  // namespace quillet::test
