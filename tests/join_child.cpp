// SPDX-License-Identifier: GPL-3.0-or-later
// Not a test: a real window that joins one part into a target and ends, for
// tests that send it signals in the middle of the run.
//   quillet_join_child TARGET PART BUFFER_SIZE
// Copies through the buffer only, so that it is slow enough to be caught in
// the middle. Prints every message the window shows, one per line.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "app/MainForm.h"
#include "files/ChunkedCopy.h"
#include "platform/Controls.h"
#include "platform/Signals.h"
#include "platform/Ui.h"

namespace {

class Answers final : public quillet::DialogSeam {
public:
    std::deque<std::string> paths;
    std::optional<std::string> RunFileDialog(QWidget*, const quillet::TFileDialog&) override {
        if (paths.empty()) return std::nullopt;
        std::string path = paths.front();
        paths.pop_front();
        return path;
    }
    void ShowMessage(QWidget*, const std::string&, const std::string& text, quillet::MessageIcon) override {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    bool AskQuestion(QWidget*, const std::string&, const std::string& text) override {
        std::printf("? %s\n", text.c_str());
        std::fflush(stdout);
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    quillet::LimitKernelCopy(0);
    QApplication app(argc, argv);
    quillet::SetupApplicationLook();
    quillet::InstallTerminationHandlers();
    Answers answers;
    quillet::InstallSeam(&answers);
    quillet::THlavniOkno window;
    window.show();
    quillet::SetTextOf(window.EditBufferSize, argv[3]);
    answers.paths = {argv[1], argv[2]};
    window.ButtonMBrowse->click();
    if (!window.ButtonAdd->isEnabled()) return 3;
    QTimer::singleShot(0, [&] {
        window.ButtonAdd->click();
        QCoreApplication::exit(0);
    });
    const int code = QApplication::exec();
    quillet::InstallSeam(nullptr);
    return quillet::ExitStatus(code);
}
