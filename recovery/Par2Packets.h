// SPDX-License-Identifier: GPL-3.0-or-later
// The packets of PAR2 recovery files, as both the writer and the reader
// see them: every packet is a 64-byte header (a magic, its length, the MD5
// of the rest, the set it belongs to and its type) and a body of whole
// 4-byte words; numbers are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "recovery/Md5.h"

namespace quillet::par2 {

using PacketType = std::array<char, 16>;

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr char kMagic[8] = {'P', 'A', 'R', '2', '\0', 'P', 'K', 'T'};
// The recovery packet's body starts with its exponent; its data follows.
inline constexpr std::size_t kRecoveryDataOffset = kHeaderSize + 4;

extern const PacketType kMainType;
extern const PacketType kFileDescriptionType;
extern const PacketType kSliceChecksumType;
extern const PacketType kRecoveryType;
extern const PacketType kCreatorType;

struct SliceChecksum {
    Md5Digest md5{};
    std::uint32_t crc = 0;
};

// One input file of a set, as its packets describe it.
struct InputFile {
    std::string name;  // as stored: for our own sets the part's bare name
    std::uint64_t length = 0;
    Md5Digest id{};
    Md5Digest md5{};
    Md5Digest md5Of16k{};  // of the first 16 KiB, or of the whole when shorter
    // One for each slice, each zero-padded to the slice size; empty when the
    // set holds no checksum packet for the file.
    std::vector<SliceChecksum> slices;
};

// The file's ID: the MD5 of its first 16 KiB's MD5, its length and its name.
Md5Digest FileId(const Md5Digest& md5Of16k, std::uint64_t length, const std::string& name);
// The order of the main packet: IDs as 16-byte little-endian numbers.
bool IdBefore(const Md5Digest& a, const Md5Digest& b);

std::string MainBody(std::uint64_t sliceSize, const std::vector<Md5Digest>& sortedIds);
std::string FileDescriptionBody(const InputFile& file);
std::string SliceChecksumBody(const InputFile& file);
// Text is padded with zero bytes to whole words.
std::string CreatorBody(const std::string& text);
// Header and body; the body a whole number of words.
std::string Packet(const Md5Digest& setId, const PacketType& type, const std::string& body);
// The header alone, of a packet whose MD5 was taken apart.
std::string Header(std::uint64_t length, const Md5Digest& packetMd5, const Md5Digest& setId,
                   const PacketType& type);

void PutLe32(std::string& out, std::uint32_t value);
void PutLe64(std::string& out, std::uint64_t value);
std::uint32_t GetLe32(const unsigned char* p);
std::uint64_t GetLe64(const unsigned char* p);

// A name that stays in its folder: no path, not "." or "..".
bool BareName(const std::string& name);

// The names of a set's files. Whoever the files belong to gives them (for a
// series' parts, series/SeriesNames); the format reads and writes what is
// named so.
struct SetNames {
    std::string base;   // the files' common stem: files being written hide under it
    std::string index;  // the index file's name
    // The name of a volume of count blocks from exponent first, of a set of
    // blocks blocks.
    std::function<std::string(std::uint32_t first, std::uint32_t count, std::uint32_t blocks)> volume;
    // A name in the folder is one of the set's volumes.
    std::function<bool(const std::string& name)> isVolume;
};
// The volumes par2 create makes of blocks: 1, 2, 4, … blocks, the last
// one the rest; each as (first exponent, count).
std::vector<std::pair<std::uint32_t, std::uint32_t>> RecoveryVolumes(std::uint32_t blocks);

}  // namespace quillet::par2
