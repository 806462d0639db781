#include "join/TargetConsent.h"

#include <algorithm>

#include "join/JoinRun.h"

namespace quillet {

bool TargetConsent::Rebuildable(const std::string& target) const {
    if (!rebuildable || !Unchanged(rebuildable->target, FactsOf(target))) return false;
    return std::all_of(rebuildable->parts.begin(), rebuildable->parts.end(),
                       [](const auto& part) { return Unchanged(part.second, FactsOf(part.first)); });
}

void TargetConsent::After(const JoinResult& result) {
    if (!result.targetEmptied) return;
    confirmed = false;
    rebuildable = result.rebuildable;
}

}  // namespace quillet
