// Runs one split through the real window and its handler, offscreen, and
// prints how long the handler took and the process's peak memory.
//   quillet_bench split INPUT PART_SIZE BASE_NAME [BUFFER_SIZE]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "app/MainForm.h"
#include "app/MergeForm.h"
#include "platform/Controls.h"
#include "platform/Ui.h"

namespace {

// Answers the file dialogs in order; any message is a failed run.
class Answers final : public quillet::DialogSeam {
public:
    std::deque<std::string> paths;
    int messages = 0;

    std::optional<std::string> RunFileDialog(QWidget*, const quillet::TFileDialog&) override {
        if (paths.empty()) return std::nullopt;
        std::string path = paths.front();
        paths.pop_front();
        return path;
    }
    void ShowMessage(QWidget*, const std::string& caption, const std::string& text, quillet::MessageIcon) override {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        ++messages;
    }
};

long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int Usage() {
    std::fprintf(stderr, "usage: quillet_bench split INPUT PART_SIZE BASE_NAME [BUFFER_SIZE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (argc < 5 || std::string(argv[1]) != "split") return Usage();
    const std::string buffer = argc > 5 ? argv[5] : "102400";
    QApplication app(argc, argv);
    quillet::SetupApplicationLook();
    Answers answers;
    quillet::InstallSeam(&answers);
    quillet::THlavniOkno window;
    quillet::TMergeOkno prompt(&window);
    window.SetMergeOkno(&prompt);

    quillet::SetTextOf(window.EditBufferSize, buffer);
    quillet::SetTextOf(window.ComboSplitSize, argv[3]);
    window.CheckBoxBat->setChecked(false);
    answers.paths = {argv[2], argv[4]};
    window.ButtonOBrowse->click();
    window.ButtonSBrowse->click();
    if (!window.ButtonSplit->isEnabled()) {
        std::fprintf(stderr, "the plan does not allow this split\n");
        return 1;
    }
    const long before = PeakKiB();
    const auto start = std::chrono::steady_clock::now();
    window.ButtonSplit->click();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("seconds=%.4f peak_kib=%ld peak_before_kib=%ld\n", took.count(), PeakKiB(), before);
    quillet::InstallSeam(nullptr);
    return answers.messages == 0 ? 0 : 1;
}
