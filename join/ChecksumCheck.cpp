#include "join/ChecksumCheck.h"

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "join/JoinRun.h"

namespace quillet {
namespace {

// A list of 999 parts takes some 90 KiB; anything far larger is no list.
constexpr std::int64_t kMaxListSize = 16 << 20;

}  // namespace

std::optional<std::vector<ChecksumLine>> ParseChecksumList(std::string_view text) {
    std::vector<ChecksumLine> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // An escaped name starts its line with a backslash.
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return std::nullopt;
        const auto digest = DigestFromHex(line.substr(0, 64));
        if (!digest) return std::nullopt;
        lines.push_back({*digest, std::string(line.substr(66))});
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

    // Parts by name: the series is as long as its numbers run on from 1.
    const std::string own = FileNameOf(base);
    bool conflict = false;
    auto listed = [&](const std::string& name) -> const ChecksumLine* {
        const ChecksumLine* found = nullptr;
        for (const auto& line : *lines) {
            if (line.name != name) continue;
            // One name with two sums says nothing.
            if (found && found->digest != line.digest) conflict = true;
            found = &line;
        }
        return found;
    };
    for (std::int64_t n = 1;; ++n) {
        const ChecksumLine* line = listed(own + PartSuffix(n));
        if (!line) break;
        sums.parts.push_back(line->digest);
    }
    if (conflict) return SumsFound::Unusable;
    if (sums.parts.empty()) return SumsFound::None;
    const ChecksumLine& last = lines->back();
    bool isPart = false;
    for (std::int64_t n = 1; n <= static_cast<std::int64_t>(sums.parts.size()) && !isPart; ++n) {
        isPart = last.name == own + PartSuffix(n);
    }
    if (!isPart) sums.whole = last.digest;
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
