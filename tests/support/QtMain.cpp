// SPDX-License-Identifier: GPL-3.0-or-later
// Test main for the window tests: a real QApplication, offscreen.
#include <cstdlib>

#include <QApplication>
#include <QSettings>
#include <gtest/gtest.h>

#include "platform/Controls.h"
#include "support/OwnHome.h"

int main(int argc, char** argv) {
    const quillet::test::OwnHome home;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    quillet::SetupApplicationLook();
    // Qt's own settings (the file dialogs' history) stay in the run's home,
    // whatever folder a test gives the program's settings.
    const QString config = QString::fromStdString(quillet::test::OwnHome::ConfigFolder());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
    return RUN_ALL_TESTS();
}
