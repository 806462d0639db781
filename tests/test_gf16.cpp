// SPDX-License-Identifier: GPL-3.0-or-later
// The arithmetic under the recovery data: GF(2^16) against its definition,
// the vector kernels against the plain code, CRC-32 and MD5 against known
// values and a bit-by-bit reference.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery/Crc32.h"
#include "recovery/Gf16.h"
#include "recovery/Md5.h"

namespace quillet {
namespace {

// The field's definition: carry-less product, reduced by the generator.
std::uint16_t DefinitionMultiply(std::uint16_t a, std::uint16_t b) {
    std::uint32_t product = 0;
    for (int i = 0; i < 16; ++i)
        if (b >> i & 1) product ^= std::uint32_t{a} << i;
    for (int bit = 31; bit >= 16; --bit)
        if (product >> bit & 1) product ^= gf16::kGenerator << (bit - 16);
    return static_cast<std::uint16_t>(product);
}

TEST(Gf16, MultiplyIsTheFieldsProduct) {
    std::mt19937 random(7);
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs = {
        {0, 0}, {0, 1}, {1, 1}, {2, 0x8000}, {0x8000, 0x8000}, {0xFFFF, 0xFFFF}, {0x100B, 2}, {3, 7}};
    for (int i = 0; i < 20000; ++i)
        pairs.emplace_back(static_cast<std::uint16_t>(random()), static_cast<std::uint16_t>(random()));
    for (const auto& [a, b] : pairs) {
        ASSERT_EQ(gf16::Multiply(a, b), DefinitionMultiply(a, b)) << a << " * " << b;
        ASSERT_EQ(gf16::Multiply(b, a), gf16::Multiply(a, b));
    }
    // x^16 is what the generator says it is.
    EXPECT_EQ(gf16::Multiply(0x8000, 2), 0x100B);
}

TEST(Gf16, InverseLogAndExpAgree) {
    for (std::uint32_t a = 1; a < 65536; ++a) {
        const auto x = static_cast<std::uint16_t>(a);
        ASSERT_EQ(gf16::Multiply(x, gf16::Inverse(x)), 1) << a;
        ASSERT_EQ(gf16::Exp(gf16::Log(x)), x) << a;
        ASSERT_LT(gf16::Log(x), 65535u);
    }
    // 2 generates the whole group: every log is taken once.
    std::vector<bool> seen(65536);
    for (std::uint32_t n = 0; n < 65535; ++n) {
        const std::uint16_t x = gf16::Exp(n);
        ASSERT_NE(x, 0);
        ASSERT_FALSE(seen[x]) << n;
        seen[x] = true;
        ASSERT_EQ(gf16::Log(x), n);
    }
}

TEST(Gf16, DistributesAndPowers) {
    std::mt19937 random(11);
    for (int i = 0; i < 20000; ++i) {
        const auto a = static_cast<std::uint16_t>(random()), b = static_cast<std::uint16_t>(random()),
                   c = static_cast<std::uint16_t>(random());
        ASSERT_EQ(gf16::Multiply(a, b ^ c), gf16::Multiply(a, b) ^ gf16::Multiply(a, c));
        ASSERT_EQ(gf16::Multiply(a, gf16::Multiply(b, c)), gf16::Multiply(gf16::Multiply(a, b), c));
    }
    for (const std::uint16_t a : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{0x1234},
                                  std::uint16_t{0xFFFF}}) {
        std::uint16_t power = 1;
        for (std::uint32_t n = 0; n < 300; ++n) {
            ASSERT_EQ(gf16::Power(a, n), power) << a << "^" << n;
            power = gf16::Multiply(power, a);
        }
        if (a != 0) {
            EXPECT_EQ(gf16::Power(a, 65535), 1);
        }
    }
}

TEST(Gf16, InputConstantsAreThePowersOfFullOrder) {
    // The first ones, as the format's description lists them.
    const std::vector<std::uint16_t> first = {2, 4, 16, 128, 256, 2048, 8192, 16384, 4107, 32856, 17132};
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(gf16::InputConstant(static_cast<std::uint32_t>(i)), first[i]);
    std::vector<bool> seen(65536);
    for (std::uint32_t i = 0; i < gf16::kMaxInputSlices; ++i) {
        const std::uint16_t c = gf16::InputConstant(i);
        ASSERT_FALSE(seen[c]) << i;
        seen[c] = true;
        // Order 65535: no power that divides it is 1.
        for (const std::uint32_t p : {3u, 5u, 17u, 257u}) ASSERT_NE(gf16::Power(c, 65535 / p), 1) << i;
        if (i > 0) {
            ASSERT_GT(gf16::Log(c), gf16::Log(gf16::InputConstant(i - 1)));
        }
    }
}

// dst ^= factor * src, word by word from the definition.
void ReferenceMultiplyAdd(unsigned char* dst, const unsigned char* src, std::size_t length, std::uint16_t factor) {
    for (std::size_t i = 0; i < length; i += 2) {
        const auto word = static_cast<std::uint16_t>(src[i] | (i + 1 < length ? src[i + 1] << 8 : 0));
        const std::uint16_t product = DefinitionMultiply(factor, word);
        dst[i] ^= static_cast<unsigned char>(product);
        if (i + 1 < length) dst[i + 1] ^= static_cast<unsigned char>(product >> 8);
    }
}

std::vector<unsigned char> RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

TEST(Gf16Kernels, AgreeWithThePlainCodeAndTheDefinition) {
    const auto kernels = gf16::SupportedKernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.front(), gf16::Kernel::Plain);
    std::mt19937 random(3);
    std::vector<std::uint16_t> factors = {0, 1, 2, 3, 0x8000, 0xFFFF, 0x100B};
    for (int i = 0; i < 3; ++i) factors.push_back(static_cast<std::uint16_t>(random()));
    const std::vector<std::size_t> lengths = {0,   1,   2,   3,   15,  16,  17,   30,   31,   32,   33,
                                              63,  64,  65,  127, 128, 129, 255,  256,  257,  300,  4095,
                                              4096, 65536 + 6, 65536 + 7};
    const std::size_t most = 65536 + 7 + 8;
    const auto source = RandomBytes(most, 21);
    const auto start = RandomBytes(most, 22);
    for (const gf16::Kernel kernel : kernels) {
        SCOPED_TRACE(gf16::KernelName(kernel));
        for (const std::uint16_t factor : factors) {
            for (const std::size_t length : lengths) {
                for (std::size_t srcOffset = 0; srcOffset < 4; ++srcOffset) {
                    for (std::size_t dstOffset : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
                        // Only the big buffers with every offset: the rest keep the test short.
                        if (length > 4096 && srcOffset != dstOffset && srcOffset != 1) continue;
                        std::vector<unsigned char> got(start.begin(), start.end());
                        std::vector<unsigned char> expected(start.begin(), start.end());
                        gf16::MultiplyAdd(kernel, got.data() + dstOffset, source.data() + srcOffset, length, factor);
                        if (kernel == gf16::Kernel::Plain || length < 300) {
                            ReferenceMultiplyAdd(expected.data() + dstOffset, source.data() + srcOffset, length, factor);
                        } else {
                            gf16::MultiplyAdd(gf16::Kernel::Plain, expected.data() + dstOffset,
                                              source.data() + srcOffset, length, factor);
                        }
                        // Bytes around the buffer stay as they were.
                        ASSERT_EQ(got, expected) << "factor " << factor << " length " << length << " offsets "
                                                 << srcOffset << "/" << dstOffset;
                    }
                }
            }
        }
    }
}

