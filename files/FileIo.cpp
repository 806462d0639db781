#include "files/FileIo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <utility>

#include "files/PathHelpers.h"
#include "files/ScopeExit.h"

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
            S_ISREG(st.st_mode), std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec,
            std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

FilePtr OpenForReading(const std::string& path, FileFacts* facts) {
    if (path.empty()) return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Why, for the message: a folder, or another kind of file.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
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

namespace {

// The series' mark in hidden names: short whatever the base name's length,
// so that every name that fits a part fits a hidden file too.
std::string SeriesMark(const std::string& series) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char c : series) hash = (hash ^ c) * 1099511628211ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// A hidden name in folder for series; not yet there, as far as anyone knows.
std::string HiddenName(const std::string& folder, const std::string& series) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::minstd_rand random{std::random_device{}()};
    std::string name = folder + "/" + LeftoverPrefix(series);
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    return name + ".tmp";
}

// A new hidden file in folder, locked; fd and name receive it.
bool CreateHidden(const std::string& folder, const std::string& series, int& fd, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = HiddenName(folder, series);
        // O_EXCL: never into a file or a link that is already there.
        fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);
            name = candidate;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Links the unnamed file fd under name, which must not exist.
bool LinkUnnamed(int fd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT) return false;
    // Without /proc.
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

std::string LeftoverPrefix(const std::string& series) {
    return ".quillet-" + SeriesMark(series) + "-";
}

NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      finalName_(std::move(other.finalName_)),
      series_(std::move(other.series_)),
      tempName_(std::move(other.tempName_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        Discard();
        fd_ = std::exchange(other.fd_, -1);
        finalName_ = std::move(other.finalName_);
        series_ = std::move(other.series_);
        tempName_ = std::move(other.tempName_);
    }
    return *this;
}

bool NewFile::Create(const std::string& finalName, const std::string& series, bool named) {
    Discard();
    finalName_ = finalName;
    series_ = series;
    const std::string folder = FolderOf(finalName);
    if (!named) {
        // vfat, exFAT and older kernels refuse (EOPNOTSUPP, EISDIR, EINVAL):
        // a hidden name then.
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ >= 0) return true;
    }
    return CreateHidden(folder, series, fd_, tempName_);
}

bool NewFile::Publish() {
    if (fd_ < 0) return false;
    bool named = false;
    if (tempName_.empty()) {
        named = LinkUnnamed(fd_, finalName_);
        // A link replaces nothing: an old file of that name is replaced
        // through a hidden name, in one step.
        if (!named && errno == EEXIST) {
            // Locked: the hidden name is never taken for a leftover.
            ::flock(fd_, LOCK_EX | LOCK_NB);
            const std::string folder = FolderOf(finalName_);
            for (int attempt = 0; attempt < 100 && !named; ++attempt) {
                const std::string hidden = HiddenName(folder, series_);
                if (!LinkUnnamed(fd_, hidden)) {
                    if (errno == EEXIST) continue;
                    break;
                }
                named = ::rename(hidden.c_str(), finalName_.c_str()) == 0;
                if (!named) {
                    ::unlink(hidden.c_str());
                    break;
                }
            }
        }
    } else {
        named = ::rename(tempName_.c_str(), finalName_.c_str()) == 0;
        if (named) tempName_.clear();
    }
    const bool closed = ::close(std::exchange(fd_, -1)) == 0;
    if (!named) {
        const int error = errno;  // the naming's, for the message
        if (!tempName_.empty()) ::unlink(tempName_.c_str());
        tempName_.clear();
        errno = error;
        return false;
    }
    if (!closed) ::unlink(finalName_.c_str());
    return closed;
}

void NewFile::Discard() {
    if (fd_ < 0) return;
    if (!tempName_.empty()) ::unlink(tempName_.c_str());
    tempName_.clear();
    ::close(std::exchange(fd_, -1));
}

void RemoveLeftovers(const std::string& folder, const std::string& series) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    const std::string prefix = LeftoverPrefix(series);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // A run that is still writing its file holds the lock; the file
        // that was looked at, and only that one, goes.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            RemoveIfUnchanged(path, FactsFrom(st));
        ::close(fd);
    }
    ::closedir(dir);
}

