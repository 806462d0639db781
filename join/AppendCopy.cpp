#include "join/AppendCopy.h"

#include <unistd.h>

#include <memory>
#include <new>

#include "files/ChunkedCopy.h"
#include "files/FileIo.h"
#include "files/PathHelpers.h"

namespace quillet {

AppendResult AppendCopy(const std::string& target, const std::string& source, bool append,
                        std::optional<std::int32_t> bufferSize) {
    AppendResult result;
    if (target.empty() || source.empty()) return result;
    result.size = FileSizeOf(source);
    auto fail = [&](AppendStatus status) {
        result.status = status;
        return result;
    };
    if (!bufferSize) return fail(AppendStatus::BadBuffer);
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<std::size_t>(*bufferSize)]);
    if (!buffer) return fail(AppendStatus::NoMemory);
    FilePtr input = OpenForReading(source);
    if (!input || result.size < 0) return fail(AppendStatus::SourceNotOpen);
    if (SameFile(IdentityOf(input.get()), IdentityOf(target))) return fail(AppendStatus::SourceIsTarget);
    // Checked before the target is touched: without append it is emptied.
    if (SizeOf(input.get()) != result.size) return fail(AppendStatus::SourceChanged);
    FilePtr output = OpenForWriting(target, append);
    if (!output) return fail(AppendStatus::TargetNotOpen);
    const std::int64_t before = append ? SizeOf(output.get()) : 0;

    CopyResult copied = CopyChunks(input.get(), output.get(), result.size, buffer.get(), *bufferSize);
    if (copied == CopyResult::Done && SizeOf(input.get()) != result.size) copied = CopyResult::ShortRead;
    if (copied != CopyResult::Done) {
        // Take back what reached the target of this part.
        std::fflush(output.get());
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

}  // namespace quillet
