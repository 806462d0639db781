// SPDX-License-Identifier: GPL-3.0-or-later
// SIGTERM, SIGINT and SIGHUP end the program as asked: a run that is working
// stops at its next chunk and leaves what a failed one leaves, without a
// question; then the program ends with the status shells expect of a
// program ended by that signal (128 + its number).
#pragma once

namespace quillet {

// Needs the application object. Also catches SIGPIPE, so that a write
// into a pipe whose reader quit fails instead of ending the program.
void InstallTerminationHandlers();

// One of the signals has come.
bool TerminationRequested();

// The program's exit status: code, or 128 + the number of the signal that
// ended it.
int ExitStatus(int code);

}  // namespace quillet