namespace {

// Renames within the folder, never over a file that is there.
bool RenameNoReplace(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // Without that flag (FUSE's exFAT): a look first, as close as can be.
    struct stat st {};
    if (::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT) return false;
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0;
}

// Same file, size and modification time: what a rename leaves as it was
// (it moves the change time).
bool SameUnmoved(const FileFacts& a, const FileFacts& b) {
    return SameFile(a.identity, b.identity) && a.size == b.size && a.modified == b.modified &&
           a.regular == b.regular;
}

FileFacts FactsAt(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, 0) != 0) return {};
    return FactsFrom(st);
}

}  // namespace

RemovalResult RemoveIfUnchanged(const std::string& path, const FileFacts& expected,
                                const std::function<void(RemovalStep)>& pause) {
    RemovalResult result;
    const std::string leaf = FileNameOf(path);
    const int folder = leaf.empty() ? -1 : ::open(FolderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        result.outcome = !leaf.empty() && errno == ENOENT ? Removal::Missing : Removal::Failed;
        return result;
    }
    const ScopeExit closeFolder([folder] { ::close(folder); });
    // Links followed, as the file was looked at.
    const FileFacts before = FactsAt(folder, leaf);
    if (!before.identity.valid) {
        struct stat st {};
        result.outcome = ::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT
                             ? Removal::Other
                             : Removal::Missing;
        return result;
    }
    if (!Unchanged(expected, before)) {
        result.outcome = Removal::Other;
        return result;
    }
    if (pause) pause(RemovalStep::Checked);
    // The name moves out of reach, then what it holds is checked: a file
    // renamed over the name after the look above is caught here.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::minstd_rand random{std::random_device{}()};
    std::string hidden;
    bool moved = false;
    bool shortName = false;
    for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
        std::string mark;
        for (int i = 0; i < 6; ++i) mark += kLetters[random() % (sizeof kLetters - 1)];
        // The name itself where it fits, so that what a crash leaves can
        // be told; a name at the limit gets a short one.
        hidden = ".quillet-" + mark + "-" + leaf;
        if (shortName || hidden.size() > NAME_MAX) hidden = ".quillet-" + mark + ".del";
        moved = RenameNoReplace(folder, leaf, hidden);
        if (!moved && errno == ENAMETOOLONG && !shortName) {
            shortName = true;
            continue;
        }
        if (!moved && errno != EEXIST) break;
    }
    if (!moved) {
        result.outcome = errno == ENOENT ? Removal::Missing : Removal::Failed;
        return result;
    }
    if (pause) pause(RemovalStep::Hidden);
    if (SameUnmoved(expected, FactsAt(folder, hidden)) && ::unlinkat(folder, hidden.c_str(), 0) == 0) {
        result.outcome = Removal::Removed;
        return result;
    }
    const bool ours = SameUnmoved(expected, FactsAt(folder, hidden));
    if (RenameNoReplace(folder, hidden, leaf)) {
        result.outcome = ours ? Removal::Failed : Removal::Other;
        return result;
    }
    // Another file took the name meanwhile: this one stays beside it under
    // a name that says where it was.
    result.outcome = Removal::KeptAside;
    result.keptAs = FilePathOf(path) + hidden;
    for (int n = 1; n <= 9; ++n) {
        const std::string kept = leaf + ".quillet-kept" + (n > 1 ? "-" + std::to_string(n) : std::string());
        if (RenameNoReplace(folder, hidden, kept)) {
            result.keptAs = FilePathOf(path) + kept;
            break;
        }
        if (errno != EEXIST) break;
    }
    return result;
}

bool FlushFile(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return true;
    return ::fsync(fd) == 0 && SyncFolder(FolderOf(path));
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
    if (fd < 0) return errno == EACCES || errno == EPERM;
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    ::close(fd);
    return synced;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.valid && b.valid && a.device == b.device && a.inode == b.inode;
}

}  // namespace quillet
