// The kernels are compiled for their instruction sets function by function
// (target attributes), so the rest of the program runs on any x86-64; only
// the dispatch in Gf16.cpp calls them, and only where the processor has them.
#include "recovery/Gf16Kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

namespace quillet::gf16::detail {

// Words are multiplied by looking up each of their four nibbles in a table
// of 16 products: a byte shuffle does 16 (32, 64) lookups at once. The low
// and high bytes of the words are first gathered apart (pack), looked up,
// and woven back together (unpack); both work within 128-bit lanes, so the
// lane order they change they also restore.

__attribute__((target("ssse3"))) std::size_t MultiplyAddSsse3(unsigned char* dst, const unsigned char* src,
                                                              std::size_t length, const NibbleTables& t) {
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i lowBytes = _mm_set1_epi16(0x00ff);
    __m128i lo[4], hi[4];
    for (int k = 0; k < 4; ++k) {
        lo[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.low[k]));
        hi[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.high[k]));
    }
    std::size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        const __m128i l = _mm_packus_epi16(_mm_and_si128(a, lowBytes), _mm_and_si128(b, lowBytes));
        const __m128i h = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
        const __m128i n0 = _mm_and_si128(l, nibble);
        const __m128i n1 = _mm_and_si128(_mm_srli_epi16(l, 4), nibble);
        const __m128i n2 = _mm_and_si128(h, nibble);
        const __m128i n3 = _mm_and_si128(_mm_srli_epi16(h, 4), nibble);
        const __m128i pl = _mm_xor_si128(
            _mm_xor_si128(_mm_shuffle_epi8(lo[0], n0), _mm_shuffle_epi8(lo[1], n1)),
            _mm_xor_si128(_mm_shuffle_epi8(lo[2], n2), _mm_shuffle_epi8(lo[3], n3)));
        const __m128i ph = _mm_xor_si128(
            _mm_xor_si128(_mm_shuffle_epi8(hi[0], n0), _mm_shuffle_epi8(hi[1], n1)),
            _mm_xor_si128(_mm_shuffle_epi8(hi[2], n2), _mm_shuffle_epi8(hi[3], n3)));
        auto* d = reinterpret_cast<__m128i*>(dst + i);
        _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), _mm_unpacklo_epi8(pl, ph)));
        _mm_storeu_si128(d + 1, _mm_xor_si128(_mm_loadu_si128(d + 1), _mm_unpackhi_epi8(pl, ph)));
    }
    return i;
}

__attribute__((target("avx2"))) std::size_t MultiplyAddAvx2(unsigned char* dst, const unsigned char* src,
                                                            std::size_t length, const NibbleTables& t) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i lowBytes = _mm256_set1_epi16(0x00ff);
    __m256i lo[4], hi[4];
    for (int k = 0; k < 4; ++k) {
        lo[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.low[k])));
        hi[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.high[k])));
    }
    std::size_t i = 0;
    for (; i + 64 <= length; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
        const __m256i l = _mm256_packus_epi16(_mm256_and_si256(a, lowBytes), _mm256_and_si256(b, lowBytes));
        const __m256i h = _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
        const __m256i n0 = _mm256_and_si256(l, nibble);
        const __m256i n1 = _mm256_and_si256(_mm256_srli_epi16(l, 4), nibble);
        const __m256i n2 = _mm256_and_si256(h, nibble);
        const __m256i n3 = _mm256_and_si256(_mm256_srli_epi16(h, 4), nibble);
        const __m256i pl = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_shuffle_epi8(lo[0], n0), _mm256_shuffle_epi8(lo[1], n1)),
            _mm256_xor_si256(_mm256_shuffle_epi8(lo[2], n2), _mm256_shuffle_epi8(lo[3], n3)));
        const __m256i ph = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_shuffle_epi8(hi[0], n0), _mm256_shuffle_epi8(hi[1], n1)),
            _mm256_xor_si256(_mm256_shuffle_epi8(hi[2], n2), _mm256_shuffle_epi8(hi[3], n3)));
        auto* d = reinterpret_cast<__m256i*>(dst + i);
        _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), _mm256_unpacklo_epi8(pl, ph)));
        _mm256_storeu_si256(d + 1, _mm256_xor_si256(_mm256_loadu_si256(d + 1), _mm256_unpackhi_epi8(pl, ph)));
    }
    return i;
}

