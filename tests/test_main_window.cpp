// SPDX-License-Identifier: GPL-3.0-or-later
// The main window as the user meets it: layout, texts, keys, the help page.
#include <algorithm>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QScrollBar>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include "platform/Controls.h"
#include "support/WindowFixture.h"

namespace quillet::test {
namespace {

using MainWindow = WindowTest;

// One row of the layout table. Both names are compared as Latin-1 object names, while the text is
// read as UTF-8, so Czech captions can stand in the rows as they are.
struct ControlCase {
    const char* name;
    // The direct parent, not just some ancestor: the test compares it with parentWidget().
    const char* parent;
    // Relative to the parent, as QWidget::geometry() gives it. ButtonSplit at 228, 184 on its
    // sheet therefore lies at 232, 208 in the window, because the sheet itself starts at 4, 24.
    QRect geometry;
    // An empty string is a real expectation, that the control shows no text; only a null pointer
    // turns the check off.
    const char* text;  // nullptr: not checked
};

// Position, size and text of every control; check boxes size themselves
// to their text and may only grow.
const ControlCase kControls[] = {
    {"PageControl", "HlavniOkno", {0, 0, 325, 305}, nullptr},
    {"Bevel2", "HlavniOkno", {328, 0, 57, 265}, nullptr},
    {"Image1", "HlavniOkno", {332, 4, 49, 257}, nullptr},
    {"ButtonExit", "HlavniOkno", {328, 268, 57, 37}, "&Konec"},
    {"GroupBox1", "TabSheet1", {0, 0, 317, 173}, "Vstupní data"},
    {"Label1", "GroupBox1", {8, 20, 127, 13}, "Soubor určený k rozdělení:"},
    {"Bevel1", "GroupBox1", {172, 12, 137, 21}, nullptr},
    {"SizeLabel", "GroupBox1", {176, 16, 129, 13}, "velikost neznámá"},
    {"EditOpenSplit", "GroupBox1", {8, 32, 301, 21}, ""},
    {"ButtonOBrowse", "GroupBox1", {248, 60, 61, 21}, "&Nalistovat"},
    {"Label2", "GroupBox1", {8, 72, 200, 13}, "Rozdělený soubor (bude přidána přípona):"},
    {"EditSaveSplit", "GroupBox1", {8, 88, 301, 21}, ""},
    {"ButtonSBrowse", "GroupBox1", {248, 112, 61, 21}, "N&alistovat"},
    {"Label3", "GroupBox1", {8, 128, 215, 13}, "Maximální velikost rozděl. souborů (v Bytech):"},
    {"ComboSplitSize", "GroupBox1", {8, 144, 301, 21}, nullptr},
    {"GroupBox2", "TabSheet1", {0, 180, 225, 97}, "Výstupní data (pečlivě zkontroluj)"},
    {"EditDisksSplit", "GroupBox2", {8, 16, 73, 21}, "0"},
    {"Label4", "GroupBox2", {88, 20, 116, 13}, "souborů bude vytvořeno"},
    {"EditTrDisksSplit", "GroupBox2", {8, 44, 73, 21}, "0"},
    {"Label5", "GroupBox2", {88, 48, 122, 13}, "souborů o zvolené veliosti"},
    {"EditRestSizeSplit", "GroupBox2", {8, 68, 73, 21}, "0"},
    {"Label6", "GroupBox2", {88, 72, 112, 13}, "<- a jeden o této veliosti"},
    {"ButtonSplit", "TabSheet1", {228, 184, 89, 93}, "&Rozdělit"},
    {"GroupBox5", "TabSheet2", {0, 4, 317, 125}, "Vstupní data"},
    {"Label7", "GroupBox5", {8, 16, 148, 13}, "Soubor který vznikne spojením:"},
    {"EditSaveMerge", "GroupBox5", {8, 32, 301, 21}, ""},
    {"ButtonMBrowse", "GroupBox5", {248, 56, 61, 21}, "&Nalistovat"},
    {"ButtonAdd", "GroupBox5", {8, 88, 301, 29}, "&Vybrat první soubor"},
    {"GroupBox6", "TabSheet2", {0, 132, 317, 117}, "Informace:"},
    {"EditMerged", "GroupBox6", {8, 16, 81, 21}, "0"},
    {"Label8", "GroupBox6", {96, 20, 100, 13}, "souborů bylo spojeno"},
    {"EditSizeMerge", "GroupBox6", {8, 44, 81, 21}, "0"},
    {"Label9", "GroupBox6", {96, 48, 89, 13}, "<- celková velikost"},
    {"Label13", "GroupBox6", {8, 72, 117, 13}, "Poslední přidaný soubor:"},
    {"EditLastFileMerge", "GroupBox6", {8, 88, 301, 21}, ""},
    {"GroupBox3", "TabSheet3", {0, 0, 317, 77}, "Pro rozdělování"},
    {"Label12", "GroupBox3", {8, 16, 209, 13}, "Velikost pro rozdělení při spuštění programu:"},
    {"ComboInitSplit", "GroupBox3", {8, 32, 301, 21}, nullptr},
    {"CheckBoxBat", "GroupBox3", {8, 56, 121, 17}, "Vytvářet BAT soubor"},
    {"CheckBoxChecksums", "GroupBox3", {148, 56, 161, 17}, "Vytvářet kontrolní součty"},
    {"GroupBox4", "TabSheet3", {0, 80, 317, 41}, "Pro spojování"},
    {"CheckBoxDelete", "GroupBox4", {8, 16, 165, 17}, "Mazat již spojené soubory?"},
    {"GroupBox7", "TabSheet3", {0, 124, 317, 129}, "Inicializační cesty a nastavení"},
    {"Label11", "GroupBox7", {8, 16, 93, 13}, "Cesta pro otevírání:"},
    {"EditOInitPath", "GroupBox7", {8, 28, 301, 21}, nullptr},
    {"Label14", "GroupBox7", {8, 56, 92, 13}, "Cesta pro ukládání:"},
    {"EditSInitPath", "GroupBox7", {8, 72, 301, 21}, nullptr},
    {"CheckBoxRecovery", "GroupBox7", {8, 102, 113, 17}, "Vytvářet PAR2"},
    {"Label10", "GroupBox7", {124, 104, 127, 13}, "Velikost bufferu (v Bytech):"},
    {"EditBufferSize", "GroupBox7", {256, 100, 53, 21}, nullptr},
    {"ButtonSOptions", "TabSheet3", {60, 256, 81, 21}, "&Uložit"},
    {"ButtonCleanReg", "TabSheet3", {148, 256, 81, 21}, "Vyčistit registry"},
    {"ButtonDefOptions", "TabSheet3", {236, 256, 81, 21}, "&Původní"},
    {"Memo1", "TabSheet4", {0, 0, 317, 277}, nullptr},
};

// Tries the widget types one after the other and takes the text from the first that matches.
// Button captions come back with their ampersand, so the table has to hold it too. A widget of
// another type gives an empty string, so a row for one needs nullptr: "" would match without
// having looked at anything.
QString TextOfWidget(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    return {};
}

// Looks up each row of the table by object name. The ASSERT lines leave the whole test, so a
// missing control also hides the results of the rows after it, while a wrong place or text is
// reported and the loop goes on.
TEST_F(MainWindow, EveryControlHasItsPlaceSizeAndText) {
    for (const auto& c : kControls) {
        SCOPED_TRACE(c.name);
        // The search goes through all descendants, so the name alone finds a control on whichever
        // page it sits; the parent is then checked separately.
        auto* w = window->findChild<QWidget*>(QString::fromLatin1(c.name));
        ASSERT_NE(w, nullptr);
        ASSERT_NE(w->parentWidget(), nullptr);
        EXPECT_EQ(w->parentWidget()->objectName(), QString::fromLatin1(c.parent));
        // Check boxes must keep their position and height exactly, but the width in the table is
        // only a lower bound for them.
        if (qobject_cast<QCheckBox*>(w)) {
            EXPECT_EQ(w->pos(), c.geometry.topLeft());
            EXPECT_EQ(w->height(), c.geometry.height());
            EXPECT_GE(w->width(), c.geometry.width());
            // Growth ends at the page control's right edge, 325. The point mapped is one past the
            // box's last pixel: CheckBoxChecksums at its table width gives 4 + 148 + 161 = 313,
            // which leaves it 12 pixels to grow.
            EXPECT_LE(w->mapTo(w->window(), QPoint(w->width(), 0)).x(), 325);
        } else {
            EXPECT_EQ(w->geometry(), c.geometry);
        }
        // A label keeps the layout's width, and its whole text fits in it.
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty()) {
            // The size hint covers what the label as a whole asks for, the advance in the next
            // check only the line of text. Labels without text are left out; Image1 is such a
            // label, as it shows a pixmap.
            EXPECT_LE(label->sizeHint().width(), label->width()) << label->text().toStdString();
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
        }
        // Testing the pointer, not the string, keeps the rows with "" in the check.
        if (c.text) {
            EXPECT_EQ(TextOfWidget(w), QString::fromUtf8(c.text));
        }
    }
}

// The check boxes added to the design sit in room their groups left free
// (beside "Vytvářet BAT soubor"; left of the buffer size): inside the
// group's frame, over no other control, checked as by default.
TEST_F(MainWindow, AddedBoxesTakeRoomNoOtherControlUses) {
    // The box, the group it must be a direct child of, and its state when the window opens.
    struct Case {
        const char* box;
        const char* group;
        bool checked;
    };
    const Case cases[] = {
        {"CheckBoxChecksums", "GroupBox3", true},
        {"CheckBoxRecovery", "GroupBox7", false},
    };
    // All geometry here is in the group's own coordinates, which is why the parent is asserted
    // before anything is compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        auto* box = Find<QCheckBox>(c.box);
        auto* group = Find<QGroupBox>(c.group);
        ASSERT_EQ(box->parentWidget(), group);
        // QRect::right() is x + width - 1. CheckBoxChecksums at 148 with width 161 ends at 308,
        // and the limit in its group is 317 - 8 = 309, so it has one pixel left.
        EXPECT_LE(box->geometry().right(), group->width() - 8);
        // Likewise bottom() is y + height - 1: 56 + 17 - 1 = 72 for CheckBoxChecksums, against a
        // limit of 77 - 4 = 73.
        EXPECT_LE(box->geometry().bottom(), group->height() - 4);
        // Only direct children share the group's coordinates; the line edit inside a combo box,
        // for example, has a geometry relative to the combo. Hidden children are returned too, so
        // a control that appears later must also keep clear of the box.
        for (QWidget* other : group->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (other == box) continue;
            SCOPED_TRACE(other->objectName().toStdString());
            EXPECT_FALSE(other->geometry().intersects(box->geometry()));
        }
        EXPECT_EQ(box->isChecked(), c.checked);
    }
}

