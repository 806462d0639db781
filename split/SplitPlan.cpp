#include "split/SplitPlan.h"

namespace quillet {

SplitPlan PlanSplit(std::int64_t inputSize, std::int32_t partSize) {
    SplitPlan plan;
    plan.LastPartSize = inputSize % partSize;
    plan.PartCount = inputSize / partSize + (plan.LastPartSize > 0 ? 1 : 0);
    plan.FullParts = plan.PartCount - (plan.LastPartSize > 0 ? 1 : 0);
    plan.CanSplit = plan.PartCount >= kMinParts && plan.PartCount <= kMaxParts;
    return plan;
}

}  // namespace quillet
