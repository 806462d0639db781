// SPDX-License-Identifier: GPL-3.0-or-later
#include "series/Companions.h"

#include <map>

#include "files/PathHelpers.h"
#include "series/SeriesNames.h"

namespace quillet {

SetDescription DescribeSet(const RecoverySet& set, const SeriesFolder& folder) {
    SetDescription described;
    if (set.Status() != RecoveryLoad::Usable) return described;
    const std::string stem = FileNameOf(folder.Base());
    std::map<std::int64_t, std::uint64_t> lengths;  // of the parts it names, by number
    bool others = false;
    for (const par2::InputFile& file : set.Files()) {
        if (const auto n = PartNumberOf(file.name, stem)) {
            lengths.emplace(*n, file.length);
        } else {
            others = true;
        }
    }
    if (lengths.empty()) return described;
    const std::int64_t highest = lengths.rbegin()->first;
    // Parts 1 to the highest, as a split or par2 over a whole series names
    // them, tell the series' length. A set of some parts (par2 over a few
    // of them) says nothing of it, yet may still mend those it names: only
    // their lengths tell whose they are, as an older split's set names all
    // of its parts.
    const bool whole = static_cast<std::size_t>(highest) == lengths.size();
    std::int64_t same = 0, other = 0;
    for (const auto& [n, length] : lengths) {
        if (!folder.Has(n)) continue;
        const std::int64_t size = FileSizeOf(PartName(folder.Base(), n));
        if (size < 0) continue;  // not a file to read: the set may rebuild it
        (static_cast<std::uint64_t>(size) == length ? same : other)++;
    }
    if (other > same) {
        described.fit = SetFit::Unfit;
        return described;
    }
    described.fit = SetFit::Fits;
    if (whole && !others) described.parts = highest;
    return described;
}

}  // namespace quillet
