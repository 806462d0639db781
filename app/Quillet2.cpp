// Start-up: application, title, main window, join prompt, message loop.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <QApplication>

#include "app/Artwork.h"
#include "app/MainForm.h"
#include "app/MergeForm.h"
#include "platform/Controls.h"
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
    try {
        application.emplace(argc, argv);
        QApplication::setApplicationName(QString::fromUtf8(quillet::kApplicationTitle));
        QApplication::setWindowIcon(quillet::ProgramIcon());
        quillet::SetupApplicationLook();
        quillet::InstallTerminationHandlers();

        quillet::THlavniOkno HlavniOkno;
        quillet::TMergeOkno MergeOkno(&HlavniOkno);
        HlavniOkno.SetMergeOkno(&MergeOkno);
        HlavniOkno.show();
        QApplication::exec();
    } catch (const quillet::Exception& e) {
        if (application) quillet::ShowErrorReport(nullptr, e.Message());
        else std::fprintf(stderr, "%s.\n", e.what());
    }
    return 0;
}
