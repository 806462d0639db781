#include "join/JoinRun.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "files/FileIo.h"
#include "files/FileSystems.h"
#include "files/PathHelpers.h"
#include "join/AppendCopy.h"
#include "join/ChecksumCheck.h"
#include "join/PendingDeletions.h"
#include "join/RunProgress.h"
#include "join/SeriesRecovery.h"
#include "series/ChecksumList.h"
#include "series/RunLock.h"
#include "series/SeriesFolder.h"
#include "series/SeriesNames.h"

namespace quillet {

const char* PickTitle(PartPick which) {
    return which == PartPick::First ? "Vyberte první soubor (*.001)" : "Vyberte další soubor";
}

std::optional<std::string> ProposedTarget(const std::string& file) {
    return SeriesBaseOf(file);
}

std::string UnfitSumsMessage(const std::string& listPath, const std::string& unlistedPart) {
    return "Soubor kontrolních součtů " + FileNameOf(listPath) + " neuvádí díl " + FileNameOf(unlistedPart) +
           " -> nebyl použit";
}

std::string UnfitRecoveryMessage(const std::string& indexPath) {
    return "Obnovovací data " + FileNameOf(indexPath) + " patří k jiným souborům -> nebyla použita";
}

namespace {

// A folder, or a part that did not join, is there all the same.
bool IsThere(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string MissingPartQuestion(const std::string& partPath, PartsChecked checked) {
    std::string question = FileNameOf(partPath) + (IsThere(partPath) ? " nelze připojit" : " nenalezen");
    switch (checked) {
        case PartsChecked::None:
            break;
        case PartsChecked::All:
            question += ", kontrolní součty spojených souborů souhlasí";
            break;
        case PartsChecked::Listed:
            question += ", kontrolní součty souborů ze seznamu souhlasí";
            break;
    }
    return question + ". Co teď?";
}

std::string PastTheListQuestion(const std::string& partPath, PartsChecked checked) {
    if (IsThere(partPath)) return FileNameOf(partPath) + " není v seznamu kontrolních součtů. Co teď?";
    return MissingPartQuestion(partPath, checked);
}

std::string WithRebuilt(const std::string& question, std::int64_t rebuilt) {
    static const std::string kEnd = ". Co teď?";
    if (rebuilt <= 0 || !EndsWith(question, kEnd)) return question;
    return question.substr(0, question.size() - kEnd.size()) + " (obnovených souborů: " + std::to_string(rebuilt) + ")" +
           kEnd;
}

std::string RebuildNotWrittenMessage(const std::string& partPath, const FileFailure& failure, Audience audience) {
    // The terminal names the file as the failure has it, the window by its name.
    FileFailure told = failure;
    if (told.file.empty()) told.file = partPath;
    const std::string what = "Nemohu zapsat obnovený soubor";
    return FailureText(audience == Audience::Terminal ? what : what + " " + FileNameOf(partPath), told, "plný disk?",
                       "nebyl obnoven", audience);
}

std::string RebuildNotReadMessage(const std::string& partPath) {
    return "Nemohu přečíst soubory k obnovení souboru " + FileNameOf(partPath) + " -> nebyl obnoven";
}

std::string RebuiltOverMessage(const std::string& partPath, const std::string& keptAs) {
    return "Soubor " + FileNameOf(partPath) + " byl obnoven z obnovovacích dat -> původní je uložen jako " +
           FileNameOf(keptAs);
}

std::optional<std::string> KeptChangedPartsMessage(const std::vector<std::string>& partPaths) {
    if (partPaths.empty()) return std::nullopt;
    constexpr std::size_t kNamed = 5;
    std::string names;
    for (std::size_t i = 0; i < partPaths.size() && i < kNamed; ++i)
        names += (i ? ", " : "") + FileNameOf(partPaths[i]);
    if (partPaths.size() > kNamed) names += ", … (celkem " + std::to_string(partPaths.size()) + ")";
    if (partPaths.size() == 1) return "Spojený soubor " + names + " se mezitím změnil -> nebyl smazán";
    return "Spojené soubory " + names + " se mezitím změnily -> nebyly smazány";
}

std::string KeptAsideMessage(const std::string& partPath, const std::string& keptAs) {
    return "Spojený soubor " + FileNameOf(partPath) + " byl mezitím nahrazen jiným -> ten nebyl smazán, je uložen jako " +
           FileNameOf(keptAs);
}

std::optional<std::string> JoinEndMessage(const JoinResult& result, Audience audience) {
    const auto named = [&](const std::string& text, const char* subject) {
        return Naming(text, subject, result.cause.file, audience);
    };
    switch (result.status) {
        case JoinStatus::Finished:
        case JoinStatus::NothingJoined:
            return std::nullopt;
        case JoinStatus::TargetIsPart:
            return named("Výsledný soubor je jedním ze spojovaných souborů -> zvol jiné jméno", "Výsledný soubor");
        case JoinStatus::TargetBusy:
            if (result.busyWith == RunLock::Run::Split)
                return named("Do výsledného souboru právě zapisuje jiné rozdělení -> zvol jiné jméno",
                             "Do výsledného souboru");
            return named("Do výsledného souboru právě zapisuje jiné spojování -> zvol jiné jméno",
                         "Do výsledného souboru");
        case JoinStatus::AppendFailed:
            return AppendFailureMessage(result.failure, result.cause, audience);
        case JoinStatus::NotDurable:
            return named("Nemohu uložit výsledný soubor na disk -> spojené soubory nebyly smazány",
                         "Nemohu uložit výsledný soubor");
        case JoinStatus::Stopped:
            return "Spojování bylo přerušeno -> spojených souborů: " + std::to_string(result.counters.joined);
        case JoinStatus::Verified:  // the prompt's caption said so
        case JoinStatus::WholeMismatch:  // told as it was found, before the prompt
            return std::nullopt;
        case JoinStatus::TargetReplaced:
            return named(kTargetReplacedMessage, "Výsledný soubor");
        case JoinStatus::TargetChanged:
            return named(kTargetChangedMessage, "Výsledný soubor");
    }
    return std::nullopt;
}

namespace {

// Why no part may be deleted into the target, or nullptr: its bytes would
// live in memory only (tmpfs, ramfs, an overlay over one of those), where a
// flush keeps nothing; or it is a pipe or a device, which keeps nothing the
// program can vouch for.
const char* WhyNothingIsDeletedInto(const std::string& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
        return kUnkeptTargetMessage;
    return InMemoryOnly(target) ? kVolatileTargetMessage : nullptr;
}

// Whether name is stem followed by the suffix of a part number of 2 or more,
// as the series would look for it.
bool IsLaterPartName(const std::string& name, const std::string& stem) {
    const auto n = PartNumberOf(name, stem);
    return n && *n >= 2;
}

// How a run ends: its status, and for AppendFailed the copy's.
struct Ending {
    JoinStatus status;
    AppendStatus failure = AppendStatus::Copied;
    FileFailure cause{};
};

// What one part's step leaves: the part joined, or skipped (the run goes
// on), or the run's end; for a copy, how it ended and what checked it.
struct Step {
    enum class Kind { Joined, Skipped, Ended };
    Kind kind;
    Ending ending{JoinStatus::Finished};
    AppendStatus copy = AppendStatus::Copied;
    FileFailure failure{};  // the copy's, where the system said why
    // The line of the list the part matched; 0 for none.
    std::int64_t matched = 0;
    // The part passed a check (its line, or its MD5 in the recovery data).
    bool checked = false;

    static Step Joined() { return {Kind::Joined}; }
    static Step Skipped() { return {Kind::Skipped}; }
    static Step Ends(JoinStatus status, AppendStatus failure = AppendStatus::Copied) {
        return {Kind::Ended, {status, failure}};
    }
    static Step Ends(Ending ending) { return {Kind::Ended, ending}; }
    static Step Failed(const AppendResult& r) { return {Kind::Ended, {JoinStatus::AppendFailed, r.status, r.failure}}; }
    bool Ended() const { return kind == Kind::Ended; }
    Step& After(const AppendResult& r) {
        copy = r.status;
        failure = r.failure;
        return *this;
    }
};

// The run's end when the parts joined so far could not be made safe before
// a deletion or a question: nothing more is asked or deleted.
Ending UnsafeEnding(PendingDeletions::Outcome outcome) {
    switch (outcome) {
        case PendingDeletions::Outcome::Done:
        case PendingDeletions::Outcome::NotDurable:
            break;
        case PendingDeletions::Outcome::TargetReplaced:
            return {JoinStatus::TargetReplaced};
        case PendingDeletions::Outcome::TargetChanged:
            return {JoinStatus::TargetChanged};
    }
    return {JoinStatus::NotDurable};
}

// A run that would end quietly or with a verdict, which only a target
// that is safe on the medium under its name may give.
bool ClaimsTheTarget(JoinStatus status) {
    return status == JoinStatus::Finished || status == JoinStatus::Stopped || status == JoinStatus::Verified ||
           status == JoinStatus::WholeMismatch;
}

// A copy without append has emptied the target as it opened, when it got
// that far (the target cut back to nothing if the copy failed): all but
// those that end before the target is opened, or when it does not open.
bool EmptiesTarget(AppendStatus status) {
    switch (status) {
        case AppendStatus::NoPath:
        case AppendStatus::SourceNotOpen:
        case AppendStatus::BadBuffer:
        case AppendStatus::NoMemory:
        case AppendStatus::SourceIsTarget:
        case AppendStatus::TargetNotOpen:
            return false;
        case AppendStatus::Copied:
        case AppendStatus::SourceChanged:
        case AppendStatus::ReadFailed:
        case AppendStatus::WriteFailed:
        case AppendStatus::ReaderClosed:
        case AppendStatus::CloseFailed:
        case AppendStatus::TooLarge:
        case AppendStatus::Stopped:
        case AppendStatus::RollbackFailed:
        case AppendStatus::Damaged:
            return true;
        case AppendStatus::TargetBusy:
        case AppendStatus::TargetReplaced:
        case AppendStatus::TargetChanged:
            return false;
    }
    return false;
}

// A run that ended so is told of by its target.
bool OfTheTarget(JoinStatus status) {
    switch (status) {
        case JoinStatus::TargetIsPart:
        case JoinStatus::TargetBusy:
        case JoinStatus::NotDurable:
        case JoinStatus::TargetReplaced:
        case JoinStatus::TargetChanged:
            return true;
        case JoinStatus::Finished:
        case JoinStatus::NothingJoined:
        case JoinStatus::AppendFailed:  // the copy says which
        case JoinStatus::Stopped:
        case JoinStatus::Verified:
        case JoinStatus::WholeMismatch:
            return false;
    }
    return false;
}

// One join run's steps, as RunJoin takes them. Pending deletions and the
// percent shown have owners of their own; this keeps the series, the
// user's answers and the checks.
class Run {
public:
    Run(const JoinJob& job, JoinUi& ui, AppendTarget& target)
        : job_(job), ui_(ui), target_(target), deletions_(target, job.deleteJoined, job.hooks.tuning), progress_(job.hooks, counters_) {}

    // The first part, picked by the user. Deleting into a target that keeps
    // nothing safe would lose the parts: said once, before anything.
    std::optional<Ending> PickFirstPart() {
        if (const char* why = deletions_.Deleting() ? WhyNothingIsDeletedInto(job_.target) : nullptr) {
            deletions_.KeepAll();
            if (const Step told = Tell(Naming(why, "Výsledný soubor", job_.target, job_.audience)); told.Ended())
                return told.ending;
        }
        const auto picked = Pick(PartPick::First);
        if (!picked) return unsafe_;
        first_ = *picked;
        const auto base = SeriesBaseOf(first_);
        numbered_ = base.has_value();
        if (numbered_) base_ = *base;
        return std::nullopt;
    }

    // Before anything is written: the target is no part of the series, the
    // series' companions are read (only those that describe its parts are
    // used), and a target that holds data may be emptied.
    std::optional<Ending> CheckBeforeWriting() {
        if (numbered_ && TargetIsInSeries()) return Ending{JoinStatus::TargetIsPart};
        if (numbered_) {
            if (const auto ended = OpenSums()) return ended;
            if (const auto ended = OpenRecovery()) return ended;
        }
        // A stop while the recovery data was read: the target stays as it is.
        if (job_.hooks.stopRequested && job_.hooks.stopRequested()) return Ending{JoinStatus::Stopped};
        return AskBeforeEmptying();
    }

    // The first part copied over the target. One that does not join ends
    // the run, unless it failed its check: a good copy of it is asked for.
    std::optional<Ending> CopyFirstPart() {
        if (numbered_) progress_.Plan(base_, position_.Next(), position_.Length());
        progress_.NextPart(numbered_);
        const Step copied = CopyByNumber(first_, true, numbered_ ? Ahead(base_) : "");
        if (copied.Ended()) return copied.ending;
        if (copied.kind == Step::Kind::Joined) {
            if (const Step joined = Joined(first_, true, copied); joined.Ended()) return joined.ending;
        } else if (damaged_.empty()) {
            return Ending{JoinStatus::NothingJoined, copied.copy, copied.failure};
        }
        return std::nullopt;
    }

    // The parts after the first: a numbered series is followed by itself,
    // other parts are added by hand.
    Ending JoinTheRest() { return numbered_ ? FollowSeries(base_) : AddByHand(); }

    // Whatever ended the run, it ends once the target is on the medium under
    // its name, as the run left it, delete on or off; the parts it joined
    // may go then. Otherwise the run claims nothing of it.
    JoinResult End(Ending ending) {
        deletions_.Release(WholeVerified(ending.status));
        const PendingDeletions::Outcome flushed = deletions_.FlushLast(counters_.joined > 0);
        if (flushed != PendingDeletions::Outcome::Done && ClaimsTheTarget(ending.status))
            ending.status = UnsafeEnding(flushed).status;
        TellKept();
        JoinResult result;
        result.status = ending.status;
        result.failure = ending.failure;
        result.cause = ending.cause;
        if (result.cause.file.empty() && OfTheTarget(result.status)) result.cause.file = job_.target;
        result.counters = counters_;
        result.targetEmptied = emptied_;
        // What is under the target's name now is not what the run wrote, or
        // not only: nothing may be emptied on the strength of its parts.
        const bool lost = flushed == PendingDeletions::Outcome::TargetReplaced ||
                          flushed == PendingDeletions::Outcome::TargetChanged ||
                          ending.status == JoinStatus::TargetReplaced || ending.status == JoinStatus::TargetChanged;
        if (emptied_ && !lost && !deletions_.DeletedAny())
            result.rebuildable = RebuildableTarget{FactsOf(job_.target), joined_};
        return result;
    }

private:
    // The question when the series does not go on by itself, and how the
    // run ends when the user finishes there.
    struct Question {
        JoinQuestion asked;
        JoinStatus finished = JoinStatus::Finished;
    };

    // base is the series' path without its number suffix. Each next number
    // joins by itself; one that does not (missing, refused, damaged) is
    // asked about, and the user picks the part or finishes. So is the end
    // of a list of sums that names the whole file.
    Ending FollowSeries(std::string base) {
        for (;;) {
            const std::string byNumber = PartName(base, position_.Next());
            const bool listsEnd = position_.AtListsEnd();
            std::optional<Question> question;
            if (listsEnd) {
                question = AtTheListsEnd(byNumber);
                if (!question) return unsafe_;
            } else {
                const Step found = JoinByNumber(byNumber, Ahead(base));
                if (found.Ended()) return found.ending;
                if (found.kind == Step::Kind::Joined) continue;
                question = NotJoined(base, byNumber);
            }

            const auto choice = Ask(question->asked);
            if (!choice) return unsafe_;
            if (*choice == JoinUi::Choice::Finish) return {question->finished};
            const auto picked = Pick(PartPick::Next);
            if (!picked) return unsafe_;
            const std::int64_t expected = position_.Next();
            const Step added = JoinByHand(*picked);
            if (added.Ended()) return added.ending;
            const bool joined = added.kind == Step::Kind::Joined;
            if (listsEnd && joined) position_.AddedPastTheList();
            // A part picked under its own number (the line its sum matched,
            // else the number expected) moves the series to its folder,
            // whose parts tell the run's length again. Another name keeps
            // the series where it was; the run's length is known again only
            // when the list said which part it was. The suffix grows past
            // 999 (".1000"), so a picked part is cut by its length.
            const std::string suffix = PartSuffix(joined && added.matched > 0 ? added.matched : expected);
            if (EndsWith(*picked, suffix)) {
                base = picked->substr(0, picked->size() - suffix.size());
                progress_.Plan(base, position_.Next(), position_.Length());
            } else if (joined && added.matched > 0) {
                progress_.Plan(base, position_.Next(), position_.Length());
            } else if (joined) {
                progress_.Forget();
            }
        }
    }

    // The list that names the whole file ends the series: its parts are
    // joined in order, each matching its line, and the whole is checked.
    // No part past the list joins by itself: one left by an older split
    // would spoil the file. Nothing when the run ends without asking.
    std::optional<Question> AtTheListsEnd(const std::string& next) {
        // Parts skipped or picked twice: nothing is claimed of the whole.
        if (!position_.InOrder()) {
            const AskReason reason = IsThere(next) ? AskReason::PastTheList : AskReason::SeriesEnd;
            return Question{{PastTheListQuestion(next, position_.Checked()), reason, next}};
        }
        if (check_->WholeMatches())
            return Question{{kSeriesCompleteQuestion, AskReason::SeriesComplete, {}}, JoinStatus::Verified};
        if (!wholeTold_) {
            wholeTold_ = true;
            if (Tell(WholeMismatchMessage(counters_.joined)).Ended()) return std::nullopt;
        }
        return Question{{kSeriesJoinedQuestion, AskReason::SeriesComplete, {}}, JoinStatus::WholeMismatch};
    }

    // The question about a part that did not join by its number. One that
    // is not there is missing while the series is known to go on: its list
    // or its recovery data names more parts, or a later part is there.
    // Otherwise the series has ended.
    Question NotJoined(const std::string& base, const std::string& part) const {
        if (damaged_.contains(part)) return {{DamagedPartQuestion(part), AskReason::PartDamaged, part}};
        const std::string caption = MissingPartQuestion(part, position_.Checked());
        if (IsThere(part)) return {{caption, AskReason::PartNotJoined, part}};
        const std::int64_t n = position_.Next();
        const bool goesOn = n <= KnownLength() || SeriesFolder::Look(base).AnyAfter(n);
        return {{caption, goesOn ? AskReason::PartMissing : AskReason::SeriesEnd, part}};
    }

    // The parts the series' companions name, those that fit it: its list of
    // sums and its recovery data; 0 when neither says.
    std::int64_t KnownLength() const {
        std::int64_t length = check_ ? check_->Length() : 0;
        if (recovery_) length = std::max(length, recovery_->WholeSeries());
        return length;
    }

    // Parts without numbers: after each, the user adds another or finishes.
    Ending AddByHand() {
        for (;;) {
            const auto choice = Ask({kFreeModeQuestion, AskReason::Unnumbered, {}});
            if (!choice) return unsafe_;
            if (*choice == JoinUi::Choice::Finish) return {JoinStatus::Finished};
            const auto picked = Pick(PartPick::Next);
            if (!picked) return unsafe_;
            if (const Step added = JoinByHand(*picked); added.Ended()) return added.ending;
        }
    }

    // A part found damaged is not copied again by its number; the first may
    // be the one. Checked against its number's line alone.
    Step JoinByNumber(const std::string& part, const std::string& ahead) {
        if (damaged_.contains(part)) return Step::Skipped();
        progress_.NextPart(true);
        const Step copied = CopyByNumber(part, false, ahead);
        return copied.kind == Step::Kind::Joined ? Joined(part, false, copied) : copied;
    }

    // A part picked by hand may be any part of the series: checked against
    // every line. While the list names parts to come, one that matches none
    // is damaged; past its end, anything picked is joined.
    Step JoinByHand(const std::string& part) {
        progress_.NextPart(false);
        const std::int64_t next = position_.Next();
        CopyWatch* watch = check_ ? check_->ForPicked(next, next <= check_->Length()) : nullptr;
        const Step copied = Copy(part, false, watch);
        if (copied.kind != Step::Kind::Joined) return copied;
        Step joined = Joined(part, true, copied);
        joined.matched = copied.matched;
        return joined;
    }

    // The target is a part the series may read after the first: named like
    // one of its later numbers in the series' folder, or the same file as
    // any later part found there, past gaps and through links. Emptying it
    // would lose that part.
    bool TargetIsInSeries() const {
        const std::string folder = FolderOf(base_);
        const std::string stem = FileNameOf(base_);
        if (IsLaterPartName(FileNameOf(job_.target), stem) &&
            SameFile(IdentityOf(FolderOf(job_.target)), IdentityOf(folder)))
            return true;
        // Where names fold (exFAT, FAT), a later part may be named in another
        // case, its folder too, and each spelling has an inode number of its
        // own: the names are compared as the file system compares them.
        const NamePlace series = PlaceOf(base_);
        for (const std::string& name : {job_.target, FollowLinks(job_.target)}) {
            const NamePlace target = PlaceOf(name);
            if (series.valid && target.valid && series.device == target.device && series.anchor == target.anchor &&
                series.folder == target.folder && IsLaterPartName(target.name, series.name))
                return true;
        }
        const FileIdentity target = IdentityOf(job_.target);
        if (!target.valid) return false;
        const SeriesFolder look = SeriesFolder::Look(base_);
        for (const std::int64_t n : look.Parts())
            if (n >= 2 && SameFile(IdentityOf(PartName(base_, n)), target)) return true;
        return false;
    }

    // A target that holds data is emptied only with the user's consent, or
    // when it holds nothing that its parts do not still hold. Asked only once
    // the first part opens, as it is then emptied.
    std::optional<Ending> AskBeforeEmptying() {
        if (job_.consent.confirmed) return std::nullopt;
        if (FileSizeOf(job_.target) <= 0) return std::nullopt;
        if (job_.consent.Rebuildable(job_.target)) return std::nullopt;
        // Nothing will be written, unless the recovery data brings it back.
        if (!OpenForReading(first_) && !(recovery_ && recovery_->Covers(first_, 1))) return std::nullopt;
        const auto yes = Confirm({kOverwriteQuestion, ConfirmKind::EmptyTarget, job_.target});
        if (!yes) return unsafe_;
        if (!*yes) return Ending{JoinStatus::NothingJoined};
        return std::nullopt;
    }

    // The part the series joins next by its number while the list still
    // has a line for it: copied on ahead of the check of the one before.
    std::string Ahead(const std::string& base) const {
        const std::int64_t ahead = position_.Ahead();
        return ahead > 0 ? PartName(base, ahead) : std::string();
    }

    // Copies part over the target (while nothing is joined) or onto its
    // end, checked by watch as it is copied (ahead: as Ahead says). A part
    // that fails with a message is told of and skipped; a failure of the
    // target, or of the part picked first, ends the run. With quietDamage a
    // part that fails its check is not told of (yet).
    Step Copy(const std::string& part, bool pickedFirst, CopyWatch* watch, const std::string& ahead = {},
              bool quietDamage = false) {
        const bool append = counters_.joined > 0;
        const AppendResult r =
            AppendCopy(target_, part, append, job_.bufferSize, progress_.PartHooks(), watch, ahead);
        if (!append && EmptiesTarget(r.status)) emptied_ = true;
        switch (r.status) {
            case AppendStatus::Copied: {
                copied_ = r;
                Step joined = Step::Joined();
                if (watch && check_) joined.matched = check_->Matched();
                joined.checked = watch && (!check_ || joined.matched > 0);
                return joined;
            }
            case AppendStatus::NoPath:
            case AppendStatus::SourceNotOpen:
                return Step::Skipped().After(r);
            case AppendStatus::SourceIsTarget:
            case AppendStatus::SourceChanged:
            case AppendStatus::ReadFailed:
                // The part picked first ends the run; any later pick, one
                // that replaces a damaged first part too, is skipped.
                if (pickedFirst) return Step::Failed(r);
                return Tell(*AppendFailureMessage(r.status, r.failure, job_.audience)).After(r);
            case AppendStatus::Damaged:
                // Cut back from the target, never deleted: say which, then
                // ask for a good copy.
                damaged_.insert(part);
                if (quietDamage) return Step::Skipped().After(r);  // told only if it is not rebuilt
                return Tell(DamagedPartMessage(part)).After(r);
            case AppendStatus::Stopped:
                return Step::Ends(JoinStatus::Stopped);
            case AppendStatus::TargetBusy:
                return Step::Ends(JoinStatus::TargetBusy);
            case AppendStatus::TargetReplaced:
                return Step::Ends(JoinStatus::TargetReplaced);
            case AppendStatus::TargetChanged:
                return Step::Ends(JoinStatus::TargetChanged);
            case AppendStatus::BadBuffer:
            case AppendStatus::NoMemory:
            case AppendStatus::TargetNotOpen:
            case AppendStatus::WriteFailed:
            case AppendStatus::ReaderClosed:
            case AppendStatus::CloseFailed:
            case AppendStatus::TooLarge:
            case AppendStatus::RollbackFailed:
                // The target does not open or take the bytes, no buffer:
                // nothing more can join.
                return Step::Failed(r);
        }
        return Step::Failed(r);  // every status has its case above
    }

    // The list of sums beside the series: used when it describes its parts,
    // told of when it describes others, asked about when it cannot be read.
    std::optional<Ending> OpenSums() {
        SeriesSums sums;
        switch (FindSeriesSums(base_, sums)) {
            case SumsFound::None:
                break;
            case SumsFound::Usable:
                check_ = std::make_unique<SeriesCheck>(std::move(sums));
                position_ = SeriesPosition(check_->Length(), check_->NamesWhole());
                break;
            case SumsFound::Unfit:
                if (Tell(UnfitSumsMessage(sums.file, PartName(base_, sums.unlisted))).Ended()) return unsafe_;
                break;
            case SumsFound::Unusable: {
                const auto yes = Confirm({UnusableSumsQuestion(sums.file), ConfirmKind::JoinUnchecked, sums.file});
                if (!yes) return unsafe_;
                if (!*yes) return Ending{JoinStatus::NothingJoined};
                break;
            }
        }
        return std::nullopt;
    }

    // The recovery data beside the series, when it describes its parts.
    // Parts to delete wait for the whole to be verified: until then the
    // data may need every one of them.
    std::optional<Ending> OpenRecovery() {
        recovery_ = std::make_unique<SeriesRecovery>(base_, job_.hooks);
        if (recovery_->Unfit()) {
            recovery_.reset();
            if (Tell(UnfitRecoveryMessage(RecoveryIndexName(base_))).Ended()) return unsafe_;
            return std::nullopt;
        }
        if (!recovery_->Usable()) {
            recovery_.reset();
            return std::nullopt;
        }
        if (deletions_.Deleting()) deletions_.Hold();
        return std::nullopt;
    }

    // What checks part n as it is copied: its line in the list of sums,
    // else its description in the recovery data.
    CopyWatch* WatchFor(const std::string& part) {
        const std::int64_t n = position_.Next();
        if (check_) return check_->For(n);
        return recovery_ ? recovery_->WatchFor(part, n) : nullptr;
    }

    // The series' next part by its number. One that is not there, or fails
    // its check, is rebuilt from the recovery data when that can, once, and
    // copied then; the damage is told only when it is not.
    Step CopyByNumber(const std::string& part, bool pickedFirst, const std::string& ahead) {
        const std::int64_t n = position_.Next();
        const bool covered = recovery_ && recovery_->Covers(part, n) && !rebuildTried_.contains(part);
        const Step copied = Copy(part, pickedFirst, WatchFor(part), ahead, covered);
        if (!covered || copied.kind != Step::Kind::Skipped) return copied;
        const bool damaged = copied.copy == AppendStatus::Damaged;
        if (!damaged && copied.copy != AppendStatus::SourceNotOpen) return copied;
        rebuildTried_.insert(part);
        // The rebuild's own reads are its percent: the plan has no such part.
        progress_.NextPart(false);
        // What the part's name held is kept: recovery data left by an older
        // split describes older bytes, and a good later part would be lost.
        std::string kept;
        FileFailure failure;
        const RebuildStatus status = recovery_->Rebuild(part, n, progress_.PartHooks(), &kept, &failure);
        if (status == RebuildStatus::Stopped) return Step::Ends(JoinStatus::Stopped);
        if (status != RebuildStatus::Rebuilt) {
            if ((status == RebuildStatus::WriteFailed || status == RebuildStatus::NotCreated) && !IsFolder(part)) {
                if (const Step told = Tell(RebuildNotWrittenMessage(part, failure, job_.audience)); told.Ended())
                    return told;
            }
            if (status == RebuildStatus::ReadFailed) {
                if (const Step told = Tell(RebuildNotReadMessage(part)); told.Ended()) return told;
            }
            if (damaged) return Tell(DamagedPartMessage(part));
            return Step::Skipped();
        }
        damaged_.erase(part);
        ++counters_.rebuilt;
        if (!kept.empty()) {
            if (const Step told = Tell(RebuiltOverMessage(part, kept)); told.Ended()) return told;
        }
        progress_.Plan(part.substr(0, part.size() - PartSuffix(n).size()), n, position_.Length());
        progress_.NextPart(true);
        return Copy(part, pickedFirst, WatchFor(part), ahead);
    }

    // The whole joined file is what was split: its line in the list of
    // sums matched, or the recovery data describes exactly the series'
    // parts and each was joined in order, passing its check.
    bool WholeVerified(JoinStatus status) const {
        if (status == JoinStatus::Verified) return true;
        if (status != JoinStatus::Finished || !recovery_) return false;
        const std::int64_t parts = recovery_->WholeSeries();
        if (parts == 0 || counters_.joined != parts || checkedParts_ != parts) return false;
        for (std::int64_t n = 1; n <= parts; ++n)
            if (joined_[static_cast<std::size_t>(n - 1)].first != PartName(base_, n)) return false;
        return true;
    }

    // The part just copied has reached the target. Parts found by number are
    // deleted a batch at a time; a part picked by hand goes at once: the
    // series may come to its name.
    Step Joined(const std::string& part, bool byHand, const Step& copied) {
        damaged_.clear();
        ++counters_.joined;
        if (copied.checked) ++checkedParts_;
        position_.Joined(copied.matched);
        counters_.total += copied_.size;
        counters_.lastPart = part;
        joined_.emplace_back(part, copied_.source);
        deletions_.Add(part, copied_.source);
        const PendingDeletions::Outcome flushed = byHand ? deletions_.Flush() : deletions_.FlushWhenDue();
        ui_.PartJoined(counters_);
        progress_.Report(false);
        if (flushed != PendingDeletions::Outcome::Done) return Step::Ends(UnsafeEnding(flushed));
        return Step::Joined();
    }

    // Every question, dialog and message comes after the parts joined so far
    // are deleted, as each was joined: a user who swaps disks at the prompt
    // finds them gone. The target stays open while the user is asked, its
    // bytes on the medium. False when the parts could not be made safe
    // first: the run ends without asking, as unsafe_ says.
    bool ReadyForTheUser() {
        const PendingDeletions::Outcome flushed = deletions_.Flush();
        target_.Settle();
        progress_.Report(true);
        if (flushed != PendingDeletions::Outcome::Done) {
            unsafe_ = UnsafeEnding(flushed);
            return false;
        }
        TellKept();
        return true;
    }
    // Nothing when the run ends without asking.
    std::optional<JoinUi::Choice> Ask(JoinQuestion question) {
        if (!ReadyForTheUser()) return std::nullopt;
        question.caption = WithRebuilt(question.caption, counters_.rebuilt);
        return ui_.Ask(question);
    }
    std::optional<std::string> Pick(PartPick which) {
        if (!ReadyForTheUser()) return std::nullopt;
        return ui_.PickPart(which);
    }
    std::optional<bool> Confirm(const JoinConfirm& question) {
        if (!ReadyForTheUser()) return std::nullopt;
        return ui_.Confirm(question);
    }
    // A message after which the run goes on without the part.
    Step Tell(const std::string& message) {
        if (!ReadyForTheUser()) return Step::Ends(unsafe_);
        ui_.Tell(message);
        return Step::Skipped();
    }
    void TellKept() {
        if (const auto kept = KeptChangedPartsMessage(deletions_.TakeKept())) ui_.Tell(*kept);
        for (const auto& [part, keptAs] : deletions_.TakeKeptAside()) ui_.Tell(KeptAsideMessage(part, keptAs));
    }

    const JoinJob& job_;
    JoinUi& ui_;
    AppendTarget& target_;
    JoinCounters counters_;
    PendingDeletions deletions_;
    RunProgress progress_;
    // The part picked first; for a numbered one, the series' path without
    // its number suffix.
    std::string first_;
    bool numbered_ = false;
    std::string base_;
    AppendResult copied_;  // the last part copied whole
    std::vector<std::pair<std::string, FileFacts>> joined_;
    bool emptied_ = false;
    // How the run ends when the parts joined could not be made safe before
    // the user was to be asked something.
    Ending unsafe_{JoinStatus::NotDurable};
    // The list of sums beside the series, when it describes its parts, and
    // the parts of the next number that failed their check.
    std::unique_ptr<SeriesCheck> check_;
    std::set<std::string> damaged_;
    SeriesPosition position_;
    bool wholeTold_ = false;  // that the whole does not match
    // The recovery data beside a numbered series, when it describes its parts.
    std::unique_ptr<SeriesRecovery> recovery_;
    std::set<std::string> rebuildTried_;
    // The parts joined that passed a check.
    std::int64_t checkedParts_ = 0;
};

}  // namespace

JoinResult RunJoin(const JoinJob& job, JoinUi& ui) {
    // Taken before anything is asked and held to the run's end, across its
    // questions: the target is written between them. The file itself is
    // locked as it is opened, before its first byte is written.
    RunLock lock = RunLock::ForTarget(job.target);
    if (lock.Busy()) {
        JoinResult busy;
        busy.status = JoinStatus::TargetBusy;
        busy.cause.file = job.target;
        busy.busyWith = lock.BusyWith();
        return busy;
    }
    AppendTarget target(job.target, &lock);
    Run run(job, ui, target);

    std::optional<Ending> ended = run.PickFirstPart();
    if (!ended) ended = run.CheckBeforeWriting();
    if (!ended) ended = run.CopyFirstPart();
    JoinResult result = run.End(ended ? *ended : run.JoinTheRest());
    if (result.status == JoinStatus::TargetBusy) result.busyWith = lock.BusyWith();
    return result;
}

}  // namespace quillet
