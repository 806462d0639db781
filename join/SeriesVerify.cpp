// SPDX-License-Identifier: GPL-3.0-or-later
#include "join/SeriesVerify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "files/Sha256.h"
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

// The part's bytes against its line in the list of sums.
Read CheckBySum(const std::string& path, const Sha256Digest& expected, ProgressMeter& meter) {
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
        sum.Update(buffer.get(), static_cast<std::size_t>(n));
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
    for (const Expected& part : parts) {
        const std::string path = folder + part.name;
        Read read;
        if (part.inSet) {
            read = meter.StopRequested() ? Read::Stopped : CheckInSet(recovery->set, *part.inSet);
            meter.Advance(std::max<std::int64_t>(FileSizeOf(path), 0));
        } else {
            read = CheckBySum(path, part.digest, meter);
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
        if (!told({part.name, verdict})) {
            result.status = SeriesCheckStatus::NotTold;
            return result;
        }
    }
    // One part lost: the recovery data may bring it back.
    if (bad.size() == 1 && result.unreadable == 0) {
        if (!recovery) recovery.emplace(base, look, hooks);
        if (recovery->Stopped()) {
            result.status = SeriesCheckStatus::Stopped;
            return result;
        }
        if (recovery->CanRebuild(bad.front())) result.rebuildable.push_back(bad.front());
    }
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
