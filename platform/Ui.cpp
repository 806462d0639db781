#include "platform/Ui.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>
#include <QTreeView>

#include "files/PathHelpers.h"
#include "platform/Exception.h"
#include "platform/Geometry.h"
#include "registry/Registry.h"

namespace quillet {

QString ToQ(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQ(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

namespace {

// The folder last used in a file dialog, kept beside the settings for the
// next start; what cannot be read or written there is simply not kept.
class LastFolder {
public:
    std::string Get() {
        Follow();
        return folder_;
    }

    void Set(const std::string& folder) {
        Follow();
        if (folder.empty() || folder == folder_) return;
        folder_ = folder;
        const std::string fresh = file_ + ".new";
        // Only into the settings' folder that is there: never made anew here.
        {
            std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
            out << folder_ << '\n';
            if (!out.flush()) {
                out.close();
                std::remove(fresh.c_str());
                return;
            }
        }
        std::error_code error;
        std::filesystem::rename(fresh, file_, error);
        if (error) std::remove(fresh.c_str());
    }

private:
    std::string file_;
    std::string folder_;

    // Read again whenever the settings' folder is another one.
    void Follow() {
        const std::string file = FilePathOf(TRegistry::UserFilePath()) + "last-folder";
        if (file == file_) return;
        file_ = file;
        folder_.clear();
        std::ifstream in(file_, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty() && text.front() == '/' && text.find('\n') == std::string::npos) folder_ = text;
    }
};

LastFolder lastFolder;

bool IsFolder(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// The list's columns as wide as what they show (the date as the locale
// writes it is wider than Qt's guess), and the dialog wide enough for them.
void FitColumns(QFileDialog& box) {
    auto* list = box.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!list) return;
    QHeaderView* header = list->header();
    const QFontMetrics metrics = list->fontMetrics();
    const int padding = 2 * metrics.averageCharWidth() + 8;
    const QFileIconProvider icons;
    const QString samples[] = {
        QLocale::system().formattedDataSize(1023 * 1024 + 1000),
        icons.type(QFileInfo(QStringLiteral("/film.avi.sha256"))),
        QLocale::system().toString(QDateTime(QDate(2000, 12, 28), QTime(23, 59, 59)), QLocale::ShortFormat),
    };
    int grown = 0;
    for (int column = 1; column <= 3 && column < header->count(); ++column) {
        const int wanted = std::max(metrics.horizontalAdvance(samples[column - 1]), header->sectionSizeHint(column)) + padding;
        if (wanted <= header->sectionSize(column)) continue;
        grown += wanted - header->sectionSize(column);
        header->resizeSection(column, wanted);
    }
    box.resize(box.sizeHint().width() + grown, std::max(box.sizeHint().height(), 360));
    // What the folder really holds, once it is read.
    if (auto* model = qobject_cast<QFileSystemModel*>(list->model())) {
        const QAbstractItemView* view = list;
        QObject::connect(model, &QFileSystemModel::directoryLoaded, list, [view, header, list, &box] {
            for (int column = 1; column <= 3 && column < header->count(); ++column)
                header->resizeSection(column, std::max(header->sectionSize(column), view->sizeHintForColumn(column)));
            // Columns an earlier dialog left wider (its state is restored)
            // are shown whole too.
            const int extra = header->length() - list->viewport()->width();
            if (extra > 0) box.resize(box.width() + extra, box.height());
        });
    }
}

// A box with no icon has no empty slot for one: the text keeps the same
// margin on both sides, centred over the buttons when they are wider.
void DropIconSlot(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* text = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!grid || !text) return;
    for (int i = grid->count() - 1; i >= 0; --i) {
        if (grid->itemAt(i)->spacerItem()) delete grid->takeAt(i);
    }
    grid->removeWidget(text);
    grid->addWidget(text, 0, 0, 1, grid->columnCount());
    if (auto* buttons = box.findChild<QDialogButtonBox*>()) {
        text->setWordWrap(false);
        if (text->sizeHint().width() < buttons->sizeHint().width()) text->setAlignment(Qt::AlignCenter);
    }
}

// A box asked for before its window is on the screen (the settings read at
// start-up) is centred on the screen, where that window will be, not over
// the window's place before it is placed.
QWidget* OwnerOf(QWidget* parent) {
    return parent && parent->window()->isVisible() ? parent : nullptr;
}

class Box final : public QMessageBox {
public:
    Box(Icon icon, const QString& caption, const QString& text, StandardButtons buttons, QWidget* parent)
        : QMessageBox(icon, caption, text, buttons, OwnerOf(parent)) {}

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        // Qt's own guess for a box without a window guesses a title bar of
        // 40 pixels; its size is known only now, before it is on the screen.
        if (!parentWidget() && screen()) move(CentreOf(screen()->availableGeometry(), frameGeometry().size()));
    }
};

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
        if (const std::string start = StartFolder(dialog); !start.empty()) box.setDirectory(ToQ(start));
        // A held name with a folder opens in that folder, its name in the box.
        if (!dialog.FileName.empty()) box.selectFile(ToQ(dialog.FileName));
        FitColumns(box);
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
        Box box(icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon, ToQ(caption), ToQ(text),
                QMessageBox::Ok, parent);
        if (icon == MessageIcon::None) DropIconSlot(box);
        box.exec();
    }

    bool AskQuestion(QWidget* parent, const std::string& caption, const std::string& text) override {
        Box box(QMessageBox::NoIcon, ToQ(caption), ToQ(text), QMessageBox::Yes | QMessageBox::No, parent);
        DropIconSlot(box);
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

std::string StartFolder(const TFileDialog& dialog) {
    if (!dialog.InitialDir.empty()) return dialog.InitialDir;
    if (const std::string held = FilePathOf(dialog.FileName); !held.empty() && IsFolder(held)) return held;
    if (std::string last = lastFolder.Get(); IsFolder(last)) return last;
    return {};
}

bool TFileDialog::Execute(QWidget* parent) {
    const auto chosen = CurrentSeam().RunFileDialog(parent, *this);
    if (chosen) {
        FileName = *chosen;
        lastFolder.Set(FilePathOf(*chosen));
    }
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