// Every page fills the sheet the layout gives it inside the page control:
// 317 by 277 at 4, 24, so that the controls sit where the layout has them.
TEST_F(MainWindow, PagesFillTheirSheetAndPlaceTheirControlsAsTheLayout) {
    // The pages are measured one at a time, each after it has been brought to the front, because a
    // stacked page gets its final size when it becomes the current one.
    auto* pages = Find<QTabWidget>("PageControl");
    for (int i = 0; i < pages->count(); ++i) {
        ShowPage(i);
        QWidget* page = pages->widget(i);
        SCOPED_TRACE(page->objectName().toStdString());
        // The position is mapped to the page control since a page's direct parent is the tab
        // widget's inner stack. The numbers leave a border of 4 on the other sides: 4 + 317 + 4 =
        // 325 and 24 + 277 + 4 = 305, the size of PageControl in the table.
        EXPECT_EQ(QRect(page->mapTo(pages, QPoint(0, 0)), page->size()), QRect(4, 24, 317, 277));
    }
    ShowPage(0);
    // The button's place on its sheet plus the sheet's offset: 228 + 4 = 232 and 184 + 24 = 208.
    // The page control itself is at 0, 0 and adds nothing.
    EXPECT_EQ(Find<QWidget>("ButtonSplit")->mapTo(window.get(), QPoint(0, 0)), QPoint(232, 208));
    ShowPage(3);
    EXPECT_EQ(Find<QWidget>("Memo1")->geometry(), pages->widget(3)->rect());
}

