// SPDX-License-Identifier: GPL-3.0-or-later
// Scripted answers for the file dialogs and message boxes; the only thing
// the window tests replace.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Ui.h"

namespace quillet::test {

struct DialogCall {
    TFileDialog::Kind kind;
    std::string title;
    std::string initialDir;
    std::string fileName;
    DialogOptions options;
    // The folder the real dialog would show first.
    std::string startFolder;
};

struct MessageCall {
    std::string caption;
    std::string text;
    MessageIcon icon;
};

class ScriptedDialogs final : public DialogSeam {
public:
    ScriptedDialogs() { InstallSeam(this); }
    ~ScriptedDialogs() override { InstallSeam(nullptr); }

    // Queue the next dialog's answer: a path confirms, Cancel() cancels.
    void Choose(const std::string& path) { Enqueue(path); }
    // Answers the very next dialog, ahead of those already queued.
    void ChooseFirst(const std::string& path) {
        answers_.emplace_front([path](const TFileDialog&) { return std::optional<std::string>(path); });
    }
    void Cancel() { Enqueue(std::nullopt); }
    // Runs when a dialog comes up, for answers that depend on the moment.
    void ChooseWith(std::function<std::optional<std::string>(const TFileDialog&)> answer) {
        answers_.emplace_back(std::move(answer));
    }
    // Runs while a message box is up (as if the user read it).
    void OnMessage(std::function<void(const MessageCall&)> hook) { onMessage_ = std::move(hook); }
    // Runs while a yes-or-no question is up, before it is answered.
    void OnQuestion(std::function<void(const std::string&)> hook) { onQuestion_ = std::move(hook); }
    // Queues the answer to the next yes-or-no question.
    void AnswerQuestion(bool yes) { questionAnswers_.push_back(yes); }

    std::optional<std::string> RunFileDialog(QWidget*, const TFileDialog& dialog) override;
    void ShowMessage(QWidget*, const std::string& caption, const std::string& text,
                     MessageIcon icon) override;
    bool AskQuestion(QWidget*, const std::string& caption, const std::string& text) override;

    std::size_t PendingAnswers() const { return answers_.size() + questionAnswers_.size(); }
    // Messages shown, as "caption|text".
    std::vector<std::string> MessageTexts() const;

    std::vector<DialogCall> dialogs;
    std::vector<MessageCall> messages;
    // Questions asked, as "caption|text".
    std::vector<std::string> questions;
    int unexpectedDialogs = 0;

private:
    using Answer = std::function<std::optional<std::string>(const TFileDialog&)>;
    std::deque<Answer> answers_;
    std::function<void(const MessageCall&)> onMessage_;
    std::function<void(const std::string&)> onQuestion_;
    std::deque<bool> questionAnswers_;

    void Enqueue(std::optional<std::string> path) {
        answers_.emplace_back([path](const TFileDialog&) { return path; });
    }
};

}  // namespace quillet::test
