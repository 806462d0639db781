// SPDX-License-Identifier: GPL-3.0-or-later
// The parts a join run may delete once joined. Each waits until the
// target's bytes are on the medium under the target's name, in the file the
// run wrote, as long as the run left it; and goes only while its name still
// leads to the very file that was copied, unchanged. A part found otherwise
// is kept, to be named to the user.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "files/FileIo.h"

namespace quillet {

class AppendTarget;

class PendingDeletions {
public:
    using Clock = std::chrono::steady_clock;
    // deleting: the user asked for joined parts to be deleted.
    PendingDeletions(AppendTarget& target, bool deleting, const RunTuning& tuning = {})
        : target_(target), deleting_(deleting), interval_(tuning.deletionFlushInterval), pause_(tuning.removalPause) {}

    bool Deleting() const { return deleting_; }
    // Nothing is deleted from now on (a target whose bytes live in memory only).
    void KeepAll() { deleting_ = false; }
    // The parts joined wait to the run's end, where they go only when the
    // whole file was verified (see Release): the recovery data rebuilds a
    // lost part from the others.
    void Hold() { held_ = true; }
    // At the run's end, before FlushLast: what waits goes only when verified.
    void Release(bool verified) {
        if (held_ && !verified) waiting_.clear();
        held_ = false;
    }
    // How a flush went: what waited may go, or why nothing more goes.
    enum class Outcome {
        Done,
        NotDurable,      // the target's bytes could not be flushed
        TargetReplaced,  // its name no longer leads to the file the run wrote
        TargetChanged,   // another program changed that file
    };

    // part, as it was when its copy ended, has been joined into the target.
    void Add(const std::string& part, const FileFacts& copied);
    // Flushes the target when a part waits, and deletes what waits. Other
    // than Done: nothing is deleted then, and nothing waits any more.
    Outcome Flush();
    // The same once a flush is due.
    Outcome FlushWhenDue();
    // At the run's end: the target reaches the medium and is looked at
    // (whether or not a part waits) when anything was joined into it, and
    // what waits goes. As Flush.
    Outcome FlushLast(bool joinedAny);
    // The parts kept as they changed since their copy, not yet told of.
    std::vector<std::string> TakeKept();
    // Files that came under a part's name as it was being deleted and could
    // not be put back there, each with the name it is kept under now; not
    // yet told of.
    std::vector<std::pair<std::string, std::string>> TakeKeptAside();
    bool DeletedAny() const { return deletedAny_; }

private:
    struct Pending {
        std::string path;
        FileFacts copied;  // the part as it was when its copy ended
    };
    // The target's bytes on the medium, under its name.
    Outcome MakeSafe();
    void DeleteWaiting();

    AppendTarget& target_;
    bool deleting_;
    // Parts found by number are deleted a batch at a time, so that the
    // target is flushed about this often, not once per part.
    Clock::duration interval_;
    std::function<void(RemovalStep)> pause_;
    std::vector<Pending> waiting_;
    std::vector<std::string> kept_;
    std::vector<std::pair<std::string, std::string>> keptAside_;
    bool deletedAny_ = false;
    bool held_ = false;
    Clock::time_point lastFlush_ = Clock::now();
};

}  // namespace quillet
