#include "files/FileSystems.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <wctype.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "files/FileIo.h"
#include "files/PathHelpers.h"

namespace quillet {
namespace {

constexpr int kMaxLinks = 40;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

bool IsType(const struct statfs& fs, unsigned long magic) {
    return fs.f_type == static_cast<decltype(fs.f_type)>(magic);
}

std::optional<std::uint64_t> MountIdOf(int fd) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID)) return std::nullopt;
    return st.stx_mnt_id;
}

// One line of /proc/self/mountinfo, its escapes (\040 for a space, ...) undone.
struct Mount {
    std::string root;   // of the mount, inside its file system
    std::string point;  // where it is mounted
    std::string type;
    std::string source;
    std::string options;  // the file system's own, still escaped: a comma in a value is \054
    unsigned major = 0;
    unsigned minor = 0;
};

std::string Unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One line of /proc/self/mountinfo: the mount's ID and what it is.
std::optional<std::pair<std::uint64_t, Mount>> MountOfLine(const std::string& line) {
    std::istringstream fields(line);
    std::uint64_t mountId = 0;
    std::string parent, device;
    Mount mount;
    if (!(fields >> mountId >> parent >> device >> mount.root >> mount.point)) return std::nullopt;
    std::string field;
    while (fields >> field && field != "-") {
    }
    if (field != "-" || !(fields >> mount.type >> mount.source)) return std::nullopt;
    fields >> mount.options;
    if (std::sscanf(device.c_str(), "%u:%u", &mount.major, &mount.minor) != 2) return std::nullopt;
    mount.root = Unescaped(mount.root);
    mount.point = Unescaped(mount.point);
    mount.type = Unescaped(mount.type);
    mount.source = Unescaped(mount.source);
    return std::pair{mountId, std::move(mount)};
}

std::optional<Mount> MountById(std::uint64_t id) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        if (auto found = MountOfLine(line); found && found->first == id) return std::move(found->second);
    }
    return std::nullopt;
}

// Every mount this process sees, with its ID.
std::vector<std::pair<std::uint64_t, Mount>> AllMounts() {
    std::vector<std::pair<std::uint64_t, Mount>> mounts;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        if (auto found = MountOfLine(line)) mounts.push_back(std::move(*found));
    }
    return mounts;
}

// The value of one of the mount's own options ("upperdir=..."); empty when
// it has none.
std::string OptionOf(const Mount& mount, const std::string& name) {
    std::size_t start = 0;
    while (start <= mount.options.size()) {
        std::size_t end = mount.options.find(',', start);
        if (end == std::string::npos) end = mount.options.size();
        const std::string option = mount.options.substr(start, end - start);
        if (option.compare(0, name.size() + 1, name + "=") == 0) return Unescaped(option.substr(name.size() + 1));
        start = end + 1;
    }
    return {};
}

bool HeldInMemory(const struct statfs& fs) {
    return IsType(fs, TMPFS_MAGIC) || IsType(fs, RAMFS_MAGIC);
}

// The same counts of blocks and files, as two looks at one file system give.
bool SameCounts(const struct statfs& a, const struct statfs& b) {
    return a.f_bsize == b.f_bsize && a.f_blocks == b.f_blocks && a.f_bfree == b.f_bfree && a.f_bavail == b.f_bavail &&
           a.f_files == b.f_files && a.f_ffree == b.f_ffree;
}

// An overlay tells the counts of its upper layer's file system as its own.
// Where that layer cannot be found by its name (given relative to the folder
// its mounter was in, or out of sight), a file system in memory that this
// process sees, with the same counts between two looks at the overlay, is it.
bool UpperCountsInMemory(int overlay) {
    for (const auto& entry : AllMounts()) {
        const Mount& mount = entry.second;
        if (mount.type != "tmpfs" && mount.type != "ramfs") continue;
        struct statfs before {}, candidate {}, after {};
        if (::fstatfs(overlay, &before) != 0 || ::statfs(mount.point.c_str(), &candidate) != 0 ||
            ::fstatfs(overlay, &after) != 0)
            continue;
        if (HeldInMemory(candidate) && SameCounts(before, candidate) && SameCounts(candidate, after)) return true;
    }
    return false;
}

