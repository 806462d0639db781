#include "recovery/RecoverySet.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "files/FileIo.h"
#include "recovery/Gf16.h"
#include "recovery/Md5.h"
#include "recovery/PositionalIo.h"

namespace quillet {
namespace {

using par2::GetLe32;
using par2::GetLe64;

// Packets other than recovery blocks are small (a main packet of 32768
// files is 512 KiB): a longer one is not read into memory.
constexpr std::uint64_t kMaxSmallPacket = 16 << 20;
constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::size_t kDefaultWindow = 32 << 20;

Md5Digest DigestAt(const unsigned char* p) {
    Md5Digest digest;
    std::memcpy(digest.data(), p, digest.size());
    return digest;
}

bool SameType(const unsigned char* p, const par2::PacketType& type) {
    return std::memcmp(p, type.data(), type.size()) == 0;
}

// What the files hold of one set, the first copy of each packet.
struct Gathered {
    std::optional<std::string> main;
    bool mainInIndex = false;
    std::map<Md5Digest, std::string> descriptions;
    std::map<Md5Digest, std::string> checksums;
    std::map<std::uint32_t, RecoveryBlock> blocks;  // by exponent
    std::vector<std::pair<std::uint32_t, std::uint64_t>> blockLengths;  // of their data
    std::string creator;
    std::vector<std::string> files;  // that hold any of its packets, in the order read
};

class Scanner {
public:
    explicit Scanner(std::vector<unsigned char>& buffer) : buffer_(buffer) {}

    // Every whole packet of the file; false when it cannot be read at all.
    bool Scan(const std::string& path, bool index, std::map<Md5Digest, Gathered>& sets,
              std::vector<Md5Digest>& order) {
        FileFacts facts;
        FilePtr file = OpenForReading(path, &facts);
        if (!file || facts.size < 0) return false;
        // Only where there is something to read: most series have no recovery data.
        if (buffer_.empty()) buffer_.resize(kReadChunk);
        const int fd = ::fileno(file.get());
        const auto size = static_cast<std::uint64_t>(facts.size);
        std::uint64_t pos = 0;
        unsigned char header[par2::kHeaderSize];
        while (size - pos >= par2::kHeaderSize) {
            const auto at = FindMagic(fd, pos, size);
            if (!at || size - *at < par2::kHeaderSize || !ReadAt(fd, header, sizeof header, *at)) break;
            const std::uint64_t length = GetLe64(header + 8);
            const unsigned char* type = header + 48;
            const bool recovery = SameType(type, par2::kRecoveryType);
            const bool fits = length >= par2::kHeaderSize && length % 4 == 0 && length <= size - *at &&
                              (recovery ? length >= par2::kRecoveryDataOffset : length <= kMaxSmallPacket);
            // A packet that is not whole: its bytes may hold others (or the
            // length is what was damaged); the search goes on inside it.
            if (!fits || !Whole(fd, *at, length, header, recovery)) {
                pos = *at + 1;
                continue;
            }
            const Md5Digest setId = DigestAt(header + 32);
            auto [it, added] = sets.try_emplace(setId);
            if (added) order.push_back(setId);
            Gathered& set = it->second;
            if (set.files.empty() || set.files.back() != path) set.files.push_back(path);
            const std::string& body = body_;
            if (recovery) {
                unsigned char exponent[4];
                if (ReadAt(fd, exponent, sizeof exponent, *at + par2::kHeaderSize)) {
                    const std::uint32_t e = GetLe32(exponent);
                    if (!set.blocks.count(e)) {
                        set.blocks[e] = {path, *at + par2::kRecoveryDataOffset, e};
                        set.blockLengths.emplace_back(e, length - par2::kRecoveryDataOffset);
                    }
                }
            } else if (SameType(type, par2::kMainType)) {
                if (!set.main) {
                    set.main = body;
                    set.mainInIndex = index;
                }
            } else if (SameType(type, par2::kFileDescriptionType) && body.size() >= 56) {
                set.descriptions.try_emplace(DigestAt(reinterpret_cast<const unsigned char*>(body.data())), body);
            } else if (SameType(type, par2::kSliceChecksumType) && body.size() >= 16) {
                set.checksums.try_emplace(DigestAt(reinterpret_cast<const unsigned char*>(body.data())), body);
            } else if (SameType(type, par2::kCreatorType) && set.creator.empty()) {
                set.creator = body.substr(0, body.find('\0'));
            }
            pos = *at + length;
        }
        return true;
    }

private:
    // The next magic at or after pos.
    std::optional<std::uint64_t> FindMagic(int fd, std::uint64_t pos, std::uint64_t size) {
        constexpr std::size_t m = sizeof par2::kMagic;
        while (size - pos >= m) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size - pos));
            if (!ReadAt(fd, buffer_.data(), n, pos)) return std::nullopt;
            const void* hit = ::memmem(buffer_.data(), n, par2::kMagic, m);
            if (hit) return pos + static_cast<std::uint64_t>(static_cast<const unsigned char*>(hit) - buffer_.data());
            if (n < buffer_.size()) return std::nullopt;
            pos += n - (m - 1);  // a magic across the chunks' border
        }
        return std::nullopt;
    }

    // The packet's MD5 matches; a small packet's body is kept in body_.
    bool Whole(int fd, std::uint64_t at, std::uint64_t length, const unsigned char* header, bool recovery) {
        Md5 md5;
        md5.Update(header + 32, 32);
        body_.clear();
        if (!recovery) {
            body_.resize(length - par2::kHeaderSize);
            if (!ReadAt(fd, body_.data(), body_.size(), at + par2::kHeaderSize)) return false;
            md5.Update(body_.data(), body_.size());
        } else {
            for (std::uint64_t from = par2::kHeaderSize; from < length;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), length - from));
                if (!ReadAt(fd, buffer_.data(), n, at + from)) return false;
                md5.Update(buffer_.data(), n);
                from += n;
            }
        }
        return md5.Final() == DigestAt(header + 16);
    }

    std::vector<unsigned char>& buffer_;
    std::string body_;
};

