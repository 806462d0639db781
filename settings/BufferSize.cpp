/*
 * Holds the field's text to its bounds in two steps: the maximum can be enforced at each change,
 * but the minimum must wait, since typing 102400 passes through 1, 10 and 102.
 */
#include "settings/BufferSize.h"

#include "files/Numbers.h"

namespace quillet {

std::optional<std::string> BufferTextAfterChange(const std::string& fieldText) {
    if (ReadNumber(fieldText) > kMaxBufferSize) return ShowNumber(kMaxBufferSize);
    return std::nullopt;
}

std::optional<std::string> BufferTextAfterExit(const std::string& fieldText) {
    if (ReadNumber(fieldText) < kMinBufferSize) return ShowNumber(kMinBufferSize);
    return std::nullopt;
}

std::optional<std::int32_t> UsableBufferSize(const std::string& fieldText) {
    const std::int32_t size = ReadNumber(fieldText);
    if (size < 1) return std::nullopt;
    return size;
}

}  // namespace quillet
