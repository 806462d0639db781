// SPDX-License-Identifier: GPL-3.0-or-later
// The framework's exception: everything the framework or the settings store
// raises derives from it, and the handler dispatcher reports it.
#pragma once

#include <stdexcept>
#include <string>

namespace quillet {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

}  // namespace quillet
