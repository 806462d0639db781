// SPDX-License-Identifier: GPL-3.0-or-later
// Split, join, check and repair from a terminal, for scripts: the window's runs with
// no window and no display. Messages go to standard error; where the window
// would ask, the answer is the one a careful user gives.
#pragma once

#include "app/CommandLine.h"

namespace quillet {

// Runs line's Split, Join, Check or Repair without a QApplication, with
// SIGINT, SIGTERM and SIGHUP stopping the run and then ending the program
// by that signal; settings are neither read nor written. Returns the exit
// status: 0 done, 1 failed; a check gives 0 whole, 1 repairable, 2 not.
int RunWithoutWindow(const CommandLine& line);

}  // namespace quillet
