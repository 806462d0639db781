#include "recovery/RecoverySet.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "files/FileIo.h"
#include "recovery/Crc32.h"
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
    std::vector<std::pair<RecoveryBlock, std::uint64_t>> blocks;  // each with the length of its data, in the order read
    std::string creator;
    std::vector<std::string> files;  // that hold any of its packets, in the order read
};

enum class ScanEnd { Read, Unreadable, Stopped };

// Reads a file's packets in one pass through a window of it. Every byte is
// searched once; a packet is checked by its MD5 from where it starts, and
// what packets that turn out not whole may cost is bounded by the file's
// size: a file of forged headers, each claiming the rest of the file, is
// read a few times over, never once for each header.
class Scanner {
public:
    Scanner(std::vector<unsigned char>& buffer, const RunHooks& hooks) : buffer_(buffer), hooks_(hooks) {}

    // Every whole packet of the file; Unreadable when it cannot be read at all.
    ScanEnd Scan(const std::string& path, bool index, std::map<Md5Digest, Gathered>& sets,
                 std::vector<Md5Digest>& order) {
        FileFacts facts;
        FilePtr file = OpenForReading(path, &facts);
        if (!file || facts.size < 0) return ScanEnd::Unreadable;
        // Only where there is something to read: most series have no recovery data.
        if (buffer_.empty()) buffer_.resize(kReadChunk);
        if (window_.empty()) window_.resize(kReadChunk);
        fd_ = ::fileno(file.get());
        size_ = static_cast<std::uint64_t>(facts.size);
        windowAt_ = 0;
        windowLength_ = 0;
        // Packets that fail their check may cost twice the file, and a chunk.
        budget_ = 2 * size_ + kReadChunk;
        stopped_ = false;
        std::uint64_t pos = 0;
        while (size_ - pos >= par2::kHeaderSize) {
            const auto at = FindMagic(pos);
            if (!at || size_ - *at < par2::kHeaderSize || !Window(*at, par2::kHeaderSize)) break;
            if (Worked(par2::kHeaderSize)) return ScanEnd::Stopped;
            const unsigned char* header = window_.data() + (*at - windowAt_);
            const std::uint64_t length = GetLe64(header + 8);
            const bool recovery = SameType(header + 48, par2::kRecoveryType);
            const bool fits = length >= par2::kHeaderSize && length % 4 == 0 && length <= size_ - *at &&
                              (recovery ? length >= par2::kRecoveryDataOffset : length <= kMaxSmallPacket);
            // A packet that is not whole: its bytes may hold others (or the
            // length is what was damaged); the search goes on inside it.
            if (!fits || length - 32 > budget_) {
                pos = *at + 1;
                continue;
            }
            const std::optional<bool> whole = Whole(*at, length, recovery);
            if (!whole) return ScanEnd::Stopped;
            if (!*whole) {
                budget_ -= length - 32;
                pos = *at + 1;
                continue;
            }
            Take(header, *at, length, recovery, path, index, sets, order);
            pos = *at + length;
        }
        return stopped_ ? ScanEnd::Stopped : ScanEnd::Read;
    }

private:
    // Counts the bytes read or hashed (a header looked at counts whole);
    // the stop is asked after each chunk's worth, and is kept.
    bool Worked(std::uint64_t bytes) {
        work_ += bytes;
        if (work_ < nextAsk_) return stopped_;
        nextAsk_ = work_ + kReadChunk;
        stopped_ = stopped_ || (hooks_.stopRequested && hooks_.stopRequested());
        return stopped_;
    }

