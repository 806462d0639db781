// SPDX-License-Identifier: GPL-3.0-or-later
#include "series/ChecksumList.h"

#include <cstdio>
#include <algorithm>
#include <unordered_map>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

// A list of 999 parts takes some 90 KiB (under 600 KiB with the longest
// escaped names); one of every file in a large folder may be far longer.
// 16 MiB, some 175,000 lines, reads in about the time sha256sum -c takes
// over it, with some 55 MiB of memory; anything larger is no list.
constexpr std::int64_t kMaxListSize = 16 << 20;

// A name as sha256sum escapes it: \\ for a backslash, \n for a line feed,
// \r for a carriage return. Nothing for any other backslash: sha256sum -c
// takes such a line for no line of sums.
std::optional<std::string> UnescapedName(std::string_view escaped) {
    std::string name;
    name.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            name += escaped[i];
            continue;
        }
        if (++i == escaped.size()) return std::nullopt;
        switch (escaped[i]) {
            case '\\': name += '\\'; break;
            case 'n': name += '\n'; break;
            case 'r': name += '\r'; break;
            default: return std::nullopt;
        }
    }
    return name;
}

// \\, \n and \r for a backslash and the line ends.
std::string Escaped(const std::string& name) {
    std::string escaped;
    escaped.reserve(name.size());
    for (const char c : name) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::optional<std::vector<ChecksumLine>> ParseChecksumList(std::string_view text) {
    std::vector<ChecksumLine> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // A name holding a backslash or a line end is written escaped, on a
        // line that starts with a backslash.
        const bool escaped = line.front() == '\\';
        if (escaped) line.remove_prefix(1);
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return std::nullopt;
        const auto digest = DigestFromHex(line.substr(0, 64));
        if (!digest) return std::nullopt;
        std::string name(line.substr(66));
        if (escaped) {
            const auto unescaped = UnescapedName(name);
            if (!unescaped) return std::nullopt;
            name = *unescaped;
        }
        // No file has such a name: read as one, the line would stand for
        // another file, or for none, and the list would end early there.
        if (name.find('\0') != std::string::npos) return std::nullopt;
        lines.push_back({*digest, std::move(name)});
    }
    return lines;
}

bool FitsChecksumList(const std::string& name) {
    return !name.empty() && name != "-";
}

std::string ChecksumLineText(const Sha256Digest& digest, const std::string& name) {
    if (name.find_first_of("\\\n\r") == std::string::npos) return HexOf(digest) + "  " + name + "\n";
    return "\\" + HexOf(digest) + "  " + Escaped(name) + "\n";
}

std::optional<std::string> ChecksumFileText(const std::string& baseName, const std::string& inputName,
                                            const std::vector<Sha256Digest>& parts, const Sha256Digest& whole) {
    const std::string base = FileNameOf(baseName);
    const std::string output = FileNameOf(inputName);
    if (!FitsChecksumList(PartName(base, 1)) || !FitsChecksumList(output)) return std::nullopt;
    // The whole's line under the name of a part, or of the part after the
    // last, would be read back as that part's: the join would take the
    // input for one more part.
    for (std::size_t n = 1; n <= parts.size() + 1; ++n)
        if (output == PartName(base, static_cast<std::int64_t>(n))) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += ChecksumLineText(parts[i], PartName(base, static_cast<std::int64_t>(i) + 1));
    text += ChecksumLineText(whole, output);
    return text;
}

std::string CheckedLineText(const std::string& name, const std::string& said) {
    if (name.find('\n') == std::string::npos) return name + ": " + said + "\n";
    return "\\" + Escaped(name) + ": " + said + "\n";
}

SumsFound FindSeriesSums(const std::string& base, SeriesSums& sums) {
    sums = {};
    sums.file = ChecksumListName(base);
    FileFacts facts;
    FilePtr file = OpenForReading(sums.file, &facts);
    if (!file) return IsFolder(sums.file) || FactsOf(sums.file).identity.valid ? SumsFound::Unusable : SumsFound::None;
    if (facts.size > kMaxListSize) return SumsFound::Unusable;
    std::string text(static_cast<std::size_t>(facts.size), '\0');
    if (std::fread(text.data(), 1, text.size(), file.get()) != text.size()) return SumsFound::Unusable;
    const auto lines = ParseChecksumList(text);
    if (!lines) return SumsFound::Unusable;

    // Every name once, read in one pass however long the list; one name
    // with two different sums says nothing.
    struct Listed {
        const Sha256Digest* digest;
        bool conflict;
    };
    std::unordered_map<std::string_view, Listed> listed;
    listed.reserve(lines->size());
    const std::string own = FileNameOf(base);
    std::int64_t highest = 0;
    std::size_t partLines = 0;
    for (const auto& line : *lines) {
        const auto [at, added] = listed.try_emplace(line.name, Listed{&line.digest, false});
        if (!added && *at->second.digest != line.digest) at->second.conflict = true;
        if (!added) continue;
        if (const auto n = PartNumberOf(line.name, own)) {
            ++partLines;
            highest = std::max(highest, *n);
        }
    }
    if (partLines == 0) return SumsFound::None;
    // A split writes the lines of parts 1 to its last: a list that leaves
    // one out was made otherwise, and cannot say where the series ends.
    if (static_cast<std::size_t>(highest) != partLines) {
        for (sums.unlisted = 1; listed.contains(PartName(own, sums.unlisted));) ++sums.unlisted;
        return SumsFound::Unfit;
    }
    for (std::int64_t n = 1; n <= highest; ++n) {
        const auto part = listed.find(PartName(own, n));
        if (part->second.conflict) return SumsFound::Unusable;
        sums.parts.push_back(*part->second.digest);
    }
    // The whole file is the one named as the series; any other line (the
    // batch file's, the list's own, other files') is not the series'.
    if (const auto whole = listed.find(own); whole != listed.end()) {
        if (whole->second.conflict) return SumsFound::Unusable;
        sums.whole = *whole->second.digest;
    }
    return SumsFound::Usable;
}

}  // namespace quillet