// The recovery files of the series beside the index: <base>.vol….par2.
std::vector<std::string> VolumeNames(const std::string& folder, const std::string& baseName) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    const std::string prefix = baseName + ".vol";
    const std::string suffix = ".par2";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::uint64_t SlicesOf(std::uint64_t length, std::uint64_t slice) {
    return length / slice + (length % slice != 0);
}

// Reads [offset, offset + length) of a file of the set into the window,
// adding it times factor; the file is opened for the reads and closed.
class SourceReader {
public:
    SourceReader(std::vector<unsigned char>& buffer, ProgressMeter& meter) : buffer_(buffer), meter_(meter) {}

    RebuildStatus AddInto(const std::string& path, std::uint64_t expectedSize, std::uint64_t offset,
                          std::size_t length, unsigned char* window, std::uint16_t factor) {
        FileFacts facts;
        FilePtr file = OpenForReading(path, &facts);
        if (!file) return RebuildStatus::ReadFailed;
        if (facts.size < 0 || static_cast<std::uint64_t>(facts.size) != expectedSize) return RebuildStatus::NotEnough;
        const int fd = ::fileno(file.get());
        // The disk reads the range ahead while the window takes each chunk.
        ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
        for (std::size_t at = 0; at < length;) {
            if (meter_.StopRequested()) return RebuildStatus::Stopped;
            const std::size_t n = std::min(kReadChunk, length - at);
            if (!ReadAt(fd, buffer_.data(), n, offset + at)) return RebuildStatus::ReadFailed;
            // A file ending on an odd byte: its last word's high byte is zero.
            std::size_t words = n;
            if (n % 2) buffer_[words++] = 0;
            gf16::MultiplyAdd(window + at, buffer_.data(), words, factor);
            meter_.Advance(static_cast<std::int64_t>(n));
            at += n;
        }
        return RebuildStatus::Rebuilt;
    }

private:
    std::vector<unsigned char>& buffer_;
    ProgressMeter& meter_;
};

}  // namespace

