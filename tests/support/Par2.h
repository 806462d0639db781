// SPDX-License-Identifier: GPL-3.0-or-later
// The system's par2 tool, run as the peer that must read our recovery data.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace quillet::test {

// par2 with these arguments in the folder, quietly; its exit status. On
// one thread: its threads spin for minutes on a busy machine.
inline int Par2(const std::string& folder, const std::string& arguments) {
    const std::size_t command = arguments.find(' ');
    const std::string oneThread =
        command == std::string::npos ? arguments + " -t1" : arguments.substr(0, command) + " -t1" + arguments.substr(command);
    const int status = std::system(("cd '" + folder + "' && par2 " + oneThread + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillet::test
