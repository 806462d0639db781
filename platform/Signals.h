// SPDX-License-Identifier: GPL-3.0-or-later
// SIGTERM, SIGINT and SIGHUP end the program as asked, in the window and in
// the terminal alike: a run that is working stops at its next chunk and
// leaves what a failed one leaves, without a question; then the program
// ends by that very signal, so that a shell sees 128 + its number and a
// script's loop ends with it. A signal the program was started with set to
// be ignored (a background job, nohup) stays ignored.
#pragma once

namespace quillet {

// The one installer: catches the three signals (those not ignored) and
// SIGPIPE, so that a write into a pipe whose reader quit fails instead of
// ending the program. Needs no window.
void CatchTerminationSignals();

// For the window; needs the application object: the signals are caught
// as above, and the message loop ends when one comes.
void InstallTerminationHandlers();

// One of the signals has come.
bool TerminationRequested();

// Readable once one of the signals has come: for a message loop to wake by.
int TerminationWakeFd();

// How long a run may take to stop after a signal before the program ends
// without it, also where the system holds the work up.
inline constexpr unsigned kTerminationGraceSeconds = 5;

// The program's end: after one of the signals, the program ends by it here
// (its default action, as though never caught); otherwise code is
// returned as the exit status.
int ExitStatus(int code);

}  // namespace quillet
