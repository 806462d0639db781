#include "files/Numbers.h"

#include <limits>
#include <optional>
#include <string_view>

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

bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// value * base^power, or nothing past 64 bits.
std::optional<std::int64_t> Scaled(std::int64_t value, std::int64_t base, int power) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    for (int i = 0; i < power; ++i) {
        if (value > kMost / base) return std::nullopt;
        value *= base;
    }
    return value;
}

// The unit at text[at]: its length and what it multiplies by (as a base and
// a power, so that 1Z is too large rather than a wrapped number); nothing
// for no unit. Lower-case k and m stand for K and M, as split has them.
struct SizeUnit {
    std::size_t length = 0;
    std::int64_t base = 1;
    int power = 0;
};
std::optional<SizeUnit> UnitAt(const std::string& text, std::size_t at, bool blocks) {
    if (at >= text.size()) return std::nullopt;
    static constexpr std::string_view kLetters = "KMGTPEZY";
    const char c = text[at];
    if (c == 'b') return blocks ? std::optional<SizeUnit>(SizeUnit{1, 512, 1}) : std::nullopt;
    const char upper = c == 'k' ? 'K' : c == 'm' ? 'M' : c;
    const std::size_t letter = kLetters.find(upper);
    if (letter == std::string_view::npos) return std::nullopt;
    const int power = static_cast<int>(letter) + 1;
    const std::string_view rest = std::string_view(text).substr(at + 1);
    if (rest.starts_with("iB")) return SizeUnit{3, 1024, power};
    if (rest.starts_with("B")) return SizeUnit{2, 1000, power};
    return SizeUnit{1, 1024, power};
}

}  // namespace

PartSizeText ReadPartSizeText(const std::string& text, SizeRule rule) {
    using Kind = PartSizeText::Kind;
    const bool field = rule == SizeRule::Field;
    const Kind wrong = field ? Kind::NoSize : Kind::Invalid;
    std::size_t at = 0;
    while (at < text.size() && IsSpace(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const std::size_t digits = at;
    bool tooLarge = false;
    std::int64_t number = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
        const auto next = Scaled(number, 10, 1);
        if (!next || *next > std::numeric_limits<std::int64_t>::max() - (text[at] - '0')) tooLarge = true;
        if (!tooLarge) number = *next + (text[at] - '0');
    }
    const bool hasDigits = at > digits;
    if (field) {
        if (!hasDigits || negative) return {Kind::NoSize, 0};
        std::optional<SizeUnit> unit = UnitAt(text, at, false);
        // A unit is a word of its own: "1457664abc" is 1457664.
        if (unit) {
            const std::size_t after = at + unit->length;
            if (after < text.size() && (IsLetter(text[after]) || IsDigit(text[after]))) unit.reset();
        }
        if (tooLarge) return {Kind::TooLarge, 0};
        const auto bytes = unit ? Scaled(number, unit->base, unit->power) : number;
        if (!bytes) return {Kind::TooLarge, 0};
        if (*bytes < 1) return {Kind::NoSize, 0};
        return {Kind::Size, *bytes};
    }
    // A unit alone stands for one of it, but only as the whole text.
    if (negative || (!hasDigits && at != 0)) return {wrong, 0};
    if (!hasDigits) number = 1;
    const std::optional<SizeUnit> unit = UnitAt(text, at, true);
    if (unit) at += unit->length;
    if (at != text.size() || (!hasDigits && !unit)) return {wrong, 0};
    if (tooLarge) return {Kind::TooLarge, 0};
    const auto bytes = unit ? Scaled(number, unit->base, unit->power) : number;
    if (!bytes) return {Kind::TooLarge, 0};
    if (*bytes < 1) return {wrong, 0};
    return {Kind::Size, *bytes};
}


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
