#include "recovery/RecoveryWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files/Progress.h"
#include "files/WriteBack.h"
#include "recovery/Crc32.h"
#include "recovery/Gf16.h"
#include "recovery/PositionalIo.h"

namespace quillet {
namespace {

constexpr std::uint64_t k16k = 16384;
// Hashed and added in steps that stay in the processor's cache between the
// passes over them.
constexpr std::size_t kStep = 32 * 1024;
// Written in steps the stop is asked between.
constexpr std::size_t kWriteStep = 4 << 20;


const std::string& Creator() {
    static const std::string text = "Created by Quillet " QUILLET_VERSION;
    return text;
}

const unsigned char* Zeros() {
    static const unsigned char zeros[kStep] = {};
    return zeros;
}

std::uint64_t Padded(std::uint64_t n) {
    return (n + 3) / 4 * 4;
}

// The packets every file of the set carries, in the order of the IDs.
std::string IndexPackets(std::uint64_t slice, std::vector<par2::InputFile>& files, Md5Digest& setId) {
    std::sort(files.begin(), files.end(),
              [](const par2::InputFile& a, const par2::InputFile& b) { return par2::IdBefore(a.id, b.id); });
    std::vector<Md5Digest> ids;
    for (const par2::InputFile& file : files) ids.push_back(file.id);
    const std::string main = par2::MainBody(slice, ids);
    setId = Md5Of(main.data(), main.size());
    std::string packets = par2::Packet(setId, par2::kMainType, main);
    for (const par2::InputFile& file : files)
        packets += par2::Packet(setId, par2::kFileDescriptionType, par2::FileDescriptionBody(file));
    for (const par2::InputFile& file : files)
        packets += par2::Packet(setId, par2::kSliceChecksumType, par2::SliceChecksumBody(file));
    packets += par2::Packet(setId, par2::kCreatorType, par2::CreatorBody(Creator()));
    return packets;
}

// Writes a file front to back, its write-back following (so the meter
// counts bytes on the medium), asking for the stop between steps.
class SequentialWrite {
public:
    SequentialWrite(int fd, ProgressMeter* meter) : fd_(fd), meter_(meter) {
        writeBack_.SetMeter(meter);
        file_ = writeBack_.Begin(fd, 0, true);
    }
    ~SequentialWrite() { writeBack_.Drop(file_); }

