// SPDX-License-Identifier: GPL-3.0-or-later
// Window placement by the classic integer rule.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace quillet {

// Top-left of a window of the given outer size centred over the area:
// halves truncated toward zero, so odd sizes land where they always have.
inline QPoint CentreOf(const QRect& area, const QSize& outer) {
    return {area.width() / 2 + area.left() - outer.width() / 2,
            area.height() / 2 + area.top() - outer.height() / 2};
}

}  // namespace quillet
