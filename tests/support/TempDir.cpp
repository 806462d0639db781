#include "support/TempDir.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quillet::test {

namespace {

// A join keeps the parts it would delete into a file system held in memory:
// the tests' folders lie on a disk (/var/tmp) where /tmp is such a one.
std::filesystem::path FolderOnDisk() {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    struct statfs fs {};
    const bool inMemory = ::statfs(temp.c_str(), &fs) == 0 &&
                          (fs.f_type == static_cast<decltype(fs.f_type)>(TMPFS_MAGIC) ||
                           fs.f_type == static_cast<decltype(fs.f_type)>(RAMFS_MAGIC));
    return inMemory && std::filesystem::is_directory("/var/tmp") ? std::filesystem::path("/var/tmp") : temp;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (FolderOnDisk() / "quillet-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void MakeSparseFile(const std::string& path, std::int64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("cannot size " + path);
    ::close(fd);
}

std::string PatternBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u ^ seed;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<char>(state & 0xFF);
    }
    return bytes;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

bool InProgressName(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
}

}  // namespace

std::int64_t SizeOfPartInProgress(const std::string& partName) {
    const std::filesystem::path part(partName);
    const std::string prefix = part.filename().string() + ".";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(part.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && InProgressName(name))
            return static_cast<std::int64_t>(entry.file_size(error));
    }
    return -1;
}

int PartsInProgressIn(const std::string& folder) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        count += InProgressName(entry.path().filename().string());
    }
    return count;
}

}  // namespace quillet::test
