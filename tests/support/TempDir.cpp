/*
 * Gives tests a throwaway folder, helpers that write, size and read files, and a view of parts a
 * split has not finished. The folder is made on a disk where possible and is removed with its
 * object. Unfinished parts are found in two ways, as hidden names in the folder and through this
 * process's open descriptors under /proc/self/fd, and the size and count lookups share both
 * searches.
 */
#include "support/TempDir.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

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
    // Without /var/tmp the usual folder serves even when it lies in memory; a failed statfs counts
    // as on disk.
    return inMemory && std::filesystem::is_directory("/var/tmp") ? std::filesystem::path("/var/tmp") : temp;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (FolderOnDisk() / "quillet-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs the string's own buffer, and path_ is set
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // With an error code a failed removal does not throw, which would end the program from a
    // destructor.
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
    // Xorshift: the same seed gives the same bytes, and a shorter result is the start of a longer
    // one. A seed equal to the constant makes the state 0, which the shifts cannot leave.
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
    // lstat does not follow links, so a symbolic link without its target still counts.
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// A hidden file of a part being written where the file system has no
// unnamed files.
bool InProgressName(const std::string& name) {
    return name.rfind(".quillet-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// The sizes of the unnamed files (O_TMPFILE) this process holds open in
// folder, oldest first (by inode number, which grows as files are made).
std::vector<std::int64_t> UnnamedFilesIn(const std::string& folder) {
    std::vector<std::pair<ino_t, std::int64_t>> files;
    std::error_code error;
    // The links in /proc hold resolved paths such as "/d/#1234 (deleted)", so the folder is
    // resolved before the two are compared.
    const std::string prefix = std::filesystem::weakly_canonical(folder, error).string() + "/#";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error || target.rfind(prefix, 0) != 0 || target.find(" (deleted)") == std::string::npos) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.emplace_back(st.st_ino, st.st_size);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::int64_t> sizes;
    for (const auto& file : files) sizes.push_back(file.second);
    return sizes;
}

}  // namespace

std::int64_t SizeOfPartInProgress(const std::string& partName) {
    const std::filesystem::path part(partName);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(part.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        // A hidden file wins whatever number partName has. An unreadable size is the largest
        // unsigned value, which the cast turns into -1.
        if (InProgressName(name)) return static_cast<std::int64_t>(entry.file_size(error));
    }
    // Unnamed parts are those after the last named one, in order.
    const std::string text = partName.substr(partName.find_last_of('.') + 1);
    const std::string base = partName.substr(0, partName.size() - text.size());
    const long number = std::strtol(text.c_str(), nullptr, 10);
    std::size_t before = 0;
    // For f.003 this looks up f.001 and f.002. If only f.001 exists, before is 1, so part 3 is the
    // second oldest unnamed file.
    for (long n = 1; n < number; ++n) {
        const std::string digits = std::to_string(n);
        // Pads to three digits, 7 to 007, while 1000 stays; the comparison keeps the unsigned
        // subtraction from wrapping.
        before += !Exists(base + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits);
    }
    const auto unnamed = UnnamedFilesIn(part.parent_path().string());
    return before < unnamed.size() ? unnamed[before] : -1;
}

int PartsInProgressIn(const std::string& folder) {
    int count = static_cast<int>(UnnamedFilesIn(folder).size());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        count += InProgressName(entry.path().filename().string());
    }
    return count;
}

}  // namespace quillet::test
