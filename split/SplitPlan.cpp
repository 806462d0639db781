/*
 * Works out how many parts an input falls into, words what keeps a split from starting, and forms
 * the base name the parts share.
 */
#include "split/SplitPlan.h"

#include "files/PathHelpers.h"

namespace quillet {

SplitPlan PlanSplit(std::int64_t inputSize, std::int64_t partSize) {
    SplitPlan plan;
    // For 10 bytes in parts of 4 the last part is 2, the count 2 + 1 = 3 and the full parts 2; for
    // 8 bytes they are 0, 2 and 2.
    plan.LastPartSize = inputSize % partSize;
    plan.PartCount = inputSize / partSize + (plan.LastPartSize > 0 ? 1 : 0);
    plan.FullParts = plan.PartCount - (plan.LastPartSize > 0 ? 1 : 0);
    plan.CanSplit = plan.PartCount >= kMinParts && plan.PartCount <= kMaxParts;
    plan.InputSize = inputSize;
    return plan;
}

std::string PlanHindrance(const PartSizeText& size, const SplitPlan& plan, bool picked) {
    using Kind = PartSizeText::Kind;
    if (size.kind == Kind::TooLarge) return "díl je příliš velký";
    if (size.kind != Kind::Size) return "zadej velikost dílu";
    if (plan.CanSplit) return {};
    if (!picked) return "vyber soubor";
    // Asked before the count: a size of -1 or 0 also gives fewer than kMinParts and would be told
    // as fitting into one part.
    if (plan.InputSize < 0) return "soubor nelze číst";
    if (plan.InputSize == 0) return "soubor je prázdný";
    if (plan.PartCount < kMinParts) return "vejde se do 1 dílu";
    return "víc než " + std::to_string(kMaxParts) + " souborů";
}

std::int64_t PlannedInputSize(const SplitPlan& plan, std::int64_t probedSize) {
    return probedSize == plan.InputSize ? plan.InputSize : -1;
}

std::string BaseNameFor(const std::string& heldBaseName, const std::string& input) {
    if (heldBaseName.empty()) return input;
    return FilePathOf(heldBaseName) + FileNameOf(input);
}

std::string ShownBaseName(const std::string& baseName) {
    return baseName + ".###";
}

}  // namespace quillet
