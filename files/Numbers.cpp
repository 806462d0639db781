#include "files/Numbers.h"

namespace quillet {
namespace {

template <typename Unsigned>
Unsigned ReadWrapped(const std::string& text) {
    std::string::size_type i = 0;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    Unsigned value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = static_cast<Unsigned>(value * 10u + static_cast<Unsigned>(text[i] - '0'));
    return negative ? static_cast<Unsigned>(Unsigned{0} - value) : value;
}

}  // namespace

std::int32_t ReadNumber(const std::string& text) {
    return static_cast<std::int32_t>(ReadWrapped<std::uint32_t>(text));
}

std::int64_t ReadNumber64(const std::string& text) {
    return static_cast<std::int64_t>(ReadWrapped<std::uint64_t>(text));
}

std::string ShowNumber(std::int64_t value) {
    return std::to_string(value);
}

}  // namespace quillet
