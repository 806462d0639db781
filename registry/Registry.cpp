#include "registry/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "files/ScopeExit.h"
#include "registry/RegistryError.h"

namespace quillet {
namespace {

constexpr std::size_t kMaxFileSize = 16u << 20;

std::string Folder(const std::string& file) {
    const auto slash = file.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash == 0 ? 1 : slash);
}

bool MakeFolders(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const auto slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash))) return false;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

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

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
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

}  // namespace

TRegistry::TRegistry() : TRegistry(UserFilePath()) {}

TRegistry::TRegistry(std::string file) : file_(std::move(file)) {
    // Write through a link to where it points, so the link stays a link.
    struct stat st {};
    if (::lstat(file_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(file_.c_str(), nullptr)) {
            file_ = real;
            std::free(real);
        }
    }
}

TRegistry::~TRegistry() {
    Unload();
}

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

void TRegistry::Load() {
    if (loaded_) return;
    root_ = RegKey{std::string(kRootKeyName)};
    damage_.clear();
    damageLine_ = 0;
    keepDamaged_ = false;

    // One load, save or wipe at a time across all copies of the program.
    const std::string folder = Folder(file_);
    if (MakeFolders(folder)) {
        lockFd_ = ::open((file_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockFd_ >= 0) {
            while (::flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    loaded_ = true;

    const int fd = ::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        root_.AddSubkey("Software");
        return;
    }
    std::string text;
    std::string problem;
    struct stat st {};
    if (fd < 0) {
        problem = std::strerror(errno);
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    } else if (static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
        problem = "too large";
    } else {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                problem = std::strerror(errno);
                break;
            }
            if (n == 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            if (text.size() > kMaxFileSize) {
                problem = "too large";
                break;
            }
        }
    }
    if (fd >= 0) ::close(fd);
    if (problem.empty()) {
        ParsedRegistry parsed = ParseRegistryText(text);
        if (parsed.ok) {
            root_ = std::move(parsed.root);
            return;
        }
        problem = "line " + std::to_string(parsed.errorLine) + ": " + parsed.error;
        damageLine_ = parsed.errorLine;
    }
    damage_ = problem;
    keepDamaged_ = true;
    root_.AddSubkey("Software");
}

void TRegistry::Commit() {
    if (!dirty_) return;
    const std::string folder = Folder(file_);
    const std::string failure = "Failed to set data for '" + firstChange_ + "'";
    if (!MakeFolders(folder)) throw RegistryError(failure);

    if (keepDamaged_) {
        struct stat st {};
        if (::lstat(file_.c_str(), &st) == 0) {
            std::string aside = file_ + ".damaged";
            for (int i = 2; ::lstat(aside.c_str(), &st) == 0; ++i)
                aside = file_ + ".damaged-" + std::to_string(i);
            if (::rename(file_.c_str(), aside.c_str()) != 0) throw RegistryError(failure);
        }
        keepDamaged_ = false;
    }

    std::string temp = file_ + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw RegistryError(failure);
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, WriteRegistryText(root_)) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), file_.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        throw RegistryError(failure);
    }
    SyncFolder(folder);
    dirty_ = false;
}

void TRegistry::Unload() {
    if (lockFd_ >= 0) {
        ::flock(lockFd_, LOCK_UN);
        ::close(lockFd_);
        lockFd_ = -1;
    }
    loaded_ = false;
    open_ = false;
    current_.clear();
    dirty_ = false;
    firstChange_.clear();
}

void TRegistry::CloseKey() {
    const ScopeExit closing([this] { Unload(); });
    Commit();
}

bool TRegistry::Resolve(const std::string& key, std::vector<std::string>& path) const {
    path = (!key.empty() && key[0] == '\\') || !open_ ? std::vector<std::string>{} : current_;
    for (auto& part : SplitKey(key)) path.push_back(part);
    return true;
}

RegKey* TRegistry::Current() {
    if (!loaded_) return nullptr;
    RegKey* key = &root_;
    for (const auto& part : current_) {
        key = key->FindSubkey(part);
        if (!key) return nullptr;
    }
    return key;
}

void TRegistry::Changed(const std::string& name) {
    if (!dirty_) firstChange_ = name;
    dirty_ = true;
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
    Load();
    std::vector<std::string> path;
    Resolve(key, path);
    RegKey* node = &root_;
    std::vector<std::string> created;
    for (const auto& part : path) {
        RegKey* next = node->FindSubkey(part);
        if (!next) {
            if (!canCreate) return false;
            next = &node->AddSubkey(part);
            Changed(part);
        }
        node = next;
    }
    current_ = path;
    open_ = true;
    return true;
}

std::string TRegistry::ReadString(const std::string& name) {
    const RegKey* key = Current();
    const RegValue* value = key ? key->FindValue(name) : nullptr;
    if (!value || value->data.empty()) return {};
    if (value->type != REG_SZ && value->type != REG_EXPAND_SZ)
        throw RegistryError("Invalid data type for '" + name + "'");
    return value->data.substr(0, value->data.find('\0'));
}

std::int32_t TRegistry::ReadInteger(const std::string& name) {
    const RegKey* key = Current();
    const RegValue* value = key ? key->FindValue(name) : nullptr;
    if (!value || value->data.size() > 4) throw RegistryError("Failed to get data for '" + name + "'");
    if (value->type != REG_DWORD) throw RegistryError("Invalid data type for '" + name + "'");
    std::uint32_t number = 0;
    for (std::size_t i = value->data.size(); i-- > 0;)
        number = number * 256 + static_cast<unsigned char>(value->data[i]);
    return static_cast<std::int32_t>(number);
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    RegKey* key = open_ ? Current() : nullptr;
    if (!key) throw RegistryError("Failed to set data for '" + name + "'");
    key->SetValue(name, REG_SZ, value);
    Changed(name);
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) {
    RegKey* key = open_ ? Current() : nullptr;
    if (!key) throw RegistryError("Failed to set data for '" + name + "'");
    const auto bits = static_cast<std::uint32_t>(value);
    std::string data;
    for (int i = 0; i < 4; ++i) data += static_cast<char>((bits >> (8 * i)) & 0xFF);
    key->SetValue(name, REG_DWORD, data);
    Changed(name);
}

bool TRegistry::DeleteKey(const std::string& key) {
    Load();
    std::vector<std::string> path;
    Resolve(key, path);
    if (path.empty()) return false;
    RegKey* parent = &root_;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        parent = parent->FindSubkey(path[i]);
        if (!parent) return false;
    }
    if (!parent->RemoveSubkey(path.back())) return false;
    Changed(path.back());
    return true;
}

bool TRegistry::HasSubKeys() {
    const RegKey* key = Current();
    return key && !key->Subkeys().empty();
}

}  // namespace quillet
