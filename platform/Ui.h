// SPDX-License-Identifier: GPL-3.0-or-later
// What the window logic asks of the framework beyond the widgets themselves:
// file dialogs, message boxes, the standard error report and the dispatcher
// that keeps every exception out of Qt's event loop.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QString>

class QWidget;

namespace quillet {

inline constexpr const char* kApplicationTitle = "Quillet v 2.0";
inline constexpr const char* kFailureCaption = "Pozor!";

QString ToQ(const std::string& text);
std::string FromQ(const QString& text);

struct DialogOptions {
    bool HideReadOnly = true;
    bool PathMustExist = false;
    bool FileMustExist = false;
    bool OverwritePrompt = false;
};

// A file dialog as the logic sees it: a title, an initial folder and the file
// name it holds. Running it changes the file name only when confirmed.
class TFileDialog {
public:
    enum class Kind { Open, Save };

    TFileDialog(Kind kind, std::string title, DialogOptions options)
        : kind(kind), Title(std::move(title)), Options(options) {}

    bool Execute(QWidget* parent);

    Kind kind;
    std::string Title;
    std::string InitialDir;
    std::string FileName;
    DialogOptions Options;
};

// The folder a dialog shows first: its initial folder, else the folder of
// the name it holds, else the folder last used in a file dialog (in this run
// or, kept beside the settings, the last one); empty for the system's choice.
std::string StartFolder(const TFileDialog& dialog);

enum class MessageIcon { None, Error };

// The one place where the program meets modal file dialogs and message boxes;
// tests install their own with scripted answers.
class DialogSeam {
public:
    virtual ~DialogSeam() = default;
    // The chosen full path, or nothing when the user cancelled.
    virtual std::optional<std::string> RunFileDialog(QWidget* parent, const TFileDialog& dialog) = 0;
    virtual void ShowMessage(QWidget* parent, const std::string& caption, const std::string& text,
                             MessageIcon icon) = 0;
    // Yes and No, No when in doubt; true for yes.
    virtual bool AskQuestion(QWidget* parent, const std::string& caption, const std::string& text) = 0;
};

DialogSeam& CurrentSeam();
// nullptr brings back the real dialogs.
void InstallSeam(DialogSeam* seam);

// "Pozor!", an OK button and no icon.
void ShowFailure(QWidget* parent, const std::string& text);

// A question in the failure message's form, with Yes and No.
bool AskYesNo(QWidget* parent, const std::string& text);

// The report for an exception that escaped: its message and a full stop.
void ShowErrorReport(QWidget* parent, const std::string& message);

// Runs an event handler; whatever it throws is reported, never passed on.
void Dispatch(QWidget* owner, const std::function<void()>& handler) noexcept;

}  // namespace quillet
