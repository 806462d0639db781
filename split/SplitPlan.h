// SPDX-License-Identifier: GPL-3.0-or-later
// How a file of a given size falls into parts of a given size, and what the
// parts are called.
#pragma once

#include <cstdint>
#include <string>

#include "files/Numbers.h"
#include "series/SeriesNames.h"

namespace quillet {

constexpr std::int64_t kMinParts = 2;
constexpr std::int64_t kMaxParts = 999;

struct SplitPlan {
    std::int64_t PartCount = 0;
    std::int64_t LastPartSize = 0;  // 0 when the input divides evenly
    std::int64_t FullParts = 0;     // parts of the chosen size
    bool CanSplit = false;          // 2 to 999 parts
    std::int64_t InputSize = 0;     // the input's size the plan was made for
};

// partSize must be greater than 0. inputSize may be -1 (a file that did not
// open): the arithmetic then runs as it stands and never allows a split.
SplitPlan PlanSplit(std::int64_t inputSize, std::int64_t partSize);

// Why "&Rozdělit" stays grey, in a few words for the plan's display beside
// the part count; empty where the plan lets the split start. size is the
// part-size field as read, plan the one made for it (where it is a size)
// for an input of inputSize bytes, picked telling whether any input was.
std::string PlanHindrance(const PartSizeText& size, const SplitPlan& plan, bool picked);

// The input size a split by the plan expects: the plan's own while the
// input as last probed is of that size, else -1, which no file has (a file
// whose probe failed after the plan was made has no plan of its own).
std::int64_t PlannedInputSize(const SplitPlan& plan, std::int64_t probedSize);

// The base name of the parts when an input is picked: the input itself when
// no base name is held yet, otherwise the held name's folder with the
// input's own name.
std::string BaseNameFor(const std::string& heldBaseName, const std::string& input);

// The base name as the split page shows it: with ".###" for the numbers.
std::string ShownBaseName(const std::string& baseName);

}  // namespace quillet
