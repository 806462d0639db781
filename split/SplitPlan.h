// How a file of a given size falls into parts of a given size.
#pragma once

#include <cstdint>

namespace quillet {

constexpr std::int64_t kMinParts = 2;
constexpr std::int64_t kMaxParts = 999;

struct SplitPlan {
    std::int64_t PartCount = 0;
    std::int64_t LastPartSize = 0;  // 0 when the input divides evenly
    std::int64_t FullParts = 0;     // parts of the chosen size
    bool CanSplit = false;          // 2 to 999 parts
};

// partSize must be greater than 0. inputSize may be -1 (a file that did not
// open): the arithmetic then runs as it stands and never allows a split.
SplitPlan PlanSplit(std::int64_t inputSize, std::int32_t partSize);

}  // namespace quillet
