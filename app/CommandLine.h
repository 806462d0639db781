// SPDX-License-Identifier: GPL-3.0-or-later
// What `quillet` is told on its command line: a file to open, a request for
// its help or version, or something it does not know. Read before any window
// exists, so that --help and --version need no display.
#pragma once

#include <string>
#include <vector>

namespace quillet {

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    // For Run: the file to open, empty for none.
    std::string file;
    // For Error: what is wrong, in Czech, for standard error.
    std::string error;
    // The program's name and Qt's own options (-style, -platform, ...), in
    // their order, for QApplication.
    std::vector<std::string> qtArguments;
};

// args[0] is the program's name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// What --help and --version print (Czech, as the window).
std::string HelpText();
std::string VersionText();

// The exit status for a command line that was not understood.
inline constexpr int kUsageExitStatus = 2;

}  // namespace quillet
