// SPDX-License-Identifier: GPL-3.0-or-later
// The batch file that joins the parts again with the command interpreter's
// copy /b, so the receiving computer needs nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quillet {

inline constexpr const char* kBatMakerNotice = "by Tulvane Interactive";

// The command interpreter reads no more of a line than this.
inline constexpr std::size_t kMaxBatLine = 8191;

// Where a name is not ASCII, the lines after the notice and after the copy
// lines: the console's code page kept, UTF-8 while the names are read, and
// the kept one put back.
inline constexpr const char* kBatUtf8Start =
    "setlocal\r\n"
    "for /f \"tokens=2 delims=:.\" %%c in ('chcp') do set \"codepage=%%c\"\r\n"
    "chcp 65001 >nul\r\n";
inline constexpr const char* kBatUtf8End =
    "chcp %codepage% >nul\r\n"
    "endlocal\r\n";

// "@Echo Off", the notice, and the copy /b line for parts 1..partCount named
// after the base name, joined into the input's name; names without their
// folders; every line ends in CR LF. A copy line that would be longer than
// the interpreter reads is written as several: the first creates the file,
// each further one appends to it. Nothing when a name holds a character the
// interpreter cannot take in a quoted name (a double quote, a control
// character) or a backslash, which it would read as a folder, or a name
// outside ASCII that is no UTF-8; a percent sign is doubled so that it
// stays a percent sign.
std::optional<std::string> BatFileText(const std::string& baseName, const std::string& inputName,
                                       std::int64_t partCount);

}  // namespace quillet
