#include "recovery/Gf16.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "recovery/Gf16Kernels.h"

namespace quillet::gf16 {
namespace {

constexpr std::uint32_t kOrder = 65535;  // of the multiplicative group

struct Tables {
    std::array<std::uint16_t, 2 * kOrder> exp;  // doubled: a sum of two logs needs no modulo
    std::array<std::uint16_t, 65536> log;
    Tables() {
        std::uint32_t x = 1;
        for (std::uint32_t i = 0; i < kOrder; ++i) {
            exp[i] = exp[i + kOrder] = static_cast<std::uint16_t>(x);
            log[x] = static_cast<std::uint16_t>(i);
            x <<= 1;
            if (x & 0x10000) x ^= kGenerator;
        }
        log[0] = 0;  // never used: 0 has no logarithm
    }
};

const Tables& Field() {
    static const auto tables = std::make_unique<Tables>();
    return *tables;
}

// Slices are numbered by the powers of 2 whose exponent shares no factor
// with 65535 = 3 * 5 * 17 * 257: only those have the group's full order.
const std::array<std::uint16_t, kMaxInputSlices>& Constants() {
    static const auto constants = [] {
        auto table = std::make_unique<std::array<std::uint16_t, kMaxInputSlices>>();
        std::uint32_t count = 0;
        for (std::uint32_t n = 1; count < kMaxInputSlices; ++n) {
            if (n % 3 != 0 && n % 5 != 0 && n % 17 != 0 && n % 257 != 0) (*table)[count++] = Exp(n);
        }
        return table;
    }();
    return *constants;
}

bool Runs(Kernel kernel) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    switch (kernel) {
        case Kernel::Plain:
            return true;
        case Kernel::Ssse3:
            return __builtin_cpu_supports("ssse3");
        case Kernel::Avx2:
            return __builtin_cpu_supports("avx2");
        case Kernel::Avx512:
            return __builtin_cpu_supports("avx512bw");
    }
    return false;
#else
    return kernel == Kernel::Plain;
#endif
}

Kernel Best() {
    static const Kernel best = [] {
        const auto kernels = SupportedKernels();
        for (const Kernel k : {Kernel::Avx512, Kernel::Avx2, Kernel::Ssse3})
            if (std::find(kernels.begin(), kernels.end(), k) != kernels.end()) return k;
        return Kernel::Plain;
    }();
    return best;
}

void XorPlain(unsigned char* dst, const unsigned char* src, std::size_t length) {
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < length; ++i) dst[i] ^= src[i];
}

void MultiplyAddPlain(unsigned char* dst, const unsigned char* src, std::size_t length, std::uint16_t factor) {
    const std::size_t words = length / 2;
    if (words >= 256) {
        // The product of a word is the sum of its bytes' products.
        std::array<std::uint16_t, 256> low, high;
        for (unsigned b = 0; b < 256; ++b) {
            low[b] = Multiply(factor, static_cast<std::uint16_t>(b));
            high[b] = Multiply(factor, static_cast<std::uint16_t>(b << 8));
        }
        for (std::size_t i = 0; i < words; ++i) {
            const std::uint16_t p = low[src[2 * i]] ^ high[src[2 * i + 1]];
            dst[2 * i] ^= static_cast<unsigned char>(p);
            dst[2 * i + 1] ^= static_cast<unsigned char>(p >> 8);
        }
    } else {
        for (std::size_t i = 0; i < words; ++i) {
            const auto w = static_cast<std::uint16_t>(src[2 * i] | src[2 * i + 1] << 8);
            const std::uint16_t p = Multiply(factor, w);
            dst[2 * i] ^= static_cast<unsigned char>(p);
            dst[2 * i + 1] ^= static_cast<unsigned char>(p >> 8);
        }
    }
    if (length % 2) dst[length - 1] ^= static_cast<unsigned char>(Multiply(factor, src[length - 1]));
}

}  // namespace

std::uint16_t Multiply(std::uint16_t a, std::uint16_t b) {
    if (a == 0 || b == 0) return 0;
    const Tables& f = Field();
    return f.exp[f.log[a] + f.log[b]];
}

