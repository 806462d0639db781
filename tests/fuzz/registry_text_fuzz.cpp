// Every input is either read or refused with a line and a reason; what is
// read, written out again, reads back as the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/RegistryFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const quillet::ParsedRegistry parsed = quillet::ParseRegistryText(text);
    if (!parsed.ok) {
        if (parsed.error.empty()) std::abort();
        return 0;
    }
    const std::string written = quillet::WriteRegistryText(parsed.root);
    const quillet::ParsedRegistry again = quillet::ParseRegistryText(written);
    if (!again.ok || !(again.root == parsed.root)) std::abort();
    if (quillet::WriteRegistryText(again.root) != written) std::abort();
    return 0;
}