// The dotted focus rectangle goes round a button's caption, inside its edge.
TEST_F(MainWindow, FocusRectangleKeepsClearOfEveryCaption) {
    // The search is recursive, so buttons on the pages not shown are measured as well.
    for (auto* button : window->findChildren<QPushButton*>()) {
        SCOPED_TRACE(button->objectName().toStdString());
        // initFrom() fills in the rectangle, state and font metrics of the widget but knows
        // nothing of a caption, so the text has to be set by hand.
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        // Focus is set in the option rather than on the button: only one widget can have the
        // focus, and this way the style answers for every button without moving it.
        option.state |= QStyle::State_HasFocus;
        const QRect focus = button->style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, button);
        // TextShowMnemonic keeps the ampersand out of the measured width, so the rectangle is that
        // of the caption as drawn, centred in the button.
        const QRect text = button->fontMetrics().boundingRect(button->rect(), Qt::AlignCenter | Qt::TextShowMnemonic,
                                                              button->text());
        // The dotted line runs on the rectangle's edge: the text lies inside it.
        EXPECT_TRUE(focus.adjusted(1, 1, -1, -1).contains(text)) << focus.x() << "," << focus.width() << " " << text.x()
                                                                << "," << text.width();
        // The focus rectangle in turn stays at least two pixels away from the button's edge on all
        // sides.
        EXPECT_TRUE(button->rect().adjusted(2, 2, -2, -2).contains(focus));
    }
}

