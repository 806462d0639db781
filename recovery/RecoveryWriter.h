// SPDX-License-Identifier: GPL-3.0-or-later
// Recovery data for the parts of a split, in the PAR2 format that the par2
// tool reads: <base>.par2 (the index: which files, their sums) and volumes
// <base>.vol…+….par2 (recovery blocks, and the index again, so that any of
// them will do when the others are lost), beside the parts. Every part is
// one input file of the set, in slices of a quarter part, and the blocks
// rebuild as many slices as they are, lost or damaged wherever they lie.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/Failure.h"
#include "files/FileIo.h"
#include "files/RunTuning.h"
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
// Both files' bytes for these parts (every one of them holding bytes), of
// one slice and one block.
std::uint64_t RecoveryFilesSize(std::uint64_t largestPart, const std::vector<std::string>& partNames);

// The parts a split will write, known before their first byte: what the
// recovery data numbers their slices by (the order of the files' IDs,
// which hash each part's first 16 KiB).
struct RecoveryLayout {
    std::vector<std::string> names;      // bare, each part of at least one byte
    std::vector<std::uint64_t> lengths;
    std::vector<Md5Digest> heads;        // MD5 of each part's first 16 KiB, or of the whole
    std::uint32_t redundancy = 1;        // how many lost parts the data rebuilds
};

// Slices of a quarter part (fewer where the parts are many, so that the
// set stays within the format's 32768 slices), and as many blocks as
// redundancy parts' slices: about that many parts' bytes.
struct RecoveryShape {
    std::uint64_t slice = 4;
    std::uint32_t blocks = 1;
};
RecoveryShape RecoveryShapeFor(std::uint64_t largestPart, std::uint64_t partCount, std::uint32_t redundancy);
// The volumes par2 create makes of blocks: 1, 2, 4, … blocks, the last
// one the rest; each as (first exponent, count).
std::vector<std::pair<std::uint32_t, std::uint32_t>> RecoveryVolumes(std::uint32_t blocks);
// Every file's bytes for these parts (lengths as they will be).
std::uint64_t RecoveryFilesSize(const RecoveryShape& shape, const std::vector<std::string>& names,
                                const std::vector<std::uint64_t>& lengths);

// Takes the parts' bytes in order, as they are copied, and writes the files
// at the end. Everything is hashed and added up in one pass: each part's
// MD5 (the digest of its first 16 KiB taken from the same running hash),
// each slice's MD5 and CRC-32, and every block, the blocks and the slices'
// sums shared among the machine's spare threads. Without a layout, each
// part is one slice and there is one block, of exponent 0: the sum (XOR)
// of all slices, which needs no constants. With one, the constants follow
// the layout's order, and each block is the sum of every slice times its
// constant to the block's exponent. Up to the tuning's memory limit the blocks
// are gathered in memory; more are gathered in the recovery files
// themselves, unnamed, through the page cache, so a 2 GiB part size needs
// no 2 GiB of memory. Calls come from one thread at a time, in order; any
// thread will do.
class RecoveryEncoder {
public:
    // One slice a part, one block: <base>.par2 and <base>.vol0+1.par2 in
    // folder; no part is longer than largestPart bytes.
    RecoveryEncoder(std::string folder, par2::SetNames names, std::uint64_t largestPart, const RunTuning& tuning = {});
    // The layout's parts, in slices and blocks as RecoveryShapeFor says,
    // the blocks in volumes as RecoveryVolumes says.
    RecoveryEncoder(std::string folder, par2::SetNames names, RecoveryLayout layout, const RunTuning& tuning = {});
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

    // Writes every file, each unnamed until it is whole and on the medium,
    // replacing older files of those names whole. The meter, when given,
    // counts the bytes as they reach the medium and is asked whether to stop.
    RecoveryWriteStatus Write(ProgressMeter* meter = nullptr);

    std::string IndexFile() const;
    // The first volume.
    std::string RecoveryFile() const;
    // The volumes, then the index, in the order they are named.
    std::vector<std::string> Files() const;
    std::uint64_t SliceSize() const { return slice_; }
    std::uint32_t Blocks() const { return blocks_; }

private:
    class Pool;
    class Lanes;
    // A part's sums as its lane takes them.
    struct SliceSums {
        Md5 md5;
        std::uint32_t crc = 0;
        par2::SliceChecksum result;
    };
    struct PartSums {
        std::string name;
        std::uint64_t length = 0;
        Md5 md5;
        std::optional<Md5Digest> head;  // MD5 of its first 16 KiB
        Md5Digest digest{};
        std::deque<SliceSums> slices = std::deque<SliceSums>(1);  // the current one last
    };
    struct Volume {
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        NewFile file;
    };
    void Start();
    bool OpenVolumes();
    void FreeMemory();
    void AddPiece(const unsigned char* data, std::size_t length);
    void AddToBlocks(const unsigned char* data, std::size_t length, std::uint64_t within);
    bool Describe();
    void EndSlice();
    void SliceFactors();
    void Fail(RecoveryWriteStatus status);
    bool BlockMd5(std::uint32_t block, const Md5Digest& setId, Md5Digest& digest);
    std::uint64_t BlockOffset(std::uint32_t block) const;  // in its volume
    std::size_t VolumeOf(std::uint32_t block) const;

    const std::string folder_;
    const par2::SetNames names_;
    const std::string baseName_;
    const std::uint64_t memoryLimit_;  // past it the blocks are gathered in the files
    const bool namedFiles_;            // new files under hidden names, never unnamed
    std::optional<RecoveryLayout> layout_;
    std::uint64_t slice_ = 4;
    std::uint32_t blocks_ = 1;
    bool inFile_ = false;
    RecoveryWriteStatus status_ = RecoveryWriteStatus::Written;
    FileFailure failure_;
    std::string writing_;  // the file being written

    // The blocks: in memory one after another, or in the volumes at their places.
    unsigned char* memory_ = nullptr;
    std::vector<Volume> volumes_;
    std::unique_ptr<Pool> pool_;
    std::vector<std::uint16_t> factors_;       // of the current slice, a block each
    std::vector<std::uint32_t> firstConstant_;  // of each layout part

    // The current part and slice.
    std::size_t part_ = 0;  // parts with bytes ended so far
    std::uint64_t length_ = 0;
    std::uint64_t sliceFrom_ = 0;  // where the current slice starts in the part
    std::unique_ptr<Lanes> lanes_;
    std::vector<std::unique_ptr<PartSums>> sums_;  // the current part last
    unsigned char pending_ = 0;  // a word's low byte, its high byte to come
    bool hasPending_ = false;

    std::vector<par2::InputFile> files_;
};


}  // namespace quillet
