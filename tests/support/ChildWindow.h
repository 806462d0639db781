// SPDX-License-Identifier: GPL-3.0-or-later
// What the child programs share: a real window, offscreen, that starts one
// run and ends, for the tests that kill it or send it signals in the middle.
// Copies go through the buffer only, so that a run is slow enough to be
// caught there. Every message the window shows is printed, one per line.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Ui.h"

class QPushButton;

namespace quillet {
class THlavniOkno;
}

namespace quillet::test {

// Answers the file dialogs with the queued paths, in order, and every
// question with no; prints each message and each question ("? " first).
class PrintedAnswers final : public DialogSeam {
public:
    std::deque<std::string> paths;

    std::optional<std::string> RunFileDialog(QWidget*, const TFileDialog&) override;
    void ShowMessage(QWidget*, const std::string&, const std::string& text, MessageIcon) override;
    bool AskQuestion(QWidget*, const std::string&, const std::string& text) override;
};

// The arguments after the program's name, when there are at least `fewest`
// and at most `most` of them.
std::optional<std::vector<std::string>> ChildArguments(int argc, char** argv, int fewest, int most);

// Shows the window with the buffer size given; prepare fills it in
// (queuing the dialogs' answers) and returns the button that starts the
// run. Once the event loop runs, the button is pressed and the program ends
// as the window lets it. 3 when the button is not enabled.
int RunChildWindow(int argc, char** argv, const std::string& bufferSize,
                   const std::function<QPushButton*(THlavniOkno& window, PrintedAnswers& answers)>& prepare);

}  // namespace quillet::test
