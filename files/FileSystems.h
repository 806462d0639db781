// SPDX-License-Identifier: GPL-3.0-or-later
// What the file system under a path does with names and bytes: whether it
// keeps its files in memory only, and whether names that differ only in case
// name one file there (FAT and exFAT, in the kernel or through FUSE).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillet {

// The file system that holds path (or its folder's, when nothing is there
// yet) keeps its files in memory only: tmpfs, ramfs, or an overlay whose
// upper layer, where every write goes, is one of those. False when it
// cannot be told.
bool InMemoryOnly(const std::string& path);

// Names in the folder that differ only in case name one file: vfat and
// exFAT (in the kernel or through FUSE), a folder with ext4's case folding.
bool FoldsCase(const std::string& folder);

// Closing a file open at fd may report an error of its own: false only on
// the local file systems that do nothing as a file is closed (ext2/3/4,
// XFS, Btrfs, tmpfs); NFS, FUSE and SMB write back there.
bool CloseMayFail(int fd);

// The name as a file system that folds case compares it: every character
// upper-cased, as FAT's and exFAT's up-case tables do. Bytes that are no
// UTF-8 stay as they are.
std::string FoldedName(const std::string& name);

// Where a path's last name lies, as its file system tells names apart: two
// paths with equal places name one entry, whatever links to folders or
// detours lead there, and whatever the case where it folds.
struct NamePlace {
    std::uint64_t device = 0;
    // The folder's inode; 0 where FUSE gives a folder one inode per
    // spelling of its name: folder is then its path from the file system's
    // root, however it was reached.
    std::uint64_t anchor = 0;
    // From the file system's root to the name's folder where anchor is 0
    // (empty for the folder itself), folded where names fold, ending in a slash.
    std::string folder;
    // The name itself, folded where names fold.
    std::string name;
    bool folds = false;
    bool valid = false;

    bool operator==(const NamePlace& other) const {
        return valid && other.valid && device == other.device && anchor == other.anchor && folder == other.folder &&
               name == other.name;
    }
};

// The place of the path's last name (a link there is not followed); nothing
// valid when its folder does not open.
NamePlace PlaceOf(const std::string& path);
// The same, with the anchor folder opened for reading into anchorFd (the
// caller closes it; -1 when it would not open so).
NamePlace OpenPlace(const std::string& path, int& anchorFd);

// The largest file the file system under folder can hold, where that is
// less than a 64-bit size: 4 GiB - 1 byte on FAT (vfat, msdos), else nothing.
struct FileSizeLimit {
    std::string fileSystem;  // as the user knows it: "FAT"
    std::int64_t bytes = 0;
};
std::optional<FileSizeLimit> LargestFileOn(const std::string& folder);

// Where a chain of links at path ends, also when nothing is there yet.
std::string FollowLinks(std::string path);

// Both paths lead to one entry: the same place once links are followed, or
// the same existing file (a hard link, a second name).
bool SameName(const std::string& a, const std::string& b);

// Both paths lead to one place once links are followed, the names compared
// as the file system compares them; the files there are not looked at (for
// callers that compared those already).
bool SamePlace(const std::string& a, const std::string& b);

}  // namespace quillet
