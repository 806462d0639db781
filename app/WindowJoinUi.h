// SPDX-License-Identifier: GPL-3.0-or-later
// The join run's side of the main window. The run works on a worker
// thread; its questions, picks and counters go to the join prompt, the join
// page's dialog and the join page, on the window thread.
#pragma once

#include <string>

#include "join/JoinRun.h"

namespace quillet {

class THlavniOkno;
class WorkRun;

class WindowJoinUi final : public JoinUi {
public:
    WindowJoinUi(THlavniOkno& window, WorkRun& run) : w_(window), run_(run) {}

    Choice Ask(const std::string& question, AskReason reason) override;
    std::string PickPart(PartPick which) override;
    // The percent shown stays until the run reports the next: no flicker
    // back to "Pracuji..." between parts.
    void PartJoined(const JoinCounters& counters) override;
    bool Confirm(const std::string& question) override;
    void Tell(const std::string& message) override;

private:
    THlavniOkno& w_;
    WorkRun& run_;
};

}  // namespace quillet
