// SPDX-License-Identifier: GPL-3.0-or-later
// The real main window and join prompt, shown offscreen, with scripted
// dialogs and a few input helpers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QString>
#include <gtest/gtest.h>

#include "app/MainForm.h"
#include "app/MergeForm.h"
#include "support/ScriptedDialogs.h"
#include "support/TempDir.h"

class QComboBox;
class QWidget;

namespace quillet::test {

class WindowTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Builds the windows; called by SetUp unless a test wants to prepare first.
    void CreateWindows();

    // XDG_CONFIG_HOME of the test, and the settings file under it.
    std::string ConfigHome() const;
    std::string SettingsFile() const;

    template <typename T>
    T* Find(const char* name) const {
        auto* widget = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    void ShowPage(int index);
    void Click(QWidget* widget);
    // Replaces the text as a user would: select all, then type.
    void TypeInto(QWidget* widget, const QString& text);
    void PressKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // Picks the combo box's item at index from its list with the arrow keys.
    void ChooseItem(QComboBox* combo, int index);
    std::string Text(const char* name) const;

    // Runs the program's event loop until something ends it, as the program
    // does; past the limit it ends with 99. Nothing of it outlives the call:
    // a limit left pending would end a later test's run.
    static int RunEventLoop(int limitMs);

    // Runs action once the widget is visible and painted, from inside the
    // modal loop that shows it. Fails the test if it never shows.
    static void WhenShown(QWidget* widget, std::function<void()> action);

    ScriptedDialogs dialogs;
    TempDir dir;
    // What the windows are made with; a run reads window->Tuned.
    WindowTuning tuning;
    std::unique_ptr<THlavniOkno> window;
    TMergeOkno* prompt = nullptr;
    bool createInSetUp = true;
};

}  // namespace quillet::test
