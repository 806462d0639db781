#include "join/JoinRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "files/RunLock.h"
#include "join/AppendCopy.h"
#include "join/ChecksumCheck.h"
#include "join/TargetClosingUi.h"

namespace quillet {

std::string MissingPartQuestion(const std::string& partPath) {
    // A folder, or a part that did not join, is there all the same.
    struct stat st {};
    const bool there = ::stat(partPath.c_str(), &st) == 0;
    return FileNameOf(partPath) + (there ? " nelze připojit. Co teď?" : " nenalezen. Co teď?");
}

std::string KeptChangedPartsMessage(const std::vector<std::string>& partPaths) {
    if (partPaths.empty()) return {};
    constexpr std::size_t kNamed = 5;
    std::string names;
    for (std::size_t i = 0; i < partPaths.size() && i < kNamed; ++i)
        names += (i ? ", " : "") + FileNameOf(partPaths[i]);
    if (partPaths.size() > kNamed) names += ", … (celkem " + std::to_string(partPaths.size()) + ")";
    if (partPaths.size() == 1) return "Spojený soubor " + names + " se mezitím změnil -> nebyl smazán";
    return "Spojené soubory " + names + " se mezitím změnily -> nebyly smazány";
}

std::optional<std::string> JoinFailureMessage(const JoinResult& result) {
    switch (result.status) {
        case JoinStatus::Finished:
        case JoinStatus::NothingJoined:
            return std::nullopt;
        case JoinStatus::TargetIsPart:
            return "Výsledný soubor je jedním ze spojovaných souborů -> zvol jiné jméno";
        case JoinStatus::TargetBusy:
            return "Do výsledného souboru právě zapisuje jiné spojování -> zvol jiné jméno";
        case JoinStatus::AppendFailed:
            if (const char* message = AppendFailureMessage(result.failure)) return message;
            return std::nullopt;
        case JoinStatus::NotDurable:
            return "Nemohu uložit výsledný soubor na disk -> spojené soubory nebyly smazány";
        case JoinStatus::Stopped:
            return "Spojování bylo přerušeno -> spojených souborů: " + std::to_string(result.counters.joined);
        case JoinStatus::Verified:
            return "Všechny soubory jsou spojeny, kontrolní součty souhlasí -> spojených souborů: " +
                   std::to_string(result.counters.joined);
        case JoinStatus::WholeMismatch:
            return "Výsledný soubor nesouhlasí s kontrolním součtem -> spojených souborů: " +
                   std::to_string(result.counters.joined);
    }
    return std::nullopt;
}

namespace {

// The target's bytes would live in memory only (tmpfs, ramfs), where a
// flush keeps nothing. Only a regular file, or one not made yet, counts: a
// pipe or a device has delivered what it was given.
bool TargetIsVolatile(const std::string& target) {
    int fd = ::open(target.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return false;
        }
    } else {
        fd = ::open(FolderOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
    }
    struct statfs fs {};
    const bool known = ::fstatfs(fd, &fs) == 0;
    ::close(fd);
    return known && (fs.f_type == static_cast<decltype(fs.f_type)>(TMPFS_MAGIC) ||
                     fs.f_type == static_cast<decltype(fs.f_type)>(RAMFS_MAGIC));
}

// Whether name is stem followed by the suffix of a part number of 2 or more,
// as the series would look for it.
bool IsLaterPartName(const std::string& name, const std::string& stem) {
    if (name.size() <= stem.size() + 1 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '.')
        return false;
    const std::string digits = name.substr(stem.size() + 1);
    if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::int64_t n = std::stoll(digits);
    return n >= 2 && PartSuffix(n) == "." + digits;
}

// The run stops here; the status says why.
struct Ended {
    JoinStatus status;
    AppendStatus failure = AppendStatus::Copied;
};

class Run {
public:
    Run(const JoinJob& job, JoinUi& ui, AppendTarget& target, RunLock& lock)
        : job_(job), ui_(ui), target_(target), lock_(lock), deleting_(job.deleteJoined) {
        partHooks_.stopRequested = job.hooks.stopRequested;
        if (job.hooks.progress)
            partHooks_.progress = [this](std::int64_t done, std::int64_t planned) { PartProgress(done, planned); };
    }