    // What a whole packet tells of its set.
    void Take(const unsigned char* header, std::uint64_t at, std::uint64_t length, bool recovery,
              const std::string& path, bool index, std::map<Md5Digest, Gathered>& sets,
              std::vector<Md5Digest>& order) {
        const unsigned char* type = header + 48;
        const Md5Digest setId = DigestAt(header + 32);
        auto [it, added] = sets.try_emplace(setId);
        if (added) order.push_back(setId);
        Gathered& set = it->second;
        if (set.files.empty() || set.files.back() != path) set.files.push_back(path);
        const std::string& body = body_;
        if (recovery) {
            // Every copy: two of one exponent cannot both be what the files make.
            set.blocks.push_back({{path, at + par2::kRecoveryDataOffset, GetLe32(exponent_)},
                                  length - par2::kRecoveryDataOffset});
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
    }

    // The window holds [at, at + length) of the file (length at most a
    // chunk), read afresh from at when it did not.
    bool Window(std::uint64_t at, std::size_t length) {
        if (at >= windowAt_ && at + length <= windowAt_ + windowLength_) return true;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), size_ - at));
        windowLength_ = 0;
        if (n < length || Worked(n) || !ReadAt(fd_, window_.data(), n, at)) return false;
        windowAt_ = at;
        windowLength_ = n;
        return true;
    }

    // The next magic at or after pos.
    std::optional<std::uint64_t> FindMagic(std::uint64_t pos) {
        constexpr std::size_t m = sizeof par2::kMagic;
        while (size_ - pos >= m) {
            if (!Window(pos, m)) return std::nullopt;
            const std::size_t from = static_cast<std::size_t>(pos - windowAt_);
            const void* hit = ::memmem(window_.data() + from, windowLength_ - from, par2::kMagic, m);
            if (hit) return windowAt_ + static_cast<std::uint64_t>(static_cast<const unsigned char*>(hit) - window_.data());
            if (windowAt_ + windowLength_ >= size_) return std::nullopt;
            pos = windowAt_ + windowLength_ - (m - 1);  // a magic across the chunks' border
        }
        return std::nullopt;
    }

    // The packet's MD5 matches; a small packet's body is kept in body_, a
    // recovery block's exponent in exponent_. Nothing on a stop.
    std::optional<bool> Whole(std::uint64_t at, std::uint64_t length, bool recovery) {
        Md5 md5;
        body_.clear();
        if (at + length <= windowAt_ + windowLength_) {
            // Within the window, as most small packets are: no read.
            if (Worked(length)) return std::nullopt;
            const unsigned char* p = window_.data() + (at - windowAt_);
            md5.Update(p + 32, static_cast<std::size_t>(length - 32));
            if (!recovery) body_.assign(reinterpret_cast<const char*>(p) + par2::kHeaderSize,
                                        static_cast<std::size_t>(length - par2::kHeaderSize));
            else std::memcpy(exponent_, p + par2::kHeaderSize, sizeof exponent_);
            return md5.Final() == DigestAt(p + 16);
        }
        unsigned char header[par2::kHeaderSize];
        std::memcpy(header, window_.data() + (at - windowAt_), sizeof header);
        md5.Update(header + 32, 32);
        for (std::uint64_t from = par2::kHeaderSize; from < length;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), length - from));
            if (Worked(n)) return std::nullopt;
            if (!ReadAt(fd_, buffer_.data(), n, at + from)) return false;
            md5.Update(buffer_.data(), n);
            if (!recovery) body_.append(reinterpret_cast<const char*>(buffer_.data()), n);
            else if (from == par2::kHeaderSize) std::memcpy(exponent_, buffer_.data(), sizeof exponent_);
            from += n;
        }
        return md5.Final() == DigestAt(header + 16);
    }

    std::vector<unsigned char>& buffer_;
    const RunHooks& hooks_;
    std::vector<unsigned char> window_;
    std::uint64_t windowAt_ = 0;
    std::size_t windowLength_ = 0;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t budget_ = 0;
    std::uint64_t work_ = 0;
    std::uint64_t nextAsk_ = 0;
    bool stopped_ = false;
    std::string body_;
    unsigned char exponent_[4] = {};
};

// The recovery files of the series beside the index: <base>.vol….par2.
std::vector<std::string> VolumeNames(const std::string& folder, const par2::SetNames& set) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (set.isVolume && set.isVolume(name)) names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::uint64_t SlicesOf(std::uint64_t length, std::uint64_t slice) {
    return length / slice + (length % slice != 0);
}

}  // namespace

