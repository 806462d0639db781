/*
 * Keeps a tree of keys and values in one text file that several running copies of the program
 * share. OpenKey and DeleteKey load the file into memory; reads and writes then work on that tree,
 * and each change also goes into a list. CloseKey commits: under the lock the file is read again,
 * the listed changes are replayed on it if it is no longer the text that was loaded, and the
 * result takes the file's place by a rename. After that the loaded state is dropped, so the next
 * OpenKey reads the file afresh.
 */
#include "registry/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "files/FileIo.h"
#include "files/ScopeExit.h"

namespace quillet {
namespace {

// 16 MiB. ReadStore refuses a longer file as Unreadable, which Load reports as damaged.
constexpr std::size_t kMaxFileSize = 16u << 20;
// A chain of 39 links still resolves, as the last pass finds what is not a link; with 40 the
// passes run out and it counts as a loop.
constexpr int kMaxLinks = 40;

// Makes the missing parents first: for /a/b/c where only /a exists, the calls go down to /a, then
// /a/b and /a/b/c are made. False when the path exists but is not a folder.
bool MakeFolders(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const auto slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash))) return false;
    // Another copy may make the folder between the stat and this call, so EEXIST is a success.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// write may take fewer bytes than it was given, so the loop goes on from what is done. A return of
// 0 counts as failure, or the loop might never end.
bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<std::string> SplitKey(const std::string& key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= key.size()) {
        const auto end = key.find('\\', start);
        const std::string part = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// The folder's own name, links in it followed; as it is when it is not there.
std::string RealFolder(const std::string& folder) {
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real) return folder;
    std::string result = real;
    std::free(real);
    return result;
}

// Where a link at path leads, also when nothing is there yet: the file is
// written there and the link stays. A loop leaves the path as it was.
std::string FollowLinks(const std::string& path, bool& loop) {
    std::string at = path;
    for (int hops = 0; hops < kMaxLinks; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            if (hops == 0) return at;
            // After a hop there is a slash in the path: the target was absolute or was joined to
            // its folder with one.
            const auto slash = at.find_last_of('/');
            return RealFolder(FolderOf(at)) + at.substr(slash);
        }
        // Some file systems report size 0 for a link, hence PATH_MAX. The extra byte tells a whole
        // target from a cut one: a read that fills the buffer is not trusted to be complete.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return at;
        target.resize(static_cast<std::size_t>(n));
        // A relative target counts from the link's folder, not from the working directory:
        // /home/u/r leading to ../cfg/r becomes /home/u/../cfg/r, and RealFolder tidies the folder
        // at the end.
        at = target.front() == '/' ? target : RealFolder(FolderOf(at)) + "/" + target;
    }
    loop = true;
    return path;
}

// The tree that both Load and Commit start from when there is no readable store.
RegKey FreshRoot() {
    RegKey root{std::string(kRootKeyName)};
    root.AddSubkey("Software");
    return root;
}

