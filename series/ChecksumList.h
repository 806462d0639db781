// SPDX-License-Identifier: GPL-3.0-or-later
// The list of SHA-256 sums beside a series, <base>.sha256, in the text of
// sha256sum: its lines with their escaping, read and written, and what the
// list says of the series when it describes its parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/Sha256.h"

namespace quillet {

struct ChecksumLine {
    Sha256Digest digest{};
    std::string name;
};

// The lines of a sha256sum list ("<hex>  <name>" or "<hex> *<name>", one a
// line, a CR before the LF allowed; a name escaped as sha256sum escapes it on
// a line that starts with a backslash), the names as the files have them;
// nothing when a line is in no such form, or names a file no file system
// could hold (an empty name, a NUL in it).
std::optional<std::vector<ChecksumLine>> ParseChecksumList(std::string_view text);

// A name the format can carry: any but "-", which sha256sum -c reads as
// its standard input.
bool FitsChecksumList(const std::string& name);

// "<hex>  <name>\n"; for a name holding a backslash, a line feed or a
// carriage return, a backslash first and those escaped as \\, \n and \r.
std::string ChecksumLineText(const Sha256Digest& digest, const std::string& name);

// The line of every part of the base name, then of the whole under the
// input's name; names without their folders. Nothing when a name does not
// fit, or the input's would read as a part's.
std::optional<std::string> ChecksumFileText(const std::string& baseName, const std::string& inputName,
                                            const std::vector<Sha256Digest>& parts, const Sha256Digest& whole);

// The line sha256sum -c prints for a file checked: "<name>: <said>", a name
// that holds a line feed escaped (backslashes and line ends too) on a line
// led by a backslash.
std::string CheckedLineText(const std::string& name, const std::string& said);

// What the list beside a series says of it.
struct SeriesSums {
    std::string file;                  // the list's path
    std::vector<Sha256Digest> parts;   // part n at n - 1: the series' length
    // The line that names the series' base name (x for x.001). Without one
    // the list says nothing of the joined file, only of its parts.
    std::optional<Sha256Digest> whole;
    // For Unfit: the first part number the list has no line for.
    std::int64_t unlisted = 0;
};

enum class SumsFound {
    None,      // no list, or one that names none of the series' parts
    Usable,
    Unusable,  // there, but not readable as a list
    // A list that names parts of the series, but not as one split writes
    // them: not from part 1 on, or with a gap (a list made by hand, with a
    // line taken out). It cannot say where the series ends, and vouches for
    // none of these parts.
    Unfit,
};

// base: the series' path without its number suffix; the list is base.sha256.
SumsFound FindSeriesSums(const std::string& base, SeriesSums& sums);

}  // namespace quillet
