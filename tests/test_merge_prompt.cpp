// SPDX-License-Identifier: GPL-3.0-or-later
// The join prompt: its two answers, the close box, keys and placement.
#include <QPushButton>
#include <QTest>

#include "platform/Geometry.h"
#include "support/WindowFixture.h"

namespace quillet::test {
namespace {

using JoinPrompt = WindowTest;

struct AnswerCase {
    const char* what;
    std::function<void(TMergeOkno*)> answer;
    bool addAnother;
    bool finish;
};

TEST_F(JoinPrompt, EveryWayOfAnsweringSetsOneFlag) {
    const AnswerCase cases[] = {
        {"click add", [](TMergeOkno* p) { QTest::mouseClick(p->Button1, Qt::LeftButton); }, true, false},
        {"click finish", [](TMergeOkno* p) { QTest::mouseClick(p->Button2, Qt::LeftButton); }, false, true},
        {"close box", [](TMergeOkno* p) { p->close(); }, false, true},
        {"Alt+P", [](TMergeOkno* p) { QTest::keyClick(p, Qt::Key_P, Qt::AltModifier); }, true, false},
        {"Alt+D", [](TMergeOkno* p) { QTest::keyClick(p, Qt::Key_D, Qt::AltModifier); }, false, true},
        {"letter D on a button",
         [](TMergeOkno* p) {
             p->Button1->setFocus();
             QTest::keyClick(p->Button1, Qt::Key_D);
         },
         false, true},
        {"Enter on the focused finish button",
         [](TMergeOkno* p) {
             p->Button2->setFocus();
             QTest::keyClick(p->Button2, Qt::Key_Return);
         },
         false, true},
        {"Escape first does nothing",
         [](TMergeOkno* p) {
             QTest::keyClick(p->focusWidget() ? p->focusWidget() : p, Qt::Key_Escape);
             QApplication::processEvents();
             EXPECT_TRUE(p->isVisible());
             QTest::mouseClick(p->Button1, Qt::LeftButton);
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Flags left over from an earlier answer must not leak into this one.
        prompt->AddAnother = true;
        prompt->Finish = true;
        bool clearedWhenShown = false;
        WhenShown(prompt, [&] {
            clearedWhenShown = !prompt->AddAnother && !prompt->Finish;
            c.answer(prompt);
        });
        prompt->Ask(QStringLiteral("film.avi.004 nenalezen. Co teď?"));
        EXPECT_TRUE(clearedWhenShown);
        EXPECT_FALSE(prompt->isVisible());
        EXPECT_EQ(prompt->AddAnother, c.addAnother);
        EXPECT_EQ(prompt->Finish, c.finish);
        EXPECT_EQ(prompt->windowTitle(), QStringLiteral("film.avi.004 nenalezen. Co teď?"));
    }
}

TEST_F(JoinPrompt, EnterPressesTheButtonUsedLast) {
    QWidget* focusAtFirst = nullptr;
    WhenShown(prompt, [&] {
        focusAtFirst = QApplication::focusWidget();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    prompt->Ask(QStringLiteral("a"));
    EXPECT_EQ(focusAtFirst, prompt->Button1);
    EXPECT_TRUE(prompt->Finish);

    QWidget* focusLater = nullptr;
    WhenShown(prompt, [&] {
        focusLater = QApplication::focusWidget();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    });
    prompt->Ask(QStringLiteral("b"));
    EXPECT_EQ(focusLater, prompt->Button2);
    EXPECT_TRUE(prompt->Finish);
    EXPECT_FALSE(prompt->AddAnother);
}

TEST_F(JoinPrompt, CentresOverTheMainWindowWhereverItIs) {
    EXPECT_EQ(prompt->size(), QSize(325, 52));
    EXPECT_EQ(prompt->minimumSize(), prompt->maximumSize());
    EXPECT_FALSE(prompt->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    for (QPoint at : {QPoint(37, 91), QPoint(0, 0), QPoint(400, 250), QPoint(3, 501)}) {
        SCOPED_TRACE(QStringLiteral("%1,%2").arg(at.x()).arg(at.y()).toStdString());
        window->move(at);
        QApplication::processEvents();
        QPoint shownAt;
        WhenShown(prompt, [&] {
            shownAt = prompt->frameGeometry().topLeft();
            prompt->Button2->click();
        });
        prompt->Ask(QStringLiteral("x"));
        const QRect main = window->frameGeometry();
        const QRect own = prompt->frameGeometry();
        EXPECT_EQ(shownAt.x(), main.width() / 2 + main.left() - own.width() / 2);
        EXPECT_EQ(shownAt.y(), main.height() / 2 + main.top() - own.height() / 2);
    }
}

TEST(CentreOf, TruncatesHalvesTowardZero) {
    struct Case {
        QRect area;
        QSize outer;
        QPoint expected;
    };
    const Case cases[] = {
        {{37, 91, 391, 309}, {329, 56}, {37 + 195 - 164, 91 + 154 - 28}},
        {{0, 0, 800, 600}, {391, 309}, {400 - 195, 300 - 154}},
        // Left of and above the screen: -101 + 195 - 164 = -70, not -71.
        {{-101, -7, 391, 309}, {329, 56}, {-70, 119}},
        {{-500, -400, 391, 309}, {329, 57}, {-469, -274}},
        {{10, 10, 1, 1}, {3, 3}, {9, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(CentreOf(c.area, c.outer), c.expected);
}

}  // namespace
}  // namespace quillet::test
