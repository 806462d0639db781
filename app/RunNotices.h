// SPDX-License-Identifier: GPL-3.0-or-later
// What a split or a join tells a user who is elsewhere when it ends, or when
// a join stops to ask after a long stretch of copying.
#pragma once

#include <string>

#include "join/JoinRun.h"
#include "split/SplitRun.h"

namespace quillet {

class RunNotice;
class WorkRun;

inline constexpr const char* kSplitDoneSummary = "Rozdělení je hotové";
inline constexpr const char* kJoinAsksSummary = "Spojení čeká na odpověď";

// "film.avi -> vytvořených souborů: 3"
std::string SplitDoneBody(const std::string& input, std::int64_t partsWritten);

// A stop the user asked for is not news to them.
void TellSplitEnded(RunNotice& notice, const SplitJob& job, const SplitResult& result);
void TellJoinEnded(RunNotice& notice, const JoinResult& result);

// Passes everything on; before a question it tells, and the clock restarts
// once the user has answered.
class NoticingJoinUi final : public JoinUi {
public:
    NoticingJoinUi(JoinUi& inner, WorkRun& run, RunNotice& notice) : inner_(inner), run_(run), notice_(notice) {}

    Choice Ask(const JoinQuestion& question) override;
    std::string PickPart(PartPick which) override;
    void PartJoined(const JoinCounters& counters) override { inner_.PartJoined(counters); }
    bool Confirm(const JoinConfirm& question) override;
    void Tell(const std::string& message) override;

private:
    JoinUi& inner_;
    WorkRun& run_;
    RunNotice& notice_;
};

}  // namespace quillet