RecoverySet RecoverySet::Load(const std::string& folder, const par2::SetNames& names, bool volumes,
                              const RunHooks& hooks) {
    RecoverySet set;
    set.folder_ = folder;
    set.baseName_ = names.base;
    std::vector<unsigned char> buffer;
    Scanner scanner(buffer, hooks);
    std::map<Md5Digest, Gathered> sets;
    std::vector<Md5Digest> order;
    std::vector<std::string> files{names.index};
    if (volumes) {
        const std::vector<std::string> found = VolumeNames(folder, names);
        files.insert(files.end(), found.begin(), found.end());
    }
    bool read = false;
    for (const std::string& name : files) {
        const ScanEnd end = scanner.Scan(folder + "/" + name, name == files.front(), sets, order);
        if (end == ScanEnd::Stopped) {
            set.status_ = RecoveryLoad::Stopped;
            return set;
        }
        read = end == ScanEnd::Read || read;
    }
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
    std::set<std::uint32_t> exponents;
    for (const auto& [block, length] : chosen->blocks) {
        if (length != slice) continue;
        (exponents.insert(block.exponent).second ? set.blocks_ : set.spareBlocks_).push_back(block);
    }
    std::stable_sort(set.blocks_.begin(), set.blocks_.end(),
              [](const RecoveryBlock& a, const RecoveryBlock& b) { return a.exponent < b.exponent; });
    // The first file of a name is the one found, as a join asks for each part.
    for (std::size_t i = 0; i < set.files_.size(); ++i) set.byName_.try_emplace(set.files_[i].name, i);
    set.slice_ = slice;
    set.creator_ = chosen->creator;
    set.setFiles_ = chosen->files;
    set.status_ = RecoveryLoad::Usable;
    return set;
}

