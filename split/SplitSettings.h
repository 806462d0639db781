// SPDX-License-Identifier: GPL-3.0-or-later
// A split's job from the settings it is started with, by the same rules
// whether the window starts it or the command line.
#pragma once

#include <cstdint>
#include <string>

#include "split/SplitPlan.h"
#include "split/SplitRun.h"

namespace quillet {

struct SplitSettings {
    std::string input;
    std::string baseName;  // the parts are baseName.001, .002, ...
    std::int64_t partSize = 0;
    bool writeBat = false;
    bool writeChecksums = false;
    bool writeRecovery = false;
    std::uint32_t recoveryParts = 1;
    std::string bufferSize;  // the buffer-size field's text
};

// The job for the plan made for settings.partSize, with the input's size as
// last probed: a plan made for another size lets the split refuse to start.
SplitJob MakeSplitJob(const SplitSettings& settings, const SplitPlan& plan, std::int64_t probedSize);

}  // namespace quillet
