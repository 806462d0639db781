// One join run: the first part is copied over the target, further parts are
// appended until the user finishes. A numbered series (name.001, .002, ...)
// is followed by itself; a gap, or parts without numbers, are resolved by
// asking the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/Progress.h"
#include "join/AppendCopy.h"

namespace quillet {

inline constexpr const char* kFirstPartTitle = "Vyberte první soubor (*.001)";
inline constexpr const char* kNextPartTitle = "Vyberte další soubor";
inline constexpr const char* kFreeModeQuestion = "Co chcete nyní udělat?";

// The question when part `name` of a series is not there (or did not join).
std::string MissingPartQuestion(const std::string& partPath);

struct JoinCounters {
    std::int64_t joined = 0;  // parts joined so far
    std::int64_t total = 0;   // their bytes
    std::string lastPart;     // the part joined last
};

// What the run asks of the one who shows it.
class JoinUi {
public:
    enum class Choice { AddAnother, Finish };
    virtual ~JoinUi() = default;
    // The join prompt with the question as its caption.
    virtual Choice Ask(const std::string& question) = 0;
    // A part picked by hand in the file dialog of that title; empty when
    // nothing was picked.
    virtual std::string PickPart(const std::string& title) = 0;
    // A part has reached the target (and was deleted, when so configured).
    virtual void PartJoined(const JoinCounters& counters) = 0;
    // A question with yes and no; true for yes.
    virtual bool Confirm(const std::string& question) = 0;
};

inline constexpr const char* kOverwriteQuestion = "Výsledný soubor už existuje a není prázdný -> přepsat ho?";

struct JoinJob {
    std::string target;
    // The user agreed to replace the target when choosing it; without that,
    // a target that holds data is emptied only after asking.
    bool overwriteAllowed = false;
    bool deleteJoined = false;
    // The configured buffer size; nothing when unusable.
    std::optional<std::int32_t> bufferSize;
    RunHooks hooks;  // progress in bytes of the part being copied
};

enum class JoinStatus {
    Finished,        // the user finished (or closed the prompt)
    NothingJoined,   // the first part did not open, or the user kept the old target
    TargetIsPart,    // the target is a part of the series; nothing was written
    AppendFailed,    // a copy failed with a message; the run stopped there
    NotDurable,      // the target could not be flushed to disk: nothing more deleted
    Stopped,         // on request, between two chunks; the torn part was cut back
};

struct JoinResult {
    JoinStatus status = JoinStatus::Finished;
    AppendStatus failure = AppendStatus::Copied;  // for AppendFailed
    JoinCounters counters;
};

// What the user is told at the end of the run; nothing for a quiet end.
std::optional<std::string> JoinFailureMessage(const JoinResult& result);

// Every copy of a part that fails with a message ends the run there; parts
// are deleted only after the target's bytes are on disk, and the run ends
// only once they are, delete on or off.
JoinResult RunJoin(const JoinJob& job, JoinUi& ui);

}  // namespace quillet
