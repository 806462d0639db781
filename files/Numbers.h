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

// Plain decimal, minus sign where negative, no separators.
std::string ShowNumber(std::int64_t value);

}  // namespace quillet
