// SPDX-License-Identifier: GPL-3.0-or-later
// Not a test: a real window that joins one part into a target and ends, for
// tests that send it signals in the middle of the run.
//   quillet_join_child TARGET PART BUFFER_SIZE
#include <QPushButton>

#include "app/MainForm.h"
#include "support/ChildWindow.h"

int main(int argc, char** argv) {
    const auto args = quillet::test::ChildArguments(argc, argv, 3, 3);
    if (!args) return 2;
    const std::vector<std::string>& a = *args;
    return quillet::test::RunChildWindow(argc, argv, a[2], [&](quillet::THlavniOkno& window,
                                                               quillet::test::PrintedAnswers& answers) {
        answers.paths = {a[0], a[1]};
        window.ButtonMBrowse->click();
        return window.ButtonAdd;
    });
}
