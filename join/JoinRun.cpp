#include "join/JoinRun.h"

#include <unistd.h>

#include "files/PathHelpers.h"
#include "join/AppendCopy.h"
#include "join/TargetClosingUi.h"

namespace quillet {

std::string MissingPartQuestion(const std::string& partPath) {
    return FileNameOf(partPath) + " nenalezen. Co teď?";
}

namespace {

class Run {
public:
    Run(const JoinJob& job, JoinUi& ui, AppendTarget& target) : job_(job), ui_(ui), target_(target) {}

    JoinResult Go() {
        std::string current = ui_.PickPart(kFirstPartTitle);
        if (!Append(current, false)) return {JoinStatus::NothingJoined, counters_};
        Joined(current);
        const std::string first = PartSuffix(1);
        if (EndsWith(current, first)) {
            FollowSeries(current.substr(0, current.size() - first.size()));
        } else {
            AddByHand();
        }
        return {JoinStatus::Finished, counters_};
    }

private:
    // base is the series' path without its number suffix.
    void FollowSeries(std::string base) {
        for (;;) {
            // The suffix grows past 999 (".1000"), so a picked part is cut by its length.
            const std::string suffix = PartSuffix(counters_.joined + 1);
            std::string current = base + suffix;
            bool found = Append(current, true);
            JoinUi::Choice choice = JoinUi::Choice::AddAnother;
            if (!found) {
                choice = ui_.Ask(MissingPartQuestion(current));
                if (choice == JoinUi::Choice::AddAnother) {
                    current = ui_.PickPart(kNextPartTitle);
                    found = Append(current, true);
                    // A part picked with the expected number moves the series to its folder.
                    if (EndsWith(current, suffix)) base = current.substr(0, current.size() - suffix.size());
                }
            }
            if (found) Joined(current);
            if (choice == JoinUi::Choice::Finish) return;
        }
    }

    void AddByHand() {
        while (ui_.Ask(kFreeModeQuestion) == JoinUi::Choice::AddAnother) {
            const std::string current = ui_.PickPart(kNextPartTitle);
            if (Append(current, true)) Joined(current);
        }
    }

    bool Append(const std::string& part, bool append) {
        const AppendResult r = AppendCopy(target_, part, append, job_.bufferSize, job_.hooks);
        if (r.status == AppendStatus::Copied) {
            lastSize_ = r.size;
            return true;
        }
        if (const char* message = AppendFailureMessage(r.status)) ui_.ShowFailure(message);
        return false;
    }

    void Joined(const std::string& part) {
        if (job_.deleteJoined) ::unlink(part.c_str());  // a failed delete is no failure
        ++counters_.joined;
        counters_.total += lastSize_;
        counters_.lastPart = part;
        ui_.PartJoined(counters_);
    }

    const JoinJob& job_;
    JoinUi& ui_;
    AppendTarget& target_;
    JoinCounters counters_;
    std::int64_t lastSize_ = 0;
};

}  // namespace

JoinResult RunJoin(const JoinJob& job, JoinUi& ui) {
    AppendTarget target(job.target);
    TargetClosingUi asking(ui, target);
    return Run(job, asking, target).Go();
}

}  // namespace quillet
