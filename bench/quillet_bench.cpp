// SPDX-License-Identifier: GPL-3.0-or-later
// Runs one split or one join through the real window and its handler,
// offscreen, and prints how long the copying took, the CPU time it used and
// the process's peak memory.
//   quillet_bench split INPUT PART_SIZE BASE_NAME [BUFFER_SIZE [sums|nosums|recovery|sums+recovery]]
//   quillet_bench join FIRST_PART TARGET [BUFFER_SIZE [delete|keep]]
// "sums" splits with "Vytvářet kontrolní součty" checked, "recovery" with
// "Vytvářet PAR2" (neither by default).
// A join checks its parts whenever a list of sums lies beside them.
// "delete" joins with "Mazat již spojené soubory?" checked. With either word
// the time runs to the end of the run, so that what it does after the last
// part (flushing the target, deleting parts) counts.
// A join ends at the question after the last part, answered with "finish";
// its time runs until that question comes up.
#include <sys/resource.h>

#include <chrono>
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
#include "app/MergeForm.h"
#include "platform/Controls.h"
#include "platform/Ui.h"

namespace {

// Answers the file dialogs in order; any message but that of a verified
// join is a failed run.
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
        // A join checked against its list ends by saying so.
        if (text.rfind("Všechny soubory jsou spojeny", 0) == 0) return;
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        ++messages;
    }
    bool AskQuestion(QWidget*, const std::string& caption, const std::string& text) override {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        ++messages;
        return false;
    }
};

long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// User and system time of the process so far, in seconds: the runs work on a
// thread of their own while the window's thread waits.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: quillet_bench split INPUT PART_SIZE BASE_NAME [BUFFER_SIZE [sums|nosums|recovery|sums+recovery]]\n"
                 "       quillet_bench join FIRST_PART TARGET [BUFFER_SIZE [delete|keep]]\n");
    return 2;
}

using Clock = std::chrono::steady_clock;

// Notes when the join prompt is first asked and answers it with "finish" as
// soon as it shows; nothing polls while the run works, as the window's
// thread is free then and would spend the processor's time.
class FinishAtPrompt final : public QObject {
public:
    explicit FinishAtPrompt(quillet::TMergeOkno* prompt) : prompt_(prompt) { prompt_->installEventFilter(this); }
    // The question is set as the caption just before the prompt shows.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::WindowTitleChange && !asked) {
            asked = Clock::now();
            cpuAsked = CpuSeconds();
        }
        if (event->type() == QEvent::Show)
            QTimer::singleShot(0, prompt_, [this] { prompt_->Button2->click(); });
        return false;
    }
    std::optional<Clock::time_point> asked;
    double cpuAsked = 0;

private:
    quillet::TMergeOkno* prompt_;
};

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (argc < 2) return Usage();
    const std::string mode = argv[1];
    const bool split = mode == "split";
    if (!(split && argc >= 5) && !(mode == "join" && argc >= 4)) return Usage();
    const int bufferArg = split ? 5 : 4;
    const std::string buffer = argc > bufferArg ? argv[bufferArg] : "102400";
    QApplication app(argc, argv);
    quillet::SetupApplicationLook();
    Answers answers;
    quillet::InstallSeam(&answers);
    quillet::THlavniOkno window;
    quillet::TMergeOkno prompt(&window);
    window.SetMergeOkno(&prompt);
    quillet::SetTextOf(window.EditBufferSize, buffer);

    QPushButton* run = nullptr;
    if (split) {
        quillet::SetTextOf(window.ComboSplitSize, argv[3]);
        window.CheckBoxBat->setChecked(false);
        const std::string files = argc > 6 ? argv[6] : "";
        window.CheckBoxChecksums->setChecked(files == "sums" || files == "sums+recovery");
        window.CheckBoxRecovery->setChecked(files == "recovery" || files == "sums+recovery");
        answers.paths = {argv[2], argv[4]};
        window.ButtonOBrowse->click();
        window.ButtonSBrowse->click();
        run = window.ButtonSplit;
    } else {
        answers.paths = {argv[3], argv[2]};
        window.CheckBoxDelete->setChecked(argc > 5 && std::string(argv[5]) == "delete");
        window.ButtonMBrowse->click();
        run = window.ButtonAdd;
    }
    if (!run->isEnabled()) {
        std::fprintf(stderr, "the %s cannot start\n", mode.c_str());
        return 1;
    }
    FinishAtPrompt finisher(&prompt);
    const long before = PeakKiB();
    const double cpuBefore = CpuSeconds();
    const auto start = Clock::now();
    run->click();
    const bool toTheEnd = split || !finisher.asked || argc > 5;
    const auto end = toTheEnd ? Clock::now() : *finisher.asked;
    const double cpu = (toTheEnd ? CpuSeconds() : finisher.cpuAsked) - cpuBefore;
    const std::chrono::duration<double> took = end - start;
    std::printf("seconds=%.6f cpu=%.6f peak_kib=%ld peak_before_kib=%ld\n", took.count(), cpu, PeakKiB(), before);
    quillet::InstallSeam(nullptr);
    return answers.messages == 0 ? 0 : 1;
}
