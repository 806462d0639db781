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
#include <unordered_map>
#include <vector>

#include "files/Failure.h"
#include "files/FileIo.h"
#include "files/Progress.h"
#include "recovery/Par2Packets.h"

namespace quillet {

enum class RecoveryLoad {
    Usable,        // a set: its main packet and every file's description
    NoFiles,       // no <base>.par2 nor <base>.vol….par2 that could be read
    NoSet,         // files, but no main packet, or a file not described
    Unsupported,   // more slices than the format allows, or a slice size of 0
    Stopped,       // a stop came while the files were read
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
    NotEnough,    // more slices lost than sound blocks, or a file changed its length as it was read
    Mismatch,     // the result's MD5 is wrong, and no slice's checksum tells which is damaged; nothing named
    Unsupported,  // the name is not a bare one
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

// A file of the set rebuilt and checked against its MD5, not yet named.
struct RebuiltFile {
    std::size_t index = 0;
    NewFile file;
    std::string path;
};

class RecoverySet {
public:
    // Reads <base>.par2 and every <base>.vol*.par2 in folder. With several
    // sets among them, the one the index file names is taken; without it,
    // the first one found whole. Without volumes only the index is read:
    // the files' descriptions, cheaply, but no recovery block. Reading
    // takes time linear in the files' size, and hooks' stop between chunks.
    static RecoverySet Load(const std::string& folder, const par2::SetNames& names, bool volumes = true,
                            const RunHooks& hooks = {});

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
    // Rebuilds the file, and names it only when its MD5 is right
    // (replacing a damaged file of that name whole); as RebuildAll, whose
    // other files are dropped.
    RebuildStatus Rebuild(std::size_t index, const RunHooks& hooks = {}, std::string* keptAs = nullptr,
                          FileFailure* failure = nullptr) const;
    // Rebuilds the file and every other one of the set that is missing,
    // of another length or found damaged, at once: all lost slices are
    // solved together from as many blocks, and a damaged file's slices
    // that match their checksums are kept. Files of the right length are
    // taken as whole and read once; only when a result's MD5 is wrong are
    // their slices checked and the solve done again. Each file whose MD5
    // is right is in rebuilt, unnamed; Rebuilt when index is among them.
    // Progress counts the bytes read, and is told the last count at the end.
    // For NotCreated and WriteFailed, failure (when given) says on which
    // file and with which error of the system.
    RebuildStatus RebuildAll(std::size_t index, const RunHooks& hooks, std::vector<RebuiltFile>& rebuilt,
                             FileFailure* failure = nullptr) const;
    // Names a file RebuildAll made. With keptAs, a file that was under the
    // name stays beside it under the name keptAs is given: it may be a
    // later file of that name than the one the set describes.
    RebuildStatus Publish(RebuiltFile& file, std::string* keptAs, FileFailure* failure = nullptr) const;
    // What Rebuild looks at before it reads anything: no more slices surely
    // lost (files not there, or cut short, and one of the file's own) than
    // sound blocks. Their bytes are not read.
    bool CanRebuild(std::size_t index) const;

private:
    // RebuildAll from these blocks, one of each exponent.
    RebuildStatus RebuildAllWith(std::size_t index, const RunHooks& hooks, std::vector<RebuiltFile>& rebuilt,
                                 const std::vector<RecoveryBlock>& blocks, FileFailure* failure) const;

    std::string folder_;
    std::string baseName_;
    RecoveryLoad status_ = RecoveryLoad::NoFiles;
    std::uint64_t slice_ = 0;
    std::vector<par2::InputFile> files_;
    std::unordered_map<std::string, std::size_t> byName_;  // the first file of each name
    std::vector<std::uint32_t> firstSlice_;  // the constant index of each file's first slice
    std::vector<RecoveryBlock> blocks_;
    std::vector<RecoveryBlock> spareBlocks_;  // later whole copies of an exponent in blocks_
    std::string creator_;
    std::vector<std::string> setFiles_;
};

}  // namespace quillet
