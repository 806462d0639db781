#include "support/ScriptedDialogs.h"

namespace quillet::test {

std::optional<std::string> ScriptedDialogs::RunFileDialog(QWidget*, const TFileDialog& dialog) {
    dialogs.push_back({dialog.kind, dialog.Title, dialog.InitialDir, dialog.FileName, dialog.Options, StartFolder(dialog)});
    if (answers_.empty()) {
        ++unexpectedDialogs;
        return std::nullopt;
    }
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer(dialog);
}

void ScriptedDialogs::ShowMessage(QWidget*, const std::string& caption, const std::string& text,
                                  MessageIcon icon) {
    messages.push_back({caption, text, icon});
    if (onMessage_) onMessage_(messages.back());
}

bool ScriptedDialogs::AskQuestion(QWidget*, const std::string& caption, const std::string& text) {
    questions.push_back(caption + "|" + text);
    if (onQuestion_) onQuestion_(text);
    if (questionAnswers_.empty()) {
        ++unexpectedDialogs;
        return false;
    }
    const bool yes = questionAnswers_.front();
    questionAnswers_.pop_front();
    return yes;
}

std::vector<std::string> ScriptedDialogs::MessageTexts() const {
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(m.caption + "|" + m.text);
    return texts;
}

}  // namespace quillet::test
