// SPDX-License-Identifier: GPL-3.0-or-later
// The small rules the window logic expects of its controls, where Qt's own
// behaviour differs from the classic one.
#pragma once

#include <functional>
#include <string>

class QComboBox;
class QLineEdit;
class QObject;
class QWidget;

namespace quillet {

std::string TextOf(const QLineEdit* edit);
// Runs the edit's change handler at once when the text differs.
void SetTextOf(QLineEdit* edit, const std::string& text);

std::string TextOf(const QComboBox* combo);
// Runs no change handler.
void SetTextOf(QComboBox* combo, const std::string& text);

// The handler runs on a change the user makes: typing, or an item chosen.
void OnUserChange(QComboBox* combo, std::function<void()> handler);

// Runs whenever the focus moves from the widget to another control of its
// window or the widget is hidden, also when nothing was typed; switching to
// another application does not count. Deleting the returned watcher stops it.
QObject* OnExit(QWidget* widget, std::function<void()> handler);

// Typing stops at maxLength characters; text set from code is never cut.
void LimitTyping(QLineEdit* edit, int maxLength);

// Access keys as on the classic desktop: besides Alt+letter, the letter
// alone presses a button while a button or check box has the focus, and
// Enter presses the focused button.
void InstallAccessKeys(QWidget* window);

// Style, font and palette the layout is drawn for.
void SetupApplicationLook();

}  // namespace quillet
