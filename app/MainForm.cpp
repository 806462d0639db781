/*
 * Builds the main window, with its pages for splitting, joining, settings and information, and
 * turns clicks and edits into runs. On the split page, choosing a file or changing the size leads
 * to UpdateSplitInfo, which works out the plan, shows it and decides whether the split button may
 * be pressed. On the join page, a chosen target opens the way to the join button. Both runs gather
 * their job from the controls and the dialogs' file names, go through WorkRun, then report the
 * end, while scope guards put the buttons, the title and the focus back. The store of settings is
 * opened only while they are loaded, saved or wiped.
 */
#include "app/MainForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>

#include "app/Artwork.h"
#include "app/InfoText.h"
#include "app/MergeForm.h"
#include "app/RunNotices.h"
#include "app/WindowJoinUi.h"
#include "files/Numbers.h"
#include "files/PathHelpers.h"
#include "files/ScopeExit.h"
#include "join/JoinRun.h"
#include "platform/Controls.h"
#include "platform/Geometry.h"
#include "platform/RunNotice.h"
#include "platform/WorkRun.h"
#include "registry/Registry.h"
#include "settings/BufferSize.h"
#include "settings/Defaults.h"
#include "settings/SettingsStore.h"
#include "split/SplitPlan.h"
#include "split/SplitRun.h"
#include "split/SplitSettings.h"

