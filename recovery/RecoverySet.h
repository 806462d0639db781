// SPDX-License-Identifier: GPL-3.0-or-later
// Reading recovery data beside a series (ours, or par2's for the same
// files) and rebuilding one lost or damaged file of it. Packets are read
// the way the format is meant to be read: each checked by its own MD5 and
// skipped when damaged, wherever it lies, in whatever file of the set; what
// a truncated file still holds whole counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/Progress.h"
#include "recovery/Par2Packets.h"

namespace quillet {

enum class RecoveryLoad {
    Usable,        // a set: its main packet and every file's description
    NoFiles,       // no <base>.par2 nor <base>.vol….par2 that could be read
    NoSet,         // files, but no main packet, or a file not described
    Unsupported,   // more slices than the format allows, or a slice size of 0
};

enum class FileState {
    Intact,      // its length and MD5 are those described
    Missing,     // no regular file of that name
    Damaged,     // another length, or other bytes
    Unreadable,  // a read failed
    BadName,     // the name is not a bare file name: never opened
};

enum class RebuildStatus {
    Rebuilt,      // written, checked against its MD5, named
    NotEnough,    // another file of the set is missing or of another length, or no sound block
    Mismatch,     // the result's MD5 is wrong: another file or the block is damaged; nothing named
    Unsupported,  // the file spans more than one slice, or its name is not a bare one
    ReadFailed,
    NotCreated,
    WriteFailed,
    Stopped,
};

struct RecoveryBlock {
    std::string file;  // the recovery file it is in
    std::uint64_t offset = 0;  // of its data
    std::uint32_t exponent = 0;
};

class RecoverySet {
public:
    // Reads <base>.par2 and every <base>.vol*.par2 in folder. With several
    // sets among them, the one the index file names is taken; without it,
    // the first one found whole. Without volumes only the index is read:
    // the files' descriptions, cheaply, but no recovery block.
    static RecoverySet Load(const std::string& folder, const std::string& baseName, bool volumes = true);

    RecoveryLoad Status() const { return status_; }
    std::uint64_t SliceSize() const { return slice_; }
    // In the order of the main packet (the order of their IDs, not of their names).
    const std::vector<par2::InputFile>& Files() const { return files_; }
    std::optional<std::size_t> Find(const std::string& name) const;
    // The recovery blocks whose packets are whole, lowest exponent first.
    const std::vector<RecoveryBlock>& Blocks() const { return blocks_; }
    const std::string& Creator() const { return creator_; }
    // The recovery files that hold any packet of the set: the index first
    // when it does, then the others by name.
    const std::vector<std::string>& SetFiles() const { return setFiles_; }

    // Reads the file beside the recovery files and compares it with its
    // description.
    FileState Check(std::size_t index) const;
    // Rebuilds the file from all the others and one block, reading each
    // other file once, and names it only when its MD5 is right (replacing a
    // damaged file of that name whole). Progress counts the bytes read, and
    // is told the last count at the end. With keptAs, a file that was under
    // the name stays beside it under the name keptAs is given: it may be a
    // later file of that name than the one the set describes.
    RebuildStatus Rebuild(std::size_t index, const RunHooks& hooks = {}, std::string* keptAs = nullptr) const;
    // What Rebuild looks at before it reads anything: a block, a file of
    // one slice, every other file there in its length. Their bytes are
    // not read.
    bool CanRebuild(std::size_t index) const;

private:
    std::string folder_;
    std::string baseName_;
    RecoveryLoad status_ = RecoveryLoad::NoFiles;
    std::uint64_t slice_ = 0;
    std::vector<par2::InputFile> files_;
    std::vector<std::uint32_t> firstSlice_;  // the constant index of each file's first slice
    std::vector<RecoveryBlock> blocks_;
    std::string creator_;
    std::vector<std::string> setFiles_;
};

}  // namespace quillet
