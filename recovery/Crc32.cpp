#include "recovery/Crc32.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quillet {
namespace {

constexpr std::uint32_t kReflected = 0xEDB88320;    // the polynomial, bits reversed
constexpr std::uint64_t kPolynomial = 0x104C11DB7;  // with its x^32

struct Tables {
    // t[k][b]: the register after byte b and k zero bytes, from 0.
    std::uint32_t t[8][256];
    Tables() {
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t r = b;
            for (int i = 0; i < 8; ++i) r = (r >> 1) ^ ((r & 1) ? kReflected : 0);
            t[0][b] = r;
        }
        for (int k = 1; k < 8; ++k)
            for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
    }
};

const Tables& CrcTables() {
    static const Tables tables;
    return tables;
}

std::uint32_t Le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The register (the CRC uninverted) after the bytes.
std::uint32_t Update(std::uint32_t r, const unsigned char* p, std::size_t n) {
    const auto& t = CrcTables().t;
    for (; n >= 8; p += 8, n -= 8) {
        r ^= Le32(p);
        const std::uint32_t b = Le32(p + 4);
        r = t[7][r & 0xff] ^ t[6][(r >> 8) & 0xff] ^ t[5][(r >> 16) & 0xff] ^ t[4][r >> 24] ^ t[3][b & 0xff] ^
            t[2][(b >> 8) & 0xff] ^ t[1][(b >> 16) & 0xff] ^ t[0][b >> 24];
    }
    for (; n > 0; ++p, --n) r = t[0][(r ^ *p) & 0xff] ^ (r >> 8);
    return r;
}

#if defined(__x86_64__)

// Folding. Sixteen bytes at a time are a polynomial of degree 127 (the
// first bit the highest power, as the CRC reads them; in the register the
// lowest bit). A block followed by D more bits counts as itself times x^D,
// and modulo the polynomial that is its two 64-bit halves times the 32-bit
// remainders of x^(D+64) and x^D: the next block's worth, added in. The
// carry-less product of two bit-reversed 64-bit numbers is their reversed
// product shifted by one place, so the remainders taken are of one power
// less. What is left at the end, 16 bytes, has the CRC of everything
// folded into it; the tables finish it.

std::uint64_t PowerMod(unsigned n) {  // x^n mod P, bit i the coefficient of x^i
    std::uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (std::uint64_t{1} << 32)) r ^= kPolynomial;
    }
    return r;
}

std::uint64_t Reversed(std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
    return r;
}

struct FoldConstants {
    // For a fold over D bits: the low half multiplies the block's first 64
    // bits (the higher powers), the high half its last 64.
    std::uint64_t over[4][2];  // D = 128, 256, 384, 512
    FoldConstants() {
        for (unsigned i = 0; i < 4; ++i) {
            const unsigned d = 128 * (i + 1);
            over[i][0] = Reversed(PowerMod(d + 63));
            over[i][1] = Reversed(PowerMod(d - 1));
        }
    }
};

const FoldConstants& Folds() {
    static const FoldConstants constants;
    return constants;
}

__attribute__((target("pclmul"))) inline __m128i Fold(__m128i block, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(block, k, 0x00), _mm_clmulepi64_si128(block, k, 0x11));
}

__attribute__((target("pclmul"))) std::uint32_t UpdateFolding(std::uint32_t r, const unsigned char* p,
                                                              std::size_t n) {
    const FoldConstants& c = Folds();
    auto constant = [&c](int i) {
        return _mm_set_epi64x(static_cast<long long>(c.over[i][1]), static_cast<long long>(c.over[i][0]));
    };
    const __m128i k128 = constant(0), k256 = constant(1), k384 = constant(2), k512 = constant(3);
    auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    // The register so far is the same as its bits added to the next four bytes.
    __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(r)));
    __m128i a1 = load(p + 16), a2 = load(p + 32), a3 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        a0 = _mm_xor_si128(Fold(a0, k512), load(p));
        a1 = _mm_xor_si128(Fold(a1, k512), load(p + 16));
        a2 = _mm_xor_si128(Fold(a2, k512), load(p + 32));
        a3 = _mm_xor_si128(Fold(a3, k512), load(p + 48));
    }
    __m128i x = _mm_xor_si128(_mm_xor_si128(Fold(a0, k384), Fold(a1, k256)), _mm_xor_si128(Fold(a2, k128), a3));
    for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(Fold(x, k128), load(p));
    unsigned char last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
    return Update(Update(0, last, sizeof last), p, n);
}

bool Folding() {
    static const bool folding = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    }();
    return folding;
}

#endif

}  // namespace

std::uint32_t Crc32Plain(std::uint32_t crc, const void* data, std::size_t length) {
    return ~Update(~crc, static_cast<const unsigned char*>(data), length);
}

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t length) {
#if defined(__x86_64__)
    if (length >= 128 && Folding()) return ~UpdateFolding(~crc, static_cast<const unsigned char*>(data), length);
#endif
    return Crc32Plain(crc, data, length);
}

bool Crc32Folds() {
#if defined(__x86_64__)
    return Folding();
#else
    return false;
#endif
}

}  // namespace quillet
