// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's part in the desktop: a file opened with the program or
// dropped on the window, and the names screen readers give its controls.
#include <filesystem>
#include <tuple>

#include <QApplication>
#include <QCheckBox>
#include <QSpinBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QUrl>

#include "app/MainForm.h"
#include "files/PathHelpers.h"
#include "join/JoinRun.h"
#include "platform/Controls.h"
#include "platform/Ui.h"

namespace quillet {
namespace {

// The one local file a drag carries; empty for anything else.
std::string DraggedFile(const QMimeData* data) {
    if (!data || !data->hasUrls()) return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.first().isLocalFile()) return {};
    return QFile::encodeName(urls.first().toLocalFile()).toStdString();
}

// A drop counts only while the window waits for the user: not during a run
// (whose gate holds drags back) nor under a message box or the join prompt.
bool TakesDrops() {
    return QApplication::activeModalWidget() == nullptr;
}

// The label's text without the arrow that points at the field.
QString NameFrom(const QLabel* label) {
    QString text = label->text();
    if (text.startsWith(QStringLiteral("<- "))) text.remove(0, 3);
    return text;
}

}  // namespace

void THlavniOkno::OpenFile(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
    const std::string file = error ? path : absolute.string();
    if (FileSizeOf(file) == -1) {
        ShowFailure(this, "Nemohu otevřít soubor " + file);
        return;
    }
    if (const auto target = ProposedTarget(file)) {
        // The target is proposed, not chosen: a target that holds data is
        // still asked about before the join empties it.
        PageControl->setCurrentWidget(TabSheet2);
        SaveDialogMerge.FileName = *target;
        SetTextOf(EditSaveMerge, SaveDialogMerge.FileName);
        ButtonAdd->setEnabled(true);
        OpenDialogMerge.FileName = file;
        return;
    }
    PageControl->setCurrentWidget(TabSheet1);
    OpenDialogSplit.FileName = file;
    UseSplitInput();
}

void THlavniOkno::dragEnterEvent(QDragEnterEvent* event) {
    if (TakesDrops() && !DraggedFile(event->mimeData()).empty()) event->acceptProposedAction();
}

void THlavniOkno::dragMoveEvent(QDragMoveEvent* event) {
    if (TakesDrops() && !DraggedFile(event->mimeData()).empty()) event->acceptProposedAction();
}

void THlavniOkno::dropEvent(QDropEvent* event) {
    const std::string file = DraggedFile(event->mimeData());
    if (!TakesDrops() || file.empty()) return;
    event->acceptProposedAction();
    Dispatch(this, [this, file] { OpenFile(file); });
}

void THlavniOkno::NameForScreenReaders() {
    const std::pair<QWidget*, QLabel*> named[] = {
        {EditOpenSplit, Label1},     {EditSaveSplit, Label2},     {ComboSplitSize, Label3},
        {EditDisksSplit, Label4},    {EditTrDisksSplit, Label5},  {EditRestSizeSplit, Label6},
        {EditSaveMerge, Label7},     {EditMerged, Label8},        {EditSizeMerge, Label9},
        {EditLastFileMerge, Label13}, {ComboInitSplit, Label12},  {EditOInitPath, Label11},
        {EditSInitPath, Label14},    {EditBufferSize, Label10},
    };
    // The name for readers that take it from the field; the buddy for those
    // that follow the label relation (a combo box's name is its text there).
    for (const auto& [field, label] : named) {
        field->setAccessibleName(NameFrom(label));
        label->setBuddy(field);
    }
    // Its text is short: readers say what it does, as the other boxes' texts do.
    CheckBoxRecovery->setAccessibleName(QStringLiteral("Vytvářet obnovovací data"));
    // The browse buttons share their caption: each is named by what it picks
    // and described by its dialog's title.
    const std::tuple<QPushButton*, const char*, const TFileDialog*> browse[] = {
        {ButtonOBrowse, "Nalistovat soubor určený k rozdělení", &OpenDialogSplit},
        {ButtonSBrowse, "Nalistovat rozdělený soubor", &SaveDialogSplit},
        {ButtonMBrowse, "Nalistovat soubor který vznikne spojením", &SaveDialogMerge},
    };
    for (const auto& [button, name, dialog] : browse) {
        button->setAccessibleName(QString::fromUtf8(name));
        button->setAccessibleDescription(ToQ(dialog->Title));
    }
    SpinRecoveryParts->setAccessibleName(QStringLiteral("Kolik dílů obnovovací data obnoví"));
    Memo1->setAccessibleName(PageControl->tabText(PageControl->indexOf(TabSheet4)));
    Image1->setAccessibleName(QStringLiteral("Quillet: brk a hromádka disket"));
}

}  // namespace quillet
