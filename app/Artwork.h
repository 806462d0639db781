// The picture beside the pages and the program icon, drawn by the program.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace quillet {

QPixmap SidePicture(int width, int height);
QIcon ProgramIcon();

}  // namespace quillet
