/*
 * Drives the main window and join prompt as a user would, with settings kept in the test's own
 * folder. SetUp redirects the configuration before the windows are built; the helpers then find
 * controls by object name and send them mouse and key events. TearDown checks that the scripted
 * dialogs were used up as planned, and only then destroys the window. RunEventLoop and WhenShown
 * work together for modal windows: an action is queued first and runs once a loop is turning.
 */
#include "support/WindowFixture.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "platform/Controls.h"
#include "support/OwnHome.h"

#include <cstdlib>

namespace quillet::test {

void WindowTest::SetUp() {
    // Never the real user's settings.
    ::setenv("XDG_CONFIG_HOME", ConfigHome().c_str(), 1);
    // A test that clears createInSetUp must call CreateWindows itself before Find or Text, since
    // window is null until then.
    if (createInSetUp) CreateWindows();
}

std::string WindowTest::ConfigHome() const {
    return dir / "config";
}

std::string WindowTest::SettingsFile() const {
    return ConfigHome() + "/quillet/registry.reg";
}

void WindowTest::CreateWindows() {
    window = std::make_unique<THlavniOkno>(nullptr, tuning);
    prompt = new TMergeOkno(window.get());
    window->SetMergeOkno(prompt);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
}

void WindowTest::TearDown() {
    EXPECT_EQ(dialogs.PendingAnswers(), 0u) << "scripted dialog answers left unused";
    EXPECT_EQ(dialogs.unexpectedDialogs, 0) << "a file dialog came up that the test did not expect";
    // The window goes while XDG_CONFIG_HOME still names the test's folder, so settings saved on
    // the way out would land there.
    window.reset();
    // The next test starts where the run's home is, not in this one's folder.
    ::setenv("XDG_CONFIG_HOME", OwnHome::ConfigFolder().c_str(), 1);
}

void WindowTest::ShowPage(int index) {
    auto* pages = Find<QTabWidget>("PageControl");
    pages->setCurrentIndex(index);
    QApplication::processEvents();
}

void WindowTest::Click(QWidget* widget) {
    QTest::mouseClick(widget, Qt::LeftButton);
}

void WindowTest::TypeInto(QWidget* widget, const QString& text) {
    QWidget* target = widget;
    if (auto* combo = qobject_cast<QComboBox*>(widget)) target = combo->lineEdit();
    target->setFocus(Qt::MouseFocusReason);
    // With the old text selected, the first key replaces it; an empty text sends no key and leaves
    // it standing.
    if (auto* edit = qobject_cast<QLineEdit*>(target)) edit->selectAll();
    QTest::keyClicks(target, text);
}

void WindowTest::PressKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers) {
    QTest::keyClick(widget, static_cast<Qt::Key>(key), modifiers);
}

void WindowTest::ChooseItem(QComboBox* combo, int index) {
    combo->setFocus(Qt::TabFocusReason);
    // From the first item: an arrow key moves from where the list stands.
    for (int i = 0; i < combo->count() && combo->currentIndex() != 0; ++i) PressKey(combo, Qt::Key_Up);
    // With nothing chosen the index is -1 and Up cannot change it; one Down then reaches item 0.
    // From item 3 to index 2 it takes three Ups and two Downs.
    if (combo->currentIndex() != 0) PressKey(combo, Qt::Key_Down);
    for (int i = 0; i < index; ++i) PressKey(combo, Qt::Key_Down);
    EXPECT_EQ(combo->currentIndex(), index);
}

std::string WindowTest::Text(const char* name) const {
    QWidget* widget = window->findChild<QWidget*>(QString::fromLatin1(name));
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return TextOf(edit);
    if (auto* combo = qobject_cast<QComboBox*>(widget)) return TextOf(combo);
    if (auto* label = qobject_cast<QLabel*>(widget)) return FromQ(label->text());
    ADD_FAILURE() << "no text control " << name;
    return {};
}

int WindowTest::RunEventLoop(int limitMs) {
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    limit.start(limitMs);
    return QApplication::exec();
}

void WindowTest::WhenShown(QWidget* widget, std::function<void()> action) {
    // The timer and clock live on the heap because this call returns before the widget shows;
    // whichever branch ends the wait frees both.
    auto* poll = new QTimer;
    auto* clock = new QElapsedTimer;
    clock->start();
    QPointer<QWidget> target(widget);
    QObject::connect(poll, &QTimer::timeout, [=] {
        if (target && target->isVisible()) {
            // Stopped before anything else, because the waits below process events and would let
            // the timer fire again into this handler.
            poll->stop();
            poll->deleteLater();
            delete clock;
            EXPECT_TRUE(QTest::qWaitForWindowExposed(target));
            QApplication::processEvents();
            action();
        } else if (clock->elapsed() > 5000) {
            poll->stop();
            poll->deleteLater();
            delete clock;
            ADD_FAILURE() << "window never showed";
            if (target) target->close();
        }
    });
    poll->start(5);
}

}  // namespace quillet::test
