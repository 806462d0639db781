// SPDX-License-Identifier: GPL-3.0-or-later
// The join run's questions and picks, with the target let go before each:
// while the user is asked, the run holds no file open (a stick can be
// unmounted, a deleted target frees its space).
#pragma once

#include <string>

#include "join/AppendCopy.h"
#include "join/JoinRun.h"

namespace quillet {

class TargetClosingUi final : public JoinUi {
public:
    TargetClosingUi(JoinUi& ui, AppendTarget& target) : ui_(ui), target_(target) {}

    Choice Ask(const std::string& question, AskReason reason) override {
        target_.Close();
        return ui_.Ask(question, reason);
    }
    std::string PickPart(PartPick which) override {
        target_.Close();
        return ui_.PickPart(which);
    }
    void PartJoined(const JoinCounters& counters) override { ui_.PartJoined(counters); }
    bool Confirm(const std::string& question) override {
        target_.Close();
        return ui_.Confirm(question);
    }
    void Tell(const std::string& message) override {
        target_.Close();
        ui_.Tell(message);
    }

private:
    JoinUi& ui_;
    AppendTarget& target_;
};

}  // namespace quillet
