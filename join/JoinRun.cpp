#include "join/JoinRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "join/AppendCopy.h"
#include "join/TargetClosingUi.h"

namespace quillet {

std::string MissingPartQuestion(const std::string& partPath) {
    return FileNameOf(partPath) + " nenalezen. Co teď?";
}

std::optional<std::string> JoinFailureMessage(const JoinResult& result) {
    switch (result.status) {
        case JoinStatus::Finished:
        case JoinStatus::NothingJoined:
            return std::nullopt;
        case JoinStatus::TargetIsPart:
            return "Výsledný soubor je jedním ze spojovaných souborů -> zvol jiné jméno";
        case JoinStatus::AppendFailed:
            if (const char* message = AppendFailureMessage(result.failure)) return message;
            return std::nullopt;
        case JoinStatus::NotDurable:
            return "Nemohu uložit výsledný soubor na disk -> spojené soubory nebyly smazány";
        case JoinStatus::Stopped:
            return "Spojování bylo přerušeno -> spojených souborů: " + std::to_string(result.counters.joined);
    }
    return std::nullopt;
}

namespace {

// The run stops here; the status says why.
struct Ended {
    JoinStatus status;
    AppendStatus failure = AppendStatus::Copied;
};

class Run {
public:
    Run(const JoinJob& job, JoinUi& ui, AppendTarget& target) : job_(job), ui_(ui), target_(target) {}

    JoinResult Go() {
        JoinResult result = Steps();
        if (counters_.joined == 0) return result;
        // Whatever ended the run, it ends once the target is on the medium,
        // and the parts it joined may go then. Each way a run ends has let
        // the target go, which waited for its bytes: the flush waits for little.
        const bool flushed = FlushTarget();
        if (flushed) {
            DeleteJoined();
        } else {
            toDelete_.clear();
            if (result.status == JoinStatus::Finished || result.status == JoinStatus::Stopped)
                result.status = JoinStatus::NotDurable;
        }
        return result;
    }

private:
    JoinResult Steps() {
        try {
            std::string current = ui_.PickPart(kFirstPartTitle);
            const std::string first = PartSuffix(1);
            const bool numbered = EndsWith(current, first);
            const std::string base = numbered ? current.substr(0, current.size() - first.size()) : std::string();
            if (numbered && TargetIsInSeries(base)) return {JoinStatus::TargetIsPart, AppendStatus::Copied, counters_};
            if (!MayEmptyTarget(current)) return {JoinStatus::NothingJoined, AppendStatus::Copied, counters_};
            if (!Append(current, false)) return {JoinStatus::NothingJoined, AppendStatus::Copied, counters_};
            Joined(current, true);
            if (numbered) {
                FollowSeries(base);
            } else {
                AddByHand();
            }
        } catch (const Ended& end) {
            return {end.status, end.failure, counters_};
        }
        return {JoinStatus::Finished, AppendStatus::Copied, counters_};
    }

    // base is the series' path without its number suffix.
    void FollowSeries(std::string base) {
        for (;;) {
            // The suffix grows past 999 (".1000"), so a picked part is cut by its length.
            const std::string suffix = PartSuffix(counters_.joined + 1);
            std::string current = base + suffix;
            bool found = Append(current, true);
            bool byHand = false;
            JoinUi::Choice choice = JoinUi::Choice::AddAnother;
            if (!found) {
                choice = ui_.Ask(MissingPartQuestion(current));
                if (choice == JoinUi::Choice::AddAnother) {
                    current = ui_.PickPart(kNextPartTitle);
                    found = Append(current, true);
                    byHand = true;
                    // A part picked with the expected number moves the series to its folder.
                    if (EndsWith(current, suffix)) base = current.substr(0, current.size() - suffix.size());
                }
            }
            if (found) Joined(current, byHand);
            if (choice == JoinUi::Choice::Finish) return;
        }
    }

    void AddByHand() {
        while (ui_.Ask(kFreeModeQuestion) == JoinUi::Choice::AddAnother) {
            const std::string current = ui_.PickPart(kNextPartTitle);
            if (Append(current, true)) Joined(current, true);
        }
    }

    // The target is one of the parts the series will read after the first:
    // emptying it would lose that part.
    bool TargetIsInSeries(const std::string& base) const {
        const FileIdentity target = IdentityOf(job_.target);
        if (!target.valid) return false;
        for (std::int64_t n = 2;; ++n) {
            const FileIdentity part = IdentityOf(base + PartSuffix(n));
            if (!part.valid) return false;
            if (SameFile(part, target)) return true;
        }
    }

    // A target that holds data is emptied only with the user's consent for
    // this run. Asked only once the first part opens, as it is then emptied.
    bool MayEmptyTarget(const std::string& firstPart) {
        if (job_.overwriteAllowed) return true;
        const std::int64_t size = FileSizeOf(job_.target);
        if (size <= 0) return true;
        if (!OpenForReading(firstPart)) return true;  // nothing will be written
        return ui_.Confirm(kOverwriteQuestion);
    }

    // False for a part that is quiet about not joining (it does not open);
    // every other failure ends the run.
    bool Append(const std::string& part, bool append) {
        const AppendResult r = AppendCopy(target_, part, append, job_.bufferSize, job_.hooks);
        if (r.status == AppendStatus::Copied) {
            lastSize_ = r.size;
            return true;
        }
        if (r.status == AppendStatus::Stopped) throw Ended{JoinStatus::Stopped};
        if (AppendFailureMessage(r.status)) throw Ended{JoinStatus::AppendFailed, r.status};
        return false;
    }

    // Parts found by number are deleted a batch at a time, so that the
    // target is flushed to disk about once a second, not once per part. A
    // part picked by hand goes at once: the series may come to its name.
    void Joined(const std::string& part, bool byHand) {
        ++counters_.joined;
        counters_.total += lastSize_;
        counters_.lastPart = part;
        if (job_.deleteJoined) toDelete_.push_back(part);
        const bool due = byHand || Clock::now() - lastFlush_ >= kFlushInterval;
        const bool durable = !due || Flush();
        ui_.PartJoined(counters_);
        if (!durable) throw Ended{JoinStatus::NotDurable};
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
        for (const auto& part : toDelete_) ::unlink(part.c_str());  // a failed delete is no failure
        toDelete_.clear();
    }

    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kFlushInterval = std::chrono::seconds(1);

    const JoinJob& job_;
    JoinUi& ui_;
    AppendTarget& target_;
    JoinCounters counters_;
    std::int64_t lastSize_ = 0;
    std::vector<std::string> toDelete_;
    Clock::time_point lastFlush_ = Clock::now();
};

}  // namespace

JoinResult RunJoin(const JoinJob& job, JoinUi& ui) {
    AppendTarget target(job.target);
    TargetClosingUi asking(ui, target);
    return Run(job, asking, target).Go();
}

}  // namespace quillet
