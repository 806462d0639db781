#include "join/AppendCopy.h"

#include <unistd.h>

#include <memory>
#include <new>

#include "files/ChunkedCopy.h"
#include "files/FileIo.h"
#include "files/ScopeExit.h"
#include "settings/BufferSize.h"

namespace quillet {
namespace {

// Cuts the target back to its length before the copy; the descriptor is a
// duplicate, so it outlives a close that failed.
bool CutBack(int fd, const FileFacts& target, std::int64_t before) {
    if (!target.regular) return true;  // a device or a pipe keeps nothing to take back
    return ::ftruncate(fd, before) == 0;
}

}  // namespace

AppendResult AppendCopy(const std::string& target, const std::string& source, bool append,
                        std::optional<std::int32_t> bufferSize, const RunHooks& hooks) {
    AppendResult result;
    if (target.empty() || source.empty()) return result;
    auto fail = [&](AppendStatus status) {
        result.status = status;
        return result;
    };
    // The size is probed on the opened source: what opens is what is measured.
    FileFacts facts;
    FilePtr input = OpenForReading(source, &facts);
    result.size = input ? facts.size : -1;
    if (!bufferSize) return fail(AppendStatus::BadBuffer);
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<std::size_t>(*bufferSize)]);
    if (!buffer) return fail(AppendStatus::NoMemory);
    if (!input || result.size < 0) return fail(AppendStatus::SourceNotOpen);
    // Without append the target is emptied as it opens: look before.
    if (!append && SameFile(facts.identity, IdentityOf(target))) return fail(AppendStatus::SourceIsTarget);
    FileFacts targetFacts;
    FilePtr output = OpenForWriting(target, append, &targetFacts);
    if (!output) return fail(AppendStatus::TargetNotOpen);
    if (SameFile(facts.identity, targetFacts.identity)) return fail(AppendStatus::SourceIsTarget);
    const std::int64_t before = append ? targetFacts.size : 0;
    const int keep = ::dup(::fileno(output.get()));
    if (keep < 0) return fail(AppendStatus::TargetNotOpen);
    const ScopeExit closeKeep([keep] { ::close(keep); });

    ProgressMeter meter(hooks, result.size);
    CopyResult copied =
        CopyChunks(::fileno(input.get()), ::fileno(output.get()), result.size, buffer.get(), *bufferSize, &meter);
    // A source that grew while it was copied was not copied whole.
    if (copied == CopyResult::Done && SizeOf(input.get()) != result.size) copied = CopyResult::ShortRead;
    if (copied == CopyResult::Done && !CloseChecked(std::move(output))) copied = CopyResult::WriteFailed;
    if (copied == CopyResult::Done) {
        result.status = AppendStatus::Copied;
        return result;
    }
    output.reset();
    if (!CutBack(keep, targetFacts, before)) return fail(AppendStatus::RollbackFailed);
    switch (copied) {
        case CopyResult::ShortRead:
            return fail(AppendStatus::SourceChanged);
        case CopyResult::Stopped:
            return fail(AppendStatus::Stopped);
        default:
            return fail(AppendStatus::WriteFailed);
    }
}

const char* AppendFailureMessage(AppendStatus status) {
    switch (status) {
        case AppendStatus::Copied:
        case AppendStatus::NoPath:
        case AppendStatus::SourceNotOpen:
            return nullptr;
        case AppendStatus::BadBuffer:
            return kBadBufferSizeMessage;
        case AppendStatus::NoMemory:
            return kNoMemoryMessage;
        case AppendStatus::SourceIsTarget:
            return "Výsledný soubor nelze připojit sám k sobě";
        case AppendStatus::TargetNotOpen:
            return kCannotOpenOutputMessage;
        case AppendStatus::SourceChanged:
            return "Spojovaný soubor se během čtení změnil -> nebyl připojen";
        case AppendStatus::WriteFailed:
            return "Nemohu zapsat výsledný soubor (plný disk?) -> soubor nebyl připojen";
        case AppendStatus::Stopped:
            return "Spojování bylo přerušeno -> soubor nebyl připojen";
        case AppendStatus::RollbackFailed:
            return "Nemohu zapsat výsledný soubor ani ho vrátit do původního stavu -> jeho konec je poškozený";
    }
    return nullptr;
}

}  // namespace quillet
