/*
 * Sets the application-wide Qt state on construction; the destructor takes back only the
 * translator and the default locale.
 */
#include "app/Startup.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "app/Artwork.h"
#include "platform/Controls.h"
#include "platform/Ui.h"

namespace quillet {

QString SystemQtTranslations() {
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

ApplicationSetup::ApplicationSetup(const QString& translationsFolder) {
    QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopId));
    QApplication::setWindowIcon(ProgramIcon());

    // The window is Czech whatever the user's locale, so Qt's dialogs are too.
    const QLocale czech(QLocale::Czech, QLocale::Czechia);
    // previousLocale_ was default-constructed before this body ran, so it already holds the
    // earlier default that the destructor puts back.
    QLocale::setDefault(czech);
    auto translator = std::make_unique<QTranslator>();
    if (translator->load(czech, QStringLiteral("qtbase"), QStringLiteral("_"), translationsFolder) &&
        QCoreApplication::installTranslator(translator.get())) {
        // Kept only once loaded and installed, because Qt takes no ownership; otherwise the
        // translator is freed on return and qtCzech_ stays null.
        qtCzech_ = std::move(translator);
    }

    SetupApplicationLook();
}

ApplicationSetup::~ApplicationSetup() {
    if (qtCzech_) QCoreApplication::removeTranslator(qtCzech_.get());
    QLocale::setDefault(previousLocale_);
}

}  // namespace quillet
