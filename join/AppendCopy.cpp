#include "join/AppendCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "files/ChunkedCopy.h"
#include "files/FileIo.h"
#include "files/FileSystems.h"
#include "series/RunLock.h"
#include "files/ScopeExit.h"
#include "settings/BufferSize.h"

namespace quillet {

void AppendTarget::CutAhead(bool tellWatch) {
    if (!ahead_) return;
    atEnd_ = false;
    CopyWatch* watch = tellWatch ? ahead_->watch : nullptr;
    const bool asLeft = ahead_->broken || (file_ && SizeOf(file_.get()) == end_ + ahead_->copied);
    ahead_.reset();
    if (watch) watch->Drop();
    // Bytes another program added since are its own: the run ends on them.
    if (!file_ || !asLeft) return;
    const int fd = ::fileno(file_.get());
    if (::ftruncate(fd, end_) != 0 || ::lseek(fd, end_, SEEK_SET) != end_) {
        lost_ = true;
        return;
    }
    atEnd_ = true;
}

void AppendTarget::Close() {
    // The watch may be gone with its run by now.
    CutAhead(false);
    if (!file_) return;
    // Errors of write-back show only once to those who wait for them.
    if (written_ && !writeBack_.WaitFor(written_)) lost_ = true;
    writeBack_.Drop(written_);
    written_ = {};
    file_.reset();
}

void AppendTarget::Settle() {
    CutAhead();
    if (file_ && written_ && !writeBack_.WaitFor(written_)) lost_ = true;
}

bool AppendTarget::Flush() {
    CutAhead();
    if (file_) {
        if (written_ && !writeBack_.WaitFor(written_)) return false;
        return Flushed(FlushFile(::fileno(file_.get()), path_));
    }
    if (!identity_.valid) return !lost_;  // nothing was opened
    // Closed: a pipe or a device delivered what it was given. A regular
    // file let go is flushed through its name only while that leads to it.
    const FileFacts facts = FactsOf(path_);
    if (!facts.regular) return !lost_;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool same = ::fstat(fd, &st) == 0 && SameFile({static_cast<std::uint64_t>(st.st_dev),
                                                         static_cast<std::uint64_t>(st.st_ino), true},
                                                        identity_);
    const bool flushed = same && FlushFile(fd, path_);
    ::close(fd);
    return Flushed(flushed);
}

bool AppendTarget::Flushed(bool flushed) {
    // A cache that failed to empty beside the copy may have lost bytes that
    // the flush at the end no longer sees.
    flushBeside_.Wait();
    return flushed && !lost_ && !flushBeside_.Failed();
}

TargetState AppendTarget::Check() const {
    if (!identity_.valid) return TargetState::AsLeft;
    const FileFacts named = FactsOf(path_);
    if (!SameFile(named.identity, identity_)) return TargetState::Replaced;
    // The name leads to the open file: its size is that file's.
    const std::int64_t ahead = ahead_ ? ahead_->copied : 0;
    if (file_ && facts_.regular && named.size != end_ + ahead) return TargetState::Changed;
    return TargetState::AsLeft;
}

bool AppendTarget::IsNamedBy(const std::string& path, const FileIdentity& identity) const {
    if (SameFile(identity, identity_)) return true;
    // Names are compared only on the target's own file system: asking how a
    // file system folds names costs a look at the mount table on FUSE.
    if (identity.valid && identity_.valid && identity.device != identity_.device) return false;
    // The files were compared above, as opened: the source's descriptor, and
    // the target's, which its name was just seen to lead to.
    return SamePlace(path, path_);
}

bool AppendTarget::IsOpenedFrom(const std::string& path, const FileIdentity& identity) {
    if (SameFile(identity, identity_)) return true;
    // Elsewhere two files are never one name: the target's name was seen to
    // lead to its file as this copy began, and is looked at again before
    // the next one writes.
    if (!foldsNames_) foldsNames_ = FoldsCase(FolderOf(FollowLinks(path_)));
    return *foldsNames_ && IsNamedBy(path, identity);
}

std::optional<AppendStatus> AppendTarget::Open() {
    if (file_) {
        switch (Check()) {
            case TargetState::AsLeft:
                break;
            case TargetState::Replaced:
                return AppendStatus::TargetReplaced;
            case TargetState::Changed:
                return AppendStatus::TargetChanged;
        }
        // After a kept copy the descriptor is where the next one goes on.
        if (!atEnd_) {
            if (::lseek(::fileno(file_.get()), end_, SEEK_SET) != end_) {
                openError_ = errno;
                return AppendStatus::TargetNotOpen;
            }
            atEnd_ = !ahead_;
        }
        facts_.size = end_;
        return std::nullopt;
    }
    // Opened without emptying it: it is locked, and told apart from the
    // source, before anything happens to its bytes.
    FileFacts opened;
    FilePtr file = OpenForWriting(path_, true, &opened);
    if (!file) {
        openError_ = errno;
        return AppendStatus::TargetNotOpen;
    }
    // A pipe or a device is opened for each part: only while its name
    // still leads to the one the run began with.
    if (identity_.valid && !SameFile(identity_, opened.identity)) return AppendStatus::TargetReplaced;
    if (lock_ && !lock_->AddOpenFile(::fileno(file.get()))) return AppendStatus::TargetBusy;
    identity_ = opened.identity;
    closeMayFail_ = !opened.regular || CloseMayFail(::fileno(file.get()));
    file_ = std::move(file);
    facts_ = opened;
    end_ = facts_.size;
    atEnd_ = false;
    return std::nullopt;
}

bool AppendTarget::Empty() {
    if (!facts_.regular) return true;
    atEnd_ = false;
    writeBack_.Drop(written_);
    written_ = {};
    const int fd = ::fileno(file_.get());
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
    facts_.size = end_ = 0;
    return true;
}

bool AppendTarget::Deliver() {
    writeBack_.Drop(written_);
    written_ = {};
    return CloseChecked(std::move(file_));
}

namespace {

// Whether a copy that ended so is told of by its source, else by its target.
bool OfTheSource(AppendStatus status) {
    switch (status) {
        case AppendStatus::NoPath:
        case AppendStatus::SourceNotOpen:
        case AppendStatus::SourceIsTarget:
        case AppendStatus::SourceChanged:
        case AppendStatus::ReadFailed:
        case AppendStatus::Damaged:
            return true;
        case AppendStatus::Copied:
        case AppendStatus::BadBuffer:
        case AppendStatus::NoMemory:
        case AppendStatus::TargetNotOpen:
        case AppendStatus::WriteFailed:
        case AppendStatus::ReaderClosed:
        case AppendStatus::CloseFailed:
        case AppendStatus::TooLarge:
        case AppendStatus::Stopped:
        case AppendStatus::RollbackFailed:
        case AppendStatus::TargetBusy:
        case AppendStatus::TargetReplaced:
        case AppendStatus::TargetChanged:
            return false;
    }
    return false;
}

}  // namespace

// One copy of a source over the target or onto its end, in three steps:
// Prepare opens both and tells them apart, Copy moves the bytes and gives
// its verdict, Conclude keeps them or cuts the target back.
class AppendOne {
public:
    // What the copy came to, before the target keeps it or is cut back.
    enum class Verdict {
        Done,
        SourceChanged,
        ReadFailed,
        WriteFailed,
        ReaderClosed,
        CloseFailed,
        TooLarge,
        Stopped,
        FailedCheck
    };