// Screen readers tell the browse buttons apart by what each picks, and
// hear the dialog it opens as its description; the recovery box says what
// it does, its tooltip too.
TEST_F(MainWindow, BrowseButtonsAreNamedForWhatTheyPick) {
    // The accessible name and description expected for one button, in UTF-8. The descriptions of
    // ButtonOBrowse and ButtonMBrowse are the same strings that the access key test expects as
    // dialog titles, so the two tests have to change together.
    struct Case {
        const char* button;
        const char* name;
        const char* description;
    };
    const Case cases[] = {
        {"ButtonOBrowse", "Nalistovat soubor určený k rozdělení", "Vyber soubor k rozdělení"},
        {"ButtonSBrowse", "Nalistovat rozdělený soubor", "Vyber cestu a zadej jméno pro rozdělený soubor"},
        {"ButtonMBrowse", "Nalistovat soubor který vznikne spojením", "Zadej jméno a vyber cestu pro výsledný soubor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // The accessible interface is asked directly, so the test needs no screen reader running.
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(Find<QWidget>(c.button));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->text(QAccessible::Name), QString::fromUtf8(c.name));
        EXPECT_EQ(node->text(QAccessible::Description), QString::fromUtf8(c.description));
        // The caption and its access key stay.
        const QString caption = Find<QPushButton>(c.button)->text();
        // The access key is derived from the caption: in "N&alistovat" the ampersand is at 1, the
        // letter at 2 is "a", and the key is "Alt+a". The comparison ignores case because the
        // reported accelerator may spell the letter as a capital.
        const QString key = QStringLiteral("Alt+") + caption.at(caption.indexOf(QLatin1Char('&')) + 1);
        EXPECT_EQ(node->text(QAccessible::Accelerator).compare(key, Qt::CaseInsensitive), 0);
    }
    auto* recovery = Find<QCheckBox>("CheckBoxRecovery");
    // The name read aloud is longer than the caption on the box, so it is checked apart from the
    // text.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(recovery)->text(QAccessible::Name),
              QStringLiteral("Vytvářet obnovovací data"));
    EXPECT_TRUE(recovery->text().startsWith(QStringLiteral("Vytvářet ")));
    // The caption must fit the width of the layout, because this box has hardly any room to grow:
    // it ends at 8 + 113 = 121 and Label10 starts at 124 beside it.
    EXPECT_LE(recovery->sizeHint().width(), 113);
    // Stricter than the layout table, which would accept a wider box.
    EXPECT_EQ(recovery->width(), 113);
}

// Measures captions with the fonts in use, so a longer text or a wider font shows up here as a
// cut-off caption.
TEST_F(MainWindow, EveryButtonCaptionFitsItsButton) {
    for (auto* button : window->findChildren<QPushButton*>()) {
        SCOPED_TRACE(button->objectName().toStdString());
        // The ampersand only marks the access key and is not drawn; left in, it would be counted
        // in the width.
        const QString shown = QString(button->text()).remove(QLatin1Char('&'));
        // Asks for 6 pixels beyond the bare text, room for the button's edges.
        EXPECT_LE(button->fontMetrics().horizontalAdvance(shown) + 6, button->width());
    }
    // For a check box the size hint already includes the square and its spacing, so nothing is
    // added.
    for (auto* box : window->findChildren<QCheckBox*>()) {
        SCOPED_TRACE(box->objectName().toStdString());
        EXPECT_LE(box->sizeHint().width(), box->width());
    }
}

// Covers the window's frame and its pages: size, window buttons, title, place on the screen and
// the order of the tabs.
TEST_F(MainWindow, FixedCentredWindowWithFirstPageActive) {
    EXPECT_EQ(window->size(), QSize(387, 305));
    // Minimum and maximum equal to the size are what keep the user from resizing the window.
    EXPECT_EQ(window->minimumSize(), QSize(387, 305));
    EXPECT_EQ(window->maximumSize(), QSize(387, 305));
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(window->windowTitle().startsWith(QStringLiteral("Quillet 2.0 - ")));
    // The prefix checked above is 14 characters long, so a longer title means that something
    // follows the dash.
    EXPECT_GT(window->windowTitle().size(), 14);
    const QRect screen = window->screen()->availableGeometry();
    // The frame is compared, title bar included, with the part of the screen that panels leave
    // free. One pixel of difference is allowed since centres are rounded when a width or height is
    // even.
    EXPECT_LE(std::abs(window->frameGeometry().center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(window->frameGeometry().center().y() - screen.center().y()), 1);
    auto* pages = Find<QTabWidget>("PageControl");
    // An assertion, because the loop below takes the pages at 0 to 3 without checking that they
    // exist.
    ASSERT_EQ(pages->count(), 4);
    EXPECT_EQ(pages->currentIndex(), 0);
    const char* captions[] = {"Rozdělení", "Spojení", "Konfigurace", "Informace"};
    const char* names[] = {"TabSheet1", "TabSheet2", "TabSheet3", "TabSheet4"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pages->tabText(i), QString::fromUtf8(captions[i]));
        EXPECT_EQ(pages->widget(i)->objectName(), QString::fromLatin1(names[i]));
    }
    EXPECT_FALSE(Find<QLabel>("Image1")->pixmap().isNull());
}

