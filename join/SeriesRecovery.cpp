#include "join/SeriesRecovery.h"

#include <utility>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "files/Sha256.h"
#include "recovery/Md5.h"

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
        readable_ = hasher_.Source(source);
        offset_ = start;
        open_ = true;
    }
    void Copied(std::int64_t bytes) override {
        hasher_.Add(offset_, bytes);
        offset_ += bytes;
    }
    bool Passed() override {
        End();
        return readable_ && sink_.Matches(md5_, length_);
    }
    void Keep() override {}
    // Also after a copy that failed half-way: its bytes make no part of the next.
    void Drop() override { End(); }

private:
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
};

SeriesRecovery::SeriesRecovery(std::string base) : base_(std::move(base)) {
    set_ = RecoverySet::Load(FolderOf(base_), FileNameOf(base_), false);
    // A damaged or lost index: the volumes hold the descriptions too.
    if (set_.Status() != RecoveryLoad::Usable) {
        set_ = RecoverySet::Load(FolderOf(base_), FileNameOf(base_));
        full_ = true;
    }
    Describe();
}

SeriesRecovery::~SeriesRecovery() = default;

void SeriesRecovery::Describe() {
    parts_ = 0;
    covered_ = false;
    if (set_.Status() != RecoveryLoad::Usable) return;
    const std::string stem = FileNameOf(base_);
    const auto count = static_cast<std::int64_t>(set_.Files().size());
    std::int64_t n = 1;
    while (n <= count && set_.Find(stem + PartSuffix(n))) ++n;
    covered_ = n > 1;
    if (n - 1 == count) parts_ = count;
    for (std::int64_t i = n + 1; !covered_ && i <= count + 1; ++i) covered_ = set_.Find(stem + PartSuffix(i)).has_value();
}

bool SeriesRecovery::Covers(const std::string& part, std::int64_t n) const {
    return set_.Status() == RecoveryLoad::Usable && part == base_ + PartSuffix(n) &&
           set_.Find(FileNameOf(part)).has_value();
}

CopyWatch* SeriesRecovery::WatchFor(const std::string& part, std::int64_t n) {
    if (!Covers(part, n)) return nullptr;
    if (!watch_) watch_ = std::make_unique<Watch>();
    watch_->Expect(set_.Files()[*set_.Find(FileNameOf(part))]);
    return watch_.get();
}

RebuildStatus SeriesRecovery::Rebuild(const std::string& part, std::int64_t n, const RunHooks& hooks,
                                      std::string* keptAs) {
    if (!full_) {
        set_ = RecoverySet::Load(FolderOf(base_), FileNameOf(base_));
        full_ = true;
        Describe();
    }
    if (!Covers(part, n)) return RebuildStatus::NotEnough;
    const std::size_t index = *set_.Find(FileNameOf(part));
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->index != index) continue;
        RebuiltFile file = std::move(*it);
        held_.erase(it);
        return set_.Publish(file, keptAs);
    }
    std::vector<RebuiltFile> rebuilt;
    const RebuildStatus status = set_.RebuildAll(index, hooks, rebuilt);
    if (status != RebuildStatus::Rebuilt) return status;
    held_.clear();
    RebuildStatus named = RebuildStatus::NotEnough;
    for (RebuiltFile& file : rebuilt) {
        if (file.index == index) {
            named = set_.Publish(file, keptAs);
        } else {
            held_.push_back(std::move(file));
        }
    }
    return named;
}

}  // namespace quillet
