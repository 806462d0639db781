#include "join/ChecksumCheck.h"

#include <algorithm>
#include <iterator>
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
    Watch(const SeriesCheck& check, RangeHasher& hasher) : check_(check), hasher_(hasher) {}
    // Part n's line alone.
    void Expect(std::int64_t n) {
        line_ = n;
        picked_ = false;
        matched_ = 0;
    }
    // Any part's line, from the expected one on.
    void ExpectAny(std::int64_t expected, bool mustMatch) {
        line_ = expected;
        picked_ = true;
        mustMatch_ = mustMatch;
        matched_ = 0;
    }
    std::int64_t Matched() const { return matched_; }

    void Begin(int source, std::int64_t start) override {
        readable_ = hasher_.Source(source);
        offset_ = start;
    }
    void Copied(std::int64_t bytes) override {
        hasher_.Add(offset_, bytes);
        offset_ += bytes;
    }
    void Ended() override {
        if (marked_) return;
        hasher_.Mark();
        marked_ = true;
        markedReadable_ = readable_;
    }
    bool Ready() override { return hasher_.MarkedReady(); }
    bool Passed() override {
        Ended();
        marked_ = false;
        // The next part's copy may have begun since: the verdict is this one's.
        const auto digest = hasher_.TakeMarked();
        const bool read = markedReadable_ && digest;
        if (!picked_) {
            if (read && *digest == check_.sums_.parts[static_cast<std::size_t>(line_ - 1)]) matched_ = line_;
            return matched_ > 0;
        }
        if (read) matched_ = check_.LineOf(*digest, line_);
        return matched_ > 0 || !mustMatch_;
    }
    void Keep() override { hasher_.Keep(); }
    void Drop() override {
        marked_ = false;
        hasher_.Drop();
    }

private:
    const SeriesCheck& check_;
    RangeHasher& hasher_;
    std::int64_t line_ = 0;
    bool picked_ = false;
    bool mustMatch_ = true;
    std::int64_t matched_ = 0;
    bool readable_ = false;
    std::int64_t offset_ = 0;
    bool marked_ = false;  // the part's bytes all given, its verdict not yet taken
    bool markedReadable_ = false;
};

SeriesCheck::SeriesCheck(SeriesSums sums)
    : sums_(std::move(sums)), hasher_(sums_.whole.has_value()), watch_(std::make_unique<Watch>(*this, hasher_)) {
    lines_.reserve(sums_.parts.size());
    for (std::size_t i = 0; i < sums_.parts.size(); ++i)
        lines_.emplace_back(sums_.parts[i], static_cast<std::int64_t>(i + 1));
    std::sort(lines_.begin(), lines_.end());
}

SeriesCheck::~SeriesCheck() = default;

CopyWatch* SeriesCheck::For(std::int64_t n) {
    if (n < 1 || n > Length()) return nullptr;
    watch_->Expect(n);
    return watch_.get();
}

CopyWatch* SeriesCheck::ForPicked(std::int64_t expected, bool mustMatch) {
    watch_->ExpectAny(expected, mustMatch);
    return watch_.get();
}

std::int64_t SeriesCheck::Matched() const {
    return watch_->Matched();
}

std::int64_t SeriesCheck::LineOf(const Sha256Digest& digest, std::int64_t expected) const {
    // The lines of equal parts (a run of zeros, say) sit together, in order.
    const auto at = std::lower_bound(lines_.begin(), lines_.end(), std::make_pair(digest, expected));
    if (at != lines_.end() && at->first == digest) return at->second;
    if (at != lines_.begin() && std::prev(at)->first == digest) return std::prev(at)->second;
    return 0;
}

bool SeriesCheck::WholeMatches() {
    if (!sums_.whole) return false;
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

std::string WholeMismatchMessage(std::int64_t joined) {
    return "Výsledný soubor nesouhlasí s kontrolním součtem -> spojených souborů: " + std::to_string(joined);
}

std::string DamagedPartQuestion(const std::string& partPath) {
    return FileNameOf(partPath) + " je poškozený. Co teď?";
}

std::string UnusableSumsQuestion(const std::string& listPath) {
    return "Soubor kontrolních součtů " + FileNameOf(listPath) + " nelze přečíst -> spojit soubory bez kontroly?";
}

}  // namespace quillet
