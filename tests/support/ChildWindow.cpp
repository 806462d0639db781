#include "support/ChildWindow.h"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "app/MainForm.h"
#include "files/ChunkedCopy.h"
#include "platform/Controls.h"
#include "platform/Signals.h"

namespace quillet::test {

std::optional<std::string> PrintedAnswers::RunFileDialog(QWidget*, const TFileDialog&) {
    if (paths.empty()) return std::nullopt;
    std::string path = paths.front();
    paths.pop_front();
    return path;
}

void PrintedAnswers::ShowMessage(QWidget*, const std::string&, const std::string& text, MessageIcon) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

bool PrintedAnswers::AskQuestion(QWidget*, const std::string&, const std::string& text) {
    std::printf("? %s\n", text.c_str());
    std::fflush(stdout);
    return false;
}

std::optional<std::vector<std::string>> ChildArguments(int argc, char** argv, int fewest, int most) {
    if (argc - 1 < fewest || argc - 1 > most) return std::nullopt;
    return std::vector<std::string>(argv + 1, argv + argc);
}

int RunChildWindow(int argc, char** argv, const std::string& bufferSize,
                   const std::function<QPushButton*(THlavniOkno& window, PrintedAnswers& answers)>& prepare) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    SetupApplicationLook();
    InstallTerminationHandlers();
    PrintedAnswers answers;
    InstallSeam(&answers);
    THlavniOkno window;
    // Through the buffer: the run takes many steps, a signal may come between.
    window.Tuned.runs.kernelCopy = KernelCopyBytes(0);
    window.show();
    SetTextOf(window.EditBufferSize, bufferSize);
    QPushButton* start = prepare(window, answers);
    if (!start->isEnabled()) return 3;
    QTimer::singleShot(0, [start] {
        start->click();
        QCoreApplication::exit(0);
    });
    const int code = QApplication::exec();
    InstallSeam(nullptr);
    return ExitStatus(code);
}

}  // namespace quillet::test