// What the user finds before touching anything: no file chosen, no target, no part size.
TEST_F(MainWindow, StartStateOfButtonsEditsAndHints) {
    // Splitting, choosing its target and adding a file to merge each depend on an earlier choice,
    // so these start disabled.
    for (const char* name : {"ButtonSBrowse", "ButtonSplit", "ButtonAdd"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Find<QWidget>(name)->isEnabled());
    }
    for (const char* name : {"ButtonOBrowse", "ButtonMBrowse", "ButtonExit", "ButtonSOptions",
                             "ButtonCleanReg", "ButtonDefOptions"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Find<QWidget>(name)->isEnabled());
    }
    // Read-only and tab stop are separate properties and are listed separately: EditSizeMerge and
    // EditLastFileMerge accept typing but are not reached with Tab.
    struct EditCase {
        const char* name;
        bool readOnly;
        bool tabStop;
    };
    const EditCase edits[] = {
        {"EditOpenSplit", true, false},   {"EditSaveSplit", true, false},
        {"EditDisksSplit", true, false},  {"EditTrDisksSplit", true, false},
        {"EditRestSizeSplit", true, false}, {"EditSaveMerge", true, false},
        {"EditMerged", true, false},      {"EditSizeMerge", false, false},
        {"EditLastFileMerge", false, false}, {"EditOInitPath", false, true},
        {"EditSInitPath", false, true},   {"EditBufferSize", false, true},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.name);
        auto* edit = Find<QLineEdit>(e.name);
        EXPECT_EQ(edit->isReadOnly(), e.readOnly);
        // The focus policy is a set of flags; masking out the Tab bit leaves click focus out of
        // the comparison.
        EXPECT_EQ(bool(edit->focusPolicy() & Qt::TabFocus), e.tabStop);
    }
    EXPECT_EQ(Find<QWidget>("ButtonExit")->toolTip(), QStringLiteral("Ukončení programu"));
    EXPECT_EQ(Find<QWidget>("ButtonSOptions")->toolTip(), QStringLiteral("Uloží konfiguraci do registrů Windows"));
    EXPECT_EQ(Find<QWidget>("ButtonCleanReg")->toolTip(),
              QStringLiteral("Smaže záznam v registrech (vhodné před odinstalováním apod.)"));
    EXPECT_TRUE(Find<QCheckBox>("CheckBoxBat")->isChecked());
    EXPECT_FALSE(Find<QCheckBox>("CheckBoxDelete")->isChecked());
    EXPECT_TRUE(Find<QLabel>("SizeLabel")->font().bold());
    // Only the right-alignment bit is tested, so the vertical alignment may be whatever the label
    // uses.
    EXPECT_TRUE(Find<QLabel>("SizeLabel")->alignment() & Qt::AlignRight);
}

// Both combos must offer the same list in the same order, and both must take a size typed freely.
TEST_F(MainWindow, PartSizeCombosOfferTheDiskSizes) {
    // Compared character by character, odd spacing included. Each text starts with the size in
    // bytes; the last three sizes are above 4294967295 and do not fit in 32 bits.
    const QStringList items = {
        QStringLiteral("737280 (3. 5 DD)"),
        QStringLiteral("1447428 (3.5 HD -10 Kb ->oprava ScanDiskem možná )"),
        QStringLiteral("1457664 (3.5 HD)"),
        QStringLiteral("734003200 (CD 700 MB)"),
        QStringLiteral("4294967295 (FAT32 - největší soubor)"),
        QStringLiteral("4699324416 (DVD 4,7 GB)"),
        QStringLiteral("8542617600 (DVD DL 8,5 GB)"),
        QStringLiteral("25024266240 (Blu-ray 25 GB)"),
    };
    for (const char* name : {"ComboSplitSize", "ComboInitSplit"}) {
        SCOPED_TRACE(name);
        auto* combo = Find<QComboBox>(name);
        // lineEdit() is null for a combo that is not editable, so the test must stop here before
        // it types.
        ASSERT_TRUE(combo->isEditable());
        QStringList shown;
        for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
        EXPECT_EQ(shown, items);
        // Enter must not add the typed text to the list.
        TypeInto(combo, QStringLiteral("12345"));
        PressKey(combo->lineEdit(), Qt::Key_Return);
        // By default an editable QComboBox appends the typed text on Return, which would make this
        // nine entries instead of eight.
        EXPECT_EQ(combo->count(), items.size());
        EXPECT_EQ(combo->currentText(), QStringLiteral("12345"));
    }
}

