#include "join/ChecksumCheck.h"

#include <unordered_map>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "join/JoinRun.h"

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
        lines.push_back({*digest, std::move(name)});
    }
    return lines;
}

SumsFound FindSeriesSums(const std::string& base, SeriesSums& sums) {
    sums = {};
    sums.file = base + ".sha256";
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
    for (const auto& line : *lines) {
        const auto [at, added] = listed.try_emplace(line.name, Listed{&line.digest, false});
        if (!added && *at->second.digest != line.digest) at->second.conflict = true;
    }
    // Parts by name: the series is as long as its numbers run on from 1.
    const std::string own = FileNameOf(base);
    for (std::int64_t n = 1;; ++n) {
        const auto part = listed.find(own + PartSuffix(n));
        if (part == listed.end()) break;
        if (part->second.conflict) return SumsFound::Unusable;
        sums.parts.push_back(*part->second.digest);
    }
    if (sums.parts.empty()) return SumsFound::None;
    // The whole file is the one named as the series; any other line (the
    // batch file's, the list's own, other files') is not the series'.
    if (const auto whole = listed.find(own); whole != listed.end()) {
        if (whole->second.conflict) return SumsFound::Unusable;
        sums.whole = *whole->second.digest;
    }
    return SumsFound::Usable;
}

class SeriesCheck::Watch final : public CopyWatch {
public:
    explicit Watch(RangeHasher& hasher) : hasher_(hasher) {}
    void Expect(const Sha256Digest& digest) { expected_ = digest; }

    void Begin(int source, std::int64_t start) override {
        readable_ = hasher_.Source(source);
        offset_ = start;
    }
    void Copied(std::int64_t bytes) override {
        hasher_.Add(offset_, bytes);
        offset_ += bytes;
    }
    bool Passed() override {
        const auto digest = hasher_.TakePart();
        return readable_ && digest && *digest == expected_;
    }
    void Keep() override { hasher_.Keep(); }
    void Drop() override { hasher_.Drop(); }

private:
    RangeHasher& hasher_;
    Sha256Digest expected_{};
    bool readable_ = false;
    std::int64_t offset_ = 0;
};

SeriesCheck::SeriesCheck(SeriesSums sums)
    : sums_(std::move(sums)), hasher_(sums_.whole.has_value()), watch_(std::make_unique<Watch>(hasher_)) {}

SeriesCheck::~SeriesCheck() = default;

CopyWatch* SeriesCheck::For(std::int64_t n) {
    if (n < 1 || n > Length()) return nullptr;
    watch_->Expect(sums_.parts[static_cast<std::size_t>(n - 1)]);
    return watch_.get();
}

bool SeriesCheck::WholeMatches() {
    if (!sums_.whole) return true;
    const auto whole = hasher_.Whole();
    return whole && *whole == *sums_.whole;
}

bool OpenSeriesCheck(const std::string& base, JoinUi& ui, std::unique_ptr<SeriesCheck>& check) {
    SeriesSums sums;
    switch (FindSeriesSums(base, sums)) {
        case SumsFound::None:
            return true;
        case SumsFound::Usable:
            check = std::make_unique<SeriesCheck>(std::move(sums));
            return true;
        case SumsFound::Unusable:
            return ui.Confirm(UnusableSumsQuestion(sums.file));
    }
    return true;
}

std::string DamagedPartMessage(const std::string& partPath) {
    return "Soubor " + FileNameOf(partPath) + " je poškozený (nesouhlasí kontrolní součet) -> nebyl připojen";
}

std::string DamagedPartQuestion(const std::string& partPath) {
    return FileNameOf(partPath) + " je poškozený. Co teď?";
}

std::string UnusableSumsQuestion(const std::string& listPath) {
    return "Soubor kontrolních součtů " + FileNameOf(listPath) + " nelze přečíst -> spojit soubory bez kontroly?";
}

}  // namespace quillet
