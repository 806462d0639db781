// SPDX-License-Identifier: GPL-3.0-or-later
// Recovery data for the parts of a split, in the PAR2 format that the par2
// tool reads: <base>.par2 (the index: which files, their sums) and
// <base>.vol0+1.par2 (one recovery block, and the index again, so that it
// alone will do when the other is lost), beside the parts. Every part is one
// input file and exactly one slice, the slice as long as the largest part,
// so the one block rebuilds any one part, lost or damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/Failure.h"
#include "files/FileIo.h"
#include "recovery/Md5.h"
#include "recovery/Par2Packets.h"

namespace quillet {

class ProgressMeter;

enum class RecoveryWriteStatus {
    Written,
    NoParts,       // no part with any bytes was given
    TooManyParts,  // more than the format's 32768 slices
    BadName,       // a part's name is not a bare file name
    PartTooLong,   // a part longer than the largest part announced
    Incomplete,    // bytes given after the last part ended
    NoMemory,      // the block could not be held
    NotCreated,    // a file could not be created or named
    ReadFailed,    // the parts' bytes could not all be read for it
    WriteFailed,   // nothing was named
    Stopped,       // on request; nothing was named
};

// The Czech message for a failure; nothing for Written.
std::optional<std::string> RecoveryWriteMessage(RecoveryWriteStatus status, const FileFailure& failure = {},
                                                Audience audience = Audience::Window);

// The slice for parts of at most largestPart bytes: rounded up to whole words.
std::uint64_t RecoverySliceSize(std::uint64_t largestPart);
// Both files' bytes for these parts (every one of them holding bytes).
std::uint64_t RecoveryFilesSize(std::uint64_t largestPart, const std::vector<std::string>& partNames);

// Takes the parts' bytes in order, as they are copied, and writes the two
// files at the end. Everything is hashed and added up in one pass: each
// part's MD5 (the digests of its first 16 KiB and of its slice, zero-padded,
// are taken from the same running hash), its slice's CRC-32, and the block.
// The block of exponent 0 is the sum (XOR) of all slices: it needs no
// coefficients, which could not be known before the last part (they follow
// the order of the parts' IDs). Up to the tuning's memory limit the block is
// gathered in memory; a larger one is gathered in the recovery file itself,
// unnamed, through the page cache, so a 2 GiB part size needs no 2 GiB of
// memory. Calls come from one thread at a time, in order; any thread will do.
class RecoveryEncoder {
public:
    // The files go into folder as baseName.par2 and baseName.vol0+1.par2;
    // no part is longer than largestPart bytes.
    RecoveryEncoder(std::string folder, std::string baseName, std::uint64_t largestPart, const RunTuning& tuning = {});
    ~RecoveryEncoder();
    RecoveryEncoder(const RecoveryEncoder&) = delete;
    RecoveryEncoder& operator=(const RecoveryEncoder&) = delete;

    // The next bytes of the current part.
    void Add(const unsigned char* data, std::size_t length);
    // The current part is whole; bareName is its name beside the files
    // (no folder). A part of no bytes is left out, as par2 leaves it out.
    void EndPart(const std::string& bareName);
    // The first failure so far (Written while there is none).
    RecoveryWriteStatus Status() const { return status_; }
    // For the first failure that was the system's: on which file, with
    // which error.
    const FileFailure& Failure() const { return failure_; }

    // Writes both files, each unnamed until it is whole and on the medium,
    // replacing older files of those names whole. The meter, when given,
    // counts the bytes as they reach the medium and is asked whether to stop.
    RecoveryWriteStatus Write(ProgressMeter* meter = nullptr);

    std::string IndexFile() const;
    std::string RecoveryFile() const;
    std::uint64_t SliceSize() const { return slice_; }

private:
    bool GatherInFile(const unsigned char* data, std::size_t length);
    void Fail(RecoveryWriteStatus status);
    bool BlockMd5(int fd, const Md5Digest& setId, Md5Digest& digest);

    const std::string folder_;
    const std::string baseName_;
    const std::uint64_t slice_;
    const bool inFile_;
    const bool namedFiles_;
    RecoveryWriteStatus status_ = RecoveryWriteStatus::Written;
    FileFailure failure_;
    std::string writing_;  // the file being written

    // The block: in memory, or in the recovery file from its data's offset.
    unsigned char* block_ = nullptr;
    NewFile blockFile_;
    std::uint64_t filled_ = 0;  // bytes of the file's block written so far
    std::vector<unsigned char> scratch_;

    // The current part.
    Md5 md5_;
    std::optional<Md5Digest> head_;  // MD5 of its first 16 KiB
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;

    std::vector<par2::InputFile> files_;
};


}  // namespace quillet
