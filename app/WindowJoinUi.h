// SPDX-License-Identifier: GPL-3.0-or-later
// The join run's side of the main window. The run works on a worker
// thread; its questions, picks and counters go to the join prompt, the join
// page's dialog and the join page, on the window thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "join/JoinRun.h"

namespace quillet {

class THlavniOkno;
class WorkRun;

class WindowJoinUi final : public JoinUi {
public:
    WindowJoinUi(THlavniOkno& window, WorkRun& run) : w_(window), run_(run) {}

    Choice Ask(const JoinQuestion& question) override;
    std::string PickPart(PartPick which) override;
    // The percent shown stays until the run reports the next: no flicker
    // back to "Pracuji..." between parts. The counters reach the window a
    // few times a second at most, not once a part: before any question and
    // at the run's end (ShowCounters) they are up to date.
    void PartJoined(const JoinCounters& counters) override;
    bool Confirm(const JoinConfirm& question) override;
    void Tell(const std::string& message) override;
    // On the window thread: the counters not shown yet.
    void ShowCounters();

private:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kEvery = std::chrono::milliseconds(50);

    THlavniOkno& w_;
    WorkRun& run_;
    std::mutex mutex_;
    std::optional<JoinCounters> unshown_;
    Clock::time_point posted_{};
};

}  // namespace quillet
