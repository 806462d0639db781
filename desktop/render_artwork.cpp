// SPDX-License-Identifier: GPL-3.0-or-later
// Build-time helper: draws the installed icons and the AppStream screenshots
// with the program's own code, offscreen.
//   quillet_artwork ICON_NAME OUTPUT_FOLDER SIZE...
// writes OUTPUT_FOLDER/icons/hicolor/<SIZE>x<SIZE>/apps/ICON_NAME.png for each
// SIZE, OUTPUT_FOLDER/icons/hicolor/scalable/apps/ICON_NAME.svg and
// OUTPUT_FOLDER/screenshots/{split,join}.png.
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QSvgGenerator>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QWindow>

#include "app/Artwork.h"
#include "app/MainForm.h"
#include "app/Startup.h"

namespace {

bool Fail(const QString& what) {
    std::fprintf(stderr, "quillet_artwork: %s\n", qPrintable(what));
    return false;
}

bool SavePng(const QPixmap& pixmap, const QString& file) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    return pixmap.save(file, "PNG") || Fail(QStringLiteral("cannot write ") + file);
}

bool RenderIcon(int size, const QString& file) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        quillet::PaintProgramIcon(p, size);
    }
    return SavePng(pixmap, file);
}

bool RenderScalableIcon(const QString& file) {
    // The drawing's own grid is 64 units; the SVG scales from there.
    constexpr int kSide = 64;
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSvgGenerator svg;
    svg.setFileName(file);
    svg.setSize(QSize(kSide, kSide));
    svg.setViewBox(QRect(0, 0, kSide, kSide));
    svg.setResolution(96);
    svg.setTitle(QStringLiteral("Quillet"));
    QPainter p;
    if (!p.begin(&svg)) return Fail(QStringLiteral("cannot write ") + file);
    quillet::PaintProgramIcon(p, kSide);
    p.end();
    return true;
}

// Waits until the window can be drawn (Qt Test has this, but the program's
// build must not need Qt Test).
bool WaitUntilExposed(QWidget& window) {
    const QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        if (window.windowHandle() && window.windowHandle()->isExposed()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return false;
}

// The main window as a user first sees it, on the split and on the join page.
bool RenderScreenshots(const QString& folder) {
    quillet::THlavniOkno window;
    window.show();
    if (!WaitUntilExposed(window)) return Fail(QStringLiteral("the window never showed"));
    auto* pages = window.findChild<QTabWidget*>(QStringLiteral("PageControl"));
    if (!pages) return Fail(QStringLiteral("the window has no pages"));
    const struct {
        int page;
        const char* name;
    } shots[] = {{0, "split.png"}, {1, "join.png"}};
    for (const auto& shot : shots) {
        pages->setCurrentIndex(shot.page);
        QApplication::processEvents();
        if (!SavePng(window.grab(), folder + QLatin1Char('/') + QLatin1String(shot.name))) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: quillet_artwork ICON_NAME OUTPUT_FOLDER SIZE...\n");
        return 2;
    }
    // Builds run without a display, and must not see the builder's settings.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QTemporaryDir config, runtime;
    if (!config.isValid() || !runtime.isValid()) return 1;
    ::setenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()).constData(), 1);
    ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()).constData(), 1);

    QApplication app(argc, argv);
    // Translations and look as at start; the window is drawn as the user sees it.
    quillet::ApplicationSetup setup;
    const QString name = QString::fromLocal8Bit(argv[1]);
    const QString out = QString::fromLocal8Bit(argv[2]);
    const QString icons = out + QStringLiteral("/icons/hicolor");

    bool ok = true;
    for (int i = 3; i < argc && ok; ++i) {
        bool number = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&number);
        if (!number || size < 8 || size > 1024) {
            Fail(QStringLiteral("bad icon size ") + QString::fromLocal8Bit(argv[i]));
            return 2;
        }
        ok = RenderIcon(size, QStringLiteral("%1/%2x%2/apps/%3.png").arg(icons).arg(size).arg(name));
    }
    ok = ok && RenderScalableIcon(QStringLiteral("%1/scalable/apps/%2.svg").arg(icons, name));
    ok = ok && RenderScreenshots(out + QStringLiteral("/screenshots"));
    return ok ? 0 : 1;
}
