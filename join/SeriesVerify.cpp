// SPDX-License-Identifier: GPL-3.0-or-later
#include "join/SeriesVerify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "files/Sha256.h"
#include "join/SeriesRecovery.h"
#include "recovery/Crc32.h"
#include "recovery/Md5.h"
#include "recovery/PositionalIo.h"
#include "recovery/RecoverySet.h"
#include "series/ChecksumList.h"
#include "series/Companions.h"
#include "series/SeriesFolder.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

// A part of the series with what it should be: by its line in the list of
// sums, or by its description in the recovery set.
struct Expected {
    std::string name;
    Sha256Digest digest{};
    std::optional<std::size_t> inSet;
};

enum class Read { Ok, Failed, Missing, Unreadable, Stopped };

// The sum of the parts' bytes in turn, for the whole's line: taken on a
// thread of its own from the chunk a part's own sum is taken from, so
// that the whole costs the check no time of its own.
class WholeSum {
public:
    WholeSum() : thread_([this] { Run(); }) {}
    ~WholeSum() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    WholeSum(const WholeSum&) = delete;
    WholeSum& operator=(const WholeSum&) = delete;

    // data stays as it is until Wait returns.
    void Begin(const unsigned char* data, std::size_t length) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            data_ = data;
            length_ = length;
            busy_ = true;
        }
        changed_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
    }
    Sha256Digest Final() {
        Wait();
        return sum_.Final();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return busy_ || ended_; });
            if (!busy_) return;
            lock.unlock();
            sum_.Update(data_, length_);
            lock.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    Sha256 sum_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const unsigned char* data_ = nullptr;
    std::size_t length_ = 0;
    bool busy_ = false;
    bool ended_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

// The part's bytes against its line in the list of sums; whole, when
// given, is fed the same bytes.
Read CheckBySum(const std::string& path, const Sha256Digest& expected, ProgressMeter& meter, WholeSum* whole) {
    FileFacts facts;
    const FilePtr file = OpenForReading(path, &facts);
    if (!file) return FactsOf(path).identity.valid ? Read::Unreadable : Read::Missing;
    const int fd = ::fileno(file.get());
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr std::size_t kChunk = 1 << 20;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    Sha256 sum;
    for (;;) {
        if (meter.StopRequested()) return Read::Stopped;
        const ssize_t n = ::read(fd, buffer.get(), kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Read::Unreadable;
        if (n == 0) break;
        if (whole) whole->Begin(buffer.get(), static_cast<std::size_t>(n));
        sum.Update(buffer.get(), static_cast<std::size_t>(n));
        if (whole) whole->Wait();
        meter.Advance(n);
    }
    return sum.Final() == expected ? Read::Ok : Read::Failed;
}

Read CheckInSet(const RecoverySet& set, std::size_t index) {
    switch (set.Check(index)) {
        case FileState::Intact: return Read::Ok;
        case FileState::Missing: return Read::Missing;
        case FileState::Damaged: return Read::Failed;
        case FileState::Unreadable:
        case FileState::BadName: return Read::Unreadable;
    }
    return Read::Unreadable;
}

std::uint64_t SlicesOf(std::uint64_t length, std::uint64_t slice) {
    return length / slice + (length % slice != 0);
}

// The slices of file of the set, in folder, that are not where they belong
// with the bytes their checksums give (a slice is zero-padded to the
// slice size, as the format sums it); every one when the set holds no
// checksums for the file or it cannot be opened. Nothing on a stop.
std::optional<std::uint64_t> LostSlices(const std::string& folder, const par2::InputFile& file, std::uint64_t slice,
                                        const RunHooks& hooks) {
    const std::uint64_t count = SlicesOf(file.length, slice);
    if (file.slices.size() != count || !par2::BareName(file.name)) return count;
    FileFacts facts;
    const FilePtr in = OpenForReading(folder + file.name, &facts);
    if (!in || facts.size < 0) return count;
    const int fd = ::fileno(in.get());
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto size = static_cast<std::uint64_t>(facts.size);
    constexpr std::size_t kChunk = 1 << 20;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]());
    std::uint64_t lost = 0;
    for (std::uint64_t s = 0; s < count; ++s) {
        const std::uint64_t offset = s * slice;
        const std::uint64_t length = std::min(slice, file.length - offset);
        if (size < offset + length) {
            ++lost;
            continue;
        }
        Md5 md5;
        std::uint32_t crc = 0;
        bool read = true;
        for (std::uint64_t from = 0; from < length && read;) {
            if (hooks.stopRequested && hooks.stopRequested()) return std::nullopt;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - from));
            read = ReadAt(fd, buffer.get(), n, offset + from);
            md5.Update(buffer.get(), n);
            crc = Crc32(crc, buffer.get(), n);
            from += n;
        }
        // The padding: the buffer's bytes are zeros only before any read.
        static const unsigned char zeros[64 * 1024] = {};
        for (std::uint64_t from = length; from < slice;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, slice - from));
            md5.Update(zeros, n);
            crc = Crc32(crc, zeros, n);
            from += n;
        }
        if (!read || crc != file.slices[s].crc || md5.Final() != file.slices[s].md5) ++lost;
    }
    return lost;
}

