// SPDX-License-Identifier: GPL-3.0-or-later
// The list of SHA-256 sums a split writes beside its parts, <base>.sha256,
// in the text of sha256sum: every part in order, then the whole file under
// the input's name, so the system's tools check the parts where they sit
// and the joined file after any join.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/Sha256.h"

namespace quillet {

class ProgressMeter;

enum class ChecksumStatus {
    NotWritten,   // not asked for, or the split did not end whole
    Written,
    BadNames,     // a name the format would have to change
    NotCreated,
    WriteFailed,  // nothing left behind; an older list stays as it was
    ReadFailed,   // the input could not be read again for its sums
    Stopped,      // a stop came while the sums were still being read; no list
};

// Nothing where nothing is said.
std::optional<std::string> ChecksumFailureMessage(ChecksumStatus status);

// Writes the text beside the parts, replacing an older list whole or not at all.
// named: under a hidden name until whole, even where it could be unnamed.
ChecksumStatus WriteChecksumFile(const std::string& baseName, const std::string& inputName,
                                 const std::vector<Sha256Digest>& parts, const Sha256Digest& whole,
                                 bool named = false);

// The sums of one split, hashed from the input as the copy moves it. The
// same blocks go to the sink, when there is one (the recovery data): the
// input is read once for both, also when no sums are taken.
class SplitChecksums {
public:
    explicit SplitChecksums(bool sums = true, BlockSink* sink = nullptr, std::function<void()> pause = {})
        : hasher_(HasherUse{sums, sums, sink, std::move(pause)}) {}
    // The meter counts the input's bytes in order from its start.
    bool Follow(ProgressMeter& meter, int input);
    // The bytes counted from now on are read from fd, from its start: the
    // part being written, where the input cannot be read again (a pipe).
    void ReadFrom(int fd);
    // The bytes counted since the last part make a part.
    void PartDone();
    // Waits until the sink has every part; false when the meter was told
    // to stop first.
    bool WaitForSink(const ProgressMeter& meter);
    // Waits for the sums and writes the list; Stopped, with no list, when
    // the meter is told to stop while the sums are still being read.
    // named: under a hidden name until whole, even where it could be unnamed.
    ChecksumStatus Write(const std::string& baseName, const std::string& inputName, const ProgressMeter& meter,
                         bool named = false);

private:
    // The hasher gets the bytes a megabyte or a few dozen parts at a time:
    // still in the page cache, and its threads woken once for many parts.
    static constexpr std::int64_t kHandOver = 1 << 20;
    static constexpr std::size_t kPieces = 64;
    void Counted(std::int64_t bytes);
    void HandOver();

    RangeHasher hasher_;
    std::vector<RangeHasher::Piece> pieces_;  // not handed over yet
    std::int64_t held_ = 0;  // their bytes
    std::int64_t offset_ = 0;
    bool following_ = false;
};

}  // namespace quillet