TEST(Gf16Kernels, PlainIsTheDefinitionOnLongBuffers) {
    // Long enough for the plain code's byte tables.
    const auto source = RandomBytes(20001, 5);
    for (const std::uint16_t factor : {std::uint16_t{2}, std::uint16_t{0x8000}, std::uint16_t{0xBEEF}}) {
        std::vector<unsigned char> got(source.size(), 0x5A), expected(source.size(), 0x5A);
        gf16::MultiplyAdd(gf16::Kernel::Plain, got.data(), source.data(), source.size(), factor);
        ReferenceMultiplyAdd(expected.data(), source.data(), source.size(), factor);
        ASSERT_EQ(got, expected) << factor;
    }
}

TEST(Gf16Kernels, MultiplyIntoAndInPlace) {
    const auto source = RandomBytes(10007, 9);
    for (const std::uint16_t factor : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{7}, std::uint16_t{0xFFFF}}) {
        std::vector<unsigned char> expected(source.size(), 0);
        ReferenceMultiplyAdd(expected.data(), source.data(), source.size(), factor);
        std::vector<unsigned char> into(source.size(), 0xEE);
        gf16::Multiply(into.data(), source.data(), source.size(), factor);
        EXPECT_EQ(into, expected) << factor;
        std::vector<unsigned char> inPlace = source;
        gf16::Multiply(inPlace.data(), inPlace.data(), inPlace.size(), factor);
        EXPECT_EQ(inPlace, expected) << factor;
    }
    // Dividing undoes it.
    std::vector<unsigned char> round = source;
    round.pop_back();  // whole words
    gf16::Multiply(round.data(), round.data(), round.size(), 0x1234);
    gf16::Multiply(round.data(), round.data(), round.size(), gf16::Inverse(0x1234));
    EXPECT_TRUE(std::equal(round.begin(), round.end(), source.begin()));
}

