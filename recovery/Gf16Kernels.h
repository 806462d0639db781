// SPDX-License-Identifier: GPL-3.0-or-later
// The vector kernels behind gf16::MultiplyAdd, each built for its own
// instruction set. Each does the leading whole blocks of the buffer and
// returns how many bytes it did; the plain code does the rest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillet::gf16::detail {

// factor * n << 4k for every nibble n of position k (0 lowest), split into
// the product's low and high bytes: what a byte shuffle looks up.
struct NibbleTables {
    alignas(16) unsigned char low[4][16];
    alignas(16) unsigned char high[4][16];
};
void MakeNibbleTables(std::uint16_t factor, NibbleTables& tables);

#if defined(__x86_64__)
std::size_t MultiplyAddSsse3(unsigned char* dst, const unsigned char* src, std::size_t length,
                             const NibbleTables& tables);
std::size_t MultiplyAddAvx2(unsigned char* dst, const unsigned char* src, std::size_t length,
                            const NibbleTables& tables);
std::size_t MultiplyAddAvx512(unsigned char* dst, const unsigned char* src, std::size_t length,
                              const NibbleTables& tables);
std::size_t XorSse2(unsigned char* dst, const unsigned char* src, std::size_t length);
std::size_t XorAvx2(unsigned char* dst, const unsigned char* src, std::size_t length);
std::size_t XorAvx512(unsigned char* dst, const unsigned char* src, std::size_t length);
#endif

}  // namespace quillet::gf16::detail
