// SPDX-License-Identifier: GPL-3.0-or-later
// What `quillet` is told on its command line: a file to open, a split, join
// or check to run without a window, a request for its help or version, or
// something it does not know. Read before any window exists, so that the
// modes without a window, --help and --version need no display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

// The settings of a split or join run from the command line.
struct TerminalOptions {
    std::int64_t partSize = 0;  // --size, read
    std::string output;         // --output; empty when not given
    bool writeBat = false;
    bool writeChecksums = true;
    bool deleteJoined = false;
    bool force = false;  // a join's target that holds data may be emptied
    bool writeRecovery = false;  // the PAR2 recovery data beside the parts
    // What the run says: everything, only what failed (-q, --quiet), or
    // nothing, the exit status alone telling (--status).
    enum class Said { Everything, Failures, Nothing };
    Said said = Said::Everything;
    std::uint32_t recoveryParts = 1;  // --recovery=N: how many lost parts it rebuilds
};

// The input --split reads from standard input by, as split and cat take it.
inline constexpr const char* kStandardInput = "-";

struct CommandLine {
    enum class Action { Run, Help, Version, Error, Split, Join, Check, Repair };
    Action action = Action::Run;
    // For Run: the file to open, empty for none. For Split: the input
    // (kStandardInput for standard input); for Join, Check and Repair:
    // the series' first part.
    std::string file;
    // For Error: what is wrong, in Czech, for standard error.
    std::string error;
    // The program's name and Qt's own options (-style, -platform, ...), in
    // their order, for QApplication.
    std::vector<std::string> qtArguments;
    // For Split and Join.
    TerminalOptions options;
};

// args[0] is the program's name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// A part size as --size gives it, read as split -b reads it: a number with
// one of split's suffixes right after it and nothing else. Nothing for 0,
// any other text, or a size past 64 bits.
std::optional<std::int64_t> ReadPartSize(const std::string& text);
// --recovery=N's count: 1 to kMostRecoveryParts, in plain digits.
std::optional<std::uint32_t> ReadRecoveryParts(const std::string& text);

// What --help and --version print (Czech, as the window).
std::string HelpText();
std::string VersionText();

// The exit status for a command line that was not understood.
inline constexpr int kUsageExitStatus = 2;

}  // namespace quillet
