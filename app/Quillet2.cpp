// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up: the command line, application, title, main window, join prompt,
// message loop.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "app/CommandLine.h"
#include "app/MainForm.h"
#include "app/MergeForm.h"
#include "app/Startup.h"
#include "app/Terminal.h"
#include "platform/Exception.h"
#include "platform/Signals.h"
#include "platform/Ui.h"

namespace {

bool HasDisplay() {
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char* argv[]) {
    // Read before any window: --help, --version and the modes without a
    // window need no display.
    const quillet::CommandLine line = quillet::ParseCommandLine(std::vector<std::string>(argv, argv + argc));
    switch (line.action) {
        case quillet::CommandLine::Action::Help:
            std::fputs(quillet::HelpText().c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case quillet::CommandLine::Action::Version:
            std::fputs(quillet::VersionText().c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case quillet::CommandLine::Action::Error:
            std::fputs(line.error.c_str(), stderr);
            return quillet::kUsageExitStatus;
        case quillet::CommandLine::Action::Split:
        case quillet::CommandLine::Action::Join:
        case quillet::CommandLine::Action::Check:
            // For scripts: no window, so no application and no display.
            return quillet::RunWithoutWindow(line);
        case quillet::CommandLine::Action::Run:
            break;
    }
    if (!HasDisplay()) {
        std::fprintf(stderr,
                     "Quillet needs a graphical display, and there is none here (DISPLAY is not set).\n"
                     "Start it from a desktop session, or under a virtual display: xvfb-run -a quillet\n");
        return 1;
    }
    // QApplication keeps pointers to these for its whole life.
    std::vector<std::string> qtArguments = line.qtArguments;
    std::vector<char*> qtArgv;
    for (std::string& argument : qtArguments) qtArgv.push_back(argument.data());
    qtArgv.push_back(nullptr);
    int qtArgc = static_cast<int>(qtArguments.size());

    std::optional<QApplication> application;
    // Outlives the try block: a report from start-up speaks Czech too.
    std::optional<quillet::ApplicationSetup> setup;
    int code = 0;
    try {
        application.emplace(qtArgc, qtArgv.data());
        setup.emplace();
        quillet::InstallTerminationHandlers();

        quillet::THlavniOkno HlavniOkno;
        quillet::TMergeOkno MergeOkno(&HlavniOkno);
        HlavniOkno.SetMergeOkno(&MergeOkno);
        HlavniOkno.show();
        if (!line.file.empty()) {
            QTimer::singleShot(0, &HlavniOkno, [&HlavniOkno, &line] {
                quillet::Dispatch(&HlavniOkno, [&] { HlavniOkno.OpenFile(line.file); });
            });
        }
        code = QApplication::exec();
    } catch (const quillet::Exception& e) {
        if (application) quillet::ShowErrorReport(nullptr, e.Message());
        else std::fprintf(stderr, "%s.\n", e.what());
    }
    return quillet::ExitStatus(code);
}
