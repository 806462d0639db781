#include "files/RunLock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "files/FileIo.h"
#include "files/PathHelpers.h"

namespace quillet {
namespace {

constexpr int kMaxLinks = 40;

// Names longer than the socket's address are hashed; two hashes, so that a
// false "busy" needs two names that collide in both.
std::uint64_t Fnv(const std::string& text, std::uint64_t hash, bool backwards) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        hash ^= static_cast<unsigned char>(text[backwards ? text.size() - 1 - i : i]);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string Hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Where a chain of links at path ends, also when nothing is there yet.
std::string FollowLinks(std::string path) {
    for (int hops = 0; hops < kMaxLinks; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return path;
        const std::string next(target, static_cast<std::size_t>(n));
        path = next.front() == '/' ? next : FolderOf(path) + "/" + next;
    }
    return path;
}

// A name in the folder: the folder by its identity, the name as written.
std::string NameKey(char kind, const std::string& path) {
    struct stat folder {};
    if (::stat(FolderOf(path).c_str(), &folder) != 0) return {};
    const std::string leaf = FileNameOf(path);
    return std::string("quillet/") + kind + "/" + Hex(folder.st_dev) + "/" + Hex(folder.st_ino) + "/" +
           Hex(Fnv(leaf, 0xcbf29ce484222325ULL, false)) + Hex(Fnv(leaf, 0x84222325cbf29ce4ULL, true));
}

std::string FileKey(const std::string& path) {
    const FileIdentity id = IdentityOf(path);
    if (!id.valid) return {};
    return "quillet/F/" + Hex(id.device) + "/" + Hex(id.inode);
}

}  // namespace

RunLock RunLock::ForSeries(const std::string& baseName) {
    RunLock lock;
    lock.Take(NameKey('S', baseName));
    return lock;
}

RunLock RunLock::ForTarget(const std::string& target) {
    RunLock lock;
    lock.Take(NameKey('N', FollowLinks(target)));
    lock.Take(FileKey(target));
    return lock;
}

RunLock::RunLock(RunLock&& other) noexcept
    : held_(std::exchange(other.held_, {})), busy_(other.busy_) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        Release();
        held_ = std::exchange(other.held_, {});
        busy_ = other.busy_;
    }
    return *this;
}

RunLock::~RunLock() {
    Release();
}

void RunLock::AddFile(const std::string& path) {
    if (!busy_) Take(FileKey(path));
}

void RunLock::Release() {
    for (const Held& held : held_) ::close(held.fd);
    held_.clear();
}

// A name the kernel cannot give (no sockets here, no folder to name) is no
// lock and no refusal: the run goes on as it would without locks.
void RunLock::Take(const std::string& key) {
    if (busy_ || key.empty()) return;
    for (const Held& held : held_)
        if (held.key == key) return;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // A leading zero byte: the abstract namespace, which has no file.
    if (key.size() + 1 > sizeof address.sun_path) return;
    std::memcpy(address.sun_path + 1, key.data(), key.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        held_.push_back({key, fd});
        return;
    }
    const bool taken = errno == EADDRINUSE;
    ::close(fd);
    if (taken) {
        busy_ = true;
        Release();
    }
}

}  // namespace quillet
