// SPDX-License-Identifier: GPL-3.0-or-later
// Path helpers and the size probe shared by the split and the join.
#pragma once

#include <cstdint>
#include <string>

namespace quillet {

// The text after the last slash (a backslash is part of a name here).
std::string FileNameOf(const std::string& path);

// The text up to and including the last slash; empty when there is none.
std::string FilePathOf(const std::string& path);

// Byte-wise, case-sensitive test of the text's ending.
bool EndsWith(const std::string& text, const std::string& suffix);

// Size of a regular file in bytes, or -1 when it does not open or is not a
// regular file (directories, FIFOs, devices). Never blocks.
std::int64_t FileSizeOf(const std::string& path);

}  // namespace quillet
