// SPDX-License-Identifier: GPL-3.0-or-later
#include "series/Companions.h"

#include <cstdio>
#include <map>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "recovery/Md5.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

// What par2 sums of a file's head to tell it by: its first 16 KiB.
constexpr std::int64_t kHead = 16384;

// A later part of another length than the set gives it is still the one
// it describes when its first 16 KiB are (a part cut short, or grown at
// its end): a later part of a split at another size starts elsewhere in the
// file. The first part starts where every split of the file does, so its
// head tells nothing.
bool SameHead(const std::string& part, std::int64_t size, const par2::InputFile& described) {
    if (size < kHead || described.length < static_cast<std::uint64_t>(kHead)) return false;
    const FilePtr file = OpenForReading(part);
    if (!file) return false;
    std::string head(static_cast<std::size_t>(kHead), '\0');
    if (std::fread(head.data(), 1, head.size(), file.get()) != head.size()) return false;
    // Zeros (a disk image's empty space) start parts anywhere alike.
    if (head.find_first_not_of('\0') == std::string::npos) return false;
    return Md5Of(head.data(), head.size()) == described.md5Of16k;
}

}  // namespace

SetDescription DescribeSet(const RecoverySet& set, const SeriesFolder& folder) {
    SetDescription described;
    if (set.Status() != RecoveryLoad::Usable) return described;
    const std::string stem = FileNameOf(folder.Base());
    std::map<std::int64_t, const par2::InputFile*> named;  // the parts it names, by number
    for (const par2::InputFile& file : set.Files()) {
        if (const auto n = PartNumberOf(file.name, stem)) {
            named.emplace(*n, &file);
        }
    }
    if (named.empty()) return described;
    const std::int64_t highest = named.rbegin()->first;
    // Parts 1 to the highest, as a split or par2 over a whole series names
    // them, tell the series' length. A set of some parts (par2 over a few
    // of them) says nothing of it, yet may still mend those it names: only
    // the parts themselves tell whose they are, as an older split's set
    // names all of its parts.
    const bool whole = static_cast<std::size_t>(highest) == named.size();
    std::int64_t same = 0, other = 0;
    for (const auto& [n, file] : named) {
        if (!folder.Has(n)) continue;
        const std::string part = PartName(folder.Base(), n);
        const std::int64_t size = FileSizeOf(part);
        if (size < 0) continue;  // not a file to read: the set may rebuild it
        const bool fits = static_cast<std::uint64_t>(size) == file->length || (n > 1 && SameHead(part, size, *file));
        (fits ? same : other)++;
    }
    // The set's last part, shorter than its first, ends a file: a part of
    // that number there that is longer is of a longer file split since at
    // the same size, and the set would "mend" it back to the older end.
    bool grown = false;
    if (whole && highest > 1 && folder.Has(highest)) {
        const std::uint64_t end = named.at(highest)->length;
        grown = end < named.at(1)->length &&
                FileSizeOf(PartName(folder.Base(), highest)) > static_cast<std::int64_t>(end);
    }
    if (other > same || grown) {
        described.fit = SetFit::Unfit;
        return described;
    }
    described.fit = SetFit::Fits;
    // Other files beside (par2 over x.*: the batch file, the list) change
    // nothing of what it says of the parts.
    if (whole) described.parts = highest;
    return described;
}

}  // namespace quillet
