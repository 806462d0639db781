#include "join/AppendCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <utility>

#include "files/ChunkedCopy.h"
#include "files/FileIo.h"
#include "files/ScopeExit.h"
#include "settings/BufferSize.h"

namespace quillet {

void AppendTarget::Close() {
    if (!file_) return;
    const int fd = ::fileno(file_.get());
    // Errors of write-back show only once to those who wait for them.
    if (!writeBack_.Settle(fd)) lost_ = true;
    writeBack_.Drop(fd);
    file_.reset();
}

bool AppendTarget::Flush() {
    if (file_) {
        const int fd = ::fileno(file_.get());
        if (!writeBack_.Settle(fd)) return false;
        return FlushFile(fd, path_) && !lost_;
    }
    // Closed: flushed through its name.
    const FileFacts facts = FactsOf(path_);
    if (facts.identity.valid && !facts.regular) return !lost_;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool flushed = FlushFile(fd, path_);
    ::close(fd);
    return flushed && !lost_;
}

bool AppendTarget::Open(bool append) {
    if (file_ && append) {
        // Only a regular file is kept; it goes on at its end as it is now.
        const FileFacts now = FactsOf(path_);
        if (SameFile(now.identity, facts_.identity) &&
            (now.size == end_ || ::lseek(::fileno(file_.get()), now.size, SEEK_SET) == now.size)) {
            facts_.size = end_ = now.size;
            return true;
        }
    }
    Close();
    file_ = OpenForWriting(path_, append, &facts_);
    end_ = facts_.size;
    return file_ != nullptr;
}

AppendResult AppendCopy(AppendTarget& target, const std::string& source, bool append,
                        std::optional<std::int32_t> bufferSize, const RunHooks& hooks, CopyWatch* watch) {
    AppendResult result;
    if (target.path_.empty() || source.empty()) return result;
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
    if (!append) {
        target.Close();
        if (SameFile(facts.identity, IdentityOf(target.path_))) return fail(AppendStatus::SourceIsTarget);
    }
    if (!target.Open(append)) return fail(AppendStatus::TargetNotOpen);
    if (SameFile(facts.identity, target.facts_.identity)) return fail(AppendStatus::SourceIsTarget);
    const std::int64_t before = append ? target.facts_.size : 0;
    const int fd = ::fileno(target.file_.get());
    // Closing a duplicate reports what closing the file would (file systems
    // that write back on close do so on every close), and the file itself
    // stays open for the next part.
    int check = ::dup(fd);
    if (check < 0) {
        target.Close();
        return fail(AppendStatus::TargetNotOpen);
    }
    const ScopeExit closeCheck([&check] {
        if (check >= 0) ::close(check);
    });

    ProgressMeter meter(hooks, result.size);
    // The watch sees every step's bytes as the copy moves them.
    if (watch) {
        watch->Begin(::fileno(input.get()), 0);
        meter.OnStep([watch](std::int64_t bytes) { watch->Copied(bytes); });
    }
    WriteBack& writeBack = target.writeBack_;
    writeBack.SetMeter(&meter);
    const ScopeExit detach([&writeBack] { writeBack.SetMeter(nullptr); });
    writeBack.Begin(fd, before, target.facts_.regular);
    CopyResult copied = CopyChunks(::fileno(input.get()), fd, result.size, buffer.get(), *bufferSize, &meter,
                                   &target.steps_, &writeBack);
    writeBack.Finish();
    // The check reads the source behind the copy: its verdict comes before
    // the look at the source, so a write to it in between is seen.
    const bool passed = copied != CopyResult::Done || !watch || watch->Passed();
    // A source written to while it was copied (a download finishing, a sync
    // tool) may have given old and new bytes mixed: it was not copied whole.
    if (copied == CopyResult::Done) {
        result.source = FactsOf(input.get());
        if (!Unchanged(facts, result.source)) copied = CopyResult::ShortRead;
    }
    // Bytes that fail their check are cut back as a failed copy.
    const bool damaged = copied == CopyResult::Done && !passed;
    if (copied == CopyResult::Done && !damaged) {
        bool closed = ::close(std::exchange(check, -1)) == 0;
        // A pipe's reader or a device sees each part end, as ever.
        if (!target.facts_.regular) closed = CloseChecked(std::move(target.file_)) && closed;
        if (closed) {
            target.end_ = before + result.size;
            result.status = AppendStatus::Copied;
            if (watch) watch->Keep();
            return result;
        }
        copied = CopyResult::WriteFailed;
    }
    writeBack.Drop(fd);
    if (watch) watch->Drop();
    // A device or a pipe keeps nothing to take back, nor gives back what it
    // was given: a whole part that failed its check, or a source that
    // changed as it was read, has reached its reader.
    const bool delivered = result.size > 0 && (damaged || copied == CopyResult::ShortRead);
    const bool cutBack = target.facts_.regular ? ::ftruncate(fd, before) == 0 : !delivered;
    target.Close();
    if (!cutBack) return fail(AppendStatus::RollbackFailed);
    if (damaged) return fail(AppendStatus::Damaged);
    switch (copied) {
        case CopyResult::ShortRead:
            return fail(AppendStatus::SourceChanged);
        case CopyResult::Stopped:
            return fail(AppendStatus::Stopped);
        case CopyResult::TooLarge:
            return fail(AppendStatus::TooLarge);
        default:
            return fail(AppendStatus::WriteFailed);
    }
}

AppendResult AppendCopy(const std::string& target, const std::string& source, bool append,
                        std::optional<std::int32_t> bufferSize, const RunHooks& hooks) {
    AppendTarget once(target);
    return AppendCopy(once, source, append, bufferSize, hooks);
}

const char* AppendFailureMessage(AppendStatus status) {
    switch (status) {
        case AppendStatus::Copied:
        case AppendStatus::NoPath:
        case AppendStatus::SourceNotOpen:
        case AppendStatus::Stopped:  // the join run tells how far it got
        case AppendStatus::Damaged:  // the join run names the part and asks for it again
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
        case AppendStatus::TooLarge:
            return "Nemohu zapsat výsledný soubor (disk neumí tak velký soubor) -> soubor nebyl připojen";
        case AppendStatus::RollbackFailed:
            return "Nemohu zapsat výsledný soubor ani ho vrátit do původního stavu -> jeho konec je poškozený";
    }
    return nullptr;
}

}  // namespace quillet
