// SPDX-License-Identifier: GPL-3.0-or-later
// What the application needs before its first window: its name, the desktop
// entry it belongs to, the icon of every window, Qt's own texts in Czech and
// the look.
#pragma once

#include <memory>

#include <QLocale>
#include <QString>

class QTranslator;

namespace quillet {

// The desktop entry's name without ".desktop", also the AppStream id and the
// icon's name; desktops match the window to its entry by it.
inline constexpr const char* kDesktopId = QUILLET_APP_ID;

// Where the system's Qt keeps its translations.
QString SystemQtTranslations();

class ApplicationSetup {
public:
    // Needs the QApplication. Qt's Czech texts are read from
    // translationsFolder; when they are not there Qt's dialogs stay English.
    explicit ApplicationSetup(const QString& translationsFolder = SystemQtTranslations());
    ~ApplicationSetup();
    ApplicationSetup(const ApplicationSetup&) = delete;
    ApplicationSetup& operator=(const ApplicationSetup&) = delete;

    bool CzechQtTexts() const { return qtCzech_ != nullptr; }

private:
    std::unique_ptr<QTranslator> qtCzech_;
    QLocale previousLocale_;
};

}  // namespace quillet
