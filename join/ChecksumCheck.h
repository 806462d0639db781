// SPDX-License-Identifier: GPL-3.0-or-later
// The check of a join against the list of sums a split wrote beside its
// parts (<base>.sha256, the text of sha256sum): every part as it is
// appended, in the one pass of the copy, and the whole once the series
// the list names is complete.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/CopyWatch.h"
#include "files/Sha256.h"

namespace quillet {

class JoinUi;

struct ChecksumLine {
    Sha256Digest digest{};
    std::string name;
};

// The lines of a sha256sum list ("<hex>  <name>" or "<hex> *<name>", one a
// line, a CR before the LF allowed; a name escaped as sha256sum escapes it on
// a line that starts with a backslash), the names as the files have them;
// nothing when a line is in no such form.
std::optional<std::vector<ChecksumLine>> ParseChecksumList(std::string_view text);

// What the list beside a series says of it.
struct SeriesSums {
    std::string file;                  // the list's path
    std::vector<Sha256Digest> parts;   // part n at n - 1: the series' length
    // The line that names the series' base name (x for x.001). Without one
    // the list says nothing of the joined file, only of its parts.
    std::optional<Sha256Digest> whole;
};

enum class SumsFound {
    None,      // no list, or one that names none of the series' parts
    Usable,
    Unusable,  // there, but not readable as a list
};

// base: the series' path without its number suffix; the list is base.sha256.
SumsFound FindSeriesSums(const std::string& base, SeriesSums& sums);

// The parts of one join checked against the sums as they are copied.
class SeriesCheck {
public:
    explicit SeriesCheck(SeriesSums sums);
    ~SeriesCheck();

    std::int64_t Length() const { return static_cast<std::int64_t>(sums_.parts.size()); }
    // Watches the copy of part n (from 1) against its line.
    CopyWatch* For(std::int64_t n);
    // After the last part: the parts kept make the file the list names
    // under the series' base name (true when it names none).
    bool WholeMatches();

private:
    class Watch;
    SeriesSums sums_;
    RangeHasher hasher_;
    std::unique_ptr<Watch> watch_;
};

// The list beside a numbered series, checked before anything is written:
// nothing when there is none or the user chose to join without it; false
// when the user chose not to join at all.
bool OpenSeriesCheck(const std::string& base, JoinUi& ui, std::unique_ptr<SeriesCheck>& check);

std::string DamagedPartMessage(const std::string& partPath);
// The join prompt's caption after a part failed its check.
std::string DamagedPartQuestion(const std::string& partPath);
std::string UnusableSumsQuestion(const std::string& listPath);

}  // namespace quillet
