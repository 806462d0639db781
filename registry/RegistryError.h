// What the registry wrapper raises when a value cannot be read or stored;
// its text names the value, as the wrapper's messages always did.
#pragma once

#include <stdexcept>
#include <string>

namespace quillet {

class RegistryError : public std::runtime_error {
public:
    explicit RegistryError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quillet
