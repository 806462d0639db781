#include "settings/BufferSize.h"

#include "files/Numbers.h"

namespace quillet {

std::optional<std::int32_t> UsableBufferSize(const std::string& fieldText) {
    const std::int32_t size = ReadNumber(fieldText);
    if (size < 1) return std::nullopt;
    return size;
}

}  // namespace quillet