    // The next bytes; data nullptr: they are in the file already.
    RecoveryWriteStatus Put(const unsigned char* data, std::uint64_t length) {
        for (std::uint64_t at = 0; at < length;) {
            if (meter_ && meter_->StopRequested()) return RecoveryWriteStatus::Stopped;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteStep, length - at));
            if (data && !WriteAt(fd_, data + at, n, offset_)) return RecoveryWriteStatus::WriteFailed;
            if (!writeBack_.Wrote(static_cast<std::int64_t>(n))) return RecoveryWriteStatus::WriteFailed;
            offset_ += n;
            at += n;
        }
        return RecoveryWriteStatus::Written;
    }
    RecoveryWriteStatus Put(const std::string& bytes) {
        return Put(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    // Everything is on the medium, the name's folder too.
    RecoveryWriteStatus Finish(const std::string& name) {
        bool stopped = false;
        const bool settled = writeBack_.WaitFor(file_, meter_, &stopped);
        if (stopped) return RecoveryWriteStatus::Stopped;
        if (!settled || !FlushFile(fd_, name)) return RecoveryWriteStatus::WriteFailed;
        return RecoveryWriteStatus::Written;
    }

private:
    int fd_;
    ProgressMeter* meter_;
    WriteBack writeBack_;
    WriteBack::File file_;
    std::uint64_t offset_ = 0;
};

}  // namespace

std::optional<std::string> RecoveryWriteMessage(RecoveryWriteStatus status, const FileFailure& failure,
                                                Audience audience) {
    switch (status) {
        case RecoveryWriteStatus::Written:
            return std::nullopt;
        case RecoveryWriteStatus::NoParts:
        case RecoveryWriteStatus::Incomplete:
        case RecoveryWriteStatus::PartTooLong:
            return "Obnovovací data nelze vytvořit -> soubory PAR2 nebyly vytvořeny";
        case RecoveryWriteStatus::TooManyParts:
            return "Příliš mnoho souborů pro obnovovací data (nejvíce 32768) -> soubory PAR2 nebyly vytvořeny";
        case RecoveryWriteStatus::BadName:
            return "Jména souborů nelze zapsat do obnovovacích dat -> soubory PAR2 nebyly vytvořeny";
        case RecoveryWriteStatus::NoMemory:
            return "Nedostatek paměti pro obnovovací data -> soubory PAR2 nebyly vytvořeny";
        case RecoveryWriteStatus::NotCreated:
            return "Nemohu založit soubor obnovovacích dat";
        case RecoveryWriteStatus::ReadFailed:
            return "Nemohu znovu přečíst vstupní soubor -> soubory PAR2 nebyly vytvořeny";
        case RecoveryWriteStatus::WriteFailed:
            return FailureText("Nemohu zapsat obnovovací data", failure, "plný disk?", "soubory PAR2 nebyly vytvořeny",
                               audience);
        case RecoveryWriteStatus::Stopped:
            return "Zápis obnovovacích dat byl přerušen -> soubory PAR2 nebyly vytvořeny";
    }
    return std::nullopt;
}

std::uint64_t RecoverySliceSize(std::uint64_t largestPart) {
    return std::max<std::uint64_t>(Padded(largestPart), 4);
}

std::uint64_t RecoveryFilesSize(std::uint64_t largestPart, const std::vector<std::string>& partNames) {
    const std::uint64_t n = partNames.size();
    std::uint64_t index = par2::kHeaderSize + 12 + 16 * n;                    // main
    for (const std::string& name : partNames) index += par2::kHeaderSize + 56 + Padded(name.size());
    index += n * (par2::kHeaderSize + 16 + 20);                               // slice checksums
    index += par2::kHeaderSize + Padded(Creator().size());                    // creator
    return index + par2::kRecoveryDataOffset + RecoverySliceSize(largestPart) + index;
}

RecoveryEncoder::RecoveryEncoder(std::string folder, std::string baseName, std::uint64_t largestPart,
                                 const RunTuning& tuning)
    : folder_(std::move(folder)),
      baseName_(std::move(baseName)),
      slice_(RecoverySliceSize(largestPart)),
      inFile_(slice_ > tuning.recoveryMemoryLimit),
      namedFiles_(tuning.namedNewFiles) {}

RecoveryEncoder::~RecoveryEncoder() {
    std::free(block_);
}

std::string RecoveryEncoder::IndexFile() const {
    return folder_ + "/" + par2::IndexFileName(baseName_);
}

std::string RecoveryEncoder::RecoveryFile() const {
    return folder_ + "/" + par2::RecoveryFileName(baseName_, 0, 1);
}

void RecoveryEncoder::Fail(RecoveryWriteStatus status) {
    if (status_ != RecoveryWriteStatus::Written) return;
    status_ = status;
    // What the system said of the write that failed.
    if (status == RecoveryWriteStatus::WriteFailed) failure_ = {writing_, errno};
}

void RecoveryEncoder::Add(const unsigned char* data, std::size_t length) {
    if (status_ != RecoveryWriteStatus::Written || length == 0) return;
    if (length > slice_ - length_) return Fail(RecoveryWriteStatus::PartTooLong);
    if (!inFile_ && !block_) {
        // Zeroed pages are given by the system as they are first touched.
        block_ = static_cast<unsigned char*>(std::calloc(slice_, 1));
        if (!block_) return Fail(RecoveryWriteStatus::NoMemory);
    }
    if (inFile_ && !GatherInFile(data, length)) return;
    for (std::size_t at = 0; at < length;) {
        std::size_t n = std::min(kStep, length - at);
        // The digest of the first 16 KiB is the running one at that point.
        if (length_ < k16k && length_ + n >= k16k) n = static_cast<std::size_t>(k16k - length_);
        const unsigned char* p = data + at;
        md5_.Update(p, n);
        crc_ = Crc32(crc_, p, n);
        if (!inFile_) gf16::MultiplyAdd(block_ + length_, p, n, 1);
        length_ += n;
        at += n;
        if (length_ == k16k) head_ = Md5(md5_).Final();
    }
}

bool RecoveryEncoder::GatherInFile(const unsigned char* data, std::size_t length) {
    writing_ = RecoveryFile();
    if (blockFile_.Descriptor() < 0 &&
        (IsFolder(RecoveryFile()) || !blockFile_.Create(RecoveryFile(), baseName_, namedFiles_))) {
        Fail(RecoveryWriteStatus::NotCreated);
        return false;
    }
    const int fd = blockFile_.Descriptor();
    constexpr std::size_t kChunk = 1 << 20;
    std::uint64_t offset = length_;
    for (std::size_t at = 0; at < length;) {
        std::size_t n = std::min(kChunk, length - at);
        const unsigned char* out = data + at;
        // What lies past every earlier part is zero: written as it is.
        if (offset < filled_) {
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, filled_ - offset));
            scratch_.resize(kChunk);
            if (!ReadAt(fd, scratch_.data(), n, par2::kRecoveryDataOffset + offset)) {
                Fail(RecoveryWriteStatus::WriteFailed);
                return false;
            }
            gf16::MultiplyAdd(scratch_.data(), out, n, 1);
            out = scratch_.data();
        }
        if (!WriteAt(fd, out, n, par2::kRecoveryDataOffset + offset)) {
            Fail(RecoveryWriteStatus::WriteFailed);
            return false;
        }
        offset += n;
        at += n;
        filled_ = std::max(filled_, offset);
    }
    return true;
}

