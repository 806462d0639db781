// SPDX-License-Identifier: GPL-3.0-or-later
// The join prompt: its two answers, the close box, keys and placement.
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "platform/Geometry.h"
#include "support/WindowFixture.h"

namespace quillet::test {
namespace {

using JoinPrompt = WindowTest;

// One way of answering the prompt and the flags it must leave. In each row of the table exactly
// one of addAnother and finish is true, so a row checks both that the right flag is set and that
// the other stays clear.
struct AnswerCase {
    const char* what;
    // Runs while the prompt is up, from inside Ask, and has to end with the prompt answered, since
    // the test goes on only once Ask returns.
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
             // No Alt here: the plain letter goes to Button1, yet the expected answer is Finish,
             // so the letter must choose Button2 and not press the button that has the focus.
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
             // focusWidget() is null when no child has taken the focus; the key then goes to the
             // prompt itself.
             QTest::keyClick(p->focusWidget() ? p->focusWidget() : p, Qt::Key_Escape);
             // Lets a close or hide that Escape might have queued take effect, so that the
             // visibility check cannot pass too early.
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
        // Hooked up before Ask, because the callback has to run while Ask waits. The flags are
        // read there first: once Ask returns they hold the answer, and whether they had been
        // cleared can no longer be seen.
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
        // Tab moves the focus from Button1 to Button2. The next line asks for the focus widget
        // afresh; sending Return to the one saved in focusAtFirst would press Button1.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    prompt->Ask(QStringLiteral("a"));
    EXPECT_EQ(focusAtFirst, prompt->Button1);
    EXPECT_TRUE(prompt->Finish);

    QWidget* focusLater = nullptr;
    // The same prompt is asked again without a Tab, so focus on Button2 can only come from the
    // earlier answer. Key_Enter is the keypad's key, where the first round used Key_Return.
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
    // Equal limits mean that the user cannot resize the prompt.
    EXPECT_EQ(prompt->minimumSize(), prompt->maximumSize());
    EXPECT_FALSE(prompt->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    for (QPoint at : {QPoint(37, 91), QPoint(0, 0), QPoint(400, 250), QPoint(3, 501)}) {
        SCOPED_TRACE(QStringLiteral("%1,%2").arg(at.x()).arg(at.y()).toStdString());
        window->move(at);
        QApplication::processEvents();
        // Placed before it shows, so that a window manager keeps that place.
        struct AtShow : QObject {
            QPoint at;
            // Records the position at the moment of the Show event and returns false, so the
            // prompt still handles the event itself. The cast holds because the filter is
            // installed on the prompt alone.
            bool eventFilter(QObject* watched, QEvent* event) override {
                if (event->type() == QEvent::Show) at = static_cast<QWidget*>(watched)->pos();
                return false;
            }
        } atShow;
        prompt->installEventFilter(&atShow);
        QPoint shownAt;
        WhenShown(prompt, [&] {
            shownAt = prompt->frameGeometry().topLeft();
            prompt->Button2->click();
        });
        prompt->Ask(QStringLiteral("x"));
        const QRect main = window->frameGeometry();
        const QRect own = prompt->frameGeometry();
        // Each width is halved on its own in whole numbers, as in the CentreOf cases below;
        // halving the difference instead can be one pixel off.
        EXPECT_EQ(shownAt.x(), main.width() / 2 + main.left() - own.width() / 2);
        EXPECT_EQ(shownAt.y(), main.height() / 2 + main.top() - own.height() / 2);
        prompt->removeEventFilter(&atShow);
        // Equal positions show that the prompt was already in place at its Show event and was not
        // moved there afterwards.
        EXPECT_EQ(atShow.at, shownAt);
    }
}

// A question too long for a title bar gets the short caption, and the join
// page shows the whole of it below the prompt while the prompt waits; the
// prompt's accessible name is always the whole question. The design's
// questions keep their captions; the prompt keeps its size and buttons.
TEST_F(JoinPrompt, LongQuestionsShowWholeOnTheJoinPageBesideTheirPrompt) {
    struct Case {
        const char* question;
        bool caption;  // the whole question is the caption
    };
    const Case cases[] = {
        {"film.avi.004 nenalezen. Co teď?", true},
        {"Co chcete nyní udělat?", true},
        {"Všechny soubory jsou spojeny. Co teď?", true},
        {"Všechny soubory jsou spojeny a kontrolní součty souhlasí (obnovených souborů: 1). Co teď?", false},
        {"x.4 nenalezen, kontrolní součty spojených souborů souhlasí. Co teď?", false},
        {"film.avi.004 není v seznamu kontrolních součtů. Co teď?", false},
        {"dovolena_u_more_2019_cela_rodina_kamera2.avi.004 nenalezen, kontrolní součty souborů ze seznamu souhlasí "
         "(obnovených souborů: 2). Co teď?",
         false},
    };
    // A child counts as visible only when its ancestors are, so the join page has to be the
    // current one for isVisible() to tell anything about the label.
    ShowPage(1);
    auto* whole = Find<QLabel>("Label15");
    auto* counters = Find<QWidget>("GroupBox6");
    // isHidden() looks at the label's own state, so unlike isVisible() it would not be satisfied
    // merely by another page being in front.
    EXPECT_TRUE(whole->isHidden());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        const QString question = QString::fromUtf8(c.question);
        QString caption, name, shown;
        bool visible = false, fits = false, clear = false;
        // Everything about the label is gathered while the prompt waits, since the label is hidden
        // again after the answer. The flags start false and the strings empty, so a callback that
        // never ran fails the checks.
        WhenShown(prompt, [&] {
            caption = prompt->windowTitle();
            name = prompt->accessibleName();
            visible = whole->isVisible();
            shown = whole->text();
            fits = whole->heightForWidth(whole->width()) <= whole->height();
            // On the page, below the counters, and not under the prompt.
            const QRect onScreen(whole->mapToGlobal(QPoint(0, 0)), whole->size());
            clear = !onScreen.intersects(prompt->frameGeometry()) &&
                    whole->parentWidget()->rect().contains(whole->geometry()) &&
                    whole->geometry().top() >= counters->geometry().bottom();
            prompt->Button2->click();
        });
        prompt->Ask(question);
        EXPECT_EQ(name, question);
        EXPECT_EQ(prompt->size(), QSize(325, 52));
        // Across, 4 + 157 + 3 + 157 + 4 makes the prompt's width of 325; a change to one button's
        // place or width has to keep that sum.
        EXPECT_EQ(prompt->Button1->geometry(), QRect(4, 4, 157, 45));
        EXPECT_EQ(prompt->Button2->geometry(), QRect(164, 4, 157, 45));
        if (c.caption) {
            EXPECT_EQ(caption, question);
            EXPECT_FALSE(visible);
        } else {
            EXPECT_EQ(caption, QStringLiteral("Co teď?"));
            EXPECT_TRUE(visible);
            EXPECT_EQ(shown, question);
            EXPECT_TRUE(fits);
            EXPECT_TRUE(clear);
        }
        // Gone again once it is answered.
        EXPECT_TRUE(whole->isHidden());
    }
}

// The 800 by 600 case tells the order of halving: 800 / 2 - 391 / 2 = 400 - 195 = 205, while (800
// - 391) / 2 gives 204. In the last case the outer size exceeds the area, and 10 + 0 - 1 = 9 puts
// it above and to the left.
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
