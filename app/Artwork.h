// SPDX-License-Identifier: GPL-3.0-or-later
// The picture beside the pages and the program icon, drawn by the program.
#pragma once

#include <QIcon>
#include <QPixmap>

class QPainter;

namespace quillet {

// The sizes the program icon is drawn at, for the window and the icon theme.
inline constexpr int kProgramIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

QPixmap SidePicture(int width, int height);
// Draws the program icon in a square of the given side at the origin.
void PaintProgramIcon(QPainter& p, qreal side);
QIcon ProgramIcon();

}  // namespace quillet