// The recovery set beside the series, read whole, and whether it describes
// the series' parts.
struct Recovery {
    RecoverySet set;
    SetDescription described;

    Recovery(const std::string& base, const SeriesFolder& folder, const RunHooks& hooks)
        : set(RecoverySet::Load(FolderOf(base), RecoveryNamesOf(FileNameOf(base)), true, hooks)), described(DescribeSet(set, folder)) {}
    bool Stopped() const { return set.Status() == RecoveryLoad::Stopped; }
    bool Fits() const { return described.fit == SetFit::Fits; }
    // It can rebuild the part, the others being there as it describes them;
    // their bytes are not read.
    bool CanRebuild(const std::string& name) const {
        if (!Fits()) return false;
        const auto index = set.Find(name);
        return index && set.CanRebuild(*index);
    }
};

}  // namespace

SeriesCheckResult CheckSeries(const std::string& base, const RunHooks& hooks,
                              const std::function<bool(const CheckedPart&)>& told) {
    SeriesCheckResult result;
    const std::string folder = FilePathOf(base);
    const std::string stem = FileNameOf(base);
    const SeriesFolder look = SeriesFolder::Look(base);
    std::optional<Recovery> recovery;
    std::vector<Expected> parts;
    SeriesSums sums;
    const SumsFound found = FindSeriesSums(base, sums);
    result.list = sums.file;
    switch (found) {
        case SumsFound::Unusable:
            result.status = SeriesCheckStatus::UnusableList;
            return result;
        case SumsFound::Usable:
            for (std::size_t i = 0; i < sums.parts.size(); ++i)
                parts.push_back({PartName(stem, static_cast<std::int64_t>(i) + 1), sums.parts[i], std::nullopt});
            break;
        case SumsFound::Unfit:
            result.unfitList = true;
            result.unlisted = sums.unlisted;
            [[fallthrough]];
        case SumsFound::None: {
            // Without a list, the recovery data's own sums of the parts.
            recovery.emplace(base, look, hooks);
            if (recovery->Stopped()) {
                result.status = SeriesCheckStatus::Stopped;
                return result;
            }
            result.unfitSet = recovery->described.fit == SetFit::Unfit;
            if (!recovery->Fits()) {
                result.status = SeriesCheckStatus::NothingToCheck;
                return result;
            }
            std::vector<std::pair<std::int64_t, std::size_t>> numbered;
            for (std::size_t i = 0; i < recovery->set.Files().size(); ++i)
                if (const auto n = PartNumberOf(recovery->set.Files()[i].name, stem)) numbered.emplace_back(*n, i);
            std::sort(numbered.begin(), numbered.end());
            for (const auto& [n, i] : numbered) parts.push_back({recovery->set.Files()[i].name, {}, i});
            break;
        }
    }

    std::int64_t planned = 0;
    for (const Expected& part : parts) planned += std::max<std::int64_t>(FileSizeOf(folder + part.name), 0);
    ProgressMeter meter(hooks, planned);
    std::vector<std::string> bad;  // failed or missing, as a rebuild could bring them back
    // The parts' bytes in turn, for the list's line of the whole; dropped
    // where a part is missing or cannot be read.
    std::unique_ptr<WholeSum> whole;
    if (found == SumsFound::Usable && sums.whole) whole = std::make_unique<WholeSum>();
    for (const Expected& part : parts) {
        const std::string path = folder + part.name;
        Read read;
        if (part.inSet) {
            read = meter.StopRequested() ? Read::Stopped : CheckInSet(recovery->set, *part.inSet);
            meter.Advance(std::max<std::int64_t>(FileSizeOf(path), 0));
        } else {
            read = CheckBySum(path, part.digest, meter, whole.get());
            if (read == Read::Missing || read == Read::Unreadable) whole.reset();
        }
        PartVerdict verdict = PartVerdict::Unreadable;
        switch (read) {
            case Read::Stopped:
                result.status = SeriesCheckStatus::Stopped;
                return result;
            case Read::Ok: verdict = PartVerdict::Ok; ++result.ok; break;
            case Read::Failed: verdict = PartVerdict::Failed; ++result.failed; bad.push_back(part.name); break;
            case Read::Missing: verdict = PartVerdict::Missing; ++result.missing; bad.push_back(part.name); break;
            case Read::Unreadable: ++result.unreadable; break;
        }
        result.parts.push_back({part.name, verdict});
        if (!told(result.parts.back())) {
            result.status = SeriesCheckStatus::NotTold;
            return result;
        }
    }
    if (whole) {
        result.whole = whole->Final() == *sums.whole ? PartVerdict::Ok : PartVerdict::Failed;
        if (!told({stem, *result.whole, true})) {
            result.status = SeriesCheckStatus::NotTold;
            return result;
        }
    }
    if (bad.empty() || look.RecoveryFiles().empty()) return result;
    // Parts lost: the recovery data may bring them back, all at once. It
    // needs a block for each slice lost in any file it describes, as par2
    // counts them: a damaged file's slices that match their checksums
    // where they lie are still there.
    if (!recovery) recovery.emplace(base, look, hooks);
    if (recovery->Stopped()) {
        result.status = SeriesCheckStatus::Stopped;
        return result;
    }
    if (!recovery->Fits()) return result;
    const RecoverySet& set = recovery->set;
    std::set<std::string> verdictless;  // of the set's files, those not looked at above
    for (const par2::InputFile& file : set.Files()) verdictless.insert(file.name);
    for (const CheckedPart& part : result.parts) verdictless.erase(part.name);
    std::uint64_t lost = 0;
    for (std::size_t i = 0; i < set.Files().size(); ++i) {
        const par2::InputFile& file = set.Files()[i];
        const std::uint64_t slices = SlicesOf(file.length, set.SliceSize());
        PartVerdict verdict = PartVerdict::Ok;
        if (verdictless.contains(file.name)) {
            const Read read = CheckInSet(set, i);
            verdict = read == Read::Ok ? PartVerdict::Ok : read == Read::Failed ? PartVerdict::Failed : PartVerdict::Missing;
        } else {
            for (const CheckedPart& part : result.parts)
                if (part.name == file.name) verdict = part.verdict;
        }
        if (verdict == PartVerdict::Ok) continue;
        if (verdict != PartVerdict::Failed) {
            lost += slices;
            continue;
        }
        const std::optional<std::uint64_t> gone = LostSlices(folder, file, set.SliceSize(), hooks);
        if (!gone) {
            result.status = SeriesCheckStatus::Stopped;
            return result;
        }
        lost += *gone;
    }
    result.recoveryRead = true;
    result.missingBlocks = lost;
    result.recoveryBlocks = set.Blocks().size();
    if (lost > result.recoveryBlocks) return result;
    for (const std::string& name : bad)
        if (set.Find(name)) result.rebuildable.push_back(name);
    return result;
}

