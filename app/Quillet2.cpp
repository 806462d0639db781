// Start-up: application, title, main window, join prompt, message loop.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <QApplication>

#include "app/MainForm.h"
#include "app/MergeForm.h"
#include "app/Startup.h"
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
    if (!HasDisplay()) {
        std::fprintf(stderr,
                     "Quillet needs a graphical display, and there is none here (DISPLAY is not set).\n"
                     "Start it from a desktop session, or under a virtual display: xvfb-run -a quillet\n");
        return 1;
    }
    std::optional<QApplication> application;
    // Outlives the try block: a report from start-up speaks Czech too.
    std::optional<quillet::ApplicationSetup> setup;
    int code = 0;
    try {
        application.emplace(argc, argv);
        setup.emplace();
        quillet::InstallTerminationHandlers();

        quillet::THlavniOkno HlavniOkno;
        quillet::TMergeOkno MergeOkno(&HlavniOkno);
        HlavniOkno.SetMergeOkno(&MergeOkno);
        HlavniOkno.show();
        code = QApplication::exec();
    } catch (const quillet::Exception& e) {
        if (application) quillet::ShowErrorReport(nullptr, e.Message());
        else std::fprintf(stderr, "%s.\n", e.what());
    }
    return quillet::ExitStatus(code);
}
