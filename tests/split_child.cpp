// SPDX-License-Identifier: GPL-3.0-or-later
// Not a test: a real window that splits one file and ends, for tests that
// kill it or send it signals in the middle of the run.
//   quillet_split_child INPUT PART_SIZE BASE_NAME BUFFER_SIZE [hidden]
// Copies through the buffer only, so that it is slow enough to be caught in
// the middle; "hidden" writes parts under hidden names, as where the file
// system has no unnamed files. Prints every message the window shows, one
// per line.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "app/MainForm.h"
#include "files/ChunkedCopy.h"
#include "files/FileIo.h"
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
    if (argc != 5 && argc != 6) return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    quillet::LimitKernelCopy(0);
    quillet::UseNamedNewFiles(argc == 6 && std::string(argv[5]) == "hidden");
    QApplication app(argc, argv);
    quillet::SetupApplicationLook();
    quillet::InstallTerminationHandlers();
    Answers answers;
    quillet::InstallSeam(&answers);
    quillet::THlavniOkno window;
    window.show();
    quillet::SetTextOf(window.EditBufferSize, argv[4]);
    window.CheckBoxBat->setChecked(true);
    quillet::SetTextOf(window.ComboSplitSize, argv[2]);
    answers.paths = {argv[1], argv[3]};
    window.ButtonOBrowse->click();
    window.ButtonSBrowse->click();
    if (!window.ButtonSplit->isEnabled()) return 3;
    QTimer::singleShot(0, [&] {
        window.ButtonSplit->click();
        QCoreApplication::exit(0);
    });
    const int code = QApplication::exec();
    quillet::InstallSeam(nullptr);
    return quillet::ExitStatus(code);
}
