#include "join/PendingDeletions.h"

#include <unistd.h>

#include <utility>

#include "join/AppendCopy.h"

namespace quillet {

void PendingDeletions::Add(const std::string& part, const FileFacts& copied) {
    if (deleting_) waiting_.push_back({part, copied});
}

bool PendingDeletions::Flush() {
    lastFlush_ = Clock::now();
    if (waiting_.empty()) return true;
    if (!target_.Flush()) {
        waiting_.clear();
        return false;
    }
    DeleteWaiting();
    return true;
}

bool PendingDeletions::FlushWhenDue() {
    return Clock::now() - lastFlush_ < kFlushInterval || Flush();
}

bool PendingDeletions::FlushLast(bool joinedAny) {
    if (joinedAny && !target_.Flush()) {
        waiting_.clear();
        return false;
    }
    DeleteWaiting();
    return true;
}

std::vector<std::string> PendingDeletions::TakeKept() {
    return std::exchange(kept_, {});
}

void PendingDeletions::DeleteWaiting() {
    for (const Pending& part : waiting_) {
        // Looked at as late as can be: a name that leads to another file
        // now, or to this one written to since its copy, keeps it.
        if (!Unchanged(part.copied, FactsOf(part.path))) {
            kept_.push_back(part.path);
            continue;
        }
        deletedAny_ = true;
        ::unlink(part.path.c_str());  // a failed delete is no failure
    }
    waiting_.clear();
}

}  // namespace quillet
