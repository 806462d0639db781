/*
 * Builds the recovery data of a split along two paths that share one description of the parts. In
 * the first, the constructor hashes the head of each part from the input, Take and PartEnded pass
 * on the bytes and part ends, and Write finishes the files. In the second, WriteRecoveryFromParts
 * reads finished parts back and drives an encoder of its own. Both need names, lengths and heads
 * in part order before the first byte is added.
 */
#include "split/SplitRecovery.h"

#include <fcntl.h>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "files/Progress.h"
#include "recovery/Md5.h"
#include "recovery/Par2Packets.h"
#include "recovery/PositionalIo.h"
#include "split/SplitPlan.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

constexpr std::int64_t k16k = 16384;

// A last part of 0 bytes is a whole one: the input ends on a part's end.
std::int64_t PartLength(const RecoveryParts& parts, std::int64_t n) {
    return n == parts.count && parts.lastSize > 0 ? parts.lastSize : parts.size;
}

// The bare names and lengths of the parts that hold bytes.
void Describe(const std::string& baseName, const RecoveryParts& parts, std::vector<std::string>& names,
              std::vector<std::uint64_t>& lengths) {
    for (std::int64_t n = 1; n <= parts.count; ++n) {
        // The loops that gather the heads skip the same parts: names, lengths and heads are
        // parallel lists, one entry for each part with bytes.
        if (PartLength(parts, n) <= 0) continue;
        names.push_back(FileNameOf(PartName(baseName, n)));
        lengths.push_back(static_cast<std::uint64_t>(PartLength(parts, n)));
    }
}

// Takes the largest real length, not parts.size: a single part with size 100 and lastSize 30
// counts as 30. With no lengths the largest stays 0.
RecoveryShape ShapeOf(const RecoveryParts& parts, const std::vector<std::uint64_t>& lengths) {
    std::uint64_t largest = 0;
    for (const std::uint64_t length : lengths) largest = std::max(largest, length);
    return RecoveryShapeFor(largest, lengths.size(), parts.redundancy);
}

}  // namespace

std::vector<std::string> RecoveryFileNames(const std::string& baseName, const RecoveryParts& parts) {
    std::vector<std::string> names;
    std::vector<std::uint64_t> lengths;
    Describe(baseName, parts, names, lengths);
    const RecoveryShape shape = ShapeOf(parts, lengths);
    std::vector<std::string> files;
    for (const auto& [first, count] : RecoveryVolumes(shape.blocks))
        files.push_back(RecoveryVolumeName(baseName, first, count, shape.blocks));
    files.push_back(RecoveryIndexName(baseName));
    return files;
}

std::uint64_t RecoveryBytes(const std::string& baseName, const RecoveryParts& parts) {
    std::vector<std::string> names;
    std::vector<std::uint64_t> lengths;
    Describe(baseName, parts, names, lengths);
    return RecoveryFilesSize(ShapeOf(parts, lengths), names, lengths);
}

SplitRecovery::SplitRecovery(const std::string& baseName, const RecoveryParts& parts, int input)
    : baseName_(baseName), parts_(parts) {
    RecoveryLayout layout;
    layout.redundancy = parts.redundancy;
    Describe(baseName, parts, layout.names, layout.lengths);
    // Asked for at once, read in order: the disk gathers the reads.
    for (std::int64_t n = 1, at = 0; n <= parts.count; at += PartLength(parts, n), ++n)
        ::posix_fadvise(input, at, std::min(PartLength(parts, n), k16k), POSIX_FADV_WILLNEED);
    std::vector<unsigned char> head(k16k);
    // at is the part's offset in the input; the step adds the current part's length before n moves
    // on. With parts of 40000 bytes the heads start at 0, 40000 and 80000.
    for (std::int64_t n = 1, at = 0; n <= parts.count; at += PartLength(parts, n), ++n) {
        const std::int64_t length = std::min(PartLength(parts, n), k16k);
        if (length <= 0) continue;
        if (!ReadAt(input, head.data(), static_cast<std::size_t>(length), static_cast<std::uint64_t>(at))) {
            readFailed_ = true;
            break;
        }
        layout.heads.push_back(Md5Of(head.data(), static_cast<std::size_t>(length)));
    }
    // After a failed read the heads are fewer than the names, so the encoder stays empty: Take
    // then drops its data and Write returns ReadFailed.
    if (!readFailed_) encoder_.emplace(FolderOf(baseName), RecoveryNamesOf(FileNameOf(baseName)), std::move(layout));
}

RecoveryWriteStatus WriteRecoveryFromParts(const std::string& baseName, const RecoveryParts& parts,
                                           ProgressMeter& meter) {
    RecoveryLayout layout;
    layout.redundancy = parts.redundancy;
    Describe(baseName, parts, layout.names, layout.lengths);
    std::vector<unsigned char> buffer(1 << 20);
    std::vector<FilePtr> files;
    // First pass: the heads of all parts, which the encoder takes up front. Each part stays open
    // for the second pass, so one descriptor per part is held until the return.
    for (std::int64_t n = 1; n <= parts.count; ++n) {
        FilePtr part = OpenForReading(PartName(baseName, n));
        const std::int64_t length = std::min(PartLength(parts, n), k16k);
        if (!part || (length > 0 && !ReadAt(::fileno(part.get()), buffer.data(), static_cast<std::size_t>(length), 0)))
            return RecoveryWriteStatus::ReadFailed;
        if (length > 0) layout.heads.push_back(Md5Of(buffer.data(), static_cast<std::size_t>(length)));
        files.push_back(std::move(part));
    }
    RecoveryEncoder encoder(FolderOf(baseName), RecoveryNamesOf(FileNameOf(baseName)), std::move(layout));
    for (std::int64_t n = 1; n <= parts.count; ++n) {
        const int fd = ::fileno(files[static_cast<std::size_t>(n - 1)].get());
        const auto length = static_cast<std::uint64_t>(PartLength(parts, n));
        for (std::uint64_t at = 0; at < length;) {
            if (meter.StopRequested()) return RecoveryWriteStatus::Stopped;
            // At most 1 MiB at a time, so a stop is heard between chunks: a part of 2.5 MiB goes
            // in as 1, 1 and 0.5 MiB.
            const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
            if (!ReadAt(fd, buffer.data(), chunk, at)) return RecoveryWriteStatus::ReadFailed;
            encoder.Add(buffer.data(), chunk);
            at += chunk;
        }
        encoder.EndPart(FileNameOf(PartName(baseName, n)));
    }
    return encoder.Write(&meter);
}

// Counts first, so the first call ends part 1. It must come once for each part, in order, as the
// name rests on the count alone.
void SplitRecovery::PartEnded() {
    ++ended_;
    if (encoder_) encoder_->EndPart(FileNameOf(PartName(baseName_, ended_)));
}

RecoveryWriteStatus SplitRecovery::Write(ProgressMeter& meter) {
    // A part the encoder did not get whole would be described wrongly.
    if (readFailed_ || !encoder_) return RecoveryWriteStatus::ReadFailed;
    return encoder_->Write(&meter);
}

// Worked out from the stored base name and parts, so it answers even when the encoder is empty.
std::vector<std::string> SplitRecovery::Files() const {
    return RecoveryFileNames(baseName_, parts_);
}

}  // namespace quillet
