/*
 * Takes the sums of a split while its input is being copied, then writes them as a list. The
 * meter's byte counts reach Counted, which gathers them into pieces; PartDone marks where a part
 * ends; HandOver passes the pieces to the hasher. Follow has to come first, PartDone after each
 * part's bytes, and Write last, since it waits for the sums.
 */
#include "split/ChecksumFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "files/Progress.h"
#include "series/ChecksumList.h"
#include "series/SeriesNames.h"

namespace quillet {
std::optional<std::string> ChecksumFailureMessage(ChecksumStatus status) {
    switch (status) {
        case ChecksumStatus::NotWritten:
        case ChecksumStatus::Written:
        case ChecksumStatus::Stopped:  // the split says so
            return std::nullopt;
        case ChecksumStatus::BadNames:
            return "Jména souborů nelze zapsat do souboru kontrolních součtů -> soubor nebyl vytvořen";
        case ChecksumStatus::NotCreated:
            return "Nemohu založit soubor kontrolních součtů";
        case ChecksumStatus::WriteFailed:
            return "Nemohu zapsat soubor kontrolních součtů -> soubor nebyl vytvořen";
        case ChecksumStatus::ReadFailed:
            return "Nemohu znovu přečíst vstupní soubor -> soubor kontrolních součtů nebyl vytvořen";
    }
    return std::nullopt;
}

ChecksumStatus WriteChecksumFile(const std::string& baseName, const std::string& inputName,
                                 const std::vector<Sha256Digest>& parts, const Sha256Digest& whole, bool named) {
    const auto text = ChecksumFileText(baseName, inputName, parts, whole);
    if (!text) return ChecksumStatus::BadNames;
    const std::string name = ChecksumListName(baseName);
    // Named only when whole and on the medium, as the parts are.
    NewFile file;
    if (IsFolder(name) || !file.Create(name, FileNameOf(baseName), named))
        return ChecksumStatus::NotCreated;
    bool written = true;
    // write may take fewer bytes than offered, so the loop moves on by what was taken; an
    // interrupted call is tried again, and 0 or another error ends it.
    for (std::size_t at = 0; written && at < text->size();) {
        const ssize_t n = ::write(file.Descriptor(), text->data() + at, text->size() - at);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) at += static_cast<std::size_t>(n);
    }
    if (!written || ::fsync(file.Descriptor()) != 0) return ChecksumStatus::WriteFailed;  // discarded with file
    if (!file.Publish()) return ChecksumStatus::NotCreated;
    SyncFolder(FolderOf(name));
    return ChecksumStatus::Written;
}

bool SplitChecksums::Follow(ProgressMeter& meter, int input) {
    if (!hasher_.Source(input)) return false;
    following_ = true;
    // The callback holds this, so the object must stay alive and at its address while the meter
    // can still call it.
    meter.OnStep([this](std::int64_t bytes) { Counted(bytes); });
    return true;
}

void SplitChecksums::Counted(std::int64_t bytes) {
    if (bytes <= 0) return;
    // Steps of 300 and 200 bytes become one piece of 500; once PartDone has closed it, the next
    // step opens a new piece at offset 500.
    if (!pieces_.empty() && !pieces_.back().endsPart)
        pieces_.back().length += bytes;
    else
        pieces_.push_back({offset_, bytes, false});
    offset_ += bytes;
    held_ += bytes;
    if (held_ >= kHandOver) HandOver();
}

void SplitChecksums::ReadFrom(int fd) {
    // Pieces still held carry offsets into the old source, so they must go out before the source
    // changes.
    HandOver();
    // Without a copy of fd nothing more is read: the sums fail, never wrong.
    hasher_.Source(fd);
    offset_ = 0;
}

void SplitChecksums::PartDone() {
    // A part may end with no open piece: it had no bytes, or Counted has just handed them over. A
    // piece of length 0 then carries the mark.
    if (pieces_.empty() || pieces_.back().endsPart) pieces_.push_back({offset_, 0, true});
    pieces_.back().endsPart = true;
    if (pieces_.size() >= kPieces) HandOver();
}

void SplitChecksums::HandOver() {
    if (pieces_.empty()) return;
    hasher_.Add(pieces_);
    pieces_.clear();
    held_ = 0;
}

bool SplitChecksums::WaitForSink(const ProgressMeter& meter) {
    HandOver();
    return hasher_.Settle([&meter] { return meter.StopRequested(); });
}

ChecksumStatus SplitChecksums::Write(const std::string& baseName, const std::string& inputName,
                                     const ProgressMeter& meter, bool named) {
    if (!following_) return ChecksumStatus::ReadFailed;
    // What is held may be short of both limits and would otherwise not reach the hasher before the
    // wait.
    HandOver();
    if (!hasher_.Settle([&meter] { return meter.StopRequested(); })) return ChecksumStatus::Stopped;
    std::vector<Sha256Digest> parts;
    for (const auto& part : hasher_.Parts()) {
        // One part without a sum drops the list rather than leaving a gap in it.
        if (!part) return ChecksumStatus::ReadFailed;
        parts.push_back(*part);
    }
    const auto whole = hasher_.Whole();
    if (!whole) return ChecksumStatus::ReadFailed;
    return WriteChecksumFile(baseName, inputName, parts, *whole, named);
}

}  // namespace quillet
