// SIGTERM, SIGINT and SIGHUP end the program as asked: a run that is working
// stops at its next chunk and leaves what a failed one leaves, without a
// question; then the program ends.
#pragma once

namespace quillet {

// Needs the application object.
void InstallTerminationHandlers();

// One of the signals has come.
bool TerminationRequested();

}  // namespace quillet