    AppendOne(AppendTarget& target, const std::string& source, bool append, CopyWatch* watch,
              const std::string& ahead)
        : target_(target), source_(source), append_(append), watch_(watch), ahead_(ahead) {}
    ~AppendOne() {
        if (check_ >= 0) ::close(check_);
    }
    AppendOne(const AppendOne&) = delete;
    AppendOne& operator=(const AppendOne&) = delete;

    // Opens the source, the buffer and the target: nothing when the copy
    // may start, else why it may not. Nothing has been written either way
    // (without append, the target is emptied as it opens).
    std::optional<AppendStatus> Prepare(std::optional<std::int32_t> bufferSize) {
        const auto refused = Open(bufferSize);
        if (refused) target_.CutAhead();
        return refused;
    }

    std::optional<AppendStatus> Open(std::optional<std::int32_t> bufferSize) {
        // A source copied ahead goes on from where it got, through the
        // descriptor that copied it; any other copy cuts those bytes off.
        auto& ahead = target_.ahead_;
        if (ahead && (!append_ || ahead->broken || ahead->path != source_ || !watch_)) target_.CutAhead();
        if (ahead) {
            input_ = std::move(ahead->input);
            facts_ = ahead->facts;
            already_ = ahead->copied;
        } else {
            // The size is probed on the opened source: what opens is what is measured.
            input_ = OpenForReading(source_, &facts_);
            if (!input_) failure_ = {source_, errno};
        }
        result_.size = input_ ? facts_.size : -1;
        if (!bufferSize) return AppendStatus::BadBuffer;
        chunk_ = *bufferSize;
        buffer_.reset(new (std::nothrow) char[static_cast<std::size_t>(chunk_)]);
        if (!buffer_) return AppendStatus::NoMemory;
        if (!input_ || result_.size < 0) return AppendStatus::SourceNotOpen;
        if (const auto refused = target_.Open()) {
            if (*refused == AppendStatus::TargetNotOpen) failure_ = {target_.Path(), target_.openError_};
            return *refused;
        }
        // The target is never its own part: the same file, or one name
        // spelt another way where the file system folds case. A source
        // opened ahead was told apart from the target then.
        if (!ahead && target_.IsOpenedFrom(source_, facts_.identity)) return AppendStatus::SourceIsTarget;
        if (!append_ && !target_.Empty()) return AppendStatus::TargetNotOpen;
        before_ = append_ ? target_.facts_.size : 0;
        if (ahead) {
            // Those bytes are this copy's now, cut back with it if it fails.
            if (!target_.atEnd_ && ::lseek(Target(), before_ + already_, SEEK_SET) != before_ + already_)
                return AppendStatus::TargetNotOpen;
            ahead.reset();
        }
        // Where the copy leaves the descriptor is known once it is kept.
        target_.atEnd_ = false;
        // Closing a duplicate reports what closing the file would (file
        // systems that write back on close do so on every close), and the
        // file itself stays open for the next part. Where closing reports
        // nothing, there is nothing to see.
        if (target_.closeMayFail_) {
            check_ = ::dup(Target());
            if (check_ < 0) {
                failure_ = {target_.Path(), errno};
                return AppendStatus::TargetNotOpen;
            }
        }
        return std::nullopt;
    }