std::uint16_t Inverse(std::uint16_t a) {
    const Tables& f = Field();
    return f.exp[kOrder - f.log[a]];
}

std::uint16_t Power(std::uint16_t a, std::uint32_t n) {
    if (n == 0) return 1;
    if (a == 0) return 0;
    return Field().exp[static_cast<std::uint64_t>(Field().log[a]) * n % kOrder];
}

std::uint16_t Exp(std::uint32_t n) {
    return Field().exp[n % kOrder];
}

std::uint32_t Log(std::uint16_t a) {
    return Field().log[a];
}

std::uint16_t InputConstant(std::uint32_t index) {
    return Constants()[index];
}

const char* KernelName(Kernel kernel) {
    switch (kernel) {
        case Kernel::Plain:
            return "plain";
        case Kernel::Ssse3:
            return "SSSE3";
        case Kernel::Avx2:
            return "AVX2";
        case Kernel::Avx512:
            return "AVX-512BW";
    }
    return "?";
}

std::vector<Kernel> SupportedKernels() {
    std::vector<Kernel> kernels;
    for (const Kernel k : {Kernel::Plain, Kernel::Ssse3, Kernel::Avx2, Kernel::Avx512})
        if (Runs(k)) kernels.push_back(k);
    return kernels;
}

void MultiplyAdd(Kernel kernel, unsigned char* dst, const unsigned char* src, std::size_t length,
                 std::uint16_t factor) {
    if (factor == 0 || length == 0) return;
    std::size_t done = 0;
#if defined(__x86_64__)
    if (factor == 1) {
        switch (kernel) {
            case Kernel::Plain:
                break;
            case Kernel::Ssse3:
                done = detail::XorSse2(dst, src, length);
                break;
            case Kernel::Avx2:
                done = detail::XorAvx2(dst, src, length);
                break;
            case Kernel::Avx512:
                done = detail::XorAvx512(dst, src, length);
                break;
        }
        XorPlain(dst + done, src + done, length - done);
        return;
    }
    if (kernel != Kernel::Plain && length >= 32) {
        detail::NibbleTables tables;
        detail::MakeNibbleTables(factor, tables);
        switch (kernel) {
            case Kernel::Plain:
                break;
            case Kernel::Ssse3:
                done = detail::MultiplyAddSsse3(dst, src, length, tables);
                break;
            case Kernel::Avx2:
                done = detail::MultiplyAddAvx2(dst, src, length, tables);
                break;
            case Kernel::Avx512:
                done = detail::MultiplyAddAvx512(dst, src, length, tables);
                break;
        }
    }
#else
    (void)kernel;
    if (factor == 1) {
        XorPlain(dst, src, length);
        return;
    }
#endif
    MultiplyAddPlain(dst + done, src + done, length - done, factor);
}

void MultiplyAdd(unsigned char* dst, const unsigned char* src, std::size_t length, std::uint16_t factor) {
    MultiplyAdd(Best(), dst, src, length, factor);
}

void Multiply(unsigned char* dst, const unsigned char* src, std::size_t length, std::uint16_t factor) {
    if (dst != src) {
        if (factor == 1) {
            std::memcpy(dst, src, length);
        } else {
            std::memset(dst, 0, length);
            MultiplyAdd(dst, src, length, factor);
        }
        return;
    }
    // In place: through a small copy of the source.
    if (factor == 1) return;
    unsigned char copy[4096];
    for (std::size_t at = 0; at < length; at += sizeof copy) {
        const std::size_t n = std::min(sizeof copy, length - at);
        std::memcpy(copy, src + at, n);
        std::memset(dst + at, 0, n);
        MultiplyAdd(dst + at, copy, n, factor);
    }
}

namespace detail {

void MakeNibbleTables(std::uint16_t factor, NibbleTables& tables) {
    for (int k = 0; k < 4; ++k) {
        for (unsigned n = 0; n < 16; ++n) {
            const std::uint16_t p = Multiply(factor, static_cast<std::uint16_t>(n << (4 * k)));
            tables.low[k][n] = static_cast<unsigned char>(p);
            tables.high[k][n] = static_cast<unsigned char>(p >> 8);
        }
    }
}

}  // namespace detail
}  // namespace quillet::gf16