std::optional<std::size_t> RecoverySet::Find(const std::string& name) const {
    const auto found = byName_.find(name);
    if (found == byName_.end()) return std::nullopt;
    return found->second;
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

// Renames from to to, never over a file that is there; where the file
// system has no such rename (FUSE's exFAT), after a look, as close as can be.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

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
        if (::link(path.c_str(), name.c_str()) == 0 || (errno != EEXIST && (moved = RenameNoReplace(path, name)))) {
            kept = name;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

namespace {

// Where one input slice of the set lies: its file and its bytes there (the
// rest of the slice is zeros).
struct SliceAt {
    std::size_t file = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint16_t constant = 0;
};

enum class SliceState : unsigned char {
    Missing,   // gone, cut off, or not what its checksum says
    Presumed,  // in a file of the right length: taken as it is, checked when the result is wrong
    Checked,   // read and matched with its checksum
};

std::uint64_t Words(std::uint64_t n) {
    return n + n % 2;
}

// The counts of one rebuild, whose plan grows when it must check more.
class RebuildMeter {
public:
    explicit RebuildMeter(const RunHooks& hooks) : hooks_(hooks) {}
    void Plan(std::uint64_t bytes) { planned_ += static_cast<std::int64_t>(bytes); }
    void Advance(std::uint64_t bytes) {
        done_ += static_cast<std::int64_t>(bytes);
        if (!hooks_.progress) return;
        const auto now = ProgressMeter::Clock::now();
        if (now - last_ < ProgressMeter::kInterval) return;
        last_ = now;
        hooks_.progress(done_, planned_);
    }
    bool StopRequested() const { return hooks_.stopRequested && hooks_.stopRequested(); }
    void Report() const {
        if (hooks_.progress) hooks_.progress(done_, planned_);
    }

private:
    const RunHooks& hooks_;
    std::int64_t planned_ = 0;
    std::int64_t done_ = 0;
    ProgressMeter::Clock::time_point last_ = ProgressMeter::Clock::now();
};

// One file of the set open at a time, as its slices are read in turn.
class SetReader {
public:
    explicit SetReader(std::string folder) : folder_(std::move(folder)) {}
    // The file's descriptor, or -1; size says how long it is.
    int Open(const std::string& name, std::int64_t& size) {
        if (name != name_ || !file_) {
            name_ = name;
            FileFacts facts;
            file_ = OpenForReading(folder_ + "/" + name, &facts);
            size_ = facts.size;
            if (file_) ::posix_fadvise(::fileno(file_.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        size = size_;
        return file_ ? ::fileno(file_.get()) : -1;
    }
    void Close() {
        file_.reset();
        name_.clear();
    }

private:
    std::string folder_;
    std::string name_;
    FilePtr file_;
    std::int64_t size_ = -1;
};

const unsigned char* ZeroBytes() {
    static const unsigned char zeros[64 * 1024] = {};
    return zeros;
}

// The MD5 of a slice: its bytes, then zeros to the slice's size.
void PadMd5(Md5& md5, std::uint64_t from, std::uint64_t slice) {
    constexpr std::size_t kZeros = 64 * 1024;
    while (from < slice) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kZeros, slice - from));
        md5.Update(ZeroBytes(), n);
        from += n;
    }
}

// Rows of coefficients in GF(2^16): the missing slices' constants to each
// block's exponent, beside a unit matrix. Solved by Gauss-Jordan, each
// missing slice gets a pivot row: the blocks whose sums, with the known
// slices' share taken out, give it.
struct Solution {
    std::vector<std::size_t> blocks;                  // of the set, one a missing slice
    std::vector<std::vector<std::uint16_t>> factors;  // a row for each missing slice, a column for each block used
};

std::optional<Solution> Solve(const std::vector<std::uint16_t>& constants, const std::vector<RecoveryBlock>& blocks) {
    const std::size_t m = constants.size();
    Solution solution;
    if (m == 0) return solution;
    if (blocks.size() < m) return std::nullopt;
    // A few spare rows, should the first choice be singular.
    const std::size_t rows = std::min(blocks.size(), m + 8);
    const std::size_t width = m + rows;
    std::vector<std::vector<std::uint16_t>> a(rows, std::vector<std::uint16_t>(width, 0));
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = 0; j < m; ++j) a[r][j] = gf16::Power(constants[j], blocks[r].exponent);
        a[r][m + r] = 1;
    }
    const auto bytes = [](std::vector<std::uint16_t>& row) { return reinterpret_cast<unsigned char*>(row.data()); };
    std::vector<bool> used(rows, false);
    std::vector<std::size_t> pivot(m);
    for (std::size_t j = 0; j < m; ++j) {
        std::size_t p = 0;
        while (p < rows && (used[p] || a[p][j] == 0)) ++p;
        if (p == rows) return std::nullopt;
        used[p] = true;
        pivot[j] = p;
        gf16::Multiply(bytes(a[p]), bytes(a[p]), 2 * width, gf16::Inverse(a[p][j]));
        for (std::size_t q = 0; q < rows; ++q) {
            if (q != p && a[q][j] != 0) gf16::MultiplyAdd(bytes(a[q]), bytes(a[p]), 2 * width, a[q][j]);
        }
    }
    // Only the pivot rows' own blocks take part.
    std::vector<std::size_t> column(rows, rows);
    for (std::size_t j = 0; j < m; ++j) {
        column[pivot[j]] = solution.blocks.size();
        solution.blocks.push_back(pivot[j]);
    }
    solution.factors.assign(m, std::vector<std::uint16_t>(m, 0));
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t r = 0; r < rows; ++r) {
            const std::uint16_t f = a[pivot[j]][m + r];
            if (f != 0) solution.factors[j][column[r]] = f;
        }
    }
    return solution;
}

}  // namespace

bool RecoverySet::CanRebuild(std::size_t index) const {
    if (status_ != RecoveryLoad::Usable || index >= files_.size() || blocks_.empty()) return false;
    if (!par2::BareName(files_[index].name)) return false;
    // Slices surely gone: those of files not there, or beyond a file's end;
    // the file asked for loses one at least.
    std::uint64_t missing = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const par2::InputFile& file = files_[i];
        const std::uint64_t slices = SlicesOf(file.length, slice_);
        const FileFacts facts = par2::BareName(file.name) ? FactsOf(folder_ + "/" + file.name) : FileFacts{};
        std::uint64_t lost = slices;
        if (facts.regular && facts.size >= 0) {
            const auto size = static_cast<std::uint64_t>(facts.size);
            lost = size >= file.length ? 0 : slices - std::min(slices, size / slice_);
        }
        if (i == index) lost = std::max<std::uint64_t>(lost, slices ? 1 : 0);
        missing += lost;
    }
    return missing <= blocks_.size();
}

