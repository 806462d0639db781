#include "split/SplitRun.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "files/ChunkedCopy.h"
#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "settings/BufferSize.h"
#include "split/BatFile.h"

namespace quillet {

std::string PartName(const std::string& baseName, std::int64_t number) {
    return baseName + PartSuffix(number);
}

void WriteBatFile(const std::string& baseName, const std::string& input, std::int64_t partCount,
                  const std::function<void(const std::string&)>& fail) {
    const std::string name = baseName + ".bat";
    const auto text = BatFileText(baseName, input, partCount);
    if (!text) {
        fail(kBatNameMessage);
        return;
    }
    FilePtr bat = OpenForWriting(name, false);
    if (!bat) {
        fail(kCannotCreateBatMessage);
        return;
    }
    const bool written = std::fwrite(text->data(), 1, text->size(), bat.get()) == text->size();
    if (!CloseChecked(std::move(bat)) || !written) {
        ::unlink(name.c_str());
        fail(kCannotWriteBatMessage);
    }
}

void RunSplit(const SplitJob& job) {
    const auto allocated = job.bufferSize();
    if (!allocated) {
        job.fail(kBadBufferSizeMessage);
        return;
    }
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<std::size_t>(*allocated)]);
    if (!buffer) {
        job.fail(kNoMemoryMessage);
        return;
    }
    FileFacts facts;
    FilePtr input = OpenForReading(job.input, &facts);
    if (!input) {
        job.fail(kCannotOpenInputMessage);
        return;
    }
    // The plan is only good for the file it was made for.
    if (facts.size != job.plannedSize) {
        job.fail(kInputChangedMessage);
        return;
    }
    // No part and no batch file may ever be created over the input.
    const FileIdentity& inputId = facts.identity;
    for (std::int64_t i = 1; i <= job.partCount; ++i) {
        if (SameFile(IdentityOf(PartName(job.baseName, i)), inputId)) {
            job.fail(kOverInputMessage);
            return;
        }
    }
    if (job.writeBat && SameFile(IdentityOf(job.baseName + ".bat"), inputId)) {
        job.fail(kOverInputMessage);
        return;
    }

    bool complete = true;
    for (std::int64_t i = 1; i <= job.partCount; ++i) {
        const std::int64_t length = (job.lastPartSize > 0 && i == job.partCount) ? job.lastPartSize : job.partSize;
        const auto chunk = job.bufferSize();
        if (!chunk) {
            job.fail(kBadBufferSizeMessage);
            complete = false;
            break;
        }
        const std::string name = PartName(job.baseName, i);
        FilePtr part = OpenForWriting(name, false);
        if (!part) {
            job.fail(kCannotOpenOutputMessage);
            break;
        }
        CopyResult result = CopyChunks(input.get(), part.get(), length, buffer.get(), std::min(*chunk, *allocated));
        if (!CloseChecked(std::move(part)) && result == CopyResult::Done) result = CopyResult::WriteFailed;
        if (result != CopyResult::Done) {
            // A part that is not whole must not look as if it were.
            ::unlink(name.c_str());
            job.fail(result == CopyResult::ShortRead ? kInputShrankMessage : kCannotWritePartMessage);
            complete = false;
            break;
        }
    }
    input.reset();
    if (job.writeBat && complete) WriteBatFile(job.baseName, job.input, job.partCount, job.fail);
}

}  // namespace quillet
