// SPDX-License-Identifier: GPL-3.0-or-later
// The one rule by which every control is read as a number.
#pragma once

#include <cstdint>
#include <string>

namespace quillet {

// Leading decimal number of the text: leading white space, an optional sign,
// digits up to the first other character; no digits give 0. Wraps around
// modulo 2^32 as the classic 32-bit atol did ("4294967297" reads as 1).
std::int32_t ReadNumber(const std::string& text);

// The same rule in 64 bits, for running totals that may pass 2 GiB.
std::int64_t ReadNumber64(const std::string& text);

// A part size as the user writes it: digits and a unit right after them
// (k, K, KiB, M, MiB, G, T, P, E for powers of 1024; kB, KB, MB, GB, TB, ...
// for powers of 1000; b for 512), in 64 bits, never wrapped.
struct PartSizeText {
    enum class Kind {
        Size,      // bytes holds it
        NoSize,    // no number, 0 or negative (the field only)
        TooLarge,  // more than 64 bits hold
        Invalid,   // not as split -b takes it (the terminal only)
    };
    Kind kind = Kind::NoSize;
    std::int64_t bytes = 0;
};

enum class SizeRule {
    // The part-size field: the leading number counts, as for every control,
    // with a unit read only where one stands right after the digits as a
    // word of its own ("4G (DVD)"); "b" is no unit there.
    Field,
    // --size, as split -b reads it: white space, "+", digits (or none
    // before a unit), one unit and nothing after; 0 is refused.
    SplitB,
};

PartSizeText ReadPartSizeText(const std::string& text, SizeRule rule);

// Plain decimal, minus sign where negative, no separators.
std::string ShowNumber(std::int64_t value);

}  // namespace quillet