    Verdict Copy(const RunHooks& hooks) {
        ProgressMeter meter(hooks, result_.size);
        // A stop asked for before the copy goes on keeps what was copied
        // ahead out, as it keeps out a part whose first chunk it came before.
        if (already_ > 0 && meter.StopRequested()) return Verdict::Stopped;
        // The watch sees every step's bytes as the copy moves them.
        if (watch_) {
            watch_->Begin(::fileno(input_.get()), already_);
            meter.OnStep([watch = watch_](std::int64_t bytes) { watch->Copied(bytes); });
        }
        WriteBack& writeBack = target_.writeBack_;
        target_.flushBeside_.SetStep(hooks.tuning.flushBesideStep);
        writeBack.SetMeter(&meter);
        const ScopeExit detach([&writeBack] { writeBack.SetMeter(nullptr); });
        if (target_.written_) {
            writeBack.Continue(target_.written_, before_ + already_, target_.facts_.regular);
        } else {
            target_.written_ = writeBack.Begin(Target(), before_ + already_, target_.facts_.regular);
        }
        // Copied ahead while the part before was checked: they count now.
        meter.Advance(already_);
        const CopyOutcome copied = CopyChunks(::fileno(input_.get()), Target(), result_.size - already_,
                                              buffer_.get(), chunk_, &meter, &target_.steps_, &writeBack);
        failure_ = {copied.status == CopyResult::ShortRead ? source_ : target_.Path(), copied.error};
        // The tail goes to the medium with the next part's bytes, or when
        // the target is waited for: small parts are not written one by one.
        switch (copied.status) {
            case CopyResult::Done:
                break;
            case CopyResult::ShortRead:  // the source ended before its size, or could not be read
                return copied.error != 0 ? Verdict::ReadFailed : Verdict::SourceChanged;
            case CopyResult::WriteFailed:
                return Verdict::WriteFailed;
            case CopyResult::ReaderClosed:
                return Verdict::ReaderClosed;
            case CopyResult::TooLarge:
                return Verdict::TooLarge;
            case CopyResult::Stopped:
                return Verdict::Stopped;
        }
        // The check reads the source behind the copy: its verdict comes
        // before the look at the source, so a write to it in between is seen.
        // Until it is in, the next source's bytes follow.
        if (watch_) {
            watch_->Ended();
            RunAhead(meter);
        }
        const bool passed = !watch_ || watch_->Passed();
        // A source written to while it was copied (a download finishing, a
        // sync tool) may have given old and new bytes mixed: it was not
        // copied whole.
        result_.source = FactsOf(input_.get());
        if (!Unchanged(facts_, result_.source)) return Verdict::SourceChanged;
        // Bytes that fail their check are cut back as a failed copy.
        if (!passed) return Verdict::FailedCheck;
        bool closed = check_ < 0 || ::close(std::exchange(check_, -1)) == 0;
        // A pipe's reader or a device sees each part end, as ever.
        if (!target_.facts_.regular) closed = target_.Deliver() && closed;
        if (!closed) failure_ = {target_.Path(), errno};
        return closed ? Verdict::Done : Verdict::CloseFailed;
    }

