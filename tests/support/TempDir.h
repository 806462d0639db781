// SPDX-License-Identifier: GPL-3.0-or-later
// A fresh folder per test, removed afterwards, with small file helpers.
#pragma once

#include <cstdint>
#include <string>

namespace quillet::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes the bytes; the folder must exist.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
// A file of the given size without writing its bytes (holes read as zero).
void MakeSparseFile(const std::string& path, std::int64_t size);
// Deterministic, non-repeating-looking content of the given length.
std::string PatternBytes(std::size_t size, unsigned seed = 1);
bool Exists(const std::string& path);
// The size of a part a split is writing in partName's folder: unnamed, held
// open by this process, or under a hidden name; -1 when there is none.
std::int64_t SizeOfPartInProgress(const std::string& partName);
// Parts being written in the folder: unnamed ones this process holds open,
// and hidden ".quillet-….tmp" files.
int PartsInProgressIn(const std::string& folder);

}  // namespace quillet::test