// Separates the two ways a part size can change. Text set by code must leave PartSize and the plan
// alone; a change by the user must update both.
TEST_F(MainWindow, PartSizeSetFromCodeRunsNoHandlerButTypingAndChoosingDo) {
    auto* combo = Find<QComboBox>("ComboSplitSize");
    // An item of the list, a text that is not in it, and no text at all, since a combo may treat
    // each of them differently.
    for (const char* text : {"1457664 (3.5 HD)", "12345 typed by code", ""}) {
        SCOPED_TRACE(text);
        SetTextOf(combo, text);
        EXPECT_EQ(Text("ComboSplitSize"), text);
        // Passing through the combo with Tab changes nothing either.
        combo->setFocus(Qt::TabFocusReason);
        PressKey(QApplication::focusWidget(), Qt::Key_Tab);
        // Lets queued events run first, so that a handler called late would still be noticed by
        // the checks below.
        QApplication::processEvents();
        // The starting text is the sign that no plan was computed: once the handler runs, the
        // label shows a number instead.
        EXPECT_EQ(Text("SizeLabel"), "velikost neznámá");
        EXPECT_EQ(window->PartSize, 0);
    }

    // Choosing an item from the list with the keyboard is a user change.
    SetTextOf(combo, "1447428 (3.5 HD -10 Kb ->oprava ScanDiskem možná )");
    combo->setFocus();
    // Up moves from the second item to the first, so the part size becomes 737280, the number in
    // front of the bracket. The label shows 0 because no file has been chosen.
    PressKey(combo, Qt::Key_Up);
    EXPECT_EQ(Text("SizeLabel"), "0");
    EXPECT_EQ(window->PartSize, 737280);
}

// Typing in the configuration page's combo runs the handler, but the size is read from the split
// page's combo.
TEST_F(MainWindow, InitialPartSizeComboDrivesTheSameHandler) {
    // Set by code, so PartSize is still 0 at this point and the 1000 below can only come from the
    // typing that follows.
    SetTextOf(Find<QComboBox>("ComboSplitSize"), "1000");
    ShowPage(2);
    TypeInto(Find<QComboBox>("ComboInitSplit"), QStringLiteral("9"));
    // The plan is computed, from the split page's part size.
    EXPECT_EQ(Text("SizeLabel"), "0");
    // 1000 and not 9, which shows which of the two combos the handler reads.
    EXPECT_EQ(window->PartSize, 1000);
}

// Records the name of the focused control before each Tab press, then compares the whole sequence,
// so a failure shows the complete order and not just the first difference.
TEST_F(MainWindow, TabWalksTheConfigurationPageInOrder) {
    ShowPage(2);
    auto* first = Find<QComboBox>("ComboInitSplit");
    first->lineEdit()->setFocus(Qt::TabFocusReason);
    QStringList visited;
    // Eleven rounds for the eleven names expected below; adding a tab stop to the page means
    // changing both.
    for (int i = 0; i < 11; ++i) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        // The focus may be on an inner widget without a name, so the walk goes up to the nearest
        // named one. When the focused widget's parent is a combo box, the combo is recorded even
        // if the inner line edit has a name of its own.
        QWidget* named = focus;
        while (named && named->objectName().isEmpty()) named = named->parentWidget();
        if (named && qobject_cast<QComboBox*>(focus->parentWidget())) named = focus->parentWidget();
        visited << (named ? named->objectName() : QStringLiteral("?"));
        PressKey(focus, Qt::Key_Tab);
    }
    // EditBufferSize follows CheckBoxRecovery directly here, because the box is still off and the
    // parts field is not among the stops.
    EXPECT_EQ(visited, (QStringList{"ComboInitSplit", "CheckBoxBat", "CheckBoxChecksums", "CheckBoxDelete", "EditOInitPath",
                                    "EditSInitPath", "CheckBoxRecovery", "EditBufferSize", "ButtonSOptions", "ButtonCleanReg",
                                    "ButtonDefOptions"}));
    // With recovery data on, how many parts it rebuilds comes right after its box.
    auto* box = Find<QCheckBox>("CheckBoxRecovery");
    // The walk above ended somewhere past the last button, so the focus is put back on the box
    // explicitly.
    box->setFocus(Qt::TabFocusReason);
    // Space switches the box as a user would, so the code that reacts to the change runs too.
    PressKey(box, Qt::Key_Space);
    ASSERT_TRUE(box->isChecked());
    PressKey(box, Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    auto* parts = Find<QSpinBox>("SpinRecoveryParts");
    // Either the spin box or the line edit inside it may hold the focus; both count as the same
    // stop.
    EXPECT_TRUE(focus == parts || focus->parentWidget() == parts) << focus->objectName().toStdString();
    // A single Tab must leave the spin box again; its inner line edit may not be a second stop.
    PressKey(focus, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Find<QWidget>("EditBufferSize"));
}

