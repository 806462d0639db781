#include "files/Progress.h"

namespace quillet {

void ProgressMeter::Advance(std::int64_t bytes) {
    done_ += bytes;
    if (!hooks_.progress) return;
    const Clock::time_point now = Clock::now();
    if (now - lastReport_ < kInterval) return;
    lastReport_ = now;
    hooks_.progress(done_, planned_);
}

void ProgressMeter::Report() {
    lastReport_ = Clock::now();
    if (hooks_.progress) hooks_.progress(done_, planned_);
}

}  // namespace quillet
