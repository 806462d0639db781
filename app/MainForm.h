// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: four pages, the picture and the exit button. It owns the
// working state of the split and the join; its handlers are thin glue
// between the controls and the logic folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "files/RunTuning.h"
#include "join/JoinRun.h"
#include "platform/RunNotice.h"
#include "platform/Ui.h"
#include "registry/Registry.h"
#include "split/SplitPlan.h"

class QCheckBox;
class QSpinBox;
class QComboBox;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTextEdit;

namespace quillet {

class TMergeOkno;
class TRegistry;

// How the window's runs go about their work, how long it waits for another
// copy's hold on the settings file, and from when a run is long: the
// program's own but in tests.
struct WindowTuning {
    RunTuning runs;
    std::chrono::milliseconds settingsLockWait = TRegistry::kLockWait;
    // A run shorter than this is not told to a user who is elsewhere.
    RunNotice::Clock::duration noticeAfter = RunNotice::kLongRun;
};

class THlavniOkno : public QWidget {
public:
    explicit THlavniOkno(QWidget* parent = nullptr, WindowTuning tuning = {});
    ~THlavniOkno() override;

    // The join prompt is created after the main window and handed over here.
    void SetMergeOkno(TMergeOkno* prompt);

    // Handlers, as wired to the controls.
    void FormCreate();
    void ButtonExitClick();
    void ButtonOBrowseClick();
    void ButtonSBrowseClick();
    void ComboSplitSizeChange();
    void ButtonSplitClick();
    void ButtonMBrowseClick();
    void ButtonAddClick();
    void EditBufferSizeChange();
    void EditBufferSizeExit();
    void ButtonDefOptionsClick();
    void ButtonSOptionsClick();
    void ButtonCleanRegClick();

    void UpdateSplitInfo();
    void LoadDefaults();
    // While a run waits for the user: the working caption and the window
    // title without a percent, which would claim work is going on.
    void ShowWaiting(QPushButton* button);

    // A file the program was started with, or dropped on the window
    // (MainFormDesktop.cpp): the first part of a series (*.001) readies the
    // join page, any other file becomes the split's input.
    void OpenFile(const std::string& path);

    // Working state. Registry exists only while settings are loaded, saved
    // or wiped.
    std::unique_ptr<TRegistry> Registry;
    std::int64_t PartCount = 0;
    std::int64_t InputSize = 0;
    std::int64_t PartSize = 0;
    std::int64_t LastPartSize = 0;

    TFileDialog OpenDialogSplit;
    TFileDialog SaveDialogSplit;
    TFileDialog SaveDialogMerge;
    TFileDialog OpenDialogMerge;

    TMergeOkno* MergeOkno = nullptr;
    WindowTuning Tuned;  // read at each run

    QTabWidget* PageControl;
    QFrame* Bevel2;
    QLabel* Image1;
    QPushButton* ButtonExit;

    QWidget* TabSheet1;
    QGroupBox* GroupBox1;
    QLabel* Label1;
    QFrame* Bevel1;
    QLabel* SizeLabel;
    QLineEdit* EditOpenSplit;
    QPushButton* ButtonOBrowse;
    QLabel* Label2;
    QLineEdit* EditSaveSplit;
    QPushButton* ButtonSBrowse;
    QLabel* Label3;
    QComboBox* ComboSplitSize;
    QGroupBox* GroupBox2;
    QLineEdit* EditDisksSplit;
    QLabel* Label4;
    // Where Label4 stands, while the plan does not let the split start: why.
    QLabel* PlanReasonLabel;
    QLineEdit* EditTrDisksSplit;
    QLabel* Label5;
    QLineEdit* EditRestSizeSplit;
    QLabel* Label6;
    QPushButton* ButtonSplit;

    QWidget* TabSheet2;
    QGroupBox* GroupBox5;
    QLabel* Label7;
    QLineEdit* EditSaveMerge;
    QPushButton* ButtonMBrowse;
    QPushButton* ButtonAdd;
    QGroupBox* GroupBox6;
    QLineEdit* EditMerged;
    QLabel* Label8;
    QLineEdit* EditSizeMerge;
    QLabel* Label9;
    QLabel* Label13;
    QLineEdit* EditLastFileMerge;
    QLabel* Label15;

    QWidget* TabSheet3;
    QGroupBox* GroupBox3;
    QLabel* Label12;
    QComboBox* ComboInitSplit;
    QCheckBox* CheckBoxBat;
    QCheckBox* CheckBoxChecksums;
    QGroupBox* GroupBox4;
    QCheckBox* CheckBoxDelete;
    QGroupBox* GroupBox7;
    QLabel* Label11;
    QLineEdit* EditOInitPath;
    QLabel* Label14;
    QLineEdit* EditSInitPath;
    QCheckBox* CheckBoxRecovery;
    QSpinBox* SpinRecoveryParts;  // how many lost parts the recovery data rebuilds
    QLabel* Label10;
    QLineEdit* EditBufferSize;
    QPushButton* ButtonSOptions;
    QPushButton* ButtonCleanReg;
    QPushButton* ButtonDefOptions;

    QWidget* TabSheet4;
    QTextEdit* Memo1;

protected:
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool centred_ = false;
    QObject* bufferExitWatcher_ = nullptr;
    // The plan shown on the split page.
    SplitPlan shownPlan_;
    // Whether the join may empty its target without asking.
    TargetConsent mergeConsent_;
    void CreateControls();
    void WireEvents();
    void LoadStoredSettings();
    // After a run: the focus back where it was, or on the run's button;
    // never on "&Konec".
    void FocusAfterRun(QWidget* before, QWidget* runButton);
    // The working caption and the window title with how far a run is.
    void ShowWorking(QPushButton* button, std::int64_t done, std::int64_t planned);
    // The file held by OpenDialogSplit becomes the split's input.
    void UseSplitInput();
    // What screen readers call the fields and the picture (MainFormDesktop.cpp).
    void NameForScreenReaders();
};

}  // namespace quillet
