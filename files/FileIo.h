// SPDX-License-Identifier: GPL-3.0-or-later
// Opening files for the copies, by the rules every copy shares: only
// regular files are read, nothing ever blocks on a FIFO, and files are
// told apart by identity, not by name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "files/RunTuning.h"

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
    // The change time in nanoseconds: every write, truncation, rename or
    // new link moves it, reading does not.
    std::int64_t changed = 0;
    // The modification time in nanoseconds: every write moves it, a rename
    // does not.
    std::int64_t modified = 0;
};

// Names the same file, of the same size and change time: nothing wrote to
// it, nothing replaced it since the first was taken.
bool Unchanged(const FileFacts& before, const FileFacts& now);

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

// A file that takes its name only when it is whole and on the medium. It is
// written unnamed where the file system allows (O_TMPFILE); elsewhere under a
// short hidden name that no part can have, ".quillet-<series>-XXXXXX.tmp",
// where <series> stands for the series' base name. Such a name is locked
// while its file is written, so RemoveLeftovers tells a killed run's file
// from one being written.
class NewFile {
public:
    NewFile() = default;
    ~NewFile() { Discard(); }
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;

    // Creates it in the folder of finalName, for the series of base name
    // series; named: under a hidden name even where it could be unnamed.
    bool Create(const std::string& finalName, const std::string& series, bool named = false);
    int Descriptor() const { return fd_; }
    // Gives it its name, replacing a file of that name; closes it. False
    // when it could not: it is discarded then.
    bool Publish();
    // Closes it and removes it.
    void Discard();

private:
    int fd_ = -1;
    std::string finalName_;
    std::string series_;
    std::string tempName_;  // empty for an unnamed file
};

// Removes the hidden files of series in folder that no run is writing.
void RemoveLeftovers(const std::string& folder, const std::string& series);

enum class Removal {
    Removed,    // the file described is gone from the name
    Missing,    // nothing has the name
    Other,      // the name leads to another file, or to this one changed: it stays as it is
    KeptAside,  // another file came under the name as it was being removed and
                // could not be put back there: it is kept under keptAs
    Failed,     // the file system refused; the name still leads where it did
};

struct RemovalResult {
    Removal outcome = Removal::Failed;
    std::string keptAs;
};

// Removes the name path only while it leads to the file expected describes
// (the same file, of the same size and times), so that a file renamed over
// it in the meantime is never removed in its place. The name is first moved
// to a hidden one in its folder, ".quillet-XXXXXX-<name>", and what that
// name holds is checked before it goes; another file is put back. A crash
// between the steps leaves the file under that name, which nothing removes
// by itself.
// pause, when given, is called at each step.
RemovalResult RemoveIfUnchanged(const std::string& path, const FileFacts& expected,
                                const std::function<void(RemovalStep)>& pause = {});

// For tests: the name prefix of series' hidden files.
std::string LeftoverPrefix(const std::string& series);

// Makes the file's bytes survive a power loss, and its name too (its folder
// is flushed where it can be opened). True for what keeps nothing (a pipe,
// a device): it was delivered when it was written.
bool FlushFile(int fd, const std::string& path);

// Closes the file and tells whether everything written reached it.
bool CloseChecked(FilePtr file);

// Size of an open file, -1 when it cannot be told.
std::int64_t SizeOf(std::FILE* file);
// What fstat tells of an open file; nothing valid when it fails.
FileFacts FactsOf(std::FILE* file);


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
// Makes the names in a folder, and their changes, survive a power loss. A
// folder that does not open for reading, or whose file system flushes no
// folders, counts as flushed.
bool SyncFolder(const std::string& folder);

}  // namespace quillet
