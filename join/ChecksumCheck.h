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
#include "series/ChecksumList.h"

namespace quillet {

// The parts of one join checked against the sums as they are copied.
class SeriesCheck {
public:
    explicit SeriesCheck(SeriesSums sums);
    ~SeriesCheck();

    std::int64_t Length() const { return static_cast<std::int64_t>(sums_.parts.size()); }
    // The list has a line for the joined file: it also tells where the
    // series ends. Without one it vouches for the listed parts only.
    bool NamesWhole() const { return sums_.whole.has_value(); }
    // Watches the copy of part n (from 1) against its line alone; nothing
    // past the list.
    CopyWatch* For(std::int64_t n);
    // Watches the copy of a part picked by hand against every part's line:
    // the expected one first, else the first later line, else an earlier
    // one. With mustMatch a part that matches none fails; without, it
    // passes unmatched.
    CopyWatch* ForPicked(std::int64_t expected, bool mustMatch);
    // The line the part last passed matched; 0 for none.
    std::int64_t Matched() const;
    // The parts kept, in the order kept, make the file the line for the
    // whole names; false without such a line.
    bool WholeMatches();

private:
    class Watch;
    // The line of the series for a part of this digest, as ForPicked says.
    std::int64_t LineOf(const Sha256Digest& digest, std::int64_t expected) const;

    SeriesSums sums_;
    // Every part's digest with its line, sorted: a picked part is matched
    // against all of them at once.
    std::vector<std::pair<Sha256Digest, std::int64_t>> lines_;
    RangeHasher hasher_;
    std::unique_ptr<Watch> watch_;
};


std::string DamagedPartMessage(const std::string& partPath);
// The join prompt's caption at the end of the listed series: whole and
// matching, or joined whole after the whole was found not to match.
inline constexpr const char* kSeriesCompleteQuestion = "Všechny soubory jsou spojeny a kontrolní součty souhlasí. Co teď?";
inline constexpr const char* kSeriesJoinedQuestion = "Všechny soubory jsou spojeny. Co teď?";
// Every listed part matched, the joined file does not match its line.
std::string WholeMismatchMessage(std::int64_t joined);
// The join prompt's caption after a part failed its check.
std::string DamagedPartQuestion(const std::string& partPath);
std::string UnusableSumsQuestion(const std::string& listPath);

}  // namespace quillet
