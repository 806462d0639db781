// SPDX-License-Identifier: GPL-3.0-or-later
// Every input is either read or refused with a line and a reason; what is
// read, written out again, reads back as the same tree, and every name in
// it is found again, in any case, where it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "registry/RegistryFile.h"

namespace {

char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string Uppered(std::string text) {
    for (char& c : text) c = Upper(c);
    return text;
}

void CheckNames(const quillet::RegKey& key) {
    for (const auto& value : key.Values()) {
        if (key.FindValue(value.name) != &value || key.FindValue(Uppered(value.name)) != &value) std::abort();
    }
    for (const auto& sub : key.Subkeys()) {
        if (key.FindSubkey(sub.Name()) != &sub || key.FindSubkey(Uppered(sub.Name())) != &sub) std::abort();
        CheckNames(sub);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const quillet::ParsedRegistry parsed = quillet::ParseRegistryText(text);
    if (!parsed.ok) {
        if (parsed.error.empty()) std::abort();
        return 0;
    }
    CheckNames(parsed.root);
    const std::string written = quillet::WriteRegistryText(parsed.root);
    const quillet::ParsedRegistry again = quillet::ParseRegistryText(written);
    if (!again.ok || !(again.root == parsed.root)) std::abort();
    if (quillet::WriteRegistryText(again.root) != written) std::abort();
    return 0;
}
