#include "app/MergeForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "platform/Controls.h"
#include "platform/Geometry.h"
#include "platform/Ui.h"

namespace quillet {

TMergeOkno::TMergeOkno(QWidget* mainWindow)
    : QDialog(mainWindow, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      mainWindow_(mainWindow) {
    setObjectName(QStringLiteral("MergeOkno"));
    setModal(true);
    setFixedSize(325, 52);
    setSizeGripEnabled(false);
    Button1 = new QPushButton(QStringLiteral("&Přidat další"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(4, 4, 157, 45);
    Button2 = new QPushButton(QStringLiteral("&Dokončit"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(164, 4, 157, 45);
    // Neither is a default button: Enter presses whichever has the focus.
    for (QPushButton* button : {Button1, Button2}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    setTabOrder(Button1, Button2);
    Button1->setFocus();
    connect(Button1, &QPushButton::clicked, this, [this] { Dispatch(this, [this] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { Dispatch(this, [this] { Button2Click(); }); });
    InstallAccessKeys(this);
    if (const QScreen* screen = this->screen()) move(CentreOf(screen->availableGeometry(), frameGeometry().size()));
}

void TMergeOkno::Button1Click() {
    AddAnother = true;
    close();
}

void TMergeOkno::Button2Click() {
    Finish = true;
    close();
}

void TMergeOkno::FormClose() {
    if (!AddAnother && !Finish) Finish = true;
}

namespace {

constexpr const char* kShortCaption = "Co teď?";
// The prompt's width less a window manager's buttons on either side.
constexpr int kTitleRoom = 325 - 2 * 32;

// The whole question, narrowed as far as needed to fit the label's lines.
void ShowWhole(QLabel* label, const QString& question) {
    QFont font = label->font();
    font.setStretch(QFont::AnyStretch);
    label->setFont(font);
    label->setText(question);
    for (int stretch = 95; stretch >= 70 && label->heightForWidth(label->width()) > label->height(); stretch -= 5) {
        font.setStretch(stretch);
        label->setFont(font);
    }
    label->show();
}

}  // namespace

bool TMergeOkno::FitsTitleBar(const QString& caption) {
    // A window manager draws the caption in a font of its own, often bold and
    // larger than the window's, between its buttons: a caption is kept only
    // where it would fit such a title bar with room to spare.
    QFont title = QApplication::font();
    title.setBold(true);
    title.setPixelSize(title.pixelSize() > 0 ? title.pixelSize() * 6 / 5 : 13);
    return QFontMetrics(title).horizontalAdvance(caption) <= kTitleRoom;
}

void TMergeOkno::PlaceOverMainWindow() {
    const QPoint place = CentreOf(mainWindow_->frameGeometry(), frameGeometry().size());
    if (pos() != place) move(place);
}

void TMergeOkno::FormPaint() {
    AddAnother = false;
    Finish = false;
    PlaceOverMainWindow();
}

void TMergeOkno::Ask(const QString& question) {
    // Painting clears the flags too, but a showing that ends before it is
    // painted must not answer with the last question's flags.
    AddAnother = false;
    Finish = false;
    const bool whole = FitsTitleBar(question) || !wholeQuestion_;
    setWindowTitle(whole ? question : QString::fromUtf8(kShortCaption));
    setAccessibleName(question);
    if (!whole) ShowWhole(wholeQuestion_, question);
    // Placed before it is shown, so that a window manager that places new
    // windows by itself takes the place asked for; its frame is known once
    // it has a window of its own.
    (void)winId();
    PlaceOverMainWindow();
    exec();
    if (wholeQuestion_) {
        wholeQuestion_->hide();
        wholeQuestion_->clear();
    }
    // Ended without either button or the close box (the program is being
    // told to end): that is finishing, and nothing may be asked again.
    if (isVisible()) hide();
    if (!AddAnother && !Finish) Finish = true;
}

void TMergeOkno::paintEvent(QPaintEvent* event) {
    FormPaint();
    QDialog::paintEvent(event);
}

void TMergeOkno::closeEvent(QCloseEvent* event) {
    FormClose();
    QDialog::closeEvent(event);
}

void TMergeOkno::keyPressEvent(QKeyEvent* event) {
    // Escape does nothing here: the prompt has no cancel button.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace quillet
