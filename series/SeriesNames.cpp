// SPDX-License-Identifier: GPL-3.0-or-later
#include "series/SeriesNames.h"

#include <algorithm>
#include <cstdio>

#include "files/FileSystems.h"
#include "files/PathHelpers.h"
#include "recovery/Par2Packets.h"

namespace quillet {
namespace {

// Builds the names of a series' parts and companion files from a base, and reads such names back
// into part numbers and stems. Both directions share these suffixes and PartSuffix, so a change to
// either alters what is written and what is recognised together. The comparisons are exact to the
// byte, except that SeriesStemsOf can look for the suffixes in their folded spelling.
constexpr const char* kBatSuffix = ".bat";
constexpr const char* kListSuffix = ".sha256";

// The number that digits stand for as a part's suffix writes it; nothing
// for digits it would never write.
std::optional<std::int64_t> PartNumberFromDigits(const std::string& digits) {
    // Eighteen digits stay below the limit of a signed 64-bit number, so the sum below cannot
    // overflow.
    if (digits.size() < 3 || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::int64_t n = 0;
    for (const char c : digits) n = n * 10 + (c - '0');
    // Writing the number again refuses needless zeros: "0012" reads as 12, which is written
    // ".012", while "1000" passes. "000" would survive that round trip, hence the test for n < 1.
    if (n < 1 || PartSuffix(n) != "." + digits) return std::nullopt;
    return n;
}

constexpr const char* kRecoverySuffix = ".par2";
constexpr const char* kVolumeMark = ".vol";

}  // namespace

std::string PartSuffix(std::int64_t number) {
    char text[32];
    std::snprintf(text, sizeof text, ".%03lld", static_cast<long long>(number));
    return text;
}

std::string PartName(const std::string& base, std::int64_t number) {
    return base + PartSuffix(number);
}

std::optional<std::int64_t> PartNumberOf(const std::string& name, const std::string& stem) {
    // The length is tested first, so the index at the stem's end is in range and something follows
    // the dot. For the stem "a", "a.001" gives 1, but "a.b.001" leaves "b.001", which is no
    // number.
    if (name.size() <= stem.size() + 1 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '.')
        return std::nullopt;
    return PartNumberFromDigits(name.substr(stem.size() + 1));
}

std::optional<std::string> SeriesBaseOf(const std::string& firstPart) {
    const std::string first = PartSuffix(1);
    // A bare ".001", alone or after a folder, is refused, since its base would have no file name.
    if (!EndsWith(firstPart, first) || firstPart.size() <= first.size() || EndsWith(firstPart, "/" + first))
        return std::nullopt;
    return firstPart.substr(0, firstPart.size() - first.size());
}

std::string BatFileName(const std::string& base) {
    return base + kBatSuffix;
}

std::string ChecksumListName(const std::string& base) {
    return base + kListSuffix;
}

std::string RecoveryIndexName(const std::string& base) {
    return base + kRecoverySuffix;
}

std::string RecoveryVolumeName(const std::string& base, std::uint32_t first, std::uint32_t count,
                               std::uint32_t blocks) {
    // As par2 create numbers them: as wide as the widest of the set's.
    std::uint32_t widest = 0;
    // The second of each pair is the volume's block count; the widest count sets the padding for
    // every volume of the set.
    for (const auto& volume : par2::RecoveryVolumes(blocks)) widest = std::max(widest, volume.second);
    const auto padded = [](std::uint32_t n, std::size_t width) {
        std::string digits = std::to_string(n);
        return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
    };
    const std::size_t firstWidth = blocks ? std::to_string(blocks).size() : 0;
    const std::size_t countWidth = blocks ? std::to_string(widest).size() : 0;
    // With 100 blocks and a largest volume of 32, first 7 and count 4 on base x give
    // x.vol007+04.par2. With no blocks both widths are 0 and nothing is padded.
    return base + kVolumeMark + padded(first, firstWidth) + "+" + padded(count, countWidth) + kRecoverySuffix;
}

bool IsRecoveryVolumeName(const std::string& name, const std::string& stem) {
    const std::string prefix = stem + kVolumeMark;
    const std::string suffix = kRecoverySuffix;
    // Being longer than both together keeps the prefix and suffix from overlapping and leaves at
    // least one character between them.
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           EndsWith(name, suffix);
}

par2::SetNames RecoveryNamesOf(const std::string& stem) {
    par2::SetNames names;
    names.base = stem;
    names.index = RecoveryIndexName(stem);
    // The stem is captured by copy, so these functions stay valid after the caller's string is
    // gone.
    names.volume = [stem](std::uint32_t first, std::uint32_t count, std::uint32_t blocks) {
        return RecoveryVolumeName(stem, first, count, blocks);
    };
    names.isVolume = [stem](const std::string& name) { return IsRecoveryVolumeName(name, stem); };
    return names;
}

bool IsRecoveryFileName(const std::string& name, const std::string& stem) {
    return name == RecoveryIndexName(stem) || IsRecoveryVolumeName(name, stem);
}

// One name may belong to several series, so every possible stem is returned: "x.vol0+1.par2" gives
// "x.vol0+1", as that stem's index, and "x", as its volume. Only the suffixes are folded here, so
// with folded set the name must come folded already to match them.
std::vector<std::string> SeriesStemsOf(const std::string& name, bool folded) {
    std::vector<std::string> stems;
    const auto spelt = [folded](const std::string& text) { return folded ? FoldedName(text) : text; };
    const auto add = [&stems](std::string stem) {
        if (!stem.empty()) stems.push_back(std::move(stem));
    };
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && PartNumberFromDigits(name.substr(dot + 1)))
        add(name.substr(0, dot));
    for (const char* suffix : {kBatSuffix, kListSuffix, kRecoverySuffix}) {
        const std::string ending = spelt(suffix);
        if (EndsWith(name, ending)) add(name.substr(0, name.size() - ending.size()));
    }
    const std::string par2 = spelt(kRecoverySuffix);
    if (EndsWith(name, par2)) {
        const std::string volume = name.substr(0, name.size() - par2.size());
        // The last dot must begin the volume mark; earlier dots belong to the stem, so
        // "a.b.vol0+1" gives "a.b".
        const std::size_t mark = volume.rfind('.');
        const std::string vol = spelt(kVolumeMark);
        if (mark != std::string::npos && volume.compare(mark, vol.size(), vol) == 0) add(volume.substr(0, mark));
    }
    return stems;
}

}  // namespace quillet