RebuildStatus RecoverySet::Rebuild(std::size_t index, const RunHooks& hooks, std::string* keptAs,
                                   FileFailure* failure) const {
    std::vector<RebuiltFile> rebuilt;
    const RebuildStatus status = RebuildAll(index, hooks, rebuilt, failure);
    if (status != RebuildStatus::Rebuilt) return status;
    for (RebuiltFile& file : rebuilt)
        if (file.index == index) return Publish(file, keptAs, failure);
    return RebuildStatus::NotEnough;
}

RebuildStatus RecoverySet::RebuildAll(std::size_t index, const RunHooks& hooks, std::vector<RebuiltFile>& rebuilt,
                                      FileFailure* failure) const {
    RebuildStatus status = RebuildAllWith(index, hooks, rebuilt, blocks_, failure);
    // A later copy of a block's exponent is tried where the first does not
    // make the file: one of them is not what the others were made with.
    for (std::size_t i = 0; i < spareBlocks_.size() && status == RebuildStatus::Mismatch; ++i) {
        std::vector<RecoveryBlock> blocks = blocks_;
        for (RecoveryBlock& block : blocks)
            if (block.exponent == spareBlocks_[i].exponent) block = spareBlocks_[i];
        status = RebuildAllWith(index, hooks, rebuilt, blocks, failure);
    }
    return status;
}

