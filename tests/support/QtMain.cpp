// SPDX-License-Identifier: GPL-3.0-or-later
// Test main for the window tests: a real QApplication, offscreen.
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

#include "platform/Controls.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    quillet::SetupApplicationLook();
    return RUN_ALL_TESTS();
}