    // Keeps the copied bytes, or cuts the target back to what it held before.
    AppendResult Conclude(Verdict verdict) {
        if (verdict == Verdict::Done) {
            target_.end_ = before_ + result_.size;
            // The copy, and any copied ahead after it, moved the descriptor on.
            target_.atEnd_ = target_.facts_.regular;
            if (watch_) watch_->Keep();
            if (target_.ahead_ && target_.ahead_->broken) target_.CutAhead();
            return Ended(AppendStatus::Copied);
        }
        // The bytes copied ahead go with this copy's, cut back below, as
        // the watch's Drop forgets them.
        target_.ahead_.reset();
        target_.writeBack_.Drop(target_.written_);
        target_.written_ = {};
        if (watch_) watch_->Drop();
        // A device or a pipe keeps nothing to take back, nor gives back what
        // it was given: a whole part that failed its check, or a source that
        // changed as it was read, has reached its reader.
        const bool delivered =
            result_.size > 0 && (verdict == Verdict::FailedCheck || verdict == Verdict::SourceChanged);
        bool cutBack = !delivered;
        if (target_.facts_.regular) {
            // It stays open for the next part, at the length it was left at
            // (torn, when it could not be cut back).
            cutBack = ::ftruncate(Target(), before_) == 0;
            target_.end_ = cutBack ? before_ : SizeOf(target_.file_.get());
        } else {
            target_.Close();
        }
        if (!cutBack) return Ended(AppendStatus::RollbackFailed);
        switch (verdict) {
            case Verdict::Done:  // kept above
                break;
            case Verdict::SourceChanged:
                return Ended(AppendStatus::SourceChanged);
            case Verdict::ReadFailed:
                return Ended(AppendStatus::ReadFailed);
            case Verdict::WriteFailed:
                return Ended(AppendStatus::WriteFailed);
            case Verdict::ReaderClosed:
                return Ended(AppendStatus::ReaderClosed);
            case Verdict::CloseFailed:
                return Ended(AppendStatus::CloseFailed);
            case Verdict::TooLarge:
                return Ended(AppendStatus::TooLarge);
            case Verdict::Stopped:
                return Ended(AppendStatus::Stopped);
            case Verdict::FailedCheck:
                return Ended(AppendStatus::Damaged);
        }
        return Ended(AppendStatus::WriteFailed);
    }

    AppendResult Ended(AppendStatus status) {
        result_.status = status;
        result_.failure = failure_;
        if (result_.failure.file.empty()) result_.failure.file = OfTheSource(status) ? source_ : target_.Path();
        return result_;
    }

private:
    int Target() const { return ::fileno(target_.file_.get()); }

    // While the verdict on this copy is worked out, the source to be copied
    // next follows it into the target, in steps, up to the write-back
    // window, until the verdict is in or a stop is asked for.
    void RunAhead(const ProgressMeter& meter) {
        // A verdict held as long as the copy allows, as behind a hasher
        // slower than any copy.
        const auto ready = [this, held = meter.Tuning().holdVerdicts] { return !held && watch_->Ready(); };
        if (ahead_.empty() || !target_.facts_.regular || ready()) return;
        AppendTarget::Ahead ahead;
        ahead.path = ahead_;
        ahead.input = OpenForReading(ahead_, &ahead.facts);
        if (!ahead.input || ahead.facts.size <= 0) return;
        if (target_.IsOpenedFrom(ahead_, ahead.facts.identity)) return;
        // A small part's verdict is often in by now: nothing is copied
        // ahead, and the next copy reads through the descriptor opened.
        if (ready()) {
            target_.ahead_ = std::move(ahead);
            return;
        }
        ahead.watch = watch_;
        WriteBack& writeBack = target_.writeBack_;
        // Those bytes count with their own copy, not in this one's percent.
        unseenHooks_.tuning = meter.Tuning();
        writeBack.SetMeter(&unseen_);
        writeBack.Continue(target_.written_, before_ + result_.size, true);
        const std::int64_t most = std::min(ahead.facts.size, writeBack.Window());
        const int input = ::fileno(ahead.input.get());
        watch_->Begin(input, 0);
        while (ahead.copied < most && !ready() && !meter.StopRequested()) {
            const std::int64_t step = std::min(most - ahead.copied, kAheadStep);
            if (CopyChunks(input, Target(), step, buffer_.get(), chunk_, &unseen_, &target_.steps_, &writeBack) !=
                CopyResult::Done) {
                ahead.broken = true;
                break;
            }
            watch_->Copied(step);
            ahead.copied += step;
        }
        // With nothing copied, the watch holds nothing of it to forget.
        if (ahead.copied == 0 && !ahead.broken) ahead.watch = nullptr;
        target_.ahead_ = std::move(ahead);
    }

