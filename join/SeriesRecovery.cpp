#include "join/SeriesRecovery.h"

#include <algorithm>
#include <utility>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "files/Sha256.h"
#include "recovery/Md5.h"
#include "recovery/PositionalIo.h"
#include "series/Companions.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

// The MD5 of the blocks a RangeHasher reads behind the copy.
class Md5Sink final : public BlockSink {
public:
    void Take(const unsigned char* data, std::size_t length) override {
        md5_.Update(data, length);
        length_ += length;
    }
    void PartEnded() override {
        digest_ = md5_.Final();
        endedLength_ = std::exchange(length_, 0);
        endedFailed_ = std::exchange(failed_, false);
    }
    void ReadFailed() override { failed_ = true; }

    // The last part ended, read whole, is these bytes.
    bool Matches(const Md5Digest& digest, std::uint64_t length) const {
        return !endedFailed_ && endedLength_ == length && digest_ == digest;
    }

private:
    Md5 md5_;
    std::uint64_t length_ = 0;
    bool failed_ = false;
    Md5Digest digest_{};
    std::uint64_t endedLength_ = 0;
    bool endedFailed_ = true;
};

}  // namespace

class SeriesRecovery::Watch final : public CopyWatch {
public:
    Watch() : hasher_(HasherUse{false, false, &sink_}) {}

    void Expect(const par2::InputFile& file) {
        md5_ = file.md5;
        length_ = file.length;
    }
    void Begin(int source, std::int64_t start) override {
        // A small part is read on the copy's own thread as it goes: handing
        // it to the hasher's threads would cost more than its bytes.
        inline_ = length_ <= kInline;
        if (inline_) {
            source_ = source;
            inlineMd5_ = Md5();
            inlineRead_ = 0;
            inlineFailed_ = false;
        } else {
            readable_ = hasher_.Source(source);
        }
        offset_ = start;
        open_ = true;
    }
    void Copied(std::int64_t bytes) override {
        if (inline_) {
            ReadInline(bytes);
        } else {
            hasher_.Add(offset_, bytes);
        }
        offset_ += bytes;
    }
    bool Passed() override {
        if (inline_) {
            open_ = false;
            return !inlineFailed_ && inlineRead_ == length_ && inlineMd5_.Final() == md5_;
        }
        End();
        return readable_ && sink_.Matches(md5_, length_);
    }
    void Keep() override {}
    // Also after a copy that failed half-way: its bytes make no part of the next.
    void Drop() override {
        if (inline_) {
            open_ = false;
            return;
        }
        End();
    }

private:
    static constexpr std::uint64_t kInline = 256 * 1024;

    void ReadInline(std::int64_t bytes) {
        // Longer than described: it fails whatever its bytes.
        if (inlineRead_ + static_cast<std::uint64_t>(bytes) > length_) inlineFailed_ = true;
        unsigned char buffer[16384];
        for (std::int64_t at = 0; at < bytes && !inlineFailed_;) {
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buffer, bytes - at));
            if (!ReadAt(source_, buffer, n, static_cast<std::uint64_t>(offset_ + at))) {
                inlineFailed_ = true;
                break;
            }
            inlineMd5_.Update(buffer, n);
            inlineRead_ += n;
            at += static_cast<std::int64_t>(n);
        }
    }

    void End() {
        if (!std::exchange(open_, false)) return;
        hasher_.EndPart();
        hasher_.WaitForSink();
    }

    Md5Sink sink_;
    RangeHasher hasher_;
    Md5Digest md5_{};
    std::uint64_t length_ = 0;
    bool readable_ = false;
    bool open_ = false;
    std::int64_t offset_ = 0;
    bool inline_ = false;
    int source_ = -1;
    Md5 inlineMd5_;
    std::uint64_t inlineRead_ = 0;
    bool inlineFailed_ = false;
};

SeriesRecovery::SeriesRecovery(std::string base, const RunHooks& hooks) : base_(std::move(base)) {
    set_ = RecoverySet::Load(FolderOf(base_), RecoveryNamesOf(FileNameOf(base_)), false, hooks);
    // A damaged or lost index: the volumes hold the descriptions too.
    if (set_.Status() != RecoveryLoad::Usable && set_.Status() != RecoveryLoad::Stopped) {
        set_ = RecoverySet::Load(FolderOf(base_), RecoveryNamesOf(FileNameOf(base_)), true, hooks);
        full_ = true;
    }
    Describe();
}

SeriesRecovery::~SeriesRecovery() = default;

void SeriesRecovery::Describe() {
    const SetDescription described = DescribeSet(set_, SeriesFolder::Look(base_));
    unfit_ = described.fit == SetFit::Unfit;
    covered_ = described.fit == SetFit::Fits;
    parts_ = described.parts;
}

bool SeriesRecovery::Covers(const std::string& part, std::int64_t n) const {
    return covered_ && part == base_ + PartSuffix(n) &&
           set_.Find(FileNameOf(part)).has_value();
}

CopyWatch* SeriesRecovery::WatchFor(const std::string& part, std::int64_t n) {
    if (!Covers(part, n)) return nullptr;
    if (!watch_) watch_ = std::make_unique<Watch>();
    watch_->Expect(set_.Files()[*set_.Find(FileNameOf(part))]);
    return watch_.get();
}

RebuildStatus SeriesRecovery::Rebuild(const std::string& part, std::int64_t n, const RunHooks& hooks,
                                      std::string* keptAs, FileFailure* failure) {
    if (!full_) {
        set_ = RecoverySet::Load(FolderOf(base_), RecoveryNamesOf(FileNameOf(base_)), true, hooks);
        if (set_.Status() == RecoveryLoad::Stopped) return RebuildStatus::Stopped;
        full_ = true;
        Describe();
    }
    if (!Covers(part, n)) return RebuildStatus::NotEnough;
    const std::size_t index = *set_.Find(FileNameOf(part));
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->index != index) continue;
        RebuiltFile file = std::move(*it);
        held_.erase(it);
        return set_.Publish(file, keptAs, failure);
    }
    std::vector<RebuiltFile> rebuilt;
    const RebuildStatus status = set_.RebuildAll(index, hooks, rebuilt, failure);
    if (status != RebuildStatus::Rebuilt) return status;
    held_.clear();
    RebuildStatus named = RebuildStatus::NotEnough;
    for (RebuiltFile& file : rebuilt) {
        if (file.index == index) {
            named = set_.Publish(file, keptAs, failure);
        } else {
            held_.push_back(std::move(file));
        }
    }
    return named;
}

}  // namespace quillet
