#include "series/RunLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "files/FileSystems.h"
#include "files/PathHelpers.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

// Two runs that claim one name at the same moment both give way; a few
// tries, after a short wait of a length of chance, let one of them have it.
constexpr int kTries = 4;

// The byte that stands for a name in its folder: a 62-bit hash of the kind
// and the name, so that the byte stays far from the end of a file offset.
// 'S' a split's series, 'N' a join's target, 'J' the mark of a join whose
// target bears a series' name, 'F' a target file's identity.
off_t ByteFor(char kind, const std::string& name) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
    const auto mix = [&hash](unsigned char c) { hash = (hash ^ c) * 0x100000001b3ULL; };
    mix(static_cast<unsigned char>(kind));
    mix('/');
    for (const unsigned char c : name) mix(c);
    // Spreads the bits (splitmix64's finish), so the top two cut off matter little.
    hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ULL;
    hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebULL;
    hash ^= hash >> 31;
    return static_cast<off_t>(hash & ((std::uint64_t{1} << 62) - 1));
}

bool Lock(int fd, short type, off_t byte) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// Another open file description holds a lock on the byte. Nothing when the
// file system cannot tell.
std::optional<bool> HeldElsewhere(int fd, off_t byte) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &range) != 0) return std::nullopt;
    return range.l_type != F_UNLCK;
}

void WaitBeforeTry(int tried) {
    thread_local std::minstd_rand random{std::random_device{}()};
    const int most = 2 << tried;  // ms
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % (most * 1000)));
}

enum class Claim { Held, Busy, None };

// A folder opens only for reading, so only read locks go on it; a claim is
// a read lock on the byte that no other description holds as well.
Claim ClaimByte(int fd, off_t byte) {
    for (int tried = 0;; ++tried) {
        if (Lock(fd, F_RDLCK, byte)) {
            const std::optional<bool> shared = HeldElsewhere(fd, byte);
            if (!shared || !*shared) return Claim::Held;
            Lock(fd, F_UNLCK, byte);
        } else if (errno != EAGAIN && errno != EACCES) {
            return Claim::None;  // no locks here: no lock, and no refusal
        }
        if (tried + 1 >= kTries) return Claim::Busy;
        WaitBeforeTry(tried);
    }
}

// Another run holds the byte, also after a claim that gave way had time to.
bool HeldByAnother(int fd, off_t byte) {
    for (int tried = 0;; ++tried) {
        const std::optional<bool> held = HeldElsewhere(fd, byte);
        if (!held || !*held) return false;
        if (tried + 1 >= kTries) return true;
        WaitBeforeTry(tried);
    }
}

}  // namespace

RunLock RunLock::ForSeries(const std::string& baseName) {
    RunLock lock;
    lock.TakeName('S', baseName);
    return lock;
}

RunLock RunLock::ForTarget(const std::string& target) {
    RunLock lock;
    lock.TakeName('N', FollowLinks(target));
    lock.AddFile(target);
    return lock;
}

RunLock::RunLock(RunLock&& other) noexcept
    : held_(std::exchange(other.held_, {})),
      files_(std::exchange(other.files_, {})),
      busy_(other.busy_),
      busyWith_(other.busyWith_) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        Release();
        held_ = std::exchange(other.held_, {});
        files_ = std::exchange(other.files_, {});
        busy_ = other.busy_;
        busyWith_ = other.busyWith_;
    }
    return *this;
}

RunLock::~RunLock() {
    Release();
}

void RunLock::AddFile(const std::string& path) {
    if (busy_ || path.empty()) return;
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return;
    TakeIdentity(fd);
    ::close(fd);
}

bool RunLock::AddOpenFile(int fd) {
    if (!busy_) TakeIdentity(fd);
    return !busy_;
}

void RunLock::Release() {
    for (const int fd : held_) ::close(fd);
    held_.clear();
    files_.clear();
}

// A name that cannot be locked (no folder, a file system without locks) is
// no lock and no refusal: the run goes on as it would without locks.
void RunLock::TakeName(char kind, const std::string& path) {
    if (busy_) return;
    int anchor = -1;
    const NamePlace place = OpenPlace(path, anchor);
    if (anchor < 0) return;
    held_.push_back(anchor);
    const std::string name = place.folder + place.name;
    if (ClaimByte(anchor, ByteFor(kind, name)) == Claim::Busy) return Refused(kind == 'S' ? Run::Split : Run::Join);
    // A split and a join that would write one name exclude each other,
    // whichever comes first: each sets its own lock before it looks for
    // the other's, so of two that start together at least one sees the other.
    if (kind == 'S' && HeldByAnother(anchor, ByteFor('J', name))) return Refused(Run::Join);
    if (kind == 'N') {
        const std::vector<std::string> stems = SeriesStemsOf(place.name, place.folds);
        for (const std::string& stem : stems) Lock(anchor, F_RDLCK, ByteFor('J', place.folder + stem));
        for (const std::string& stem : stems)
            if (HeldByAnother(anchor, ByteFor('S', place.folder + stem))) return Refused(Run::Split);
    }
}

void RunLock::Refused(Run by) {
    busy_ = true;
    busyWith_ = by;
    Release();
}

void RunLock::TakeIdentity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
    for (const FileIdentity& held : files_)
        if (SameFile(held, identity)) return;
    // A description of its own, for reading (the only lock a file opened
    // for writing alone would not take); through /proc, so that it is the
    // very file fd is, whatever its name leads to now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) return;
    struct stat ownSt {};
    if (::fstat(own, &ownSt) != 0 || ownSt.st_dev != st.st_dev || ownSt.st_ino != st.st_ino) {
        ::close(own);
        return;
    }
    held_.push_back(own);
    if (ClaimByte(own, ByteFor('F', std::string())) == Claim::Busy) return Refused(Run::Join);
    files_.push_back(identity);
}

}  // namespace quillet
