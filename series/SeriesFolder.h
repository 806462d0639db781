// SPDX-License-Identifier: GPL-3.0-or-later
// One look at a series' folder: which of its parts are there, where the
// numbers have gaps, and which of its companion files stand beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillet {

class SeriesFolder {
public:
    // base: the series' path without its number suffix.
    static SeriesFolder Look(const std::string& base);

    const std::string& Base() const { return base_; }
    // Part n is there: seen in the folder, or, where the folder folds names
    // and shows it spelt otherwise, found by its own name.
    bool Has(std::int64_t n) const;
    // The highest part number seen; 0 for none.
    std::int64_t Highest() const { return parts_.empty() ? 0 : *parts_.rbegin(); }
    // A part numbered above n is there.
    bool AnyAfter(std::int64_t n) const { return Highest() > n; }
    // The first number up to last whose part is not there.
    std::optional<std::int64_t> FirstGap(std::int64_t last) const;
    // Not of a look that ends with the expression: a loop over it would
    // read what is gone.
    const std::set<std::int64_t>& Parts() const& { return parts_; }
    const std::set<std::int64_t>& Parts() const&& = delete;
    // The recovery files seen (x.par2 and x.vol….par2), as paths.
    const std::vector<std::string>& RecoveryFiles() const& { return recovery_; }
    const std::vector<std::string>& RecoveryFiles() const&& = delete;

private:
    std::string base_;
    std::set<std::int64_t> parts_;
    std::vector<std::string> recovery_;
};

}  // namespace quillet
