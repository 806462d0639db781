#include "app/WindowJoinUi.h"

#include <QLineEdit>

#include "app/MainForm.h"
#include "app/MergeForm.h"
#include "files/Numbers.h"
#include "platform/Controls.h"
#include "platform/Ui.h"
#include "platform/WorkRun.h"

namespace quillet {

JoinUi::Choice WindowJoinUi::Ask(const JoinQuestion& question) {
    Choice choice = Choice::Finish;
    run_.OnWindowThread([&] {
        ShowCounters();
        w_.ShowWaiting(w_.ButtonAdd);
        // Without a prompt to ask there is nothing to decide: finish.
        if (!w_.MergeOkno) return;
        w_.MergeOkno->Ask(ToQ(question.caption));
        if (w_.MergeOkno->AddAnother) choice = Choice::AddAnother;
    });
    return choice;
}

std::string WindowJoinUi::PickPart(PartPick which) {
    std::string picked;
    run_.OnWindowThread([&] {
        ShowCounters();
        w_.ShowWaiting(w_.ButtonAdd);
        w_.OpenDialogMerge.Title = PickTitle(which);
        // A first part the program was opened with is proposed in the box.
        if (which != PartPick::First) w_.OpenDialogMerge.FileName.clear();
        const bool confirmed = w_.OpenDialogMerge.Execute(&w_);
        // The configured open folder steers the first pick after start-up only.
        w_.OpenDialogMerge.InitialDir.clear();
        // A cancelled dialog picks nothing, whatever name it held.
        if (confirmed) picked = w_.OpenDialogMerge.FileName;
    });
    return picked;
}

void WindowJoinUi::PartJoined(const JoinCounters& counters) {
    const Clock::time_point now = Clock::now();
    {
        const std::lock_guard lock(mutex_);
        unshown_ = counters;
        if (now - posted_ < kEvery) return;
        posted_ = now;
    }
    run_.Post([this] { ShowCounters(); });
}

void WindowJoinUi::ShowCounters() {
    std::optional<JoinCounters> counters;
    {
        const std::lock_guard lock(mutex_);
        counters.swap(unshown_);
    }
    if (!counters) return;
    SetTextOf(w_.EditMerged, ShowNumber(counters->joined));
    SetTextOf(w_.EditLastFileMerge, counters->lastPart);
    SetTextOf(w_.EditSizeMerge, ShowNumber(counters->total));
}

bool WindowJoinUi::Confirm(const JoinConfirm& question) {
    bool yes = false;
    run_.OnWindowThread([&] {
        ShowCounters();
        w_.ShowWaiting(w_.ButtonAdd);
        yes = AskYesNo(&w_, question.caption);
    });
    return yes;
}

void WindowJoinUi::Tell(const std::string& message) {
    run_.OnWindowThread([&] {
        ShowCounters();
        w_.ShowWaiting(w_.ButtonAdd);
        ShowFailure(&w_, message);
    });
}

}  // namespace quillet