void RecoveryEncoder::EndPart(const std::string& bareName) {
    const std::uint64_t length = std::exchange(length_, 0);
    const auto head = std::exchange(head_, std::nullopt);
    const std::uint32_t crc = std::exchange(crc_, 0);
    Md5 md5 = std::exchange(md5_, Md5());
    if (status_ != RecoveryWriteStatus::Written || length == 0) return;
    if (!par2::BareName(bareName)) return Fail(RecoveryWriteStatus::BadName);
    if (files_.size() >= gf16::kMaxInputSlices) return Fail(RecoveryWriteStatus::TooManyParts);
    par2::InputFile file;
    file.name = bareName;
    file.length = length;
    file.md5 = Md5(md5).Final();
    file.md5Of16k = head ? *head : file.md5;
    file.id = par2::FileId(file.md5Of16k, length, bareName);
    // The slice goes on with zeros to its end; the file's digest was taken before.
    par2::SliceChecksum slice;
    slice.crc = crc;
    for (std::uint64_t at = length; at < slice_;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, slice_ - at));
        md5.Update(Zeros(), n);
        slice.crc = Crc32(slice.crc, Zeros(), n);
        at += n;
    }
    slice.md5 = md5.Final();
    file.slices.push_back(slice);
    files_.push_back(std::move(file));
}

bool RecoveryEncoder::BlockMd5(int fd, const Md5Digest& setId, Md5Digest& digest) {
    Md5 md5;
    md5.Update(setId.data(), setId.size());
    md5.Update(par2::kRecoveryType.data(), par2::kRecoveryType.size());
    std::string exponent;
    par2::PutLe32(exponent, 0);
    md5.Update(exponent.data(), exponent.size());
    if (!inFile_) {
        md5.Update(block_, slice_);
    } else {
        // Past what was filled the file has no bytes yet: zeros.
        scratch_.resize(1 << 20);
        for (std::uint64_t at = 0; at < slice_;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(scratch_.size(), slice_ - at));
            const auto have = static_cast<std::size_t>(std::min<std::uint64_t>(n, filled_ > at ? filled_ - at : 0));
            if (have > 0 && !ReadAt(fd, scratch_.data(), have, par2::kRecoveryDataOffset + at)) return false;
            std::memset(scratch_.data() + have, 0, n - have);
            md5.Update(scratch_.data(), n);
            at += n;
        }
    }
    digest = md5.Final();
    return true;
}

RecoveryWriteStatus RecoveryEncoder::Write(ProgressMeter* meter) {
    if (status_ == RecoveryWriteStatus::Written && length_ != 0) Fail(RecoveryWriteStatus::Incomplete);
    if (status_ == RecoveryWriteStatus::Written && files_.empty()) Fail(RecoveryWriteStatus::NoParts);
    if (status_ != RecoveryWriteStatus::Written) {
        blockFile_.Discard();
        return status_;
    }
    // Both files are discarded with these on every failure.
    NewFile recovery = std::move(blockFile_);
    NewFile indexFile;
    const auto fail = [this](RecoveryWriteStatus status) {
        Fail(status);
        return status;
    };
    Md5Digest setId{};
    const std::string index = IndexPackets(slice_, files_, setId);
    Md5Digest blockMd5{};
    if (!BlockMd5(recovery.Descriptor(), setId, blockMd5)) return fail(RecoveryWriteStatus::WriteFailed);
    std::string head = par2::Header(par2::kRecoveryDataOffset + slice_, blockMd5, setId, par2::kRecoveryType);
    par2::PutLe32(head, 0);  // the exponent

    // The recovery file: its packet first (the block at a place known from
    // the start), then the index.
    const std::string recoveryName = RecoveryFile();
    writing_ = recoveryName;
    if (recovery.Descriptor() < 0 && (IsFolder(recoveryName) || !recovery.Create(recoveryName, baseName_, namedFiles_)))
        return fail(RecoveryWriteStatus::NotCreated);
    {
        SequentialWrite out(recovery.Descriptor(), meter);
        RecoveryWriteStatus status = out.Put(head);
        if (status == RecoveryWriteStatus::Written) status = out.Put(inFile_ ? nullptr : block_, slice_);
        if (status == RecoveryWriteStatus::Written) status = out.Put(index);
        if (status == RecoveryWriteStatus::Written) status = out.Finish(recoveryName);
        if (status != RecoveryWriteStatus::Written) return fail(status);
    }
    std::free(std::exchange(block_, nullptr));

    const std::string indexName = IndexFile();
    writing_ = indexName;
    if (IsFolder(indexName) || !indexFile.Create(indexName, baseName_, namedFiles_)) return fail(RecoveryWriteStatus::NotCreated);
    {
        SequentialWrite out(indexFile.Descriptor(), meter);
        RecoveryWriteStatus status = out.Put(index);
        if (status == RecoveryWriteStatus::Written) status = out.Finish(indexName);
        if (status != RecoveryWriteStatus::Written) return fail(status);
    }

    // The recovery file first: it holds the index too.
    if (!recovery.Publish() || !indexFile.Publish()) return fail(RecoveryWriteStatus::NotCreated);
    writing_ = folder_;
    if (!SyncFolder(folder_)) return fail(RecoveryWriteStatus::WriteFailed);
    return RecoveryWriteStatus::Written;
}

}  // namespace quillet