RebuildStatus RecoverySet::RebuildAllWith(std::size_t index, const RunHooks& hooks, std::vector<RebuiltFile>& rebuilt,
                                          const std::vector<RecoveryBlock>& blocks, FileFailure* failure) const {
    rebuilt.clear();
    // The system's error of the step that failed, on the file it was for.
    const auto failed = [&](RebuildStatus status, const std::string& path, int error) {
        if (failure) *failure = {path, error};
        return status;
    };
    if (index >= files_.size() || !par2::BareName(files_[index].name)) return RebuildStatus::Unsupported;
    if (status_ != RecoveryLoad::Usable) return RebuildStatus::NotEnough;
    const std::size_t fileCount = files_.size();

    std::vector<SliceAt> slices;
    std::vector<std::size_t> firstOf(fileCount + 1);  // each file's first slice in slices
    for (std::size_t i = 0; i < fileCount; ++i) {
        firstOf[i] = slices.size();
        const par2::InputFile& file = files_[i];
        for (std::uint64_t s = 0; s < SlicesOf(file.length, slice_); ++s)
            slices.push_back({i, s * slice_, std::min(slice_, file.length - s * slice_),
                              gf16::InputConstant(firstSlice_[i] + static_cast<std::uint32_t>(s))});
    }
    firstOf[fileCount] = slices.size();
    const auto sliceCount = [&](std::size_t i) { return firstOf[i + 1] - firstOf[i]; };

    RebuildMeter meter(hooks);
    SetReader reader(folder_);
    std::vector<unsigned char> buffer(kReadChunk + 2);

    // The slices of file i that match their checksums where they lie in it.
    const auto checkSlices = [&](std::size_t i, std::vector<SliceState>& state) -> RebuildStatus {
        const par2::InputFile& file = files_[i];
        std::int64_t size = -1;
        const int fd = reader.Open(file.name, size);
        if (fd < 0) return RebuildStatus::Rebuilt;
        for (std::size_t k = firstOf[i]; k < firstOf[i + 1]; ++k) {
            const SliceAt& at = slices[k];
            const par2::SliceChecksum& sum = file.slices[k - firstOf[i]];
            state[k] = SliceState::Missing;
            if (size < 0 || static_cast<std::uint64_t>(size) < at.offset + at.length) continue;
            Md5 md5;
            std::uint32_t crc = 0;
            for (std::uint64_t from = 0; from < at.length;) {
                if (meter.StopRequested()) return RebuildStatus::Stopped;
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, at.length - from));
                if (!ReadAt(fd, buffer.data(), n, at.offset + from)) return RebuildStatus::ReadFailed;
                md5.Update(buffer.data(), n);
                crc = Crc32(crc, buffer.data(), n);
                meter.Advance(n);
                from += n;
            }
            for (std::uint64_t from = at.length; from < slice_;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, slice_ - from));
                crc = Crc32(crc, ZeroBytes(), n);
                from += n;
            }
            PadMd5(md5, at.length, slice_);
            if (crc == sum.crc && md5.Final() == sum.md5) state[k] = SliceState::Checked;
        }
        return RebuildStatus::Rebuilt;
    };
    const auto plannedCheck = [&](std::size_t i, std::int64_t size) {
        std::uint64_t bytes = 0;
        for (std::size_t k = firstOf[i]; k < firstOf[i + 1]; ++k)
            if (size >= 0 && static_cast<std::uint64_t>(size) >= slices[k].offset + slices[k].length) bytes += slices[k].length;
        return bytes;
    };

    // What is there, from the files' lengths; where a file is there but not
    // whole, its slices are checked one by one.
    std::vector<SliceState> state(slices.size(), SliceState::Missing);
    std::vector<bool> target(fileCount, false);
    std::vector<std::int64_t> sizes(fileCount, -1);
    std::vector<std::size_t> suspects;
    for (std::size_t i = 0; i < fileCount; ++i) {
        const par2::InputFile& file = files_[i];
        if (!par2::BareName(file.name)) continue;
        const FileFacts facts = FactsOf(folder_ + "/" + file.name);
        if (!facts.regular || facts.size < 0) {
            target[i] = true;
            continue;
        }
        sizes[i] = facts.size;
        const auto size = static_cast<std::uint64_t>(facts.size);
        if (i != index && size == file.length) {
            for (std::size_t k = firstOf[i]; k < firstOf[i + 1]; ++k) state[k] = SliceState::Presumed;
            continue;
        }
        target[i] = true;
        // A file of one slice asked for, in its length: that slice is what is wrong.
        const bool worthReading = sliceCount(i) > 1 || size > file.length;
        if (worthReading && file.slices.size() == sliceCount(i)) suspects.push_back(i);
    }
    target[index] = true;
    for (const std::size_t i : suspects) meter.Plan(plannedCheck(i, sizes[i]));
    for (const std::size_t i : suspects) {
        const RebuildStatus checked = checkSlices(i, state);
        if (checked != RebuildStatus::Rebuilt) return checked;
    }
    reader.Close();

    const std::string indexPath = folder_ + "/" + files_[index].name;
    if (IsFolder(indexPath)) return failed(RebuildStatus::NotCreated, indexPath, EISDIR);
    for (int attempt = 0;; ++attempt) {
        std::vector<std::size_t> missing;
        for (std::size_t k = 0; k < slices.size(); ++k)
            if (state[k] == SliceState::Missing) missing.push_back(k);
        if (missing.size() > blocks.size()) return RebuildStatus::NotEnough;
        std::vector<std::uint16_t> constants;
        for (const std::size_t k : missing) constants.push_back(slices[k].constant);
        const std::optional<Solution> solution = Solve(constants, blocks);
        if (!solution) return RebuildStatus::NotEnough;
        const std::size_t m = missing.size();

        // The range of the slices the passes cover: as far as the longest missing one reaches.
        std::uint64_t rangeEnd = 0;
        for (const std::size_t k : missing) rangeEnd = std::max(rangeEnd, Words(slices[k].length));
        const std::size_t tuned = hooks.tuning.rebuildWindow;
        const std::uint64_t budget = tuned ? (tuned + 3) / 4 * 4 : kDefaultWindow;
        std::uint64_t window = std::max<std::uint64_t>(4, budget / std::max<std::size_t>(1, 2 * m) / 4 * 4);
        window = std::min(window, std::max<std::uint64_t>(4, (rangeEnd + 3) / 4 * 4));

        // The files rebuilt, each unnamed until asked for.
        struct Output {
            std::size_t file;
            NewFile out;
            Md5 md5;
            std::uint64_t inOrder = 0;  // bytes hashed as they were written
            bool ok = false;
        };
        std::vector<Output> outputs;
        // What a killed rebuild of this series left (where files are written
        // under hidden names); never one that a run is writing.
        RemoveLeftovers(folder_, baseName_);
        for (std::size_t i = 0; i < fileCount; ++i) {
            if (!target[i]) continue;
            const std::string path = folder_ + "/" + files_[i].name;
            Output output{i, NewFile(), Md5(), 0, false};
            const bool folder = IsFolder(path);
            if (folder || !output.out.Create(path, baseName_, hooks.tuning.namedNewFiles)) {
                if (i == index) return failed(RebuildStatus::NotCreated, path, folder ? EISDIR : errno);
                continue;
            }
            outputs.push_back(std::move(output));
        }
        std::vector<std::size_t> missingAt(slices.size(), m);  // slice -> its place in missing
        for (std::size_t j = 0; j < m; ++j) missingAt[missing[j]] = j;

        meter.Plan(m * rangeEnd);
        for (std::size_t k = 0; k < slices.size(); ++k) {
            if (state[k] != SliceState::Missing) meter.Plan(std::min(rangeEnd, slices[k].length));
        }
        for (const Output& output : outputs)
            for (std::size_t k = firstOf[output.file]; k < firstOf[output.file + 1]; ++k)
                if (state[k] != SliceState::Missing) meter.Plan(slices[k].length);

        const auto write = [&](Output& output, const unsigned char* data, std::size_t n, std::uint64_t at) {
            if (!WriteAt(output.out.Descriptor(), data, n, at)) return false;
            if (at == output.inOrder) {
                output.md5.Update(data, n);
                output.inOrder += n;
            }
            return true;
        };

        std::vector<std::vector<unsigned char>> sums(m, std::vector<unsigned char>(window));
        std::vector<std::vector<unsigned char>> found(m, std::vector<unsigned char>(window));
        std::vector<std::uint16_t> factor(m);
        for (std::uint64_t from = 0; from < rangeEnd || (from == 0 && !outputs.empty()); from += window) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(window, rangeEnd - std::min(rangeEnd, from)));
            // Each used block's range, less every known slice's share.
            for (std::size_t r = 0; r < m && n > 0; ++r) {
                const RecoveryBlock& block = blocks[solution->blocks[r]];
                if (meter.StopRequested()) return RebuildStatus::Stopped;
                FileFacts facts;
                FilePtr file = OpenForReading(block.file, &facts);
                if (!file || facts.size < 0 || static_cast<std::uint64_t>(facts.size) < block.offset + slice_ ||
                    !ReadAt(::fileno(file.get()), sums[r].data(), n, block.offset + from))
                    return RebuildStatus::ReadFailed;
                meter.Advance(n);
            }
            for (std::size_t k = 0; k < slices.size() && n > 0; ++k) {
                if (state[k] == SliceState::Missing) continue;
                const SliceAt& at = slices[k];
                if (from >= at.length) continue;
                const std::uint64_t have = std::min<std::uint64_t>(n, at.length - from);
                std::int64_t size = -1;
                const int fd = reader.Open(files_[at.file].name, size);
                if (fd < 0) return RebuildStatus::ReadFailed;
                if (size < 0 || static_cast<std::uint64_t>(size) < at.offset + at.length) return RebuildStatus::NotEnough;
                for (std::size_t r = 0; r < m; ++r)
                    factor[r] = gf16::Power(at.constant, blocks[solution->blocks[r]].exponent);
                for (std::uint64_t done = 0; done < have;) {
                    if (meter.StopRequested()) return RebuildStatus::Stopped;
                    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, have - done));
                    if (!ReadAt(fd, buffer.data(), chunk, at.offset + from + done)) return RebuildStatus::ReadFailed;
                    // A slice ending on an odd byte: its last word's high byte is zero.
                    std::size_t words = chunk;
                    if (chunk % 2) buffer[words++] = 0;
                    for (std::size_t r = 0; r < m; ++r) gf16::MultiplyAdd(sums[r].data() + done, buffer.data(), words, factor[r]);
                    meter.Advance(chunk);
                    done += chunk;
                }
            }
            // Each missing slice from the blocks' sums.
            for (std::size_t j = 0; j < m && n > 0; ++j) {
                std::memset(found[j].data(), 0, n);
                for (std::size_t r = 0; r < m; ++r) {
                    if (solution->factors[j][r] != 0) gf16::MultiplyAdd(found[j].data(), sums[r].data(), n, solution->factors[j][r]);
                }
            }
            // Into the files, each in the order of its slices; the slices
            // that were good are copied with the first range.
            for (Output& output : outputs) {
                for (std::size_t k = firstOf[output.file]; k < firstOf[output.file + 1]; ++k) {
                    const SliceAt& at = slices[k];
                    if (state[k] == SliceState::Missing) {
                        if (from >= at.length || n == 0) continue;
                        const auto put = static_cast<std::size_t>(std::min<std::uint64_t>(n, at.length - from));
                        if (!write(output, found[missingAt[k]].data(), put, at.offset + from))
                            return failed(RebuildStatus::WriteFailed, folder_ + "/" + files_[output.file].name, errno);
                        continue;
                    }
                    if (from != 0) continue;
                    std::int64_t size = -1;
                    const int fd = reader.Open(files_[output.file].name, size);
                    if (fd < 0) return RebuildStatus::ReadFailed;
                    for (std::uint64_t done = 0; done < at.length;) {
                        if (meter.StopRequested()) return RebuildStatus::Stopped;
                        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, at.length - done));
                        if (!ReadAt(fd, buffer.data(), chunk, at.offset + done)) return RebuildStatus::ReadFailed;
                        if (!write(output, buffer.data(), chunk, at.offset + done))
                            return failed(RebuildStatus::WriteFailed, folder_ + "/" + files_[output.file].name, errno);
                        meter.Advance(chunk);
                        done += chunk;
                    }
                }
            }
            if (rangeEnd == 0) break;
        }
        reader.Close();

        // Each file's MD5: what was not hashed in order is read back.
        bool allRight = true;
        for (Output& output : outputs) {
            const par2::InputFile& file = files_[output.file];
            for (std::uint64_t at = output.inOrder; at < file.length;) {
                const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, file.length - at));
                if (!ReadAt(output.out.Descriptor(), buffer.data(), chunk, at))
                    return failed(RebuildStatus::WriteFailed, folder_ + "/" + file.name, errno);
                output.md5.Update(buffer.data(), chunk);
                at += chunk;
            }
            output.ok = output.md5.Final() == file.md5;
            allRight = allRight && output.ok;
        }
        if (!allRight && attempt == 0) {
            // A file taken as whole by its length was not: its slices are
            // checked, and the solve done again without the bad ones.
            bool changed = false;
            for (std::size_t i = 0; i < fileCount; ++i) {
                if (firstOf[i] == firstOf[i + 1] || state[firstOf[i]] != SliceState::Presumed) continue;
                if (files_[i].slices.size() != sliceCount(i)) continue;
                meter.Plan(plannedCheck(i, sizes[i]));
                const RebuildStatus checked = checkSlices(i, state);
                if (checked != RebuildStatus::Rebuilt) return checked;
                for (std::size_t k = firstOf[i]; k < firstOf[i + 1]; ++k) {
                    if (state[k] == SliceState::Missing) {
                        changed = true;
                        target[i] = true;
                    }
                }
            }
            reader.Close();
            if (changed) continue;
        }
        meter.Report();
        for (Output& output : outputs) {
            if (output.ok) rebuilt.push_back({output.file, std::move(output.out), folder_ + "/" + files_[output.file].name});
        }
        for (const RebuiltFile& file : rebuilt)
            if (file.index == index) return RebuildStatus::Rebuilt;
        return RebuildStatus::Mismatch;
    }
}

RebuildStatus RecoverySet::Publish(RebuiltFile& file, std::string* keptAs, FileFailure* failure) const {
    const std::string& path = file.path;
    const auto failed = [&](RebuildStatus status, int error) {
        if (failure) *failure = {path, error};
        return status;
    };
    if (!FlushFile(file.file.Descriptor(), path)) return failed(RebuildStatus::WriteFailed, errno);
    std::string kept;
    bool moved = false;
    // Every name to keep it under taken is no error of the system's.
    if (keptAs && !KeepBeside(path, kept, moved))
        return failed(RebuildStatus::NotCreated, errno == EEXIST ? 0 : errno);
    if (!file.file.Publish()) {
        const int error = errno;
        if (moved) {
            RenameNoReplace(kept, path);
        } else if (!kept.empty()) {
            ::unlink(kept.c_str());
        }
        return failed(RebuildStatus::NotCreated, error);
    }
    SyncFolder(folder_);
    if (keptAs) *keptAs = kept;
    return RebuildStatus::Rebuilt;
}


}  // namespace quillet
