#include "files/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace quillet {
namespace {

// regular: what fstat said of fd. A regular file ignores O_NONBLOCK, so only
// other files need it cleared before the copy.
FilePtr Wrap(int fd, const char* mode, bool regular) {
    if (fd < 0) return nullptr;
    if (!regular) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    std::FILE* file = ::fdopen(fd, mode);
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    // The copies move whole chunks of the configured buffer size: stdio's own
    // buffer would only cut them up (an append stream writes 4 KiB, then the rest).
    std::setvbuf(file, nullptr, _IONBF, 0);
    return FilePtr(file);
}

FileFacts FactsFrom(const struct stat& st) {
    return {st.st_size, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true},
            S_ISREG(st.st_mode), std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace

FilePtr OpenForReading(const std::string& path, FileFacts* facts) {
    if (path.empty()) return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    if (facts) *facts = FactsFrom(st);
    return Wrap(fd, "rb", true);
}

FilePtr OpenForWriting(const std::string& path, bool append, FileFacts* facts) {
    if (path.empty()) return nullptr;
    const int how = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (append ? 0 : O_TRUNC);
    int fd = ::open(path.c_str(), how, 0666);
    // An append-only file opens for appending alone; the copy then goes
    // through the buffer.
    if (fd < 0 && append && errno == EPERM) fd = ::open(path.c_str(), how | O_APPEND, 0666);
    struct stat st {};
    const bool known = fd >= 0 && ::fstat(fd, &st) == 0;
    if (known && facts) *facts = FactsFrom(st);
    const bool regular = known && S_ISREG(st.st_mode);
    if (append && regular && ::lseek(fd, st.st_size, SEEK_SET) != st.st_size) {
        ::close(fd);
        return nullptr;
    }
    // "w" never truncates here; "a" would set O_APPEND again.
    return Wrap(fd, "wb", regular);
}

FilePtr CreateTemporaryBeside(const std::string& finalName, std::string& tempName) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = finalName + ".";
        for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        name += ".part";
        // O_EXCL: never into a file or a link that is already there.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            tempName = name;
            return Wrap(fd, "wb", true);
        }
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

bool CloseChecked(FilePtr file) {
    if (!file) return false;
    const bool flushed = std::fflush(file.get()) == 0 && !std::ferror(file.get());
    return std::fclose(file.release()) == 0 && flushed;
}

std::int64_t SizeOf(std::FILE* file) {
    struct stat st {};
    if (!file || ::fstat(::fileno(file), &st) != 0) return -1;
    return st.st_size;
}

FileFacts FactsOf(std::FILE* file) {
    struct stat st {};
    if (!file || ::fstat(::fileno(file), &st) != 0) return {};
    return FactsFrom(st);
}

bool Unchanged(const FileFacts& before, const FileFacts& now) {
    return SameFile(before.identity, now.identity) && before.size == now.size && before.changed == now.changed;
}

FileIdentity IdentityOf(const std::string& path) {
    return FactsOf(path).identity;
}

FileFacts FactsOf(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    return FactsFrom(st);
}


std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.valid && b.valid && a.device == b.device && a.inode == b.inode;
}

}  // namespace quillet
