// SPDX-License-Identifier: GPL-3.0-or-later
// The user's word on emptying a join's target that holds data, kept from
// one run to the next.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/FileIo.h"

namespace quillet {

struct JoinResult;

// A target as a run left it, with the parts it holds: while all of them are
// still so, the target can be made again and emptying it loses nothing.
struct RebuildableTarget {
    FileFacts target;
    std::vector<std::pair<std::string, FileFacts>> parts;
};

struct TargetConsent {
    // The user agreed to replace the target when choosing it, and no run has
    // emptied it since; without that, a target that holds data is emptied
    // only after asking, unless it is rebuildable as below.
    bool confirmed = false;
    // What an earlier run left in the target, when none of its parts was deleted.
    std::optional<RebuildableTarget> rebuildable;

    // target is as an earlier run left it, and every part it was joined
    // from is still there as it was.
    bool Rebuildable(const std::string& target) const;
    // The consent is used up only by a run that emptied the target; what
    // that run left there is kept for the next.
    void After(const JoinResult& result);
};

}  // namespace quillet