RecoverySet RecoverySet::Load(const std::string& folder, const std::string& baseName, bool volumes) {
    RecoverySet set;
    set.folder_ = folder;
    set.baseName_ = baseName;
    std::vector<unsigned char> buffer;
    Scanner scanner(buffer);
    std::map<Md5Digest, Gathered> sets;
    std::vector<Md5Digest> order;
    bool read = scanner.Scan(folder + "/" + par2::IndexFileName(baseName), true, sets, order);
    for (const std::string& name : volumes ? VolumeNames(folder, baseName) : std::vector<std::string>{})
        read = scanner.Scan(folder + "/" + name, false, sets, order) || read;
    if (!read) return set;

    set.status_ = RecoveryLoad::NoSet;
    const Gathered* chosen = nullptr;
    for (const Md5Digest& id : order) {
        const Gathered& g = sets[id];
        if (g.main && g.mainInIndex) {
            chosen = &g;
            break;
        }
    }
    for (std::size_t i = 0; !chosen && i < order.size(); ++i) {
        const Gathered& g = sets[order[i]];
        if (!g.main) continue;
        const std::string& main = *g.main;
        if (main.size() < 12) continue;
        const std::uint32_t count = GetLe32(reinterpret_cast<const unsigned char*>(main.data()) + 8);
        bool described = main.size() >= 12 + std::uint64_t{16} * count;
        for (std::uint32_t f = 0; described && f < count; ++f)
            described = g.descriptions.count(DigestAt(reinterpret_cast<const unsigned char*>(main.data()) + 12 + 16 * f));
        if (described) chosen = &g;
    }
    if (!chosen) return set;

    const auto* main = reinterpret_cast<const unsigned char*>(chosen->main->data());
    const std::size_t mainSize = chosen->main->size();
    if (mainSize < 12) return set;
    const std::uint64_t slice = GetLe64(main);
    const std::uint32_t count = GetLe32(main + 8);
    if (mainSize < 12 + std::uint64_t{16} * count) return set;
    if (slice == 0 || slice % 4 != 0) {
        set.status_ = RecoveryLoad::Unsupported;
        return set;
    }
    std::uint64_t slices = 0;
    for (std::uint32_t f = 0; f < count; ++f) {
        const Md5Digest id = DigestAt(main + 12 + 16 * f);
        const auto description = chosen->descriptions.find(id);
        if (description == chosen->descriptions.end()) {
            set.files_.clear();
            return set;
        }
        const auto* body = reinterpret_cast<const unsigned char*>(description->second.data());
        par2::InputFile file;
        file.id = id;
        file.md5 = DigestAt(body + 16);
        file.md5Of16k = DigestAt(body + 32);
        file.length = GetLe64(body + 48);
        file.name = description->second.substr(56);
        file.name.erase(std::find(file.name.begin(), file.name.end(), '\0'), file.name.end());
        const std::uint64_t fileSlices = SlicesOf(file.length, slice);
        // Counted as it goes: lengths from outside could add up past any bound.
        if (fileSlices > gf16::kMaxInputSlices - slices) {
            set.files_.clear();
            set.firstSlice_.clear();
            set.status_ = RecoveryLoad::Unsupported;
            return set;
        }
        const auto checksums = chosen->checksums.find(id);
        if (checksums != chosen->checksums.end() && checksums->second.size() == 16 + 20 * fileSlices) {
            const auto* sums = reinterpret_cast<const unsigned char*>(checksums->second.data()) + 16;
            for (std::uint64_t s = 0; s < fileSlices; ++s)
                file.slices.push_back({DigestAt(sums + 20 * s), GetLe32(sums + 20 * s + 16)});
        }
        set.firstSlice_.push_back(static_cast<std::uint32_t>(slices));
        slices += fileSlices;
        set.files_.push_back(std::move(file));
    }
    for (const auto& [exponent, length] : chosen->blockLengths) {
        if (length == slice) set.blocks_.push_back(chosen->blocks.at(exponent));
    }
    std::sort(set.blocks_.begin(), set.blocks_.end(),
              [](const RecoveryBlock& a, const RecoveryBlock& b) { return a.exponent < b.exponent; });
    set.slice_ = slice;
    set.creator_ = chosen->creator;
    set.setFiles_ = chosen->files;
    set.status_ = RecoveryLoad::Usable;
    return set;
}