    JoinResult Go() {
        JoinResult result = Steps();
        // Whatever ended the run, it ends once the target is on the medium,
        // delete on or off, and the parts it joined may go then. Each way a
        // run ends has let the target go, which waited for its bytes: the
        // flush waits for little.
        const bool durable = counters_.joined == 0 || FlushTarget();
        if (durable) {
            DeleteJoined();
        } else {
            toDelete_.clear();
        }
        if (!durable && (result.status == JoinStatus::Finished || result.status == JoinStatus::Stopped ||
                         result.status == JoinStatus::Verified || result.status == JoinStatus::WholeMismatch))
            result.status = JoinStatus::NotDurable;
        TellKept();
        result.targetEmptied = emptied_;
        if (emptied_ && !deletedAny_) result.rebuildable = RebuildableTarget{FactsOf(job_.target), joined_};
        return result;
    }

private:
    struct Pending {
        std::string path;
        FileFacts copied;  // the part as it was when its copy ended
    };

    JoinResult Result(JoinStatus status, AppendStatus failure = AppendStatus::Copied) const {
        JoinResult result;
        result.status = status;
        result.failure = failure;
        result.counters = counters_;
        return result;
    }

    JoinResult Steps() {
        try {
            if (deleting_ && TargetIsVolatile(job_.target)) {
                deleting_ = false;
                ui_.Tell(kVolatileTargetMessage);
            }
            std::string current = Pick(kFirstPartTitle);
            const std::string first = PartSuffix(1);
            const bool numbered = EndsWith(current, first);
            const std::string base = numbered ? current.substr(0, current.size() - first.size()) : std::string();
            if (numbered && TargetIsInSeries(base)) return Result(JoinStatus::TargetIsPart);
            // The series' list of sums is read before anything is written.
            if (numbered && !OpenSeriesCheck(base, ui_, check_)) return Result(JoinStatus::NothingJoined);
            if (!MayEmptyTarget(current)) return Result(JoinStatus::NothingJoined);
            if (numbered) Plan(base);
            inPlan_ = numbered;
            const bool firstJoined = Append(current, false);
            lock_.AddFile(job_.target);  // it may have been created just now
            if (firstJoined) {
                Joined(current, true);
            } else if (damaged_.empty()) {  // a damaged first part is asked for again
                return Result(JoinStatus::NothingJoined);
            }
            if (numbered) {
                FollowSeries(base);
            } else {
                AddByHand();
            }
        } catch (const Ended& end) {
            return Result(end.status, end.failure);
        }
        return Result(JoinStatus::Finished);
    }

    // base is the series' path without its number suffix.
    void FollowSeries(std::string base) {
        for (;;) {
            // The suffix grows past 999 (".1000"), so a picked part is cut by its length.
            const std::string suffix = PartSuffix(counters_.joined + 1);
            // The series the list names is complete: no question about a part never made.
            if (check_ && counters_.joined >= check_->Length())
                throw Ended{check_->WholeMatches() ? JoinStatus::Verified : JoinStatus::WholeMismatch};
            std::string current = base + suffix;
            inPlan_ = planned_ > 0 && counters_.joined < plannedLast_;
            // A part found damaged is not copied again by its number; the first may be the one.
            const bool damaged = damaged_.count(current) > 0;
            bool found = !damaged && Append(current, counters_.joined > 0);
            bool byHand = false;
            bool moved = false;
            JoinUi::Choice choice = JoinUi::Choice::AddAnother;
            if (!found) {
                choice = Ask(damaged_.count(current) ? DamagedPartQuestion(current) : MissingPartQuestion(current));
                if (choice == JoinUi::Choice::AddAnother) {
                    current = Pick(kNextPartTitle);
                    inPlan_ = false;
                    found = Append(current, counters_.joined > 0);
                    byHand = true;
                    // A part picked with the expected number moves the series to its folder.
                    if (EndsWith(current, suffix)) {
                        base = current.substr(0, current.size() - suffix.size());
                        moved = true;
                    }
                }
            }
            if (found) Joined(current, byHand);
            // The run's length is known again from the series' new folder;
            // a part with another number makes it unknown.
            if (moved) {
                Plan(base);
            } else if (byHand && found) {
                planned_ = -1;
            }
            if (choice == JoinUi::Choice::Finish) return;
        }
    }

    void AddByHand() {
        while (Ask(kFreeModeQuestion) == JoinUi::Choice::AddAnother) {
            const std::string current = Pick(kNextPartTitle);
            inPlan_ = false;
            if (Append(current, true)) Joined(current, true);
        }
    }

