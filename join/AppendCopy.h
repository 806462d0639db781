// Copying a whole file over a target or onto its end: the one copy step of
// the join.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillet {

inline constexpr const char* kPartIsTargetMessage = "Výsledný soubor nelze připojit sám k sobě";
inline constexpr const char* kPartChangedMessage = "Spojovaný soubor se během čtení změnil -> nebyl připojen";
inline constexpr const char* kCannotAppendMessage =
    "Nemohu zapsat výsledný soubor (plný disk?) -> soubor nebyl připojen";

enum class AppendStatus {
    Copied,          // every byte of the source reached the target
    NoPath,          // target or source path empty; nothing happened
    SourceNotOpen,   // the source does not open (missing, not a regular file)
    BadBuffer,       // the buffer size reads below 1
    NoMemory,        // the buffer could not be allocated
    SourceIsTarget,  // the source is the target itself
    TargetNotOpen,   // the target does not open
    SourceChanged,   // the source's size changed before or during the copy
    WriteFailed,     // the target did not take every byte (full disk)
};

struct AppendResult {
    AppendStatus status = AppendStatus::NoPath;
    // The source's size as probed before the copy; -1 when it did not open.
    // Not set for NoPath.
    std::int64_t size = -1;
};

// Copies the source over the target (append false) or onto its end. The
// target is opened only after the source opened; a copy that fails after
// that leaves the target as long as it was before it (emptied, without
// append), so it never holds a torn part.
AppendResult AppendCopy(const std::string& target, const std::string& source, bool append,
                        std::optional<std::int32_t> bufferSize);

// What the user is told when a copy did not happen; nullptr for the quiet
// cases (no path, a part that does not open) and for success.
const char* AppendFailureMessage(AppendStatus status);

}  // namespace quillet