std::optional<std::size_t> RecoverySet::Find(const std::string& name) const {
    for (std::size_t i = 0; i < files_.size(); ++i)
        if (files_[i].name == name) return i;
    return std::nullopt;
}

FileState RecoverySet::Check(std::size_t index) const {
    const par2::InputFile& file = files_.at(index);
    if (!par2::BareName(file.name)) return FileState::BadName;
    const std::string path = folder_ + "/" + file.name;
    const FileFacts facts = FactsOf(path);
    if (!facts.identity.valid || !facts.regular) return FileState::Missing;
    FileFacts opened;
    FilePtr in = OpenForReading(path, &opened);
    if (!in) return FileState::Unreadable;
    if (opened.size < 0 || static_cast<std::uint64_t>(opened.size) != file.length) return FileState::Damaged;
    std::vector<unsigned char> buffer(kReadChunk);
    Md5 md5;
    for (std::uint64_t at = 0; at < file.length;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file.length - at));
        if (!ReadAt(::fileno(in.get()), buffer.data(), n, at)) return FileState::Unreadable;
        md5.Update(buffer.data(), n);
        at += n;
    }
    return md5.Final() == file.md5 ? FileState::Intact : FileState::Damaged;
}

namespace {

// Gives the file under path a second name beside it, path.quillet-kept
// (-2 … -9 when taken), in kept; moved there where the file system has
// no links (moved: true). Empty and true when nothing is under path.
bool KeepBeside(const std::string& path, std::string& kept, bool& moved) {
    kept.clear();
    moved = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    for (int n = 1; n <= 9; ++n) {
        const std::string name = path + ".quillet-kept" + (n > 1 ? "-" + std::to_string(n) : std::string());
        if (::link(path.c_str(), name.c_str()) == 0 ||
            (errno != EEXIST &&
             (moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0))) {
            kept = name;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// The others of the set as a rebuild needs them: each there, in its length.
bool OthersThere(const std::string& folder, const std::vector<par2::InputFile>& files, std::size_t index) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i == index) continue;
        const par2::InputFile& other = files[i];
        if (!par2::BareName(other.name)) return false;
        const FileFacts facts = FactsOf(folder + "/" + other.name);
        if (!facts.regular || facts.size < 0 || static_cast<std::uint64_t>(facts.size) != other.length) return false;
    }
    return true;
}

}  // namespace

bool RecoverySet::CanRebuild(std::size_t index) const {
    if (status_ != RecoveryLoad::Usable || index >= files_.size()) return false;
    const par2::InputFile& target = files_[index];
    return par2::BareName(target.name) && target.length <= slice_ && !blocks_.empty() &&
           OthersThere(folder_, files_, index);
}