    // The target is a part the series from base may read after the first:
    // named like one of its later numbers in the series' folder, or the same
    // file as any later part found there, past gaps and through links.
    // Emptying it would lose that part.
    bool TargetIsInSeries(const std::string& base) const {
        const std::string folder = FolderOf(base);
        const std::string stem = FileNameOf(base);
        if (IsLaterPartName(FileNameOf(job_.target), stem) &&
            SameFile(IdentityOf(FolderOf(job_.target)), IdentityOf(folder)))
            return true;
        const FileIdentity target = IdentityOf(job_.target);
        if (!target.valid) return false;
        DIR* entries = ::opendir(folder.c_str());
        if (!entries) return false;
        bool found = false;
        while (const dirent* entry = ::readdir(entries)) {
            if (IsLaterPartName(entry->d_name, stem) && SameFile(IdentityOf(folder + "/" + entry->d_name), target)) {
                found = true;
                break;
            }
        }
        ::closedir(entries);
        return found;
    }

    // A target that holds data is emptied only with the user's consent for
    // this run, or when it holds nothing that its parts do not still hold.
    // Asked only once the first part opens, as it is then emptied.
    bool MayEmptyTarget(const std::string& firstPart) {
        if (job_.overwriteAllowed) return true;
        const std::int64_t size = FileSizeOf(job_.target);
        if (size <= 0) return true;
        if (Rebuildable()) return true;
        if (!OpenForReading(firstPart)) return true;  // nothing will be written
        Settle();
        return ui_.Confirm(kOverwriteQuestion);
    }

    // The target is as an earlier run left it, and every part it was joined
    // from is still there as it was.
    bool Rebuildable() const {
        if (!job_.rebuildable || !Unchanged(job_.rebuildable->target, FactsOf(job_.target))) return false;
        return std::all_of(job_.rebuildable->parts.begin(), job_.rebuildable->parts.end(),
                           [](const auto& part) { return Unchanged(part.second, FactsOf(part.first)); });
    }

    // False for a part that did not join; a part that failed with a message
    // is told of first (and skipped). A failure of the target, or of the
    // first part, ends the run.
    bool Append(const std::string& part, bool append) {
        // Checked against the line of the part's number as it is copied.
        CopyWatch* watch = check_ ? check_->For(counters_.joined + 1) : nullptr;
        // A pick that replaces a damaged first part is refused as a later pick is.
        const bool first = !append && damaged_.empty();
        const AppendResult r = AppendCopy(target_, part, append, job_.bufferSize, partHooks_, watch);
        switch (r.status) {
            case AppendStatus::Copied:
                if (!append) emptied_ = true;
                lastSize_ = r.size;
                lastFacts_ = r.source;
                return true;
            case AppendStatus::NoPath:
            case AppendStatus::SourceNotOpen:
                return false;
            case AppendStatus::SourceIsTarget:
                if (first) throw Ended{JoinStatus::AppendFailed, r.status};
                break;
            case AppendStatus::SourceChanged:
                // Cut back out of the target, which was emptied for it.
                if (!append) emptied_ = true;
                if (first) throw Ended{JoinStatus::AppendFailed, r.status};
                break;
            case AppendStatus::Damaged:
                // Cut back from the target, never deleted: say which, then ask for a good copy.
                if (!append) emptied_ = true;
                damaged_.insert(part);
                Tell(DamagedPartMessage(part));
                return false;
            case AppendStatus::Stopped:
                if (!append) emptied_ = true;
                throw Ended{JoinStatus::Stopped};
            case AppendStatus::WriteFailed:
            case AppendStatus::CloseFailed:
            case AppendStatus::RollbackFailed:
                if (!append) emptied_ = true;
                throw Ended{JoinStatus::AppendFailed, r.status};
            default:  // the target does not open, no buffer: nothing more can join
                throw Ended{JoinStatus::AppendFailed, r.status};
        }
        Tell(AppendFailureMessage(r.status));
        return false;
    }

    // Parts found by number are deleted a batch at a time, so that the
    // target is flushed to disk about once a second, not once per part. A
    // part picked by hand goes at once: the series may come to its name.
    void Joined(const std::string& part, bool byHand) {
        damaged_.clear();
        ++counters_.joined;
        counters_.total += lastSize_;
        counters_.lastPart = part;
        joined_.emplace_back(part, lastFacts_);
        if (deleting_) toDelete_.push_back({part, lastFacts_});
        const bool due = byHand || Clock::now() - lastFlush_ >= kFlushInterval;
        const bool durable = !due || Flush();
        ui_.PartJoined(counters_);
        ReportRun(false);
        if (!durable) throw Ended{JoinStatus::NotDurable};
    }