namespace quillet {
namespace {

// The settings store lives for one load, save or wipe, also when it fails.
auto StoreSession(std::unique_ptr<TRegistry>& slot, std::chrono::milliseconds lockWait) {
    // The caller has to keep the returned guard in a named variable: a guard that is dropped at
    // once would close the store before its first use. The guard refers to the slot, so the slot
    // must outlive it.
    slot = std::make_unique<TRegistry>(lockWait);
    return ScopeExit([&slot] { slot.reset(); });
}

// Kept as a constant because ShowWorking puts the percentage in front of it and the guards after a
// run set it again.
const QString kWindowTitle = QStringLiteral("Quillet 2.0 - vytvořil Tulvane Interactive");
constexpr const char* kStopQuestion = "Práce ještě není hotová -> přerušit ji?";

// How an edit takes part: shown only, shown but open to typing (the join's
// counters), or a field of its own that Tab visits.
enum class EditRole { Display, TypableDisplay, Field };

// Returns the widget in its own type, so that creating and placing it fit into one expression. The
// position is relative to the parent, here a page, a group or the window.
template <typename W>
W* Place(W* widget, const char* name, int left, int top, int width, int height) {
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

QLabel* MakeLabel(QWidget* parent, const char* name, int left, int top, int width, int height,
                  const char* text) {
    auto* label = Place(new QLabel(QString::fromUtf8(text), parent), name, left, top, width, height);
    // Liberation Sans is a little wider than the layout was drawn for: a text
    // that would not fit its label is drawn a few percent narrower, so that
    // it is neither cut nor reaches the control beside it.
    QFont font = label->font();
    // Narrows by one percent at a time and stops as soon as the text fits. The size hint follows
    // the font, so it is asked for again after each step. At 85 the loop ends in any case, so a
    // much longer text would still not fit.
    for (int stretch = 99; stretch >= 85 && label->sizeHint().width() > width; --stretch) {
        font.setStretch(stretch);
        label->setFont(font);
    }
    return label;
}

QPushButton* MakeButton(QWidget* parent, const char* name, int left, int top, int width, int height,
                        const char* text) {
    auto* button = Place(new QPushButton(QString::fromUtf8(text), parent), name, left, top, width, height);
    button->setAutoDefault(false);
    return button;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, int left, int top, int width, int height,
                    const char* text, EditRole role) {
    auto* edit = Place(new QLineEdit(QString::fromUtf8(text), parent), name, left, top, width, height);
    // Read-only and click focus together let the user select and copy a shown value, while Tab
    // passes it by.
    edit->setReadOnly(role == EditRole::Display);
    edit->setFocusPolicy(role == EditRole::Field ? Qt::StrongFocus : Qt::ClickFocus);
    return edit;
}

QGroupBox* MakeGroup(QWidget* parent, const char* name, int left, int top, int width, int height,
                     const char* title) {
    return Place(new QGroupBox(QString::fromUtf8(title), parent), name, left, top, width, height);
}

QComboBox* MakePartSizeCombo(QWidget* parent, const char* name, int left, int top, int width, int height) {
    auto* combo = Place(new QComboBox(parent), name, left, top, width, height);
    combo->setEditable(true);
    // A typed size must not join the presets, and without a completer the typed digits are not
    // extended to a preset that begins with them.
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->setCompleter(nullptr);
    for (const char* item : kPartSizePresets) combo->addItem(QString::fromUtf8(item));
    // The first item added to an empty box becomes the current one, so the choice and the text are
    // cleared for the box to start empty.
    combo->setCurrentIndex(-1);
    combo->setEditText(QString());
    return combo;
}

QCheckBox* MakeCheckBox(QWidget* parent, const char* name, int left, int top, int width, int height,
                        const char* text, Qt::CheckState state) {
    auto* box = Place(new QCheckBox(QString::fromUtf8(text), parent), name, left, top, width, height);
    box->setCheckState(state);
    // Liberation Sans is a little wider than the layout was drawn for: let the text fit.
    box->resize(std::max(width, box->sizeHint().width()), height);
    return box;
}

QFrame* MakeBevel(QWidget* parent, const char* name, int left, int top, int width, int height,
                  QFrame::Shadow shadow) {
    auto* bevel = Place(new QFrame(parent), name, left, top, width, height);
    bevel->setFrameStyle(QFrame::Panel | shadow);
    bevel->setLineWidth(1);
    return bevel;
}

QWidget* MakePage(QTabWidget* pages, const char* name, const char* caption) {
    // Made without a parent, because addTab makes the page a child of the tab widget, which then
    // owns it.
    auto* page = new QWidget;
    page->setObjectName(QString::fromLatin1(name));
    pages->addTab(page, QString::fromUtf8(caption));
    return page;
}

}  // namespace

// The title bar's buttons are listed one by one and leave out the one for maximising, in keeping
// with the fixed size. The order of the calls matters: the controls must exist before they are
// named and wired, and the settings are loaded last. The recovery box is thus already connected to
// its spin box when a stored value ticks it.
THlavniOkno::THlavniOkno(QWidget* parent, WindowTuning tuning)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      OpenDialogSplit(TFileDialog::Kind::Open, "Vyber soubor k rozdělení",
                      {.PathMustExist = true, .FileMustExist = true}),
      SaveDialogSplit(TFileDialog::Kind::Save, "Vyber cestu a zadej jméno pro rozdělený soubor",
                      {.PathMustExist = true}),
      SaveDialogMerge(TFileDialog::Kind::Save, "Zadej jméno a vyber cestu pro výsledný soubor",
                      {.PathMustExist = true, .OverwritePrompt = true}),
      OpenDialogMerge(TFileDialog::Kind::Open, "", {.PathMustExist = true, .FileMustExist = true}),
      Tuned(std::move(tuning)) {
    setObjectName(QStringLiteral("HlavniOkno"));
    setWindowTitle(kWindowTitle);
    setFixedSize(387, 305);
    CreateControls();
    NameForScreenReaders();
    WireEvents();
    InstallAccessKeys(this);
    setAcceptDrops(true);
    Dispatch(this, [this] { FormCreate(); });
}

THlavniOkno::~THlavniOkno() {
    // Taking the controls down moves the focus and changes texts: no handler
    // may run on a window that is half gone.
    delete bufferExitWatcher_;
    // The children are destroyed only in the base class, when the members of this class are
    // already gone. With their signals blocked, the connected handlers can no longer be called
    // then.
    for (QWidget* child : findChildren<QWidget*>()) child->blockSignals(true);
}

// Null is allowed and takes the prompt away; ButtonAddClick checks for it. Label15 must already
// exist, which holds once the constructor has run.
void THlavniOkno::SetMergeOkno(TMergeOkno* prompt) {
    MergeOkno = prompt;
    if (prompt) prompt->ShowWholeQuestionIn(Label15);
}

void THlavniOkno::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first show centres the window. After being hidden and shown again it stays where
    // the user has put it.
    if (centred_) return;
    centred_ = true;
    if (const QScreen* screen = this->screen()) move(CentreOf(screen->availableGeometry(), frameGeometry().size()));
}

// Positions are fixed pixels, as the window cannot be resized. Three buttons start disabled until
// their step makes sense: ButtonSBrowse until an input is chosen, ButtonSplit until the plan can
// be carried out, and ButtonAdd until the join has a target.
void THlavniOkno::CreateControls() {
    PageControl = Place(new QTabWidget(this), "PageControl", 0, 0, 325, 305);
    PageControl->tabBar()->setFocusPolicy(Qt::StrongFocus);
    Bevel2 = MakeBevel(this, "Bevel2", 328, 0, 57, 265, QFrame::Raised);
    Image1 = Place(new QLabel(this), "Image1", 332, 4, 49, 257);
    // Drawn at exactly the label's size, since a label does not scale its pixmap unless told to.
    Image1->setPixmap(SidePicture(49, 257));
    ButtonExit = MakeButton(this, "ButtonExit", 328, 268, 57, 37, "&Konec");
    ButtonExit->setToolTip(QStringLiteral("Ukončení programu"));

    // Rozdělení
    TabSheet1 = MakePage(PageControl, "TabSheet1", "Rozdělení");
    GroupBox1 = MakeGroup(TabSheet1, "GroupBox1", 0, 0, 317, 173, "Vstupní data");
    Label1 = MakeLabel(GroupBox1, "Label1", 8, 20, 127, 13, "Soubor určený k rozdělení:");
    Bevel1 = MakeBevel(GroupBox1, "Bevel1", 172, 12, 137, 21, QFrame::Sunken);
    // Sits inside Bevel1 and has to be created after it, because among siblings the later one lies
    // on top.
    SizeLabel = Place(new QLabel(QStringLiteral("velikost neznámá"), GroupBox1), "SizeLabel", 176, 16, 129, 13);
    SizeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont bold = SizeLabel->font();
    bold.setBold(true);
    SizeLabel->setFont(bold);
    EditOpenSplit = MakeEdit(GroupBox1, "EditOpenSplit", 8, 32, 301, 21, "", EditRole::Display);
    ButtonOBrowse = MakeButton(GroupBox1, "ButtonOBrowse", 248, 60, 61, 21, "&Nalistovat");
    Label2 = MakeLabel(GroupBox1, "Label2", 8, 72, 200, 13, "Rozdělený soubor (bude přidána přípona):");
    EditSaveSplit = MakeEdit(GroupBox1, "EditSaveSplit", 8, 88, 301, 21, "", EditRole::Display);
    ButtonSBrowse = MakeButton(GroupBox1, "ButtonSBrowse", 248, 112, 61, 21, "N&alistovat");
    ButtonSBrowse->setEnabled(false);
    Label3 = MakeLabel(GroupBox1, "Label3", 8, 128, 215, 13, "Maximální velikost rozděl. souborů (v Bytech):");
    ComboSplitSize = MakePartSizeCombo(GroupBox1, "ComboSplitSize", 8, 144, 301, 21);
    GroupBox2 = MakeGroup(TabSheet1, "GroupBox2", 0, 180, 225, 97, "Výstupní data (pečlivě zkontroluj)");
    EditDisksSplit = MakeEdit(GroupBox2, "EditDisksSplit", 8, 16, 73, 21, "0", EditRole::Display);
    Label4 = MakeLabel(GroupBox2, "Label4", 88, 20, 116, 13, "souborů bude vytvořeno");
    // In Label4's place, up to the group's edge.
    PlanReasonLabel = Place(new QLabel(GroupBox2), "PlanReasonLabel", Label4->x(), Label4->y(),
                            GroupBox2->width() - 8 - Label4->x(), Label4->height());
    // Shares its place with Label4, and UpdateSplitInfo shows just one of the two. With the group
    // 225 wide and Label4 at 88, this label is 129 wide.
    PlanReasonLabel->hide();
    EditTrDisksSplit = MakeEdit(GroupBox2, "EditTrDisksSplit", 8, 44, 73, 21, "0", EditRole::Display);
    Label5 = MakeLabel(GroupBox2, "Label5", 88, 48, 122, 13, "souborů o zvolené veliosti");
    EditRestSizeSplit = MakeEdit(GroupBox2, "EditRestSizeSplit", 8, 68, 73, 21, "0", EditRole::Display);
    Label6 = MakeLabel(GroupBox2, "Label6", 88, 72, 112, 13, "<- a jeden o této veliosti");
    ButtonSplit = MakeButton(TabSheet1, "ButtonSplit", 228, 184, 89, 93, "&Rozdělit");
    ButtonSplit->setEnabled(false);

    // Spojení
    TabSheet2 = MakePage(PageControl, "TabSheet2", "Spojení");
    GroupBox5 = MakeGroup(TabSheet2, "GroupBox5", 0, 4, 317, 125, "Vstupní data");
    Label7 = MakeLabel(GroupBox5, "Label7", 8, 16, 148, 13, "Soubor který vznikne spojením:");
    EditSaveMerge = MakeEdit(GroupBox5, "EditSaveMerge", 8, 32, 301, 21, "", EditRole::Display);
    ButtonMBrowse = MakeButton(GroupBox5, "ButtonMBrowse", 248, 56, 61, 21, "&Nalistovat");
    ButtonAdd = MakeButton(GroupBox5, "ButtonAdd", 8, 88, 301, 29, "&Vybrat první soubor");
    ButtonAdd->setEnabled(false);
    GroupBox6 = MakeGroup(TabSheet2, "GroupBox6", 0, 132, 317, 117, "Informace:");
    EditMerged = MakeEdit(GroupBox6, "EditMerged", 8, 16, 81, 21, "0", EditRole::Display);
    Label8 = MakeLabel(GroupBox6, "Label8", 96, 20, 100, 13, "souborů bylo spojeno");
    EditSizeMerge = MakeEdit(GroupBox6, "EditSizeMerge", 8, 44, 81, 21, "0", EditRole::TypableDisplay);
    Label9 = MakeLabel(GroupBox6, "Label9", 96, 48, 89, 13, "<- celková velikost");
    Label13 = MakeLabel(GroupBox6, "Label13", 8, 72, 117, 13, "Poslední přidaný soubor:");
    EditLastFileMerge = MakeEdit(GroupBox6, "EditLastFileMerge", 8, 88, 301, 21, "", EditRole::TypableDisplay);
    // Below the counters, clear of the join prompt over the window's centre:
    // the whole question while the prompt's caption is too short to hold it.
    Label15 = Place(new QLabel(TabSheet2), "Label15", 4, 251, 309, 26);
    Label15->setWordWrap(true);
    Label15->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label15->hide();

    // Konfigurace
    TabSheet3 = MakePage(PageControl, "TabSheet3", "Konfigurace");
    GroupBox3 = MakeGroup(TabSheet3, "GroupBox3", 0, 0, 317, 77, "Pro rozdělování");
    Label12 = MakeLabel(GroupBox3, "Label12", 8, 16, 209, 13, "Velikost pro rozdělení při spuštění programu:");
    ComboInitSplit = MakePartSizeCombo(GroupBox3, "ComboInitSplit", 8, 32, 301, 21);
    CheckBoxBat = MakeCheckBox(GroupBox3, "CheckBoxBat", 8, 56, 121, 17, "Vytvářet BAT soubor", Qt::Checked);
    // Beside "Vytvářet BAT soubor", in the group's free right half.
    CheckBoxChecksums = MakeCheckBox(GroupBox3, "CheckBoxChecksums", 148, 56, 161, 17, "Vytvářet kontrolní součty",
                                     Qt::Checked);
    GroupBox4 = MakeGroup(TabSheet3, "GroupBox4", 0, 80, 317, 41, "Pro spojování");
    CheckBoxDelete = MakeCheckBox(GroupBox4, "CheckBoxDelete", 8, 16, 165, 17, "Mazat již spojené soubory?", Qt::Unchecked);
    GroupBox7 = MakeGroup(TabSheet3, "GroupBox7", 0, 124, 317, 129, "Inicializační cesty a nastavení");
    Label11 = MakeLabel(GroupBox7, "Label11", 8, 16, 93, 13, "Cesta pro otevírání:");
    EditOInitPath = MakeEdit(GroupBox7, "EditOInitPath", 8, 28, 301, 21, "", EditRole::Field);
    Label14 = MakeLabel(GroupBox7, "Label14", 8, 56, 92, 13, "Cesta pro ukládání:");
    EditSInitPath = MakeEdit(GroupBox7, "EditSInitPath", 8, 72, 301, 21, "", EditRole::Field);
    // Left of the buffer size, in the room its label leaves.
    CheckBoxRecovery = MakeCheckBox(GroupBox7, "CheckBoxRecovery", 8, 102, 113, 17, "Vytvářet PAR2", Qt::Unchecked);
    CheckBoxRecovery->setToolTip(QStringLiteral("Vytvářet obnovovací data (PAR2)"));
    Label10 = MakeLabel(GroupBox7, "Label10", 124, 104, 127, 13, "Velikost bufferu (v Bytech):");
    EditBufferSize = MakeEdit(GroupBox7, "EditBufferSize", 256, 100, 53, 21, "", EditRole::Field);
    LimitTyping(EditBufferSize, 7);
    // Below "Obnovovací data", in the room the buttons leave: how many lost
    // parts the data rebuilds, for the box's splits only.
    SpinRecoveryParts = Place(new QSpinBox(TabSheet3), "SpinRecoveryParts", 8, 256, 45, 21);
    SpinRecoveryParts->setRange(1, kMostRecoveryParts);
    SpinRecoveryParts->setValue(DefaultSettings().recoveryParts);
    // Matches the recovery box, which starts unticked. From then on the box's toggled signal keeps
    // the two in step.
    SpinRecoveryParts->setEnabled(false);
    SpinRecoveryParts->setToolTip(QStringLiteral("Kolik ztracených nebo poškozených dílů obnovovací data obnoví"));
    ButtonSOptions = MakeButton(TabSheet3, "ButtonSOptions", 60, 256, 81, 21, "&Uložit");
    ButtonSOptions->setToolTip(QStringLiteral("Uloží konfiguraci do registrů Windows"));
    ButtonCleanReg = MakeButton(TabSheet3, "ButtonCleanReg", 148, 256, 81, 21, "Vyčistit registry");
    ButtonCleanReg->setToolTip(QStringLiteral("Smaže záznam v registrech (vhodné před odinstalováním apod.)"));
    ButtonDefOptions = MakeButton(TabSheet3, "ButtonDefOptions", 236, 256, 81, 21, "&Původní");

    // Informace
    TabSheet4 = MakePage(PageControl, "TabSheet4", "Informace");
    Memo1 = Place(new QTextEdit(TabSheet4), "Memo1", 0, 0, 317, 277);
    Memo1->setReadOnly(true);
    Memo1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    Memo1->setTabChangesFocus(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setLineWrapMode(QTextEdit::WidgetWidth);
    QFont memoFont(QStringLiteral("Liberation Sans"));
    // Replaces the family named in the constructor: Arial is tried first, and Liberation Sans
    // steps in where Arial is not installed.
    memoFont.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
    memoFont.setPixelSize(11);
    memoFont.setBold(true);
    Memo1->setFont(memoFont);
    // The palette is changed on a copy and set again, because palette() gives read access only.
    QPalette memoColours = Memo1->palette();
    memoColours.setColor(QPalette::Base, QColor(0, 0, 102));
    memoColours.setColor(QPalette::Text, QColor(255, 255, 0));
    Memo1->setPalette(memoColours);
    Memo1->document()->setDocumentMargin(2);
    Memo1->setPlainText(InfoText());
    // Centring belongs to the text blocks, and setPlainText replaces those, so it must follow the
    // text. This cursor is separate from the memo's own, so selecting the whole document marks
    // nothing on the screen.
    QTextCursor all(Memo1->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    all.mergeBlockFormat(centred);
    Memo1->moveCursor(QTextCursor::Start);

    PageControl->setCurrentIndex(0);

    // Display edits are left out, as Tab does not stop at them. A control added to the window
    // needs a place in this list, or its turn depends on when it was created.
    QWidget* order[] = {PageControl->tabBar(), ButtonOBrowse, ButtonSBrowse, ComboSplitSize, ButtonSplit,
                        ButtonMBrowse, ButtonAdd, ComboInitSplit, CheckBoxBat, CheckBoxChecksums, CheckBoxDelete,
                        EditOInitPath, EditSInitPath, CheckBoxRecovery, SpinRecoveryParts, EditBufferSize, ButtonSOptions, ButtonCleanReg,
                        ButtonDefOptions, Memo1, ButtonExit};
    // Links neighbours from front to back, so that each control already has its place when the
    // next one is put behind it. The 21 entries make 20 pairs.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

void THlavniOkno::WireEvents() {
    // The member pointer is copied into the lambdas, because the connection lives on after this
    // method has returned. The clicks wired here reach their handlers through Dispatch.
    auto wire = [this](QPushButton* button, void (THlavniOkno::*handler)()) {
        connect(button, &QPushButton::clicked, this, [this, handler] { Dispatch(this, [=, this] { (this->*handler)(); }); });
    };
    wire(ButtonExit, &THlavniOkno::ButtonExitClick);
    wire(ButtonOBrowse, &THlavniOkno::ButtonOBrowseClick);
    wire(ButtonSBrowse, &THlavniOkno::ButtonSBrowseClick);
    wire(ButtonSplit, &THlavniOkno::ButtonSplitClick);
    wire(ButtonMBrowse, &THlavniOkno::ButtonMBrowseClick);
    wire(ButtonAdd, &THlavniOkno::ButtonAddClick);
    wire(ButtonDefOptions, &THlavniOkno::ButtonDefOptionsClick);
    connect(CheckBoxRecovery, &QCheckBox::toggled, SpinRecoveryParts, &QWidget::setEnabled);
    wire(ButtonSOptions, &THlavniOkno::ButtonSOptionsClick);
    wire(ButtonCleanReg, &THlavniOkno::ButtonCleanRegClick);
    // Unlike textEdited, textChanged also reports text set from code, so a text that the handler
    // puts in may bring it back here once more.
    connect(EditBufferSize, &QLineEdit::textChanged, this, [this] { Dispatch(this, [this] { EditBufferSizeChange(); }); });
    bufferExitWatcher_ = OnExit(EditBufferSize, [this] { EditBufferSizeExit(); });
    OnUserChange(ComboSplitSize, [this] { ComboSplitSizeChange(); });
    OnUserChange(ComboInitSplit, [this] { ComboSplitSizeChange(); });
}

void THlavniOkno::FormCreate() {
    // A part size of 0 stands for no usable size, so the split page starts with nothing to split
    // until UpdateSplitInfo has read one.
    PartCount = 0;
    InputSize = 0;
    PartSize = 0;
    LastPartSize = 0;
    LoadStoredSettings();
}

void THlavniOkno::LoadStoredSettings() {
    const auto session = StoreSession(Registry, Tuned.settingsLockWait);
    const LoadedSettings stored = LoadSettings(*Registry);
    // Damage is reported, but it does not end the load: what could be read is still used below.
    if (!stored.damage.empty()) ShowFailure(this, DamageMessage(stored));
    using Outcome = LoadedSettings::Outcome;
    // Two kinds of absence are told apart. Without the software key the controls stay as they were
    // built, while without the settings key they get the defaults.
    if (stored.outcome == Outcome::NoSoftwareKey) return;
    if (stored.outcome == Outcome::NoSettingsKey) {
        LoadDefaults();
        return;
    }
    // A value that the store did not hold leaves its control alone: the BAT box, for example,
    // stays ticked as it was created.
    if (stored.createBat) CheckBoxBat->setChecked(*stored.createBat);
    if (stored.deleteFiles) CheckBoxDelete->setChecked(*stored.deleteFiles);
    if (stored.initOpenPath) SetTextOf(EditOInitPath, *stored.initOpenPath);
    if (stored.initSavePath) SetTextOf(EditSInitPath, *stored.initSavePath);
    if (stored.bufferSize) SetTextOf(EditBufferSize, *stored.bufferSize);
    if (stored.splitSize) SetTextOf(ComboInitSplit, *stored.splitSize);
    if (stored.createChecksums) CheckBoxChecksums->setChecked(*stored.createChecksums);
    if (stored.createRecovery) CheckBoxRecovery->setChecked(*stored.createRecovery);
    if (stored.recoveryParts) SpinRecoveryParts->setValue(*stored.recoveryParts);
    // A read the store refused ends the load there, before anything is applied.
    if (stored.outcome == Outcome::Stopped) {
        // Values read before the stop remain on the settings page, but the dialogs and the split
        // page's size get none of them.
        ShowErrorReport(this, stored.error);
        return;
    }

    // Read back from the fields and not from the stored values, so that a path missing in the
    // store simply gives the field's own text.
    const std::string openPath = TextOf(EditOInitPath);
    const std::string savePath = TextOf(EditSInitPath);
    OpenDialogSplit.InitialDir = openPath;
    OpenDialogMerge.InitialDir = openPath;
    SaveDialogSplit.InitialDir = savePath;
    // The folder also serves as the first file name; UseSplitInput later passes it to BaseNameFor,
    // together with the input, to get the name of the parts.
    SaveDialogSplit.FileName = savePath;
    SaveDialogMerge.InitialDir = savePath;
    SetTextOf(ComboSplitSize, TextOf(ComboInitSplit));
    if (const auto raised = BufferTextAfterExit(TextOf(EditBufferSize))) SetTextOf(EditBufferSize, *raised);
}

// Changes only the fields on the screen. Nothing is written to the store until
// ButtonSOptionsClick, and the dialogs keep the folders they have.
void THlavniOkno::LoadDefaults() {
    const Settings defaults = DefaultSettings();
    SetTextOf(EditBufferSize, defaults.bufferSize);
    SetTextOf(ComboSplitSize, defaults.splitSize);
    SetTextOf(ComboInitSplit, TextOf(ComboSplitSize));
    CheckBoxBat->setChecked(defaults.createBat);
    CheckBoxDelete->setChecked(defaults.deleteFiles);
    CheckBoxChecksums->setChecked(defaults.createChecksums);
    CheckBoxRecovery->setChecked(defaults.createRecovery);
    SpinRecoveryParts->setValue(defaults.recoveryParts);
    SetTextOf(EditOInitPath, defaults.initOpenPath);
    SetTextOf(EditSInitPath, defaults.initSavePath);
}

void THlavniOkno::ButtonDefOptionsClick() {
    LoadDefaults();
}

void THlavniOkno::EditBufferSizeChange() {
    if (const auto capped = BufferTextAfterChange(TextOf(EditBufferSize))) SetTextOf(EditBufferSize, *capped);
}

// Runs when the field is left and not at each key, because a number being typed passes through
// shorter ones that must not be replaced yet. LoadStoredSettings takes the same step itself, since
// a loaded text is never left by the user.
void THlavniOkno::EditBufferSizeExit() {
    if (const auto raised = BufferTextAfterExit(TextOf(EditBufferSize))) SetTextOf(EditBufferSize, *raised);
}

void THlavniOkno::ButtonSOptionsClick() {
    const auto session = StoreSession(Registry, Tuned.settingsLockWait);
    // The values are matched to the fields of Settings by position. Neighbours of the same type,
    // such as the check boxes or the paths, would trade places unnoticed if the order here and
    // there differed.
    const StoreResult saved =
        SaveSettings(*Registry, Settings{CheckBoxBat->isChecked(), CheckBoxDelete->isChecked(), TextOf(EditOInitPath),
                                         TextOf(EditSInitPath), TextOf(EditBufferSize), TextOf(ComboInitSplit),
                                         CheckBoxChecksums->isChecked(), CheckBoxRecovery->isChecked(),
                                         SpinRecoveryParts->value()},
                     [](const std::string& stored) { return FromQ(ToQ(stored)); });
    // The three checks are independent of each other, so one save can bring more than one message.
    if (const std::string moved = MovedAsideMessage(saved); !moved.empty()) ShowFailure(this, moved);
    if (saved.status == StoreResult::Status::Failed) ShowErrorReport(this, saved.error);
    if (const std::string refused = SaveMessage(saved); !refused.empty()) ShowFailure(this, refused);
}

// Only the store is wiped. The fields keep their values, so pressing the save button afterwards
// writes them again.
void THlavniOkno::ButtonCleanRegClick() {
    const auto session = StoreSession(Registry, Tuned.settingsLockWait);
    const StoreResult wiped = WipeSettings(*Registry);
    if (const std::string moved = MovedAsideMessage(wiped); !moved.empty()) ShowFailure(this, moved);
    if (wiped.status == StoreResult::Status::Failed) ShowErrorReport(this, wiped.error);
    if (const std::string said = WipeMessage(wiped); !said.empty()) ShowFailure(this, said);
}

void THlavniOkno::ButtonExitClick() {
    QCoreApplication::quit();
}

void THlavniOkno::ButtonOBrowseClick() {
    // The dialog's answer is not looked at: UseSplitInput goes by the file name that the dialog
    // holds.
    OpenDialogSplit.Execute(this);
    UseSplitInput();
}

void THlavniOkno::UseSplitInput() {
    // The configured folder is dropped even when no file was chosen, so that later openings no
    // longer start from it.
    OpenDialogSplit.InitialDir.clear();
    const std::string input = OpenDialogSplit.FileName;
    if (input.empty()) return;
    InputSize = FileSizeOf(input);
    // Without a known size it ends here, before the shown names and the name of the parts change.
    if (InputSize == -1) return;
    SetTextOf(EditOpenSplit, input);
    // Takes both the name so far and the new input, so it has to come before the lines that show
    // the name.
    SaveDialogSplit.FileName = BaseNameFor(SaveDialogSplit.FileName, input);
    ButtonSBrowse->setEnabled(true);
    SetTextOf(EditSaveSplit, ShownBaseName(SaveDialogSplit.FileName));
    UpdateSplitInfo();
}

void THlavniOkno::ButtonSBrowseClick() {
    SaveDialogSplit.Execute(this);
    // The plan needs no update here, as it depends on the size of the input and of the parts, not
    // on their name.
    SetTextOf(EditSaveSplit, ShownBaseName(SaveDialogSplit.FileName));
}

void THlavniOkno::ComboSplitSizeChange() {
    UpdateSplitInfo();
}

void THlavniOkno::ButtonSplitClick() {
    // Must be read before the button is disabled, or it would name the control that the focus has
    // moved on to.
    QWidget* focused = QApplication::focusWidget();
    ButtonSplit->setText(QStringLiteral("Pracuji..."));
    ButtonSplit->setEnabled(false);
    // Runs on each way out, after the objects declared below it are gone. The button is enabled
    // first so that UpdateSplitInfo can disable it again if the plan does not allow a split, and
    // the focus comes last because it goes by that final state.
    const ScopeExit restore([this, focused] {
        ButtonSplit->setText(QStringLiteral("&Rozdělit"));
        ButtonSplit->setEnabled(true);
        setWindowTitle(kWindowTitle);
        UpdateSplitInfo();
        FocusAfterRun(focused, ButtonSplit);
    });

    // Besides the settings, the job gets the plan that the window last showed and the input size
    // that plan was made for.
    SplitJob job = MakeSplitJob({.input = OpenDialogSplit.FileName,
                                 .baseName = SaveDialogSplit.FileName,
                                 .partSize = PartSize,
                                 .writeBat = CheckBoxBat->isChecked(),
                                 .writeChecksums = CheckBoxChecksums->isChecked(),
                                 .writeRecovery = CheckBoxRecovery->isChecked(),
                                 .recoveryParts = static_cast<std::uint32_t>(SpinRecoveryParts->value()),
                                 .bufferSize = TextOf(EditBufferSize)},
                                shownPlan_, InputSize);
    WorkRun run(this, ButtonExit, kStopQuestion);
    job.hooks = run.Hooks([this](std::int64_t done, std::int64_t planned) { ShowWorking(ButtonSplit, done, planned); });
    // Has to follow the assignment above, which replaces the hooks as a whole and would wipe out
    // the tuning.
    job.hooks.tuning = Tuned.runs;
    SplitResult result;
    RunNotice notice(this, Tuned.noticeAfter);
    // The lambda refers to the job and the result in this method, so the result may be read only
    // after Run has returned.
    run.Run([&] { result = RunSplit(job); });
    TellSplitEnded(notice, job, result);
    for (const std::string& message : SplitEndMessages(result)) ShowFailure(this, message);
    // A wish to close the window during the run is carried out only here, once the messages have
    // been shown. The question about stale files is then skipped, and they stay on the disk.
    if (run.CloseRequested()) {
        QCoreApplication::quit();
        return;
    }
    // Nothing is deleted without the user's word.
    if (!result.staleFiles.empty()) ShowWaiting(ButtonSplit);
    // With an empty list no question is asked, and without a yes the files stay. The guard has not
    // run yet, so the button still shows that work is going on.
    if (!result.staleFiles.empty() && AskYesNo(this, StaleFilesQuestion(result.staleFiles))) {
        for (const std::string& message : StaleDeletionMessages(DeleteStaleFiles(result.staleFiles, Tuned.runs.removalPause)))
            ShowFailure(this, message);
    }
}

void THlavniOkno::ShowWorking(QPushButton* button, std::int64_t done, std::int64_t planned) {
    // With nothing planned it shows 0 instead of dividing by zero. The division rounds down, so 2
    // of 3 gives 66, and 100 appears only when done has reached planned. The product fits into 64
    // bits for values of done up to about 92 000 000 000 000 000.
    const std::int64_t percent = planned > 0 ? done * 100 / planned : 0;
    button->setText(ToQ("Pracuji... " + ShowNumber(percent) + " %"));
    setWindowTitle(ToQ(ShowNumber(percent) + " % - ") + kWindowTitle);
}

// Takes the percentage off the button and the title while the user is being asked, as there is no
// progress to show then. The usual button text comes back only with the guard.
void THlavniOkno::ShowWaiting(QPushButton* button) {
    button->setText(QStringLiteral("Pracuji..."));
    setWindowTitle(kWindowTitle);
}

void THlavniOkno::FocusAfterRun(QWidget* before, QWidget* runButton) {
    // Disabling the focused button moved the focus on, to "&Konec" at worst,
    // where Space would end the program.
    QWidget* next = before && before->isEnabled() && before->isVisible() && before != ButtonExit ? before : runButton;
    // The last resort is the page on view: the run button is no help when UpdateSplitInfo has just
    // disabled it, or when the user has moved to another page meanwhile.
    if (!next->isEnabled() || !next->isVisible()) next = PageControl->currentWidget();
    if (next) next->setFocus(Qt::OtherFocusReason);
}

void THlavniOkno::ButtonMBrowseClick() {
    // The dialog asked before taking an existing file: that answer holds
    // until a join has emptied the target.
    if (SaveDialogMerge.Execute(this)) mergeConsent_.confirmed = true;
    // Goes by the name the dialog holds and not by its answer, so a target chosen earlier stays in
    // use.
    if (SaveDialogMerge.FileName.empty()) return;
    ButtonAdd->setEnabled(true);
    SetTextOf(EditSaveMerge, SaveDialogMerge.FileName);
}

void THlavniOkno::ButtonAddClick() {
    QWidget* focused = QApplication::focusWidget();
    // The prompt may be missing. If it is there, flags left from an earlier join are cleared, so
    // that they cannot act on this one.
    if (MergeOkno) {
        MergeOkno->AddAnother = false;
        MergeOkno->Finish = false;
    }
    SetTextOf(EditMerged, "0");
    SetTextOf(EditSizeMerge, "0");
    ButtonAdd->setText(QStringLiteral("Pracuji..."));
    const ScopeExit restore([this] {
        ButtonAdd->setText(QStringLiteral("&Vybrat první soubor"));
        setWindowTitle(kWindowTitle);
        // Clears the name of the first part, so that the next join does not begin with the one
        // from this join.
        OpenDialogMerge.FileName.clear();
    });
    // Guards run in the reverse of the order in which they are declared: this one gives the focus
    // back first, and then the one above restores the text and the title. Both wait until the
    // run's own objects, declared further down, have been destroyed.
    const ScopeExit refocus([this, focused] { FocusAfterRun(focused, ButtonAdd); });

    JoinJob job;
    job.target = SaveDialogMerge.FileName;
    // Carries the answer from ButtonMBrowseClick into the job. After the run the result is handed
    // back to it, so that the next join knows whether the answer still holds.
    job.consent = mergeConsent_;
    job.deleteJoined = CheckBoxDelete->isChecked();
    job.bufferSize = UsableBufferSize(TextOf(EditBufferSize));
    WorkRun run(this, ButtonExit, kStopQuestion);
    job.hooks = run.Hooks([this](std::int64_t done, std::int64_t planned) { ShowWorking(ButtonAdd, done, planned); });
    job.hooks.tuning = Tuned.runs;
    WindowJoinUi ui(*this, run);
    RunNotice notice(this, Tuned.noticeAfter);
    // RunJoin sees only this outer object, which is built from the window's own join interface,
    // the run and the notice. Those three must therefore be declared before it, and they are
    // destroyed after it.
    NoticingJoinUi noticing(ui, run, notice);
    JoinResult result;
    run.Run([&] { result = RunJoin(job, noticing); });
    ui.ShowCounters();
    TellJoinEnded(notice, result);
    mergeConsent_.After(result);
    if (const auto message = JoinEndMessage(result)) ShowFailure(this, *message);
    // Comes last, so no early return is needed as in the split, where a question could still
    // follow.
    if (run.CloseRequested()) QCoreApplication::quit();
}

void THlavniOkno::UpdateSplitInfo() {
    const PartSizeText size = ReadPartSizeText(TextOf(ComboSplitSize), SizeRule::Field);
    // The member is set to 0 for a text that gives no usable size, so that no earlier size lives
    // on in the job that ButtonSplitClick puts together.
    PartSize = size.kind == PartSizeText::Kind::Size ? size.bytes : 0;
    // Runs at both ways out, when shownPlan_ already holds the new plan if one was made. With an
    // unusable size shownPlan_ keeps the earlier plan, so the size is passed along as well.
    // Exactly one of the two labels is visible afterwards.
    const ScopeExit reason([this, &size] {
        const std::string why = PlanHindrance(size, shownPlan_, !TextOf(EditOpenSplit).empty());
        PlanReasonLabel->setText(ToQ(why));
        PlanReasonLabel->setVisible(!why.empty());
        Label4->setVisible(why.empty());
    });
    if (PartSize > 0) {
        const SplitPlan plan = PlanSplit(InputSize, PartSize);
        shownPlan_ = plan;
        LastPartSize = plan.LastPartSize;
        PartCount = plan.PartCount;
        SizeLabel->setText(ToQ(ShowNumber(InputSize)));
        SetTextOf(EditDisksSplit, ShowNumber(PartCount));
        SetTextOf(EditTrDisksSplit, ShowNumber(plan.FullParts));
        SetTextOf(EditRestSizeSplit, ShowNumber(LastPartSize));
        // The numbers above are shown even for a plan that cannot be carried out; only the button
        // depends on CanSplit.
        if (plan.CanSplit) {
            ButtonSplit->setEnabled(true);
            return;
        }
    }
    // Reached both with an unusable size and with a plan that does not allow a split. In the first
    // case the numbers of the last plan stay in their fields.
    ButtonSplit->setEnabled(false);
}

}  // namespace quillet
