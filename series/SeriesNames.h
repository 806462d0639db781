// SPDX-License-Identifier: GPL-3.0-or-later
// What a series is called: its parts (x.001, x.002, ...) and the files
// written beside them (x.bat, x.sha256, x.par2, x.vol….par2). Nothing else
// in the program spells a part's suffix or a companion's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recovery/Par2Packets.h"

namespace quillet {

// ".001" for 1: a full stop and at least three zero-padded digits.
std::string PartSuffix(std::int64_t number);

// base.NNN for part number.
std::string PartName(const std::string& base, std::int64_t number);

// The number of a part named stem.NNN, as PartSuffix writes it (".001",
// ".1000", never ".01" nor ".0001"); nothing for any other name.
std::optional<std::int64_t> PartNumberOf(const std::string& name, const std::string& stem);

// The series' path without its number suffix for its first part (x for
// x.001); nothing for any other file.
std::optional<std::string> SeriesBaseOf(const std::string& firstPart);

// The part suffix as a pattern for a file dialog's filter.
inline constexpr const char* kFirstPartPattern = "*.001";

// The files written beside the parts.
std::string BatFileName(const std::string& base);
std::string ChecksumListName(const std::string& base);
std::string RecoveryIndexName(const std::string& base);
// base.vol<first>+<count>.par2, as par2 names a file of count recovery
// blocks from exponent first (its numbers as wide as those of a set of
// `blocks` blocks in par2's volumes; 0: not padded).
std::string RecoveryVolumeName(const std::string& base, std::uint32_t first, std::uint32_t count,
                               std::uint32_t blocks = 0);
// A name of stem's recovery files: stem.par2 or stem.vol….par2.
bool IsRecoveryFileName(const std::string& name, const std::string& stem);
// stem.vol….par2 alone.
bool IsRecoveryVolumeName(const std::string& name, const std::string& stem);
// The names of the recovery files of the series stem (a bare name), for the
// format's reader and writer.
par2::SetNames RecoveryNamesOf(const std::string& stem);

// The stems of every series whose file a file of this name would be:
// "x.001" (three digits or more), "x.bat", "x.sha256", "x.par2" and
// "x.vol….par2" are all of series x. With folded, name is folded as a
// file system that folds case folds it, and the suffixes are matched so.
std::vector<std::string> SeriesStemsOf(const std::string& name, bool folded);

}  // namespace quillet