    // Every question, dialog and message comes after the parts joined so far
    // are deleted, as each was joined: a user who swaps disks at the prompt
    // finds them gone.
    void Settle() {
        const bool durable = Flush();
        ReportRun(true);
        if (!durable) throw Ended{JoinStatus::NotDurable};
        TellKept();
    }
    JoinUi::Choice Ask(const std::string& question) {
        Settle();
        return ui_.Ask(question);
    }
    std::string Pick(const std::string& title) {
        Settle();
        return ui_.PickPart(title);
    }
    void Tell(const std::string& message) {
        Settle();
        ui_.Tell(message);
    }
    void TellKept() {
        if (kept_.empty()) return;
        const std::string message = KeptChangedPartsMessage(kept_);
        kept_.clear();
        ui_.Tell(message);
    }

    // False when the target could not be made durable: nothing is deleted.
    bool Flush() {
        lastFlush_ = Clock::now();
        if (toDelete_.empty()) return true;
        if (!FlushTarget()) {
            toDelete_.clear();
            return false;
        }
        DeleteJoined();
        return true;
    }

    // True once the target's bytes and name are on the medium (a pipe or a
    // device target once written): the parts joined into it may be deleted.
    bool FlushTarget() { return target_.Flush(); }

    void DeleteJoined() {
        for (const auto& part : toDelete_) {
            // Looked at as late as can be: a name that leads to another file
            // now, or to this one written to since its copy, keeps it.
            if (!Unchanged(part.copied, FactsOf(part.path))) {
                kept_.push_back(part.path);
                continue;
            }
            deletedAny_ = true;
            ::unlink(part.path.c_str());  // a failed delete is no failure
        }
        toDelete_.clear();
    }

    // The run's length, where the series from the next number on is there
    // without a gap; unknown (-1) otherwise.
    void Plan(const std::string& base) {
        std::int64_t bytes = 0;
        std::int64_t n = counters_.joined + 1;
        for (;; ++n) {
            // The series ends where its list ends, whatever lies beyond.
            if (check_ && n > check_->Length()) break;
            const FileFacts part = FactsOf(base + PartSuffix(n));
            if (!part.regular) break;
            bytes += part.size;
        }
        plannedLast_ = n - 1;
        planned_ = counters_.total + bytes > 0 ? counters_.total + bytes : -1;
    }
    // Progress of the part being copied, passed on as of the run where its length is known.
    void PartProgress(std::int64_t done, std::int64_t planned) {
        if (!inPlan_ || planned_ <= 0) {
            job_.hooks.progress(done, planned);
            return;
        }
        lastReport_ = Clock::now();
        job_.hooks.progress(std::min(counters_.total + done, planned_), planned_);
    }
    // Between parts, at the rate of the copies' own reports unless forced.
    void ReportRun(bool force) {
        if (!job_.hooks.progress || planned_ <= 0 || counters_.joined > plannedLast_) return;
        const Clock::time_point now = Clock::now();
        if (!force && now - lastReport_ < ProgressMeter::kInterval) return;
        lastReport_ = now;
        job_.hooks.progress(std::min(counters_.total, planned_), planned_);
    }

    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kFlushInterval = std::chrono::seconds(1);

    const JoinJob& job_;
    JoinUi& ui_;
    AppendTarget& target_;
    RunLock& lock_;
    bool deleting_;
    RunHooks partHooks_;
    JoinCounters counters_;
    std::int64_t lastSize_ = 0;
    FileFacts lastFacts_;
    std::vector<std::pair<std::string, FileFacts>> joined_;
    std::vector<Pending> toDelete_;
    std::vector<std::string> kept_;
    bool deletedAny_ = false;
    bool emptied_ = false;
    Clock::time_point lastFlush_ = Clock::now();
    std::int64_t planned_ = -1;
    std::int64_t plannedLast_ = 0;
    bool inPlan_ = false;
    Clock::time_point lastReport_ = Clock::now();
    // The list of sums beside the series, and the parts of the next number
    // that failed their check.
    std::unique_ptr<SeriesCheck> check_;
    std::set<std::string> damaged_;
};

}  // namespace

JoinResult RunJoin(const JoinJob& job, JoinUi& ui) {
    // Held to the run's end, across its questions: the target is written
    // between them.
    RunLock lock = RunLock::ForTarget(job.target);
    if (lock.Busy()) {
        JoinResult busy;
        busy.status = JoinStatus::TargetBusy;
        return busy;
    }
    AppendTarget target(job.target);
    TargetClosingUi asking(ui, target);
    return Run(job, asking, target, lock).Go();
}

}  // namespace quillet
