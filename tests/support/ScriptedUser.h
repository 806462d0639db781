// SPDX-License-Identifier: GPL-3.0-or-later
// The one who answers a join run in the tests without a window: the
// prompt, the file dialog and the yes-or-no questions are answered from
// scripts, and everything the run asked and told is recorded.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "join/JoinRun.h"

namespace quillet::test {

class ScriptedUser : public JoinUi {
public:
    Choice Ask(const JoinQuestion& question) override {
        Turn();
        questions.push_back(question.caption);
        reasons.push_back(question.reason);
        asked.push_back(question.part);
        if (onAsk) onAsk(question.caption);
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected question: " << question.caption;
            return Choice::Finish;
        }
        const Choice answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::string PickPart(PartPick which) override {
        Turn();
        titles.push_back(PickTitle(which));
        if (picks.empty()) {
            ADD_FAILURE() << "unexpected pick: " << titles.back();
            return {};
        }
        std::string pick = picks.front();
        picks.pop_front();
        return pick;
    }
    void PartJoined(const JoinCounters& counters) override {
        shown.push_back(counters);
        if (onJoined) onJoined(counters);
    }
    bool Confirm(const JoinConfirm& question) override {
        Turn();
        confirmations.push_back(question.caption);
        confirmKinds.push_back(question.kind);
        if (consents.empty()) {
            ADD_FAILURE() << "unexpected question: " << question.caption;
            return false;
        }
        const bool yes = consents.front();
        consents.pop_front();
        return yes;
    }
    void Tell(const std::string& message) override {
        Turn();
        told.push_back(message);
        if (onTell) onTell(message);
    }

    // The scripts, taken in order; a call whose script is used up fails the test.
    std::deque<Choice> answers;
    std::deque<std::string> picks;  // full paths; "" is a cancelled dialog
    std::deque<bool> consents;

    // What the run asked and told, in order.
    std::vector<std::string> questions;      // the prompt's captions
    std::vector<AskReason> reasons;          // why each was asked
    std::vector<std::string> asked;          // the part each was about
    std::vector<std::string> titles;         // the file dialog's titles
    std::vector<std::string> confirmations;  // the yes-or-no questions
    std::vector<ConfirmKind> confirmKinds;
    std::vector<std::string> told;
    std::vector<JoinCounters> shown;

    // Run as each comes up, before it is answered.
    std::function<void(const std::string&)> onAsk;
    std::function<void(const std::string&)> onTell;
    std::function<void(const JoinCounters&)> onJoined;
    // Runs whenever the run turns to the user (a question, a dialog, a
    // message), before anything else.
    std::function<void()> onTurn;

private:
    void Turn() {
        if (onTurn) onTurn();
    }
};

}  // namespace quillet::test
