// SPDX-License-Identifier: GPL-3.0-or-later
// The recovery data beside a numbered series, as a join uses it: without a
// list of sums, each part's length and MD5 checked from the copy's own
// reads; a part that is lost or fails its check rebuilt under its name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/CopyWatch.h"
#include "files/Progress.h"
#include "recovery/RecoverySet.h"

namespace quillet {

class SeriesRecovery {
public:
    // base: the series' path without its number suffix. Only the index
    // (<base>.par2) is read, unless it holds no set; a stop in hooks ends
    // the reading with no set.
    SeriesRecovery(std::string base, const RunHooks& hooks);
    ~SeriesRecovery();
    SeriesRecovery(const SeriesRecovery&) = delete;
    SeriesRecovery& operator=(const SeriesRecovery&) = delete;

    // The set describes a part of the series.
    bool Usable() const { return covered_; }
    // There is a set that names parts of the series, but other ones than
    // these: it rebuilds and vouches for nothing.
    bool Unfit() const { return unfit_; }
    // part, part n of the series by its name in the series' folder, is one
    // the set describes.
    bool Covers(const std::string& part, std::int64_t n) const;
    // The set describes the series' parts 1 to this (other files beside
    // them or not); 0 when its parts leave a gap.
    std::int64_t WholeSeries() const { return parts_; }
    // Watches a copy of part n against its description; nullptr when the
    // set does not describe it.
    CopyWatch* WatchFor(const std::string& part, std::int64_t n);
    // Rebuilds part n in its folder from the others and the recovery
    // blocks; the recovery files are read whole the first time. Every
    // other file of the set that is lost or damaged is rebuilt in the same
    // reads and held, unnamed, until the join asks for it in turn.
    // What was under the part's name is kept, as keptAs says. A rebuild
    // not written or not named says why in failure.
    RebuildStatus Rebuild(const std::string& part, std::int64_t n, const RunHooks& hooks, std::string* keptAs,
                          FileFailure* failure = nullptr);

private:
    class Watch;
    void Describe();

    std::string base_;
    RecoverySet set_;
    bool full_ = false;       // the volumes are read too
    std::int64_t parts_ = 0;  // as WholeSeries says
    bool covered_ = false;    // the set fits the series' parts
    bool unfit_ = false;
    std::unique_ptr<Watch> watch_;
    std::vector<RebuiltFile> held_;  // rebuilt beside a part asked for
};

}  // namespace quillet
