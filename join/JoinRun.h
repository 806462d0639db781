// SPDX-License-Identifier: GPL-3.0-or-later
// One join run: the first part is copied over the target, further parts are
// appended until the user finishes. A numbered series (name.001, .002, ...)
// is followed by itself; a gap, or parts without numbers, are resolved by
// asking the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/FileIo.h"
#include "files/Progress.h"
#include "series/RunLock.h"
#include "join/AppendCopy.h"
#include "join/SeriesPosition.h"
#include "join/TargetConsent.h"

namespace quillet {

inline constexpr const char* kFreeModeQuestion = "Co chcete nyní udělat?";

// The part a file dialog of the run picks: the series' first, or any later one.
enum class PartPick { First, Next };
// That dialog's title.
const char* PickTitle(PartPick which);

// The joined file proposed for a file the program is opened with: for the
// first part of a series (name.001), the series' name beside it; nothing
// for any other file.
std::optional<std::string> ProposedTarget(const std::string& file);

// A companion beside the series does not describe its parts: it is not
// used. A list that leaves out a part's line was written for no split of
// these parts; a set whose parts mostly have other lengths was.
std::string UnfitSumsMessage(const std::string& listPath, const std::string& unlistedPart);
std::string UnfitRecoveryMessage(const std::string& indexPath);

// The question when part `name` of a series did not join: not found when
// nothing is under its name, else it could not be joined; with what the
// sums said of the parts before it.
std::string MissingPartQuestion(const std::string& partPath, PartsChecked checked = PartsChecked::None);
// The question about the part after the end of a list of sums that names
// the whole file, which is not joined by itself.
std::string PastTheListQuestion(const std::string& partPath, PartsChecked checked);

// Said once as a run starts that would delete parts into a target whose
// bytes live in memory only, or into a pipe or a device.
inline constexpr const char* kVolatileTargetMessage =
    "Výsledný soubor je jen v paměti (RAM disk) -> spojené soubory nebudou smazány";
inline constexpr const char* kUnkeptTargetMessage =
    "Výsledný soubor je roura nebo zařízení -> spojené soubory nebudou smazány";

// Parts that were joined but not deleted, as their names no longer lead to
// the very files that were copied; nothing for none.
std::optional<std::string> KeptChangedPartsMessage(const std::vector<std::string>& partPaths);

// Another file came under a joined part's name as the part was deleted, and
// a third took the name before it could be put back: that file is kept
// under keptAs, beside it.
std::string KeptAsideMessage(const std::string& partPath, const std::string& keptAs);

struct JoinCounters {
    std::int64_t joined = 0;  // parts joined so far
    std::int64_t total = 0;   // their bytes
    std::string lastPart;     // the part joined last
    std::int64_t rebuilt = 0; // parts rebuilt from the recovery data
};

// The prompt's caption with the count of parts the run rebuilt, when any.
std::string WithRebuilt(const std::string& question, std::int64_t rebuilt);
// A part rebuilt from the recovery data could not be written beside the
// others: the cause the system gave, else a full disk is guessed.
std::string RebuildNotWrittenMessage(const std::string& partPath, const FileFailure& failure = {},
                                     Audience audience = Audience::Window);
// A read of another part or of the recovery data failed (an I/O error).
std::string RebuildNotReadMessage(const std::string& partPath);
// A part rebuilt over a file of its name, which is kept as keptAs.
std::string RebuiltOverMessage(const std::string& partPath, const std::string& keptAs);

// Why the run asks; the window shows only the caption.
enum class AskReason {
    PartMissing,     // no part under the next number, and the series goes on past it
    PartNotJoined,   // the next part is there but could not be joined
    SeriesEnd,       // no part under the next number, and nothing says the series goes on
    PartDamaged,     // the next part failed its check
    PastTheList,     // the list of sums ends; the next part is there but not in it
    SeriesComplete,  // every part of a list that names the whole is joined
    Unnumbered,      // parts without numbers: another or the end
};

// What the join prompt asks: the caption it shows, why, and the part the
// question is about (the series' next one; empty when there is none).
struct JoinQuestion {
    std::string caption;
    AskReason reason;
    std::string part;
};

// The yes-or-no questions of a run.
enum class ConfirmKind {
    EmptyTarget,    // the target holds data: empty it?
    JoinUnchecked,  // the list of sums cannot be read: join without it?
};
struct JoinConfirm {
    std::string caption;
    ConfirmKind kind;
    std::string file;  // the target, or the list
};

// What the run asks of the one who shows it. Every call but PartJoined
// waits for the user; the run has deleted what it may before each.
class JoinUi {
public:
    enum class Choice { AddAnother, Finish };
    virtual ~JoinUi() = default;
    // The join prompt with the question as its caption.
    virtual Choice Ask(const JoinQuestion& question) = 0;
    // A part picked by hand in the file dialog; empty when nothing was picked.
    virtual std::string PickPart(PartPick which) = 0;
    // A part has reached the target (and was deleted, when so configured).
    virtual void PartJoined(const JoinCounters& counters) = 0;
    // A question with yes and no; true for yes.
    virtual bool Confirm(const JoinConfirm& question) = 0;
    // A failure message ("Pozor!") after which the run goes on: a part that
    // was skipped, parts that were kept, a companion file that describes
    // other parts.
    virtual void Tell(const std::string& message) = 0;
};

inline constexpr const char* kOverwriteQuestion = "Výsledný soubor už existuje a není prázdný -> přepsat ho?";

struct JoinJob {
    std::string target;
    // Whether a target that holds data may be emptied without asking.
    TargetConsent consent;
    bool deleteJoined = false;
    // The configured buffer size; nothing when unusable.
    std::optional<std::int32_t> bufferSize;
    // Progress in bytes of the whole run while the series' length is known,
    // else of the part being copied.
    RunHooks hooks;
    // Who reads what the run tells as it goes.
    Audience audience = Audience::Window;
};

enum class JoinStatus {
    Finished,        // the user finished (or closed the prompt), nothing claimed of the whole
    NothingJoined,   // the first part did not open, or the user kept the old target
    TargetIsPart,    // the target is a part of the series; nothing was written
    TargetBusy,      // another run writes the target; nothing was written
    AppendFailed,    // a copy failed with a message; the run stopped there
    NotDurable,      // the target could not be flushed to disk: nothing more deleted
    Stopped,         // on request, between two chunks; the torn part was cut back
    // The user finished at the end of a list of sums that names the whole
    // file, every part it names joined in order:
    Verified,        // each part and the whole matching
    WholeMismatch,   // each part matching, the whole not (told as it was found)
    TargetReplaced,  // the target's name no longer leads to the file joined into: nothing more deleted
    TargetChanged,   // another program changed the file joined into: nothing more deleted, no verdict
};

struct JoinResult {
    JoinStatus status = JoinStatus::Finished;
    AppendStatus failure = AppendStatus::Copied;  // for AppendFailed
    // For AppendFailed, and NothingJoined when the first part would not
    // open: on which file, with which error; for the target's own ends
    // (TargetIsPart, TargetBusy, NotDurable, TargetReplaced, TargetChanged)
    // the target.
    FileFailure cause;
    JoinCounters counters;
    // For TargetBusy: the kind of run that holds the target.
    RunLock::Run busyWith = RunLock::Run::None;
    // The run emptied the target (a consent to do so is used up).
    bool targetEmptied = false;
    // What the target holds now, for the next run; nothing when a part may
    // have been deleted, or when the run did not empty the target.
    std::optional<RebuildableTarget> rebuildable;
};

// What the user is told at the end of the run, a failure or how it went
// well; nothing for a quiet end.
std::optional<std::string> JoinEndMessage(const JoinResult& result, Audience audience = Audience::Window);

// A part that fails is told of and skipped; a failure of the target (or of
// the first part) ends the run there. The target is locked from before the
// first question and is one file, held open, from its first copy to the
// run's end; a name that no longer leads to it, or another program's bytes
// in it, end the run. Parts are deleted only after the target's bytes are
// on disk under its name, and only while their names still lead to the
// very files that were copied, unchanged. The run ends only once the
// target is on the medium, delete on or off. Where the series carries
// recovery data, a part of it that is not there or fails its check is
// rebuilt under its name and joined as if it had been there; its parts
// are deleted then only at the end, and only when the whole file was
// verified.
JoinResult RunJoin(const JoinJob& job, JoinUi& ui);

}  // namespace quillet