// The lock that one load, save or wipe at a time holds across all copies
// of the program, only while the file is read or written. Where no lock
// file can be made (a read-only folder), the program goes on without one.
class StoreLock {
public:
    // flock has no time limit of its own, so it is tried every 5 ms until the deadline; a wait of
    // zero still tries once. The lock is on a file of its own because a save replaces the store by
    // a rename, and a lock on the old file would not hold off a copy that opens the new one.
    StoreLock(const std::string& lockFile, std::chrono::milliseconds wait) {
        fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            // Any other error, such as a file system without locks, also lets the program go on
            // unlocked.
            if (errno != EWOULDBLOCK) return;
            if (std::chrono::steady_clock::now() >= deadline) {
                busy_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~StoreLock() {
        if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // True only when another holder outlasted the wait; false does not prove that the lock is
    // held.
    bool Busy() const { return busy_; }

private:
    int fd_ = -1;
    bool busy_ = false;
};

// The new file takes this name only just before it replaces the old one;
// one that a killed save left is removed by the next load or save.
std::string PendingName(const std::string& file) {
    return file + ".new";
}

// Called after the lock is taken, so as not to remove a file that another copy is about to rename.
// Anything but a regular file of that name is left alone.
void RemovePending(const std::string& pending) {
    struct stat st {};
    if (::lstat(pending.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(pending.c_str());
}

// fchmod sets the mode whatever the umask is. The fsync comes before the file gets its final name,
// so that the name does not lead to bytes not yet on the medium.
bool WriteSynced(int fd, const std::string& text) {
    return ::fchmod(fd, 0600) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
}

// Written without a name, so that a save killed while it writes leaves
// nothing; named when whole. False where the system cannot.
bool WriteUnnamed(const std::string& folder, const std::string& pending, const std::string& text) {
    // The unnamed file is made in the target's folder, since neither a link nor a rename can cross
    // file systems.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = WriteSynced(fd, text);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // linkat does not replace an existing name, so RemovePending has to run first.
    ok = ok && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, pending.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (::close(fd) != 0 && ok) {
        ::unlink(pending.c_str());
        ok = false;
    }
    return ok;
}

// The fallback for file systems without O_TMPFILE. O_EXCL fails on an existing name, a link
// included, so this too needs RemovePending first.
bool WriteNamed(const std::string& pending, const std::string& text) {
    const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = WriteSynced(fd, text);
    // close stands first so that it runs even when the write has failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(pending.c_str());
    return ok;
}

// The text is filled only for Read. The other states part ways in Commit: Missing starts a new
// store, Unreadable has the old file set aside, and NotAFile stops the save.
struct FileRead {
    enum class State { Missing, Read, Unreadable, NotAFile };
    State state = State::Missing;
    std::string text;
    std::string problem;
};

// Reads the whole store or says why not; a refusal also clears what was read so far.
FileRead ReadStore(const std::string& file, bool linkLoop) {
    using State = FileRead::State;
    FileRead result;
    auto refuse = [&](State state, std::string problem) {
        result.state = state;
        result.problem = std::move(problem);
        result.text.clear();
        return result;
    };
    if (linkLoop) return refuse(State::NotAFile, "too many levels of links");
    // Only a regular file is opened: a device or a FIFO is never even read.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return refuse(State::Missing, {});
        if (errno == ELOOP) return refuse(State::NotAFile, std::strerror(errno));
        return refuse(State::Unreadable, std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return refuse(State::NotAFile, "not a regular file");
    if (static_cast<std::size_t>(st.st_size) > kMaxFileSize) return refuse(State::Unreadable, "too large");
    // Should the path become a FIFO after the stat, O_NONBLOCK keeps the open from hanging, and
    // the fstat below checks what was really opened.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refuse(errno == ENOENT ? State::Missing : State::Unreadable, std::strerror(errno));
    const ScopeExit closing([fd] { ::close(fd); });
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(State::NotAFile, "not a regular file");
    result.text.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(State::Unreadable, std::strerror(errno));
        if (n == 0) break;
        result.text.append(chunk, static_cast<std::size_t>(n));
        // The file may grow after its size was taken, so the limit is checked again on the bytes
        // read.
        if (result.text.size() > kMaxFileSize) return refuse(State::Unreadable, "too large");
    }
    result.state = State::Read;
    return result;
}

}  // namespace

TRegistry::TRegistry(std::chrono::milliseconds lockWait) : TRegistry(UserFilePath(), lockWait) {}

// The lock stays in our own folder, also when the file is elsewhere.
TRegistry::TRegistry(std::string file, std::chrono::milliseconds lockWait)
    : home_(FolderOf(file)), lockFile_(file + ".lock"), file_(FollowLinks(file, linkLoop_)), lockWait_(lockWait) {}

// Does not save: changes not committed through CloseKey are lost here.
TRegistry::~TRegistry() {
    Unload();
}

// A relative XDG_CONFIG_HOME is ignored. With it unset and HOME=/home/u the result is
// /home/u/.config/quillet/registry.reg; without HOME the folder comes from the user database.
std::string TRegistry::UserFilePath() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* user = ::getpwuid(::getuid());
            home = user ? user->pw_dir : "/tmp";
        }
        base = std::string(home) + "/.config";
    }
    return base + "/quillet/registry.reg";
}

// Failures to read are recorded, not thrown, and leave a fresh root to work on. As loaded_ is set
// first, a failed load is not tried again until Unload.
void TRegistry::Load() {
    if (loaded_) return;
    loaded_ = true;
    root_ = FreshRoot();
    found_ = Found::Missing;
    loadedText_.clear();
    problem_ = StoreProblem::None;
    damage_.clear();
    damageLine_ = 0;

    // Before the lock, because the lock file lives in this folder.
    MakeFolders(home_);
    FileRead read;
    {
        const StoreLock lock(lockFile_, lockWait_);
        if (lock.Busy()) {
            found_ = Found::Busy;
            problem_ = StoreProblem::Busy;
            damage_ = "locked by another program";
            return;
        }
        read = ReadStore(file_, linkLoop_);
        RemovePending(PendingName(file_));
    }
    switch (read.state) {
    case FileRead::State::Missing:
        return;
    case FileRead::State::NotAFile:
        found_ = Found::NotAFile;
        problem_ = StoreProblem::NotAFile;
        damage_ = read.problem;
        return;
    // Leaves the switch for the same ending as text that does not parse: both count as damaged.
    case FileRead::State::Unreadable:
        break;
    case FileRead::State::Read: {
        ParsedRegistry parsed = ParseRegistryText(read.text);
        if (parsed.ok) {
            root_ = std::move(parsed.root);
            found_ = Found::Read;
            // Kept byte for byte, so that Commit can tell whether the file has changed since.
            loadedText_ = std::move(read.text);
            return;
        }
        read.problem = "line " + std::to_string(parsed.errorLine) + ": " + parsed.error;
        damageLine_ = parsed.errorLine;
        break;
    }
    }
    found_ = Found::Damaged;
    problem_ = StoreProblem::Damaged;
    damage_ = read.problem;
}

// The order of the changes matters: a key dropped and then written to again must end up with only
// its new values. MakeKey and SetValue both create the whole path.
void TRegistry::Replay(RegKey& root) const {
    for (const Change& change : changes_) {
        if (change.kind == Change::Kind::DropKey) {
            RegKey* parent = &root;
            for (std::size_t i = 0; parent && i + 1 < change.path.size(); ++i) parent = parent->FindSubkey(change.path[i]);
            // The path is never empty here, as DeleteKey refuses the root. Where the parent is
            // gone there is nothing left to drop.
            if (parent) parent->RemoveSubkey(change.path.back());
            continue;
        }
        // A key that another copy deleted meanwhile comes back with the value.
        RegKey* key = &root;
        for (const auto& part : change.path) key = &key->AddSubkey(part);
        if (change.kind == Change::Kind::SetValue) key->SetValue(change.value.name, change.value.type, change.value.data);
    }
}

void TRegistry::Commit() {
    if (!dirty_) return;
    const std::string failure = "Failed to set data for '" + firstChange_ + "'";
    // After such a load the tree does not show what the store holds. A damaged store may be saved
    // over, since it is set aside below.
    if (problem_ == StoreProblem::Busy || problem_ == StoreProblem::NotAFile) throw RegistryError(failure, problem_);
    const std::string folder = FolderOf(file_);
    // Our own folder is made; the one a link leads to must be there.
    if (!MakeFolders(home_) || !IsFolder(folder)) throw RegistryError(failure);

    // Held to the end of the function, so that no other copy can save between the reading, the
    // merging and the renames.
    const StoreLock lock(lockFile_, lockWait_);
    if (lock.Busy()) throw RegistryError(failure, StoreProblem::Busy);
    // The file as it is now, which another copy may have stored since it
    // was read here: the changes made here are made again on it.
    FileRead now = ReadStore(file_, linkLoop_);
    if (now.state == FileRead::State::NotAFile) throw RegistryError(failure, StoreProblem::NotAFile);
    bool damaged = now.state == FileRead::State::Unreadable;
    RegKey merged;
    const RegKey* tree = &root_;
    // While the text is unchanged, root_ already is the file plus the changes. Otherwise they are
    // replayed: if this copy set x and another has meanwhile stored y, the result has both. If the
    // file has vanished, only the changes made here are written, not the tree once loaded.
    if (!(now.state == FileRead::State::Read && found_ == Found::Read && now.text == loadedText_)) {
        merged = FreshRoot();
        if (now.state == FileRead::State::Read) {
            ParsedRegistry parsed = ParseRegistryText(now.text);
            if (parsed.ok) merged = std::move(parsed.root);
            damaged = !parsed.ok;
        }
        Replay(merged);
        tree = &merged;
    }
    now.text.clear();

    const std::string temp = PendingName(file_);
    RemovePending(temp);
    const std::string text = WriteRegistryText(*tree);
    // The new file is whole before the old one is touched, so a full disk leaves even a damaged
    // store in its place.
    bool ok = WriteUnnamed(folder, temp, text) || WriteNamed(temp, text);
    if (!ok) throw RegistryError(failure);
    // A damaged file is kept beside the new one, never overwritten.
    std::string aside;
    if (ok && damaged) {
        struct stat st {};
        aside = file_ + ".damaged";
        // Takes the first free name: .damaged, then .damaged-2, .damaged-3. lstat counts a link
        // that leads nowhere as taken too.
        for (int i = 2; ::lstat(aside.c_str(), &st) == 0; ++i) aside = file_ + ".damaged-" + std::to_string(i);
        ok = ::rename(file_.c_str(), aside.c_str()) == 0;
    }
    if (ok) {
        // Noted before the second rename, because the old file has moved even if that one fails.
        if (damaged) movedAside_ = aside;
        // The rename replaces the name in one step, so a reader finds the old file or the new one,
        // never a part.
        ok = ::rename(temp.c_str(), file_.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        throw RegistryError(failure);
    }
    SyncFolder(folder);
    dirty_ = false;
}

// What Load found, and any problem, stays readable until the next Load resets it. root_ stays as
// well, but Current gives nothing while loaded_ is false.
void TRegistry::Unload() {
    loaded_ = false;
    loadedText_.clear();
    loadedText_.shrink_to_fit();
    open_ = false;
    current_.clear();
    dirty_ = false;
    firstChange_.clear();
    changes_.clear();
}

// Unload runs also when Commit throws, so changes that could not be saved are dropped and the
// caller gets the exception.
void TRegistry::CloseKey() {
    const ScopeExit closing([this] { Unload(); });
    Commit();
}

// With Software\A open, B gives Software\A\B, \B gives B from the root, and an empty key gives the
// open key itself. With no key open, every path starts at the root.
std::vector<std::string> TRegistry::Resolve(const std::string& key) const {
    std::vector<std::string> path = (!key.empty() && key[0] == '\\') || !open_ ? std::vector<std::string>{} : current_;
    for (auto& part : SplitKey(key)) path.push_back(part);
    return path;
}

// Walks from the root each time instead of keeping a pointer, which would dangle once DeleteKey
// removed the key or one above it. Null in that case and when nothing is loaded.
RegKey* TRegistry::Current() {
    if (!loaded_) return nullptr;
    RegKey* key = &root_;
    for (const auto& part : current_) {
        key = key->FindSubkey(part);
        if (!key) return nullptr;
    }
    return key;
}

// The first name is kept for the message of a failed Commit; the list is what Replay goes through.
void TRegistry::Changed(const std::string& name, Change change) {
    if (!dirty_) firstChange_ = name;
    dirty_ = true;
    changes_.push_back(std::move(change));
}

// When it returns false, nothing was created and the key open before stays open.
bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
    Load();
    const std::vector<std::string> path = Resolve(key);
    RegKey* node = &root_;
    std::string created;
    for (const auto& part : path) {
        RegKey* next = node->FindSubkey(part);
        if (!next) {
            if (!canCreate) return false;
            next = &node->AddSubkey(part);
            if (created.empty()) created = part;
        }
        node = next;
    }
    // One change is enough for several new levels, as Replay makes every part of the path.
    if (!created.empty()) Changed(created, {Change::Kind::MakeKey, path, {}});
    current_ = path;
    open_ = true;
    return true;
}

// A missing key or value gives an empty string, and so does empty data of any type, since that is
// checked before the type. Text ends at the first NUL, if there is one.
std::string TRegistry::ReadString(const std::string& name) {
    const RegKey* key = Current();
    const RegValue* value = key ? key->FindValue(name) : nullptr;
    if (!value || value->data.empty()) return {};
    if (value->type != REG_SZ && value->type != REG_EXPAND_SZ)
        throw RegistryError("Invalid data type for '" + name + "'");
    return value->data.substr(0, value->data.find('\0'));
}

// Unlike ReadString, throws when the value is missing. Fewer than four bytes are accepted, the
// absent high ones counting as zero.
std::int32_t TRegistry::ReadInteger(const std::string& name) {
    const RegKey* key = Current();
    const RegValue* value = key ? key->FindValue(name) : nullptr;
    if (!value || value->data.size() > 4) throw RegistryError("Failed to get data for '" + name + "'");
    if (value->type != REG_DWORD) throw RegistryError("Invalid data type for '" + name + "'");
    std::uint32_t number = 0;
    // Low byte first, so it is read from the end: 2C 01 00 00 gives 0, 0, 1, then 1 * 256 + 44 =
    // 300.
    for (std::size_t i = value->data.size(); i-- > 0;)
        number = number * 256 + static_cast<unsigned char>(value->data[i]);
    return static_cast<std::int32_t>(number);
}

std::optional<RegValue> TRegistry::ReadValue(const std::string& name) {
    const RegKey* key = Current();
    const RegValue* value = key ? key->FindValue(name) : nullptr;
    if (!value) return std::nullopt;
    return *value;
}

// Changes the tree in memory and notes the change with its full path. Throws when no key is open
// or the open one has been deleted.
void TRegistry::WriteValue(const RegValue& value) {
    RegKey* key = open_ ? Current() : nullptr;
    if (!key) throw RegistryError("Failed to set data for '" + value.name + "'");
    key->SetValue(value.name, value.type, value.data);
    Changed(value.name, {Change::Kind::SetValue, current_, value});
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    WriteValue(RegValue{name, REG_SZ, value});
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) {
    // Shifted as unsigned, so that negative numbers split cleanly: -2 is stored as FE FF FF FF,
    // which ReadInteger turns back into -2.
    const auto bits = static_cast<std::uint32_t>(value);
    std::string data;
    for (int i = 0; i < 4; ++i) data += static_cast<char>((bits >> (8 * i)) & 0xFF);
    WriteValue(RegValue{name, REG_DWORD, data});
}

// The key goes with all that is under it. Only a removal that took place is recorded, so a key
// absent from this tree is not dropped from the file by a later Commit.
bool TRegistry::DeleteKey(const std::string& key) {
    Load();
    const std::vector<std::string> path = Resolve(key);
    if (path.empty()) return false;
    RegKey* parent = &root_;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        parent = parent->FindSubkey(path[i]);
        if (!parent) return false;
    }
    if (!parent->RemoveSubkey(path.back())) return false;
    Changed(path.back(), {Change::Kind::DropKey, path, {}});
    return true;
}

// Also false when there is no current key; it does not load the store itself.
bool TRegistry::HasSubKeys() {
    const RegKey* key = Current();
    return key && !key->Subkeys().empty();
}

}  // namespace quillet
