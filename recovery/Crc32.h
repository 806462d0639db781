// SPDX-License-Identifier: GPL-3.0-or-later
// The CRC-32 of zip and Ethernet (polynomial 0x04C11DB7, bits reflected,
// inverted before and after), as the slice checksums of recovery data use
// it: folded with carry-less multiplication where the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillet {

// The CRC of the bytes whose CRC is crc followed by data (crc 0: none
// before), as zlib's crc32 counts it.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t length);
// The same with tables alone, byte by byte in eights.
std::uint32_t Crc32Plain(std::uint32_t crc, const void* data, std::size_t length);
// Crc32 folds with carry-less multiplication on this processor.
bool Crc32Folds();

}  // namespace quillet
