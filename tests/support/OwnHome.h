// SPDX-License-Identifier: GPL-3.0-or-later
// A home of the test program's own: HOME and the XDG folders point into a
// fresh folder for the whole run, and everything the tests, the programs
// they start and Qt write there (the file dialogs' history in
// QtProject.conf) goes with it at the end. The user's own folders never
// change.
#pragma once

#include <string>

#include "support/TempDir.h"

namespace quillet::test {

class OwnHome {
public:
    // Made first in main, before anything reads the environment.
    OwnHome();
    ~OwnHome();
    OwnHome(const OwnHome&) = delete;
    OwnHome& operator=(const OwnHome&) = delete;

    // The configuration folder every test starts with.
    static std::string ConfigFolder();

private:
    TempDir dir_;
};

}  // namespace quillet::test
