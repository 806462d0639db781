// SPDX-License-Identifier: GPL-3.0-or-later
// Renders every page of the main window and the join prompt to PNG files,
// for looking at the layout: quillet_screenshots OUTPUT_FOLDER
#include <cstdlib>

#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <QTest>

#include "app/MainForm.h"
#include "app/MergeForm.h"
#include "platform/Controls.h"

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    quillet::SetupApplicationLook();
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);

    quillet::THlavniOkno window;
    quillet::TMergeOkno prompt(&window);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    for (int page = 0; page < window.PageControl->count(); ++page) {
        window.PageControl->setCurrentIndex(page);
        QApplication::processEvents();
        window.grab().save(QStringLiteral("%1/page%2.png").arg(folder).arg(page + 1));
    }
    prompt.setWindowTitle(QStringLiteral("film.avi.004 nenalezen. Co teď?"));
    prompt.show();
    if (!QTest::qWaitForWindowExposed(&prompt)) return 1;
    prompt.grab().save(QStringLiteral("%1/prompt.png").arg(folder));
    return 0;
}
