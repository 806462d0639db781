#include "join/PendingDeletions.h"

#include <utility>

#include "join/AppendCopy.h"

namespace quillet {

void PendingDeletions::Add(const std::string& part, const FileFacts& copied) {
    if (deleting_) waiting_.push_back({part, copied});
}

PendingDeletions::Outcome PendingDeletions::Flush() {
    lastFlush_ = Clock::now();
    if (waiting_.empty() || held_) return Outcome::Done;
    const Outcome safe = MakeSafe();
    if (safe != Outcome::Done) {
        waiting_.clear();
        return safe;
    }
    DeleteWaiting();
    return Outcome::Done;
}

PendingDeletions::Outcome PendingDeletions::FlushWhenDue() {
    if (Clock::now() - lastFlush_ < interval_) return Outcome::Done;
    return Flush();
}

PendingDeletions::Outcome PendingDeletions::FlushLast(bool joinedAny) {
    if (held_) waiting_.clear();  // not released: nothing was verified
    if (joinedAny) {
        const Outcome safe = MakeSafe();
        if (safe != Outcome::Done) {
            waiting_.clear();
            return safe;
        }
    }
    DeleteWaiting();
    return Outcome::Done;
}

PendingDeletions::Outcome PendingDeletions::MakeSafe() {
    if (!target_.Flush()) return Outcome::NotDurable;
    // Looked at once its bytes are flushed: the parts live on only in the
    // file its name leads to.
    switch (target_.Check()) {
        case TargetState::AsLeft:
            return Outcome::Done;
        case TargetState::Replaced:
            return Outcome::TargetReplaced;
        case TargetState::Changed:
            return Outcome::TargetChanged;
    }
    return Outcome::TargetChanged;
}

std::vector<std::string> PendingDeletions::TakeKept() {
    return std::exchange(kept_, {});
}

std::vector<std::pair<std::string, std::string>> PendingDeletions::TakeKeptAside() {
    return std::exchange(keptAside_, {});
}

void PendingDeletions::DeleteWaiting() {
    for (const Pending& part : waiting_) {
        // Never the target, however its name is spelt where names fold.
        if (target_.IsNamedBy(part.path, part.copied.identity)) {
            kept_.push_back(part.path);
            continue;
        }
        // Looked at as late as can be, and removed only as the very file
        // looked at: a name that leads to another file now, or to this one
        // written to since its copy, keeps it.
        const RemovalResult removal = RemoveIfUnchanged(part.path, part.copied, pause_);
        switch (removal.outcome) {
            case Removal::Removed:
                deletedAny_ = true;
                break;
            case Removal::Missing:
            case Removal::Other:
                kept_.push_back(part.path);
                break;
            case Removal::KeptAside:
                keptAside_.push_back({part.path, removal.keptAs});
                break;
            case Removal::Failed:  // a failed delete is no failure
                break;
        }
    }
    waiting_.clear();
}

}  // namespace quillet
