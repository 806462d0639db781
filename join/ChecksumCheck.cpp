/*
 * Checks each part of a join against the SHA-256 sums of its series while it is copied. For or
 * ForPicked sets which line the next copy must match and hands out the one shared watch. The copy
 * then drives that watch through Begin, Copied, Ended and Passed, and Matched tells which line
 * fitted. All parts go through one hasher, which WholeMatches asks at the end for the digest of
 * the whole.
 */
#include "join/ChecksumCheck.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {


}  // namespace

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
    // Passed calls this too, so marked_ keeps a part from being marked twice. The readable flag is
    // saved beside the mark because Begin for the next part may overwrite it before the verdict is
    // taken.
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
            // Lines count from 1 and the vector from 0; For has already refused a number outside
            // the list, so the index is in range.
            if (read && *digest == check_.sums_.parts[static_cast<std::size_t>(line_ - 1)]) matched_ = line_;
            return matched_ > 0;
        }
        if (read) matched_ = check_.LineOf(*digest, line_);
        // Without mustMatch, even a part whose source could not be hashed passes, and matched_
        // stays 0.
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

// The hasher's argument reads sums_ after the move into it, which works because sums_ is declared
// before hasher_.
SeriesCheck::SeriesCheck(SeriesSums sums)
    : sums_(std::move(sums)), hasher_(sums_.whole.has_value()), watch_(std::make_unique<Watch>(*this, hasher_)) {
    lines_.reserve(sums_.parts.size());
    for (std::size_t i = 0; i < sums_.parts.size(); ++i)
        lines_.emplace_back(sums_.parts[i], static_cast<std::int64_t>(i + 1));
    // Pairs sort by digest, then by line, the order LineOf's binary search needs.
    std::sort(lines_.begin(), lines_.end());
}

// Defined here because the unique_ptr needs the complete Watch to delete it.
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