RebuildStatus RecoverySet::Rebuild(std::size_t index, const RunHooks& hooks, std::string* keptAs) const {
    const par2::InputFile& target = files_.at(index);
    if (!par2::BareName(target.name) || target.length > slice_) return RebuildStatus::Unsupported;
    if (blocks_.empty()) return RebuildStatus::NotEnough;
    // Every other file must be there, whole in length; their bytes are
    // checked by the result's MD5.
    if (!OthersThere(folder_, files_, index)) return RebuildStatus::NotEnough;
    // Whole words are read: the last one may reach a byte past the end.
    const std::uint64_t wordsLength = target.length + target.length % 2;
    std::uint64_t planned = wordsLength;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (i == index) continue;
        const par2::InputFile& other = files_[i];
        for (std::uint64_t s = 0; s < SlicesOf(other.length, slice_); ++s)
            planned += std::min(wordsLength, other.length - s * slice_);
    }
    const RecoveryBlock& block = blocks_.front();

    // The block is the sum of every slice times its constant to the
    // block's exponent; the missing slice is what the others leave of it,
    // divided by its own. The division is folded into every factor.
    const std::uint32_t e = block.exponent;
    const std::uint16_t divisor =
        target.length == 0 ? 1 : gf16::Inverse(gf16::Power(gf16::InputConstant(firstSlice_[index]), e));

    const std::string path = folder_ + "/" + target.name;
    NewFile out;
    if (IsFolder(path) || !out.Create(path, baseName_, hooks.tuning.namedNewFiles)) return RebuildStatus::NotCreated;
    FileFacts blockFacts;
    FilePtr blockFile = OpenForReading(block.file, &blockFacts);
    if (!blockFile || blockFacts.size < 0 || static_cast<std::uint64_t>(blockFacts.size) < block.offset + slice_)
        return RebuildStatus::ReadFailed;

    ProgressMeter meter(hooks, static_cast<std::int64_t>(planned));
    const std::size_t tuned = hooks.tuning.rebuildWindow;
    const std::size_t windowSize =
        std::min<std::uint64_t>(tuned ? (tuned + 3) / 4 * 4 : kDefaultWindow, (target.length + 3) / 4 * 4);
    std::vector<unsigned char> window(windowSize);
    std::vector<unsigned char> buffer(kReadChunk + 2);
    SourceReader reader(buffer, meter);
    Md5 md5;
    for (std::uint64_t from = 0; from < target.length; from += windowSize) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(windowSize, target.length - from));
        // Whole words: the window's last word may reach past the file's end.
        const std::size_t words = length + length % 2;
        if (!ReadAt(::fileno(blockFile.get()), window.data(), words, block.offset + from))
            return RebuildStatus::ReadFailed;
        meter.Advance(static_cast<std::int64_t>(words));
        gf16::Multiply(window.data(), window.data(), words, divisor);
        for (std::size_t i = 0; i < files_.size(); ++i) {
            if (i == index) continue;
            const par2::InputFile& other = files_[i];
            for (std::uint64_t s = 0; s < SlicesOf(other.length, slice_); ++s) {
                const std::uint64_t start = s * slice_ + from;
                const std::uint64_t end = std::min(other.length, (s + 1) * slice_);
                if (start >= end) continue;
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(words, end - start));
                const std::uint16_t factor = gf16::Multiply(
                    gf16::Power(gf16::InputConstant(firstSlice_[i] + static_cast<std::uint32_t>(s)), e), divisor);
                const RebuildStatus read =
                    reader.AddInto(folder_ + "/" + other.name, other.length, start, n, window.data(), factor);
                if (read != RebuildStatus::Rebuilt) return read;
            }
        }
        if (!WriteAt(out.Descriptor(), window.data(), length, from)) return RebuildStatus::WriteFailed;
        md5.Update(window.data(), length);
    }
    // The last count, whatever the meter's pace let through.
    if (hooks.progress) hooks.progress(meter.Done(), static_cast<std::int64_t>(planned));
    if (md5.Final() != target.md5) return RebuildStatus::Mismatch;
    if (!FlushFile(out.Descriptor(), path)) return RebuildStatus::WriteFailed;
    std::string kept;
    bool moved = false;
    if (keptAs && !KeepBeside(path, kept, moved)) return RebuildStatus::NotCreated;
    if (!out.Publish()) {
        if (moved) {
            ::renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        } else if (!kept.empty()) {
            ::unlink(kept.c_str());
        }
        return RebuildStatus::NotCreated;
    }
    SyncFolder(folder_);
    if (keptAs) *keptAs = kept;
    return RebuildStatus::Rebuilt;
}

}  // namespace quillet
