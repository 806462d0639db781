// SPDX-License-Identifier: GPL-3.0-or-later
// Not a test: a real window that splits one file and ends, for tests that
// kill it or send it signals in the middle of the run.
//   quillet_split_child INPUT PART_SIZE BASE_NAME BUFFER_SIZE [hidden]
// "hidden" writes parts under hidden names, as where the file system has
// no unnamed files.
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

#include "app/MainForm.h"
#include "files/FileIo.h"
#include "platform/Controls.h"
#include "support/ChildWindow.h"

int main(int argc, char** argv) {
    const auto args = quillet::test::ChildArguments(argc, argv, 4, 5);
    if (!args) return 2;
    const std::vector<std::string>& a = *args;
    return quillet::test::RunChildWindow(argc, argv, a[3], [&](quillet::THlavniOkno& window,
                                                               quillet::test::PrintedAnswers& answers) {
        window.Tuned.runs.namedNewFiles = a.size() == 5 && a[4] == "hidden";
        window.CheckBoxBat->setChecked(true);
        quillet::SetTextOf(window.ComboSplitSize, a[1]);
        answers.paths = {a[0], a[2]};
        window.ButtonOBrowse->click();
        window.ButtonSBrowse->click();
        return window.ButtonSplit;
    });
}
