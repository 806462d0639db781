// SPDX-License-Identifier: GPL-3.0-or-later
// The join prompt: two buttons, the question in the caption, the answer in
// two flags.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace quillet {

class TMergeOkno : public QDialog {
public:
    // mainWindow is the window the prompt centres itself over.
    explicit TMergeOkno(QWidget* mainWindow);

    void Button1Click();
    void Button2Click();
    void FormClose();
    void FormPaint();

    // Shows the prompt modally with the question as its caption; afterwards
    // exactly one of the flags is set. A question too long for a title bar
    // gets the short caption, and the whole of it shows in the label given
    // here (on the main window, beside the prompt) while the prompt waits.
    // The prompt's accessible name is always the whole question.
    void Ask(const QString& question);
    void ShowWholeQuestionIn(QLabel* label) { wholeQuestion_ = label; }
    static bool FitsTitleBar(const QString& caption);

    QPushButton* Button1;
    QPushButton* Button2;
    bool AddAnother = false;
    bool Finish = false;

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* mainWindow_;
    QLabel* wholeQuestion_ = nullptr;
    void PlaceOverMainWindow();
};

}  // namespace quillet