__attribute__((target("avx512bw"))) std::size_t MultiplyAddAvx512(unsigned char* dst, const unsigned char* src,
                                                                  std::size_t length, const NibbleTables& t) {
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const __m512i lowBytes = _mm512_set1_epi16(0x00ff);
    __m512i lo[4], hi[4];
    for (int k = 0; k < 4; ++k) {
        unsigned char low[64], high[64];
        for (int copy = 0; copy < 4; ++copy) {
            std::memcpy(low + 16 * copy, t.low[k], 16);
            std::memcpy(high + 16 * copy, t.high[k], 16);
        }
        lo[k] = _mm512_loadu_si512(low);
        hi[k] = _mm512_loadu_si512(high);
    }
    std::size_t i = 0;
    for (; i + 128 <= length; i += 128) {
        const __m512i a = _mm512_loadu_si512(src + i);
        const __m512i b = _mm512_loadu_si512(src + i + 64);
        const __m512i l = _mm512_packus_epi16(_mm512_and_si512(a, lowBytes), _mm512_and_si512(b, lowBytes));
        const __m512i h = _mm512_packus_epi16(_mm512_srli_epi16(a, 8), _mm512_srli_epi16(b, 8));
        const __m512i n0 = _mm512_and_si512(l, nibble);
        const __m512i n1 = _mm512_and_si512(_mm512_srli_epi16(l, 4), nibble);
        const __m512i n2 = _mm512_and_si512(h, nibble);
        const __m512i n3 = _mm512_and_si512(_mm512_srli_epi16(h, 4), nibble);
        const __m512i pl = _mm512_xor_si512(
            _mm512_xor_si512(_mm512_shuffle_epi8(lo[0], n0), _mm512_shuffle_epi8(lo[1], n1)),
            _mm512_xor_si512(_mm512_shuffle_epi8(lo[2], n2), _mm512_shuffle_epi8(lo[3], n3)));
        const __m512i ph = _mm512_xor_si512(
            _mm512_xor_si512(_mm512_shuffle_epi8(hi[0], n0), _mm512_shuffle_epi8(hi[1], n1)),
            _mm512_xor_si512(_mm512_shuffle_epi8(hi[2], n2), _mm512_shuffle_epi8(hi[3], n3)));
        unsigned char* d = dst + i;
        _mm512_storeu_si512(d, _mm512_xor_si512(_mm512_loadu_si512(d), _mm512_unpacklo_epi8(pl, ph)));
        _mm512_storeu_si512(d + 64, _mm512_xor_si512(_mm512_loadu_si512(d + 64), _mm512_unpackhi_epi8(pl, ph)));
    }
    return i;
}

std::size_t XorSse2(unsigned char* dst, const unsigned char* src, std::size_t length) {
    std::size_t i = 0;
    for (; i + 64 <= length; i += 64) {
        for (int k = 0; k < 4; ++k) {
            auto* d = reinterpret_cast<__m128i*>(dst + i) + k;
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i) + k);
            _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), s));
        }
    }
    return i;
}

__attribute__((target("avx2"))) std::size_t XorAvx2(unsigned char* dst, const unsigned char* src,
                                                    std::size_t length) {
    std::size_t i = 0;
    for (; i + 128 <= length; i += 128) {
        for (int k = 0; k < 4; ++k) {
            auto* d = reinterpret_cast<__m256i*>(dst + i) + k;
            const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i) + k);
            _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), s));
        }
    }
    return i;
}

__attribute__((target("avx512bw"))) std::size_t XorAvx512(unsigned char* dst, const unsigned char* src,
                                                          std::size_t length) {
    std::size_t i = 0;
    for (; i + 256 <= length; i += 256) {
        for (int k = 0; k < 4; ++k) {
            unsigned char* d = dst + i + 64 * k;
            _mm512_storeu_si512(d, _mm512_xor_si512(_mm512_loadu_si512(d), _mm512_loadu_si512(src + i + 64 * k)));
        }
    }
    return i;
}

}  // namespace quillet::gf16::detail

#endif