std::uint32_t BitwiseCrc(const unsigned char* p, std::size_t n, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320u : 0);
    }
    return ~crc;
}

TEST(Crc32, KnownValuesAndTheBitwiseReference) {
    EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(Crc32(0, "", 0), 0u);
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(Crc32(0, fox.data(), fox.size()), 0x414FA339u);
    const auto bytes = RandomBytes(300000, 13);
    for (const std::size_t length : {1, 63, 64, 127, 128, 129, 143, 144, 191, 192, 255, 256, 1000, 4096, 65537, 299990}) {
        for (std::size_t offset = 0; offset < 4; ++offset) {
            const std::uint32_t expected = BitwiseCrc(bytes.data() + offset, length);
            ASSERT_EQ(Crc32(0, bytes.data() + offset, length), expected) << length << "+" << offset;
            ASSERT_EQ(Crc32Plain(0, bytes.data() + offset, length), expected) << length << "+" << offset;
        }
    }
    // Going on from an earlier CRC, in uneven pieces.
    std::uint32_t crc = 0;
    std::size_t at = 0;
    for (const std::size_t piece : {7, 128, 1, 4096, 200, 65536, 3}) {
        crc = Crc32(crc, bytes.data() + at, piece);
        at += piece;
    }
    EXPECT_EQ(crc, BitwiseCrc(bytes.data(), at));
    std::vector<unsigned char> zeros(5000, 0);
    EXPECT_EQ(Crc32(Crc32(0, bytes.data(), 1000), zeros.data(), zeros.size()),
              BitwiseCrc(zeros.data(), zeros.size(), BitwiseCrc(bytes.data(), 1000)));
}

std::string Hex(const Md5Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : digest) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

TEST(Md5, KnownDigestsAndCopies) {
    EXPECT_EQ(Hex(Md5Of("", 0)), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Hex(Md5Of("abc", 3)), "900150983cd24fb0d6963f7d28e17f72");
    Md5 a;
    a.Update("ab", 2);
    Md5 b(a);
    a.Update("c", 1);
    b.Update("x", 1);
    EXPECT_EQ(a.Final(), Md5Of("abc", 3));
    EXPECT_EQ(b.Final(), Md5Of("abx", 3));
}

}  // namespace
}  // namespace quillet