// EditOpenSplit and EditSaveSplit lie between the button and the combo, but neither accepts focus
// by Tab.
TEST_F(MainWindow, TabSkipsTheReadOnlyEditsOfTheSplitPage) {
    auto* open = Find<QPushButton>("ButtonOBrowse");
    open->setFocus(Qt::TabFocusReason);
    PressKey(open, Qt::Key_Tab);
    // ButtonSBrowse is disabled at start, so the part size combo is next.
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    auto* combo = Find<QComboBox>("ComboSplitSize");
    EXPECT_TRUE(focus == combo || focus->parentWidget() == combo) << focus->objectName().toStdString();
}

// One key press: the page to show, the control that has the focus, the key with its modifiers, and
// the dialog that must or must not come up.
struct AccessKeyCase {
    // Index in the tab order: 0 is the split page, 1 the merge page, 2 the configuration.
    int page;
    const char* focusOn;  // nullptr: Alt+key from anywhere on the page
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    // The title tells which button answered, which matters where two captions share the letter N.
    const char* expectDialogTitle;  // nullptr: no dialog may come up
};

// Letters work with Alt from a text field, and without it when a button has the focus. The rows
// expecting no dialog cover the opposite: plain typing, disabled buttons and buttons on another
// page.
TEST_F(MainWindow, AccessKeysPressTheRightButton) {
    const AccessKeyCase cases[] = {
        {0, "ComboSplitSize", Qt::Key_N, Qt::AltModifier, "Vyber soubor k rozdělení"},
        {0, "ButtonOBrowse", Qt::Key_N, Qt::NoModifier, "Vyber soubor k rozdělení"},
        // The letter alone typed into a combo is text, not an access key.
        {0, "ComboSplitSize", Qt::Key_N, Qt::NoModifier, nullptr},
        // A disabled button ignores its key.
        {0, "ButtonOBrowse", Qt::Key_A, Qt::NoModifier, nullptr},
        {0, "ButtonOBrowse", Qt::Key_Return, Qt::NoModifier, "Vyber soubor k rozdělení"},
        // The split page's button is not on the configuration page.
        {2, "ButtonDefOptions", Qt::Key_N, Qt::NoModifier, nullptr},
        // Both browse buttons are "&Nalistovat": the one on the page shown answers.
        {1, "ButtonMBrowse", Qt::Key_N, Qt::AltModifier, "Zadej jméno a vyber cestu pro výsledný soubor"},
        {1, "ButtonMBrowse", Qt::Key_N, Qt::NoModifier, "Zadej jméno a vyber cestu pro výsledný soubor"},
        // "&Vybrat první soubor" is disabled until a target is chosen.
        {1, "ButtonMBrowse", Qt::Key_V, Qt::AltModifier, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.focusOn) + " key " + std::to_string(c.key));
        ShowPage(c.page);
        // Dialogs recorded by the case before would otherwise be counted in this one.
        dialogs.dialogs.clear();
        // The cancelling is arranged before the key goes out, because the dialog comes up as a
        // result of it and has to be answered then.
        if (c.expectDialogTitle) dialogs.Cancel();
        QWidget* target = Find<QWidget>(c.focusOn);
        // Inside an editable combo it is the line edit that takes the typed keys, so focus and key
        // press go there.
        if (auto* combo = qobject_cast<QComboBox*>(target)) target = combo->lineEdit();
        target->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(target, c.key, c.modifiers);
        if (c.expectDialogTitle) {
            // The click may come after keyClick() has returned, so the check is repeated while
            // events run. Asking for exactly one also catches a key that presses two buttons.
            QTRY_COMPARE(dialogs.dialogs.size(), std::size_t{1});
            EXPECT_EQ(dialogs.dialogs[0].title, c.expectDialogTitle);
        } else {
            // A button a key presses is let go, and clicked, on a short
            // timer: once none is down, any click has come.
            const auto buttons = window->findChildren<QAbstractButton*>();
            QTRY_VERIFY(std::none_of(buttons.begin(), buttons.end(), [](QAbstractButton* b) { return b->isDown(); }));
            EXPECT_TRUE(dialogs.dialogs.empty());
        }
    }
}

