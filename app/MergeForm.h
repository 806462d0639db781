// SPDX-License-Identifier: GPL-3.0-or-later
// The join prompt: two buttons, the question in the caption, the answer in
// two flags.
#pragma once

#include <QDialog>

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

    // Shows the prompt modally with the given caption; afterwards exactly
    // one of the flags is set.
    void Ask(const QString& caption);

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
};

}  // namespace quillet
