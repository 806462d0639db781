// SPDX-License-Identifier: GPL-3.0-or-later
// The system's par2 tool, run as the peer that must read our recovery data.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "recovery/Par2Packets.h"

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

// Recovery files made to cost a reader the most, with nothing of a set in
// them: repeated packet magic ("magic"), or a header every 64 bytes, of a
// recovery packet claiming the rest of the file ("rest") or of a main
// packet claiming a mebibyte ("main").
inline std::string HostilePar2(const std::string& kind, std::size_t size) {
    const std::string magic(par2::kMagic, sizeof par2::kMagic);
    std::string bytes;
    while (bytes.size() < size) {
        if (kind == "magic") {
            bytes += magic;
            continue;
        }
        const bool rest = kind == "rest";
        const std::uint64_t length = rest ? (size - bytes.size()) / 4 * 4 : 1 << 20;
        std::string header = magic;
        for (int i = 0; i < 8; ++i) header += static_cast<char>((length >> (8 * i)) & 0xFF);
        header += std::string(16, '\0') + std::string(16, '\1');
        const par2::PacketType& type = rest ? par2::kRecoveryType : par2::kMainType;
        header.append(reinterpret_cast<const char*>(type.data()), type.size());
        bytes += header;
    }
    bytes.resize(size);
    return bytes;
}

}  // namespace quillet::test
