/*
 * Turns the end of a split or join, and a join's pauses for its user, into RunNotice calls, which
 * NoticingJoinUi sends through OnWindowThread around the inner JoinUi's own call.
 */
#include "app/RunNotices.h"

#include "files/PathHelpers.h"
#include "platform/RunNotice.h"
#include "platform/Ui.h"
#include "platform/WorkRun.h"

namespace quillet {

std::string SplitDoneBody(const std::string& input, std::int64_t partsWritten) {
    return FileNameOf(input) + " -> vytvořených souborů: " + std::to_string(partsWritten);
}

void TellSplitEnded(RunNotice& notice, const SplitJob& job, const SplitResult& result) {
    if (result.status == SplitStatus::Stopped) return;
    // The first thing the window says is the news.
    const std::vector<std::string> messages = SplitEndMessages(result);
    // Any message counts as failure news, even when parts were written; only the first is told,
    // and the done notice needs an empty list.
    if (!messages.empty()) {
        notice.Tell(kFailureCaption, messages.front());
    } else {
        notice.Tell(kSplitDoneSummary, SplitDoneBody(job.input, result.partsWritten));
    }
}

void TellJoinEnded(RunNotice& notice, const JoinResult& result) {
    if (result.status == JoinStatus::Stopped) return;
    // A join that yields no end message tells nothing; there is no done notice as for a split.
    if (const auto message = JoinEndMessage(result)) notice.Tell(kFailureCaption, *message);
}

JoinUi::Choice NoticingJoinUi::Ask(const JoinQuestion& question) {
    // Told before inner_.Ask, since that returns only with the answer.
    run_.OnWindowThread([&] { notice_.Tell(kJoinAsksSummary, question.caption); });
    const Choice choice = inner_.Ask(question);
    run_.OnWindowThread([&] { notice_.Restart(); });
    return choice;
}

std::string NoticingJoinUi::PickPart(PartPick which) {
    // Nothing is told before picking; only the restart follows.
    std::string picked = inner_.PickPart(which);
    run_.OnWindowThread([&] { notice_.Restart(); });
    return picked;
}

bool NoticingJoinUi::Confirm(const JoinConfirm& question) {
    const bool yes = inner_.Confirm(question);
    run_.OnWindowThread([&] { notice_.Restart(); });
    return yes;
}

// A message waits for its OK as a question does.
void NoticingJoinUi::Tell(const std::string& message) {
    run_.OnWindowThread([&] { notice_.Tell(kFailureCaption, message); });
    inner_.Tell(message);
    run_.OnWindowThread([&] { notice_.Restart(); });
}

}  // namespace quillet
