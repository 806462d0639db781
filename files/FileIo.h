// Opening files for the copies, by the rules every copy shares: only
// regular files are read, nothing ever blocks on a FIFO, and files are
// told apart by identity, not by name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace quillet {

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file) std::fclose(file);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool valid = false;
};

// Size and identity of an opened file, as fstat told them; size -1 when unknown.
struct FileFacts {
    std::int64_t size = -1;
    FileIdentity identity;
    bool regular = false;
};

// The streams are unbuffered: every fread and fwrite is one whole chunk, and
// the copies may work on the descriptor under a stream.

// "rb" on a regular file; nullptr for anything else or when it fails.
// facts, when given, receives the opened file's size and identity.
FilePtr OpenForReading(const std::string& path, FileFacts* facts = nullptr);

// Created or emptied, or (append) created when missing and positioned at its
// end. Opened for appending only where the file allows nothing else: the
// kernel copies into no such file. A FIFO without a reader fails instead of
// blocking.
FilePtr OpenForWriting(const std::string& path, bool append, FileFacts* facts = nullptr);

// A new file in the folder of finalName, under a name that no part can have
// and that tells what it is: "<finalName>.XXXXXX.part". tempName receives it.
FilePtr CreateTemporaryBeside(const std::string& finalName, std::string& tempName);

// Closes the file and tells whether everything written reached it.
bool CloseChecked(FilePtr file);

// Size of an open file, -1 when it cannot be told.
std::int64_t SizeOf(std::FILE* file);


FileIdentity IdentityOf(const std::string& path);
// What the name leads to, without opening it; nothing valid when it leads nowhere.
FileFacts FactsOf(const std::string& path);
// Both name existing files and they are the same one (links included).
bool SameFile(const FileIdentity& a, const FileIdentity& b);

// The folder that holds path as this system sees it (only the slash
// separates): "." for a bare name, "/" for a file at the root.
std::string FolderOf(const std::string& path);
// The name leads to a folder.
bool IsFolder(const std::string& path);
// Makes the names in a folder, and their changes, survive a power loss.
bool SyncFolder(const std::string& folder);

}  // namespace quillet
