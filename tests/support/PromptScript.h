// SPDX-License-Identifier: GPL-3.0-or-later
// Answers the real join prompt with scripted clicks, for the window tests
// of the join.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/MergeForm.h"
#include "platform/Controls.h"
#include "platform/Ui.h"
#include "support/WindowFixture.h"

namespace quillet::test {

enum class Answer { Add, Finish, CloseBox, Quit };

// Answers each showing of the join prompt with the next scripted answer and
// records the questions asked.
class PromptScript : public QObject {
public:
    explicit PromptScript(TMergeOkno* prompt) : prompt_(prompt) {
        prompt_->installEventFilter(this);
        QObject::connect(&poll_, &QTimer::timeout, [this] { Poll(); });
        poll_.start(2);
    }
    ~PromptScript() override {
        prompt_->removeEventFilter(this);
        EXPECT_TRUE(answers.empty()) << answers.size() << " prompt answers left unused";
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) pending_ = true;
        return false;
    }

    std::deque<Answer> answers;
    std::vector<std::string> questions;
    // Runs while the prompt is up, before it is answered.
    std::function<void(const std::string&)> onQuestion;

private:
    void Poll() {
        if (!pending_ || !prompt_->isVisible()) return;
        pending_ = false;
        EXPECT_TRUE(QTest::qWaitForWindowExposed(prompt_));
        // The whole question is the prompt's accessible name; a caption cut
        // short for the title bar has it whole on the join page meanwhile.
        const QString question = prompt_->accessibleName();
        if (prompt_->windowTitle() != question) {
            EXPECT_EQ(prompt_->windowTitle(), QStringLiteral("Co teď?"));
            const auto* whole = prompt_->parentWidget()->findChild<QLabel*>(QStringLiteral("Label15"));
            EXPECT_TRUE(whole && !whole->isHidden() && whole->text() == question) << FromQ(question);
        }
        questions.push_back(FromQ(question));
        if (onQuestion) onQuestion(questions.back());
        Answer answer = Answer::Finish;
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected question: " << questions.back();
        } else {
            answer = answers.front();
            answers.pop_front();
        }
        switch (answer) {
            case Answer::Add:
                QTest::mouseClick(prompt_->Button1, Qt::LeftButton);
                break;
            case Answer::Finish:
                QTest::mouseClick(prompt_->Button2, Qt::LeftButton);
                break;
            case Answer::CloseBox:
                prompt_->close();
                break;
            case Answer::Quit:
                // Ended as a signal or the session ends it: no window is asked.
                QCoreApplication::exit(0);
                break;
        }
    }

    TMergeOkno* prompt_;
    QTimer poll_;
    bool pending_ = false;
};

// A window test whose join prompt is answered by a script.
class PromptedWindowTest : public WindowTest {
public:
    void SetUp() override {
        WindowTest::SetUp();
        script = std::make_unique<PromptScript>(prompt);
    }
    void TearDown() override {
        script.reset();
        WindowTest::TearDown();
    }

    std::unique_ptr<PromptScript> script;
};

}  // namespace quillet::test
