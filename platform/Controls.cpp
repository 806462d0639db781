#include "platform/Controls.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QFont>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QStyleFactory>
#include <QValidator>

#include "platform/Ui.h"

namespace quillet {

std::string TextOf(const QLineEdit* edit) {
    return FromQ(edit->text());
}

void SetTextOf(QLineEdit* edit, const std::string& text) {
    edit->setText(ToQ(text));
}

std::string TextOf(const QComboBox* combo) {
    return FromQ(combo->currentText());
}

void SetTextOf(QComboBox* combo, const std::string& text) {
    // The change handler listens to user edits only, so this runs none. The
    // list's index follows the text: a combo whose text matches an item but
    // not its index reports that item as chosen when the focus leaves it.
    const QString value = ToQ(text);
    combo->setCurrentIndex(combo->findText(value, Qt::MatchExactly | Qt::MatchCaseSensitive));
    combo->setEditText(value);
}

void OnUserChange(QComboBox* combo, std::function<void()> handler) {
    QObject::connect(combo->lineEdit(), &QLineEdit::textEdited, combo,
                     [combo, handler] { Dispatch(combo->window(), handler); });
    QObject::connect(combo, &QComboBox::activated, combo,
                     [combo, handler] { Dispatch(combo->window(), handler); });
}

namespace {

class ExitWatcher final : public QObject {
public:
    ExitWatcher(QWidget* widget, std::function<void()> handler)
        : QObject(widget), widget_(widget), handler_(std::move(handler)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_ && event->type() == QEvent::FocusOut) {
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
                Dispatch(widget_->window(), handler_);
        }
        return false;
    }

private:
    QWidget* widget_;
    std::function<void()> handler_;
};

class TypingLimit final : public QValidator {
public:
    TypingLimit(QLineEdit* edit, int maxLength)
        : QValidator(edit), edit_(edit), max_(maxLength), accepted_(edit->text().size()) {
        connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { accepted_ = text.size(); });
    }

    State validate(QString& input, int&) const override {
        // Text set from code comes with an empty undo history: never refuse it.
        if (!edit_->isUndoAvailable()) return Acceptable;
        // Only growth past the limit is refused, so a longer text set from
        // code can still be shortened.
        if (input.size() > max_ && input.size() > accepted_) return Invalid;
        return Acceptable;
    }

private:
    QLineEdit* edit_;
    int max_;
    qsizetype accepted_;
};

QChar MnemonicOf(const QString& caption) {
    for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
        if (caption[i] != QLatin1Char('&')) continue;
        if (caption[i + 1] == QLatin1Char('&')) {
            ++i;
            continue;
        }
        return caption[i + 1].toLower();
    }
    return {};
}

class AccessKeys final : public QObject {
public:
    explicit AccessKeys(QWidget* window) : QObject(window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* focused = qobject_cast<QAbstractButton*>(watched);
        if (!focused || focused->window() != window_) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const auto modifiers = key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);

        if (modifiers == Qt::NoModifier &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            if (auto* button = qobject_cast<QPushButton*>(focused)) {
                button->click();
                return true;
            }
            return false;
        }
        if (modifiers != Qt::NoModifier || key->text().size() != 1) return false;
        const QChar letter = key->text().at(0).toLower();
        if (!letter.isLetterOrNumber()) return false;
        for (auto* button : window_->findChildren<QAbstractButton*>()) {
            if (!button->isVisible() || !button->isEnabled()) continue;
            if (MnemonicOf(button->text()) != letter) continue;
            if (qobject_cast<QCheckBox*>(button)) button->setFocus(Qt::ShortcutFocusReason);
            button->click();
            return true;
        }
        return false;
    }

private:
    QWidget* window_;
};

}  // namespace

QObject* OnExit(QWidget* widget, std::function<void()> handler) {
    auto* watcher = new ExitWatcher(widget, std::move(handler));
    widget->installEventFilter(watcher);
    return watcher;
}

void LimitTyping(QLineEdit* edit, int maxLength) {
    edit->setValidator(new TypingLimit(edit, maxLength));
}

void InstallAccessKeys(QWidget* window) {
    auto* keys = new AccessKeys(window);
    for (auto* button : window->findChildren<QAbstractButton*>()) button->installEventFilter(keys);
}

namespace {

// Qt's "Windows" style where it differs from the classic desktop the layout
// was drawn for.
class ClassicStyle final : public QProxyStyle {
public:
    explicit ClassicStyle(QStyle* base) : QProxyStyle(base) {}

    QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override {
        QRect rect = QProxyStyle::subElementRect(element, option, widget);
        switch (element) {
            case SE_TabWidgetTabContents:
                // A page sits 4 pixels inside the page control's frame on every
                // side but the tabs', where the frame's top edge is.
                return rect.adjusted(2, 4, -2, -2);
            case SE_PushButtonFocusRect:
                // The dotted rectangle goes round the caption, never through
                // it, inside the button's edge.
                if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
                    button && !button->text.isEmpty()) {
                    const QRect text = option->fontMetrics.boundingRect(option->rect, Qt::AlignCenter | Qt::TextShowMnemonic,
                                                                        button->text);
                    rect = rect.united(text.adjusted(-2, -1, 2, 1)).intersected(option->rect.adjusted(2, 2, -2, -2));
                }
                return rect;
            default:
                return rect;
        }
    }
};

}  // namespace

void SetupApplicationLook() {
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows"))) {
        QApplication::setStyle(new ClassicStyle(style));
        QApplication::setPalette(style->standardPalette());
    }
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(11);
    QApplication::setFont(font);
}

}  // namespace quillet
