// SPDX-License-Identifier: GPL-3.0-or-later
// What the registry wrapper raises when a value cannot be read or stored;
// its text names the value, as the wrapper's messages always did.
#pragma once

#include <stdexcept>
#include <string>

namespace quillet {

// Why the settings file as a whole could not be used.
enum class StoreProblem {
    None,
    Damaged,   // there, but not a registry file (or unreadable): kept, moved aside at the next save
    NotAFile,  // a folder, a device, a FIFO...: never read, moved or replaced
    Busy,      // another copy of the program kept the lock too long
};

class RegistryError : public std::runtime_error {
public:
    explicit RegistryError(const std::string& message, StoreProblem problem = StoreProblem::None)
        : std::runtime_error(message), problem_(problem) {}

    // None when the store itself failed (a full disk, a folder that cannot be made).
    StoreProblem problem() const { return problem_; }

private:
    StoreProblem problem_;
};

}  // namespace quillet
