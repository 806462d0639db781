// SPDX-License-Identifier: GPL-3.0-or-later
#include "series/SeriesFolder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "series/SeriesNames.h"

namespace quillet {

// Lists the folder once and sorts its entries by name into part numbers and recovery paths, a
// snapshot the other methods answer from; a folder that cannot be opened gives a look with its
// base and nothing else.
SeriesFolder SeriesFolder::Look(const std::string& base) {
    SeriesFolder look;
    look.base_ = base;
    const std::string folder = FolderOf(base);
    const std::string stem = FileNameOf(base);
    DIR* entries = ::opendir(folder.c_str());
    if (!entries) return look;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (const auto n = PartNumberOf(name, stem)) {
            look.parts_.insert(*n);
        } else if (IsRecoveryFileName(name, stem)) {
            look.recovery_.push_back(FilePathOf(base) + name);
        }
    }
    ::closedir(entries);
    // readdir promises no order; sorting gives the same list for the same files.
    std::sort(look.recovery_.begin(), look.recovery_.end());
    return look;
}

bool SeriesFolder::Has(std::int64_t n) const {
    if (parts_.contains(n)) return true;
    struct stat st {};
    // lstat does not follow links, so a link that leads nowhere still counts as there, as it does
    // in the listing.
    return ::lstat(PartName(base_, n).c_str(), &st) == 0;
}

std::optional<std::int64_t> SeriesFolder::FirstGap(std::int64_t last) const {
    // With parts 1, 2 and 4, a last of 4 gives 3 and a last of 2 gives nothing, as does any last
    // below 1.
    for (std::int64_t n = 1; n <= last; ++n)
        if (!Has(n)) return n;
    return std::nullopt;
}

}  // namespace quillet
