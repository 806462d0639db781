// SPDX-License-Identifier: GPL-3.0-or-later
// A failed step of a run as it is told: on which file, with which error of
// the system. The step's status says what failed; this goes with it from
// the system call to the one place that makes the message.
#pragma once

#include <string>

namespace quillet {

struct FileFailure {
    std::string file;  // empty: not known
    int error = 0;     // errno; 0: not known
};

// Who reads a message: the window keeps its texts as they are and says a
// cause only where the text had room for one; the terminal names the file
// and the cause in every message, as the system's tools do.
enum class Audience { Window, Terminal };

// "<what>[ <file>][ (<cause>)][ -> <outcome>]". The cause is the one the
// error tells; without one, guess (nullptr: none). The window shows the
// cause only where a guess had its place.
std::string FailureText(const std::string& what, const FileFailure& failure, const char* guess,
                        const std::string& outcome, Audience audience);

// The window's text as it is; in the terminal, with file named after the
// text's subject, its first words ("Vstupní soubor /x se během čtení
// zkrátil"), or at its end when it does not start with them.
std::string Naming(const std::string& text, const std::string& subject, const std::string& file,
                   Audience audience);

// The cause an error tells, in short Czech; for an error without a text of
// its own, the system's.
std::string CauseOf(int error);

}  // namespace quillet
