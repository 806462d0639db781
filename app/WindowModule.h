// SPDX-License-Identifier: GPL-3.0-or-later
// The window is a module of its own, loaded only when a window is to open:
// the runs without one, --help and --version then start without Qt's
// libraries. This is the one entry `quillet` calls in it.
#pragma once

#include "app/CommandLine.h"

namespace quillet {

// The module's file name, and the entry's symbol in it.
inline constexpr const char* kWindowModuleName = "quillet-window.so";
inline constexpr const char* kWindowEntryName = "quillet_window_main";

}  // namespace quillet

extern "C" {

// Opens the main window for line (its action Run) and runs it to its end;
// the display is known to be there. Returns the program's exit status.
using QuilletWindowMain = int(const quillet::CommandLine* line);
__attribute__((visibility("default"))) QuilletWindowMain quillet_window_main;

}