// Ends the event loop twice, first by mouse and then by key, with the same window; the second
// round needs it shown and active again.
TEST_F(MainWindow, ExitButtonAndItsKeyEndTheProgram) {
    for (bool byKey : {false, true}) {
        SCOPED_TRACE(byKey ? "Alt+K" : "click");
        // The action is queued so that it runs inside the event loop started below: quitting
        // before the loop runs would have no effect. The lambda may hold byKey by reference
        // because the loop runs within the same round.
        QTimer::singleShot(0, [&] {
            if (byKey)
                QTest::keyClick(window.get(), Qt::Key_K, Qt::AltModifier);
            else
                Click(Find<QPushButton>("ButtonExit"));
        });
        // Zero is the exit code of a normal end; the argument limits how long the loop may run.
        EXPECT_EQ(RunEventLoop(5000), 0);
        window->show();
        window->activateWindow();
        // Alt+K in the next round is sent to the window, which must be active again for its
        // shortcuts to work.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
}

// Checks the help text at a few fixed lines, then its look, and last that keys can select and
// scroll but not change it.
TEST_F(MainWindow, HelpPageShowsItsTextReadOnly) {
    ShowPage(3);
    auto* memo = Find<QTextEdit>("Memo1");
    // Splitting the plain text gives one entry per paragraph; lines wrapped on the screen do not
    // count as separate ones.
    const QStringList lines = memo->toPlainText().split(QLatin1Char('\n'));
    // The size is asserted because the lines below are taken by index, up to 78, the last of the
    // 79.
    ASSERT_EQ(lines.size(), 79);
    EXPECT_EQ(lines[0], QStringLiteral("Informace o aplikaci Quillet v2.0 "));
    EXPECT_EQ(lines[1], QString(48, QLatin1Char('-')));
    // Only the label at the start of these three lines is compared, so what follows it can change
    // without touching the test.
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("Autor: ")));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("E-mail: ")));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("WWW: ")));
    EXPECT_EQ(lines[39], QStringLiteral("copy /b soubor.001 + ... + soubor.nnn jméno.přp"));
    EXPECT_EQ(lines[55], QStringLiteral("\"Dokončit\" v případě že je cílový soubor kompletní "));
    EXPECT_EQ(lines[76], QStringLiteral("Ad 5]"));
    EXPECT_EQ(lines[78], QStringLiteral("-----------------------"));
    // Alignment belongs to each paragraph, so all blocks are walked. The mask drops the vertical
    // bits, which would otherwise spoil the comparison.
    for (QTextBlock b = memo->document()->begin(); b.isValid(); b = b.next())
        EXPECT_EQ(b.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

    EXPECT_TRUE(memo->font().bold());
    EXPECT_EQ(memo->font().pixelSize(), 11);
    // Yellow text on dark blue, read from the widget's own palette, so a system colour scheme must
    // not replace it.
    EXPECT_EQ(memo->palette().color(QPalette::Base), QColor(0, 0, 102));
    EXPECT_EQ(memo->palette().color(QPalette::Text), QColor(255, 255, 0));
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(memo->lineWrapMode(), QTextEdit::WidgetWidth);

    // Taken before the key presses; text, Backspace and Delete must all leave it as it was.
    const QString before = memo->toPlainText();
    memo->setFocus();
    QTest::keyClicks(memo, QStringLiteral("xyz"));
    PressKey(memo, Qt::Key_Backspace);
    PressKey(memo, Qt::Key_Delete);
    EXPECT_EQ(memo->toPlainText(), before);

    // Selectable and scrollable.
    PressKey(memo, Qt::Key_A, Qt::ControlModifier);
    // Only the lengths are compared: selectedText() puts U+2029 where the plain text has a
    // newline, so the strings differ while their sizes match.
    EXPECT_EQ(memo->textCursor().selectedText().size(), before.size());
    // Starting from the top makes sure that a value above zero comes from Ctrl+End and not from an
    // earlier key.
    memo->verticalScrollBar()->setValue(0);
    PressKey(memo, Qt::Key_End, Qt::ControlModifier);
    EXPECT_GT(memo->verticalScrollBar()->value(), 0);
}

}  // namespace
}  // namespace quillet::test
