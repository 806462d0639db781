// SPDX-License-Identifier: GPL-3.0-or-later
// The window's start: application, title, main window, join prompt, message
// loop.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "app/MainForm.h"
#include "app/MergeForm.h"
#include "app/Startup.h"
#include "app/WindowModule.h"
#include "platform/Exception.h"
#include "platform/Signals.h"
#include "platform/Ui.h"

int quillet_window_main(const quillet::CommandLine* commandLine) {
    const quillet::CommandLine& line = *commandLine;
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
