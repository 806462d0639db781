#include "recovery/Par2Packets.h"

#include <cstring>

namespace quillet::par2 {
namespace {

constexpr PacketType Type(const char (&text)[17]) {
    PacketType type{};
    for (std::size_t i = 0; i < type.size(); ++i) type[i] = text[i];
    return type;
}

void Pad(std::string& out) {
    out.append((4 - out.size() % 4) % 4, '\0');
}

void Put(std::string& out, const Md5Digest& digest) {
    out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

const PacketType kMainType = Type("PAR 2.0\0Main\0\0\0\0");
const PacketType kFileDescriptionType = Type("PAR 2.0\0FileDesc");
const PacketType kSliceChecksumType = Type("PAR 2.0\0IFSC\0\0\0\0");
const PacketType kRecoveryType = Type("PAR 2.0\0RecvSlic");
const PacketType kCreatorType = Type("PAR 2.0\0Creator\0");

Md5Digest FileId(const Md5Digest& md5Of16k, std::uint64_t length, const std::string& name) {
    std::string text;
    Put(text, md5Of16k);
    PutLe64(text, length);
    text += name;  // without the padding of the packet
    return Md5Of(text.data(), text.size());
}

bool IdBefore(const Md5Digest& a, const Md5Digest& b) {
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

std::string MainBody(std::uint64_t sliceSize, const std::vector<Md5Digest>& sortedIds) {
    std::string body;
    PutLe64(body, sliceSize);
    PutLe32(body, static_cast<std::uint32_t>(sortedIds.size()));
    for (const Md5Digest& id : sortedIds) Put(body, id);
    return body;  // no files outside the recovery set
}

std::string FileDescriptionBody(const InputFile& file) {
    std::string body;
    Put(body, file.id);
    Put(body, file.md5);
    Put(body, file.md5Of16k);
    PutLe64(body, file.length);
    body += file.name;
    Pad(body);
    return body;
}

std::string SliceChecksumBody(const InputFile& file) {
    std::string body;
    Put(body, file.id);
    for (const SliceChecksum& slice : file.slices) {
        Put(body, slice.md5);
        PutLe32(body, slice.crc);
    }
    return body;
}

std::string CreatorBody(const std::string& text) {
    std::string body = text;
    Pad(body);
    return body;
}

std::string Header(std::uint64_t length, const Md5Digest& packetMd5, const Md5Digest& setId,
                   const PacketType& type) {
    std::string header(kMagic, sizeof kMagic);
    PutLe64(header, length);
    Put(header, packetMd5);
    Put(header, setId);
    header.append(type.data(), type.size());
    return header;
}

std::string Packet(const Md5Digest& setId, const PacketType& type, const std::string& body) {
    Md5 md5;
    md5.Update(setId.data(), setId.size());
    md5.Update(type.data(), type.size());
    md5.Update(body.data(), body.size());
    return Header(kHeaderSize + body.size(), md5.Final(), setId, type) + body;
}

void PutLe32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
}

void PutLe64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (8 * i));
}

std::uint32_t GetLe32(const unsigned char* p) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

std::uint64_t GetLe64(const unsigned char* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

bool BareName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> RecoveryVolumes(std::uint32_t blocks) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> volumes;
    for (std::uint32_t first = 0, count = 1; first < blocks; first += count, count *= 2)
        volumes.emplace_back(first, std::min(count, blocks - first));
    return volumes;
}

}  // namespace quillet::par2
