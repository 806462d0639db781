// SPDX-License-Identifier: GPL-3.0-or-later
// Test main for the tests without a window: a home of their own.
#include <gtest/gtest.h>

#include "support/OwnHome.h"

int main(int argc, char** argv) {
    const quillet::test::OwnHome home;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