// The image file behind a loop device, or behind the loop device a
// partition is on.
std::optional<std::string> LoopImageOf(dev_t device) {
    const std::string block = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    for (const std::string& file : {block + "/loop/backing_file", block + "/../loop/backing_file"}) {
        std::ifstream in(file);
        std::string path;
        if (std::getline(in, path) && !path.empty() && path.front() == '/') return path;
    }
    return std::nullopt;
}

bool InMemoryPath(const std::string& path, int depth);

bool InMemoryAt(int fd, int depth) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    if (HeldInMemory(fs)) return true;
    // File systems in images on file systems in images…: as deep as anyone would go.
    if (depth >= 8) return false;
    if (!IsType(fs, OVERLAYFS_SUPER_MAGIC)) {
        // A file system in an image file (a loop device) keeps its bytes
        // where the image is: an ext4 image on a tmpfs keeps nothing either.
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        const std::optional<std::string> image = LoopImageOf(st.st_dev);
        return image && InMemoryPath(*image, depth + 1);
    }
    // Every write to an overlay goes to its upper layer (never itself an
    // overlay), which the mount table names. Where that folder is out of
    // sight (the overlay was mounted in another namespace), it cannot be told.
    const std::optional<std::uint64_t> id = MountIdOf(fd);
    const std::optional<Mount> mount = id ? MountById(*id) : std::nullopt;
    if (!mount) return false;
    // The folder as it was given, where a backslash takes the next
    // character as it is (a comma, say).
    std::string upper;
    const std::string given = OptionOf(*mount, "upperdir");
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (given[i] == '\\' && i + 1 < given.size()) ++i;
        upper += given[i];
    }
    if (upper.empty()) return false;
    if (upper.front() == '/') {
        const Fd layer(::open(upper.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (layer) return InMemoryAt(layer.get(), depth + 1);
    }
    return UpperCountsInMemory(fd);
}

bool InMemoryPath(const std::string& path, int depth) {
    if (path.empty()) return false;
    Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) fd = Fd(::open(FolderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return fd && InMemoryAt(fd.get(), depth);
}

// FAT's or exFAT's boot sector at the start of the device.
bool FatBootSector(const std::string& device, unsigned major, unsigned minor, bool& known) {
    known = false;
    const Fd fd(::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != makedev(major, minor))
        return false;
    unsigned char sector[512];
    if (::pread(fd.get(), sector, sizeof sector, 0) != static_cast<ssize_t>(sizeof sector)) return false;
    known = true;
    if (std::memcmp(sector + 3, "EXFAT   ", 8) == 0) return true;
    const bool signed55aa = sector[510] == 0x55 && sector[511] == 0xAA;
    return signed55aa && (std::memcmp(sector + 54, "FAT", 3) == 0 || std::memcmp(sector + 82, "FAT32", 5) == 0);
}

locale_t Utf8Locale() {
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// Each character of name, changed by change; bytes that are no UTF-8 stay.
template <typename Change>
std::string MapCharacters(const std::string& name, Change change) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length > 0 && i + length <= name.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(name[i + k]);
            valid = (next >> 6) == 2;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && code >= kLeast[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (!valid) {
            out += name[i++];
            continue;
        }
        char32_t mapped = change(code);
        if (mapped < 0x80) {
            out += static_cast<char>(mapped);
        } else if (mapped < 0x800) {
            out += static_cast<char>(0xC0 | (mapped >> 6));
            out += static_cast<char>(0x80 | (mapped & 0x3F));
        } else if (mapped < 0x10000) {
            out += static_cast<char>(0xE0 | (mapped >> 12));
            out += static_cast<char>(0x80 | ((mapped >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (mapped & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (mapped >> 18));
            out += static_cast<char>(0x80 | ((mapped >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((mapped >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (mapped & 0x3F));
        }
        i += length;
    }
    return out;
}

char32_t Upper(char32_t code) {
    const locale_t locale = Utf8Locale();
    if (locale) return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(code), locale));
    return code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code;
}

char AsciiSwapped(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

// Asks the folder itself: a name in it, its ASCII letters in the other
// case (every file system that folds case folds those), that is not in it
// as well leads somewhere only where names fold. Nothing when no name in
// the folder has such a letter.
std::optional<bool> NamesFoldIn(int folder) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::nullopt;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return std::nullopt;
    }
    constexpr std::size_t kMostNames = 4096;
    std::set<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (names.size() >= kMostNames) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        std::string other = name;
        for (char& c : other) c = AsciiSwapped(c);
        if (other == name || names.count(other) > 0) continue;
        struct stat st {};
        if (::fstatat(folder, other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
        if (errno == ENOENT) return false;
    }
    return std::nullopt;
}

bool FoldsCaseAt(int folder) {
    struct statfs fs {};
    if (::fstatfs(folder, &fs) != 0) return false;
    if (IsType(fs, MSDOS_SUPER_MAGIC) || IsType(fs, EXFAT_SUPER_MAGIC)) return true;
    if (!IsType(fs, FUSE_SUPER_MAGIC)) {
        int flags = 0;
        return ::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
    }
    // FUSE: the driver's name where the mount table gives it ("fuseblk.exfat"),
    // else the device's boot sector; where neither tells (a user who may
    // not read the device), the folder's own names.
    const std::optional<std::uint64_t> id = MountIdOf(folder);
    const std::optional<Mount> mount = id ? MountById(*id) : std::nullopt;
    if (mount) {
        const std::size_t dot = mount->type.find('.');
        if (dot != std::string::npos) {
            const std::string driver = mount->type.substr(dot + 1);
            return driver == "exfat" || driver == "vfat" || driver == "msdos" || driver == "fat";
        }
        bool known = false;
        const bool fat = FatBootSector(mount->source, mount->major, mount->minor, known);
        if (known) return fat;
    }
    Fd at(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An empty folder says nothing: its own name in the folder above may.
    for (int level = 0; at && level < 16; ++level) {
        if (const std::optional<bool> folds = NamesFoldIn(at.get())) return *folds;
        Fd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up || MountIdOf(up.get()) != id) break;
        at = std::move(up);
    }
    return false;
}

bool IsFuse(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && IsType(fs, FUSE_SUPER_MAGIC);
}

// The root of the mount that holds folder, opened for reading.
Fd MountRootOf(int folder) {
    const std::optional<std::uint64_t> id = MountIdOf(folder);
    if (!id) return Fd();
    Fd at(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; at && level < PATH_MAX / 2; ++level) {
        Fd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat here {}, above {};
        if (!up || MountIdOf(up.get()) != id || ::fstat(at.get(), &here) != 0 || ::fstat(up.get(), &above) != 0 ||
            (here.st_ino == above.st_ino && here.st_dev == above.st_dev))
            return at;
        at = std::move(up);
    }
    return Fd();
}

// Of the mounts of the folder's file system that this process sees, the
// one whose root is nearest the file system's own and still holds the
// folder (inside: its path in the file system, folded), opened: every way
// to the folder here (the file system's mount, a bind mount of a folder
// below it) comes to the same one.
Fd WidestMountOf(int folder, const std::string& inside) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) return Fd();
    const std::pair<std::uint64_t, Mount>* best = nullptr;
    std::string bestRoot;
    const auto mounts = AllMounts();
    for (const auto& entry : mounts) {
        const Mount& mount = entry.second;
        if (mount.major != major(st.st_dev) || mount.minor != minor(st.st_dev)) continue;
        const std::string root = FoldedName(mount.root == "/" ? std::string() : mount.root);
        if (inside.compare(0, root.size(), root) != 0 || (inside.size() > root.size() && inside[root.size()] != '/'))
            continue;
        if (!best || root.size() < bestRoot.size() || (root.size() == bestRoot.size() && entry.first < best->first)) {
            best = &entry;
            bestRoot = root;
        }
    }
    if (!best) return Fd();
    Fd at(::open(best->second.point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Another mount over its point hides it.
    if (!at || MountIdOf(at.get()) != best->first) return Fd();
    return at;
}

// The folder's path inside its file system ("/" for its root, "/a/b"
// below), as the kernel names the open folder.
std::optional<std::string> PathInFileSystem(int folder) {
    char target[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(folder);
    const ssize_t n = ::readlink(self.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    const std::string path(target, static_cast<std::size_t>(n));
    const std::optional<std::uint64_t> id = MountIdOf(folder);
    const std::optional<Mount> mount = id ? MountById(*id) : std::nullopt;
    if (!mount || path.front() != '/') return std::nullopt;
    const std::string& point = mount->point;
    std::string below;
    if (point == "/") {
        below = path;
    } else if (path.compare(0, point.size(), point) == 0 && (path.size() == point.size() || path[point.size()] == '/')) {
        below = path.substr(point.size());
    } else {
        return std::nullopt;  // a folder that was removed, or out of this namespace's sight
    }
    std::string inside = (mount->root == "/" ? std::string() : mount->root) + below;
    return inside.empty() ? std::string("/") : inside;
}

}  // namespace

bool InMemoryOnly(const std::string& path) {
    return InMemoryPath(path, 0);
}

bool CloseMayFail(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return true;
    return !(IsType(fs, EXT4_SUPER_MAGIC) || IsType(fs, XFS_SUPER_MAGIC) || IsType(fs, BTRFS_SUPER_MAGIC) ||
             IsType(fs, TMPFS_MAGIC));
}

bool FoldsCase(const std::string& folder) {
    const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && FoldsCaseAt(fd.get());
}

std::string FoldedName(const std::string& name) {
    return MapCharacters(name, Upper);
}

NamePlace OpenPlace(const std::string& path, int& anchorFd) {
    anchorFd = -1;
    NamePlace place;
    const std::string leaf = FileNameOf(path);
    if (path.empty() || leaf.empty()) return place;
    const std::string folderPath = FolderOf(path);
    Fd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that may be searched but not read still has places.
    if (!folder) folder = Fd(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0) return place;
    place.device = st.st_dev;
    place.anchor = st.st_ino;
    place.name = leaf;
    place.valid = true;
    place.folds = FoldsCaseAt(folder.get());
    if (place.folds) {
        place.name = FoldedName(leaf);
        // FUSE gives a folder one inode per spelling of its name: the
        // root's inode, and the folded path from there, name it alike.
        // The folder is then named by its whole path in the file system,
        // however it was reached (a bind mount of a folder in it, say),
        // and held through the widest mount of it this process sees.
        if (IsFuse(folder.get())) {
            const std::optional<std::string> inside = PathInFileSystem(folder.get());
            Fd root = inside ? WidestMountOf(folder.get(), FoldedName(*inside)) : Fd();
            if (inside && !root) root = MountRootOf(folder.get());
            if (root) {
                place.anchor = 0;
                place.folder = FoldedName(*inside == "/" ? std::string("/") : *inside + "/");
                folder = std::move(root);
            }
        }
    }
    const int flags = ::fcntl(folder.get(), F_GETFL);
    if (flags >= 0 && (flags & O_PATH) == 0) anchorFd = folder.release();
    return place;
}

NamePlace PlaceOf(const std::string& path) {
    int anchor = -1;
    NamePlace place = OpenPlace(path, anchor);
    if (anchor >= 0) ::close(anchor);
    return place;
}

std::optional<FileSizeLimit> LargestFileOn(const std::string& folder) {
    // A FAT directory entry holds a file's size in 32 bits.
    const FileSizeLimit fat{"FAT", 0xFFFFFFFFLL};
    const Fd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statfs fs {};
    if (!at || ::fstatfs(at.get(), &fs) != 0) return std::nullopt;
    if (IsType(fs, MSDOS_SUPER_MAGIC)) return fat;
    if (!IsType(fs, FUSE_SUPER_MAGIC)) return std::nullopt;
    // FUSE: the driver the mount table names ("fuse.fusefat").
    const std::optional<std::uint64_t> id = MountIdOf(at.get());
    const std::optional<Mount> mount = id ? MountById(*id) : std::nullopt;
    if (!mount) return std::nullopt;
    const std::size_t dot = mount->type.find('.');
    const std::string driver = dot == std::string::npos ? std::string() : mount->type.substr(dot + 1);
    if (driver == "fusefat" || driver == "vfat" || driver == "msdos" || driver == "fat") return fat;
    return std::nullopt;
}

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

bool SameName(const std::string& a, const std::string& b) {
    return SameFile(IdentityOf(a), IdentityOf(b)) || SamePlace(a, b);
}

bool SamePlace(const std::string& a, const std::string& b) {
    const std::string realA = FollowLinks(a);
    const std::string realB = FollowLinks(b);
    // Two places are one only where their names are, as they are or folded:
    // names that differ every way need no look at their folders (a join
    // asks this of every part).
    const std::string leafA = FileNameOf(realA);
    const std::string leafB = FileNameOf(realB);
    const std::string foldedA = FoldedName(leafA);
    const std::string foldedB = FoldedName(leafB);
    if (leafA != leafB && foldedA != foldedB && foldedA != leafB && leafA != foldedB) return false;
    return PlaceOf(realA) == PlaceOf(realB);
}

}  // namespace quillet
