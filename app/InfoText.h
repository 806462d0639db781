// SPDX-License-Identifier: GPL-3.0-or-later
// The help text of the information page.
#pragma once

#include <QString>

namespace quillet {

// The memo's lines joined by line feeds; trailing spaces belong to the lines.
QString InfoText();

}  // namespace quillet
