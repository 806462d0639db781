// SPDX-License-Identifier: GPL-3.0-or-later
// Arithmetic in GF(2^16) as recovery data uses it: the field made by the
// generator x^16 + x^12 + x^3 + x + 1, and the multiply-add of a whole buffer
// of 16-bit words by one constant, on the processor's vector units where it
// has them (chosen at run time, so the build needs no machine flags).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillet::gf16 {

inline constexpr std::uint32_t kGenerator = 0x1100B;
// A set has at most this many input slices: the constants of full order.
inline constexpr std::uint32_t kMaxInputSlices = 32768;

std::uint16_t Multiply(std::uint16_t a, std::uint16_t b);
// a must not be 0.
std::uint16_t Inverse(std::uint16_t a);
std::uint16_t Power(std::uint16_t a, std::uint32_t n);
// 2 to the n, and back (a must not be 0).
std::uint16_t Exp(std::uint32_t n);
std::uint32_t Log(std::uint16_t a);
// The constant of input slice `index` (counted from 0, below kMaxInputSlices).
std::uint16_t InputConstant(std::uint32_t index);

// Ways to run the buffer operations; Plain runs anywhere.
enum class Kernel { Plain, Ssse3, Avx2, Avx512 };
const char* KernelName(Kernel kernel);
// Those this processor runs, Plain first.
std::vector<Kernel> SupportedKernels();

// dst ^= factor * src over little-endian 16-bit words (bytes 2i and 2i+1
// make word i). An odd last byte is taken as a word whose high byte is zero,
// and only its product's low byte is added. The buffers may overlap only
// when they are the same.
void MultiplyAdd(unsigned char* dst, const unsigned char* src, std::size_t length, std::uint16_t factor);
void MultiplyAdd(Kernel kernel, unsigned char* dst, const unsigned char* src, std::size_t length,
                 std::uint16_t factor);
// dst = factor * src, by the same rules.
void Multiply(unsigned char* dst, const unsigned char* src, std::size_t length, std::uint16_t factor);

}  // namespace quillet::gf16
