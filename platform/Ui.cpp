#include "platform/Ui.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include "platform/Exception.h"

namespace quillet {

QString ToQ(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQ(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

namespace {

class RealDialogs final : public DialogSeam {
public:
    std::optional<std::string> RunFileDialog(QWidget* parent, const TFileDialog& dialog) override {
        QFileDialog box(parent, ToQ(dialog.Title));
        box.setOption(QFileDialog::DontUseNativeDialog, true);
        box.setOption(QFileDialog::ReadOnly, false);
        if (dialog.kind == TFileDialog::Kind::Save) {
            box.setAcceptMode(QFileDialog::AcceptSave);
            box.setFileMode(QFileDialog::AnyFile);
            box.setOption(QFileDialog::DontConfirmOverwrite, !dialog.Options.OverwritePrompt);
        } else {
            box.setAcceptMode(QFileDialog::AcceptOpen);
            box.setFileMode(dialog.Options.FileMustExist ? QFileDialog::ExistingFile
                                                         : QFileDialog::AnyFile);
        }
        if (!dialog.InitialDir.empty()) box.setDirectory(ToQ(dialog.InitialDir));
        // A held name with a folder opens in that folder, its name in the box.
        if (!dialog.FileName.empty()) box.selectFile(ToQ(dialog.FileName));
        while (box.exec() == QDialog::Accepted) {
            const QStringList chosen = box.selectedFiles();
            if (chosen.isEmpty()) return std::nullopt;
            const QFileInfo info(chosen.first());
            if (dialog.Options.PathMustExist && !info.absoluteDir().exists()) continue;
            return FromQ(info.absoluteFilePath());
        }
        return std::nullopt;
    }

    void ShowMessage(QWidget* parent, const std::string& caption, const std::string& text,
                     MessageIcon icon) override {
        QMessageBox box(icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                        ToQ(caption), ToQ(text), QMessageBox::Ok, parent);
        box.exec();
    }

    bool AskQuestion(QWidget* parent, const std::string& caption, const std::string& text) override {
        QMessageBox box(QMessageBox::NoIcon, ToQ(caption), ToQ(text), QMessageBox::Yes | QMessageBox::No, parent);
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    }
};

RealDialogs realDialogs;
DialogSeam* installed = nullptr;

}  // namespace

DialogSeam& CurrentSeam() {
    return installed ? *installed : realDialogs;
}

void InstallSeam(DialogSeam* seam) {
    installed = seam;
}

bool TFileDialog::Execute(QWidget* parent) {
    const auto chosen = CurrentSeam().RunFileDialog(parent, *this);
    if (chosen) FileName = *chosen;
    return chosen.has_value();
}

void ShowFailure(QWidget* parent, const std::string& text) {
    CurrentSeam().ShowMessage(parent, kFailureCaption, text, MessageIcon::None);
}

bool AskYesNo(QWidget* parent, const std::string& text) {
    return CurrentSeam().AskQuestion(parent, kFailureCaption, text);
}

void ShowErrorReport(QWidget* parent, const std::string& message) {
    CurrentSeam().ShowMessage(parent, kApplicationTitle, message + ".", MessageIcon::Error);
}

void Dispatch(QWidget* owner, const std::function<void()>& handler) noexcept {
    std::string message;
    try {
        handler();
        return;
    } catch (const Exception& e) {
        message = e.Message();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Neznámá chyba";
    }
    try {
        ShowErrorReport(owner, message);
    } catch (...) {
        // Nothing sensible is left to do; the event loop must go on.
    }
}

}  // namespace quillet