SeriesState StateOf(const SeriesCheckResult& result) {
    if (result.status != SeriesCheckStatus::Checked) return SeriesState::NotRepairable;
    const std::int64_t bad = result.failed + result.missing + result.unreadable;
    if (bad == 0) return result.whole == PartVerdict::Failed ? SeriesState::NotRepairable : SeriesState::Whole;
    if (result.unreadable == 0 && static_cast<std::int64_t>(result.rebuildable.size()) == result.failed + result.missing)
        return SeriesState::Repairable;
    return SeriesState::NotRepairable;
}

SeriesRepairResult RepairSeries(const std::string& base, const RunHooks& hooks) {
    SeriesRepairResult result;
    const auto untold = [](const CheckedPart&) { return true; };
    result.before = CheckSeries(base, hooks, untold);
    result.after = result.before;
    if (result.before.status != SeriesCheckStatus::Checked) {
        result.stopped = result.before.status == SeriesCheckStatus::Stopped;
        return result;
    }
    const std::set<std::string> rebuildable(result.before.rebuildable.begin(), result.before.rebuildable.end());
    const std::string stem = FileNameOf(base);
    // The first rebuild solves every lost slice at once; the others' parts
    // are named from what it made.
    std::unique_ptr<SeriesRecovery> recovery;
    for (const CheckedPart& part : result.before.parts) {
        if (part.verdict == PartVerdict::Ok) continue;
        if (part.verdict == PartVerdict::Unreadable) {
            result.left.push_back({part.name, RebuildStatus::ReadFailed});
            continue;
        }
        const std::optional<std::int64_t> n = PartNumberOf(part.name, stem);
        if (!n || !rebuildable.contains(part.name)) {
            result.left.push_back({part.name, RebuildStatus::NotEnough});
            continue;
        }
        if (!recovery) recovery = std::make_unique<SeriesRecovery>(base, hooks);
        std::string kept;
        const RebuildStatus status = recovery->Rebuild(PartName(base, *n), *n, hooks, &kept);
        if (status == RebuildStatus::Stopped) {
            result.stopped = true;
            return result;
        }
        if (status == RebuildStatus::Rebuilt) {
            result.rebuilt.push_back({part.name, kept});
        } else {
            result.left.push_back({part.name, status});
        }
    }
    if (result.rebuilt.empty()) return result;
    result.after = CheckSeries(base, hooks, untold);
    result.stopped = result.after.status == SeriesCheckStatus::Stopped;
    return result;
}

SeriesGap FirstMissingPart(const std::string& base, const RunHooks& hooks) {
    SeriesGap gap;
    const SeriesFolder look = SeriesFolder::Look(base);
    SeriesSums sums;
    // A list names the parts to join; parts past it may be an older split's.
    std::int64_t last = FindSeriesSums(base, sums) == SumsFound::Usable
                            ? static_cast<std::int64_t>(sums.parts.size())
                            : look.Highest();
    std::optional<Recovery> recovery;
    if (!look.RecoveryFiles().empty()) {
        recovery.emplace(base, look, hooks);
        if (recovery->Stopped()) {
            gap.stopped = true;
            return gap;
        }
        if (recovery->Fits()) last = std::max(last, recovery->described.parts);
    }
    for (std::int64_t n = 1; n <= last; ++n) {
        if (look.Has(n)) continue;
        const std::string part = PartName(base, n);
        if (recovery && recovery->CanRebuild(FileNameOf(part))) continue;
        gap.missing = part;
        break;
    }
    return gap;
}

}  // namespace quillet