    // Between two looks at the verdict.
    static constexpr std::int64_t kAheadStep = 1 << 20;

    AppendTarget& target_;
    const std::string& source_;
    const bool append_;
    CopyWatch* const watch_;
    const std::string& ahead_;  // the source copied next, or empty
    AppendResult result_;
    FilePtr input_;
    FileFacts facts_;  // the source as it opened
    std::unique_ptr<char[]> buffer_;
    std::int32_t chunk_ = 0;
    FileFailure failure_;  // of the step that failed
    RunHooks unseenHooks_;  // the run's tuning alone
    ProgressMeter unseen_{unseenHooks_, 0};
    std::int64_t already_ = 0;  // bytes copied ahead, before this copy began
    std::int64_t before_ = 0;  // the target's length before the copy
    int check_ = -1;  // a duplicate of the target's descriptor, closed to see the close succeed
};

AppendResult AppendCopy(AppendTarget& target, const std::string& source, bool append,
                        std::optional<std::int32_t> bufferSize, const RunHooks& hooks, CopyWatch* watch,
                        const std::string& ahead) {
    if (target.Path().empty() || source.empty()) return AppendResult{};
    AppendOne copy(target, source, append, watch, ahead);
    if (const auto refused = copy.Prepare(bufferSize)) return copy.Ended(*refused);
    return copy.Conclude(copy.Copy(hooks));
}

AppendResult AppendCopy(const std::string& target, const std::string& source, bool append,
                        std::optional<std::int32_t> bufferSize, const RunHooks& hooks) {
    AppendTarget once(target);
    return AppendCopy(once, source, append, bufferSize, hooks);
}

std::optional<std::string> AppendFailureMessage(AppendStatus status, const FileFailure& failure, Audience audience) {
    const auto failed = [&](const char* what, const char* guess, const char* outcome) {
        return FailureText(what, failure, guess, outcome, audience);
    };
    const auto named = [&](const std::string& text, const char* subject) {
        return Naming(text, subject, failure.file, audience);
    };
    switch (status) {
        case AppendStatus::Copied:
        case AppendStatus::NoPath:
        case AppendStatus::SourceNotOpen:
        case AppendStatus::Stopped:  // the join run tells how far it got
        case AppendStatus::Damaged:  // the join run names the part and asks for it again
            return std::nullopt;
        case AppendStatus::BadBuffer:
            return kBadBufferSizeMessage;
        case AppendStatus::NoMemory:
            return kNoMemoryMessage;
        case AppendStatus::SourceIsTarget:
            return named("Výsledný soubor nelze připojit sám k sobě", "Výsledný soubor");
        case AppendStatus::TargetNotOpen:
            return failed(kCannotOpenOutputMessage, nullptr, "");
        case AppendStatus::SourceChanged:
            return named("Spojovaný soubor se během čtení změnil -> nebyl připojen", "Spojovaný soubor");
        case AppendStatus::ReadFailed:
            return failed("Nemohu číst spojovaný soubor", "", "nebyl připojen");
        case AppendStatus::WriteFailed:
        case AppendStatus::CloseFailed:
            return failed("Nemohu zapsat výsledný soubor", "plný disk?", "soubor nebyl připojen");
        case AppendStatus::TooLarge:
            return failed("Nemohu zapsat výsledný soubor", "disk neumí tak velký soubor", "soubor nebyl připojen");
        case AppendStatus::ReaderClosed:
            return failed("Nemohu zapsat výsledný soubor", "čtoucí program skončil", "soubor nebyl připojen");
        case AppendStatus::RollbackFailed:
            return FailureText(named("Nemohu zapsat výsledný soubor ani ho vrátit do původního stavu",
                                     "Nemohu zapsat výsledný soubor"),
                               {{}, failure.error}, nullptr, "jeho konec je poškozený", audience);
        case AppendStatus::TargetBusy:  // the join run says which run holds it
            return std::nullopt;
        case AppendStatus::TargetReplaced:
            return named(kTargetReplacedMessage, "Výsledný soubor");
        case AppendStatus::TargetChanged:
            return named(kTargetChangedMessage, "Výsledný soubor");
    }
    return std::nullopt;
}

}  // namespace quillet
