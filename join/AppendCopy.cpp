#include "join/AppendCopy.h"

#include <unistd.h>

#include <memory>
#include <new>

#include "files/ChunkedCopy.h"
#include "files/FileIo.h"
#include "settings/BufferSize.h"

namespace quillet {

AppendResult AppendCopy(const std::string& target, const std::string& source, bool append,
                        std::optional<std::int32_t> bufferSize) {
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

    CopyResult copied = CopyChunks(input.get(), output.get(), result.size, buffer.get(), *bufferSize);
    // A source that grew while it was copied was not copied whole.
    if (copied == CopyResult::Done && SizeOf(input.get()) != result.size) copied = CopyResult::ShortRead;
    if (copied != CopyResult::Done) {
        // Take back what reached the target of this part.
        if (before >= 0) (void)::ftruncate(::fileno(output.get()), before);
        output.reset();
        return fail(copied == CopyResult::ShortRead ? AppendStatus::SourceChanged : AppendStatus::WriteFailed);
    }
    if (!CloseChecked(std::move(output))) {
        if (before >= 0) (void)::truncate(target.c_str(), before);
        return fail(AppendStatus::WriteFailed);
    }
    result.status = AppendStatus::Copied;
    return result;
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
            return kPartIsTargetMessage;
        case AppendStatus::TargetNotOpen:
            return kCannotOpenOutputMessage;
        case AppendStatus::SourceChanged:
            return kPartChangedMessage;
        case AppendStatus::WriteFailed:
            return kCannotAppendMessage;
    }
    return nullptr;
}

}  // namespace quillet
