#include "split/SplitRun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <set>

#include "files/ChunkedCopy.h"
#include "files/FileIo.h"
#include "files/FileSystems.h"
#include "files/Flusher.h"
#include "files/PathHelpers.h"
#include "files/WriteBack.h"
#include "recovery/RecoverySet.h"
#include "settings/BufferSize.h"
#include "split/BatFile.h"
#include "split/SplitPlan.h"
#include "split/SplitRecovery.h"
#include "series/ChecksumList.h"
#include "series/SeriesNames.h"

namespace quillet {

namespace {

// The files a split has named, each as it was then: what it takes back
// when the input turns out to have changed under it.
class MadeFiles {
public:
    void Add(const std::string& path) { files_.emplace_back(path, FactsOf(path)); }
    // Removes each while its name still leads to it as it was; the folder's
    // names reach the medium.
    void Remove(const std::string& folder) {
        for (const auto& [path, facts] : files_) RemoveIfUnchanged(path, facts);
        files_.clear();
        SyncFolder(folder);
    }

private:
    std::vector<std::pair<std::string, FileFacts>> files_;
};

// Whole parts waiting for their names, oldest first. A part is named once
// its bytes are on the medium. Parts are flushed many at a time: each flush
// also empties the disk's own cache, which costs as much as writing a small
// part, so one flush of the file system serves a whole batch. The flush runs
// beside the copy; its batch is named here, on the copying thread, once it
// came back good.
class PartQueue {
public:
    enum class Outcome { Done, Stopped, WriteFailed, NotNamed };
    using Clock = std::chrono::steady_clock;
    // A batch is flushed once this many parts wait for their names, or this
    // long after the last flush: small parts in few flushes, large ones named
    // about twice a second.
    static constexpr std::size_t kBatch = 128;
    static constexpr Clock::duration kEvery = std::chrono::milliseconds(500);
    // Each part waiting holds a descriptor: the copy waits for the flush
    // beyond this many, or beyond a quarter of what the process may open
    // where that is fewer.
    static constexpr std::size_t kMaxWaiting = 2 * kBatch;

    // named counts the parts named; made gets each, as it was when named.
    PartQueue(WriteBack& writeBack, std::int64_t& named, MadeFiles& made)
        : writeBack_(writeBack), named_(named), made_(made), maxWaiting_(MaxWaiting()) {}
    ~PartQueue() { Clear(); }

    void Add(NewFile part, std::string name, WriteBack::File written) {
        waiting_.push_back({std::move(part), std::move(name), written});
    }

    // Names the batch whose flush came back, and starts the flush of the
    // next once a whole batch waits, or the time is up. Waits for a flush
    // only where too many parts wait. A part whose bytes did not get there
    // fails the split: no flush after the failed write-back would say so again.
    Outcome PublishSome() {
        if (flushing_ > 0) {
            const std::optional<bool> flushed = waiting_.size() > maxWaiting_ ? flusher_.Wait() : flusher_.Poll();
            if (!flushed) return Outcome::Done;
            if (const Outcome named = Name(*flushed); named != Outcome::Done) return named;
        }
        std::size_t ready = 0;
        for (; ready < waiting_.size(); ++ready) {
            const WriteBack::State state = writeBack_.StateOf(waiting_[ready].written);
            if (state == WriteBack::State::Failed) return Failed();
            if (state == WriteBack::State::Underway) break;
        }
        if (waiting_.size() >= Batch()) {
            // A whole batch waits: its bytes are waited for, and its flush
            // goes on while the next batch is copied.
            for (; ready < Batch(); ++ready)
                if (!writeBack_.WaitFor(waiting_[ready].written)) return Failed();
        } else if (Clock::now() - last_ < kEvery) {
            return Outcome::Done;
        }
        StartFlush(ready);
        return Outcome::Done;
    }

    // Which part failed, and why, for WriteFailed and NotNamed.
    const FileFailure& Failure() const { return failure_; }

    // Names every part; stop, when given, is asked while their bytes are
    // being written (parts not named by then are dropped).
    Outcome Publish(const ProgressMeter* stop) {
        if (flushing_ > 0) {
            if (const Outcome named = Name(flusher_.Wait()); named != Outcome::Done) return named;
        }
        std::size_t ready = 0;
        for (; ready < waiting_.size(); ++ready) {
            bool stopped = false;
            if (!writeBack_.WaitFor(waiting_[ready].written, stop, &stopped)) {
                if (!stopped) return Failed();
                const Outcome named = FlushAndName(ready);
                Clear();
                return named == Outcome::Done ? Outcome::Stopped : named;
            }
        }
        return FlushAndName(ready);
    }

    // Drops every part waiting for its name: none of them gets it.
    void Drop() { Clear(); }

private:
    struct Waiting {
        NewFile part;
        std::string name;
        WriteBack::File written;
    };

    static std::size_t MaxWaiting() {
        struct rlimit files {};
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMaxWaiting;
        return std::clamp<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 4), 2, kMaxWaiting);
    }
    std::size_t Batch() const { return std::min(kBatch, maxWaiting_ / 2); }

    // The first count parts' bytes and sizes start on their way to the medium.
    void StartFlush(std::size_t count) {
        last_ = Clock::now();
        if (count == 0) return;
        if (perFile_ < 0) {
            // A FUSE file system may leave a flush of the whole file system
            // to nobody; its files are flushed one by one.
            struct statfs fs {};
            perFile_ = ::fstatfs(waiting_.front().part.Descriptor(), &fs) != 0 || fs.f_type == kFuseMagic;
        }
        const bool oneByOne = count == 1 || perFile_ == 1;
        std::vector<int> files;
        for (std::size_t i = oneByOne ? 0 : count - 1; i < count; ++i) files.push_back(waiting_[i].part.Descriptor());
        flusher_.Start(std::move(files), oneByOne);
        flushing_ = count;
    }

    Outcome FlushAndName(std::size_t count) {
        StartFlush(count);
        return flushing_ > 0 ? Name(flusher_.Wait()) : Outcome::Done;
    }

    // Names the batch whose flush came back; nothing of it when the flush failed.
    Outcome Name(bool flushed) {
        const std::size_t count = std::exchange(flushing_, 0);
        if (!flushed) return Failed(flusher_.Error());
        for (std::size_t i = 0; i < count; ++i) {
            Waiting next = std::move(waiting_.front());
            waiting_.pop_front();
            writeBack_.Drop(next.written);
            if (!next.part.Publish()) {
                failure_ = {next.name, errno};
                Clear();
                return Outcome::NotNamed;
            }
            ++named_;
            made_.Add(next.name);
        }
        return Outcome::Done;
    }

    // error: the flush's; else the write-back's, where it was the
    // write-back that failed.
    Outcome Failed(int error = 0) {
        failure_ = {waiting_.empty() ? std::string() : waiting_.front().name, error ? error : writeBack_.Error()};
        Clear();
        return Outcome::WriteFailed;
    }

    // Drops every part waiting; a flush on its way is let finish first, as
    // it still uses their descriptors.
    void Clear() {
        if (std::exchange(flushing_, 0) > 0) flusher_.Wait();
        for (const Waiting& waiting : waiting_) writeBack_.Drop(waiting.written);
        waiting_.clear();
    }

    WriteBack& writeBack_;
    std::int64_t& named_;
    MadeFiles& made_;
    const std::size_t maxWaiting_;
    std::deque<Waiting> waiting_;
    std::size_t flushing_ = 0;  // the oldest parts, in the flush on its way
    Clock::time_point last_ = Clock::now();
    static constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;
    int perFile_ = -1;  // unknown yet
    FileFailure failure_;
    Flusher flusher_;  // the first to end: a flush on its way is done before the descriptors close
};

// The input opened for the split, and the buffer the copy may need.
struct Source {
    FilePtr input;
    FileFacts facts;
    std::unique_ptr<char[]> buffer;
    std::int32_t chunk = 0;
    // Each part's name led to something when the plan was checked: only
    // those are looked at again (a folder made there later fails the part
    // when it is named, as a link or a rename never replaces a folder).
    std::vector<bool> partThere;
    FileFailure failure;  // why the input did not open
};

RecoveryParts RecoveryPartsOf(const SplitJob& job) {
    return {job.partCount, job.partSize, job.lastPartSize, job.recoveryParts};
}

std::int64_t LargestPart(const SplitJob& job) {
    return std::max<std::int64_t>(job.partSize, job.lastPartSize);
}

// A file as large as the largest the split writes fits in the parts' folder
// and under the process's limit (ulimit -f): else what stops it, found
// before anything is written, not as a part that fails half way.
std::optional<FileTooLarge> TooLargeToWrite(const SplitJob& job) {
    FileTooLarge found;
    found.wanted = LargestPart(job);
    if (job.writeRecovery) {
        // Both files together, a little more than the larger of them: the
        // recovery block with the packets about the parts.
        const auto recovery = static_cast<std::int64_t>(RecoveryBytes(job.baseName, RecoveryPartsOf(job)));
        found.recovery = recovery > found.wanted;
        found.wanted = std::max(found.wanted, recovery);
    }
    if (const auto limit = LargestFileOn(FolderOf(job.baseName)); limit && found.wanted > limit->bytes) {
        found.limit = FileTooLarge::Limit::FileSystem;
        found.fileSystem = limit->fileSystem;
        found.most = limit->bytes;
        return found;
    }
    struct rlimit size {};
    if (::getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur != RLIM_INFINITY &&
        static_cast<std::uint64_t>(found.wanted) > size.rlim_cur) {
        found.limit = FileTooLarge::Limit::Process;
        found.most = static_cast<std::int64_t>(size.rlim_cur);
        return found;
    }
    return std::nullopt;
}

// The plan is good for the input as it is now, nothing the split writes
// would replace the input, and the folder can hold the files: nothing then,
// with the input open and the buffer allocated, else why the split may not
// start.
std::optional<SplitStatus> CheckPlan(const SplitJob& job, Source& source, SplitResult& result) {
    if (!job.bufferSize) return SplitStatus::BadBuffer;
    source.chunk = *job.bufferSize;
    source.buffer.reset(new (std::nothrow) char[static_cast<std::size_t>(source.chunk)]);
    if (!source.buffer) return SplitStatus::NoMemory;
    if (job.standardInput) {
        // Its length is not known, nor is there a plan to hold it against.
        const int copy = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        source.input.reset(copy < 0 ? nullptr : ::fdopen(copy, "rb"));
        if (!source.input && copy >= 0) ::close(copy);
        if (!source.input) return SplitStatus::InputNotOpen;
        source.facts = FactsOf(source.input.get());
    } else {
        source.input = OpenForReading(job.input, &source.facts);
        if (!source.input) {
            source.failure = {job.input, errno};
            return SplitStatus::InputNotOpen;
        }
        // The plan is only good for the file it was made for.
        if (source.facts.size != job.plannedSize) return SplitStatus::InputChanged;
    }
    // No part and no batch file may ever be created over the input, nor the
    // list of sums or the recovery files.
    const FileIdentity& input = source.facts.identity;
    const std::int64_t parts = job.standardInput ? kMaxParts : job.partCount;
    source.partThere.assign(static_cast<std::size_t>(std::max<std::int64_t>(parts, 0)), false);
    for (std::int64_t i = 1; i <= parts; ++i) {
        const FileIdentity there = IdentityOf(PartName(job.baseName, i));
        if (SameFile(there, input)) return SplitStatus::OverInput;
        source.partThere[static_cast<std::size_t>(i - 1)] = there.valid;
    }
    if (job.writeBat && SameFile(IdentityOf(BatFileName(job.baseName)), input)) return SplitStatus::OverInput;
    if (job.writeChecksums && SameFile(IdentityOf(ChecksumListName(job.baseName)), input))
        return SplitStatus::OverInput;
    if (job.writeRecovery) {
        for (const std::string& name : RecoveryFileNames(job.baseName, RecoveryPartsOf(job)))
            if (SameFile(IdentityOf(name), input)) return SplitStatus::OverInput;
    }
    result.tooLarge = TooLargeToWrite(job);
    if (result.tooLarge) return SplitStatus::TooLarge;
    return std::nullopt;
}

// What follows the copy of the input: the sums and the recovery data, fed
// from one read of each byte. The recovery data outlives the hasher that
// feeds it.
struct Followers {
    std::optional<SplitRecovery> recovery;
    std::optional<SplitChecksums> reader;

    // Starts reading behind the meter, for what the job asks.
    void Follow(const SplitJob& job, ProgressMeter& meter, int input) {
        if (!job.writeChecksums && !job.writeRecovery) return;
        // Standard input's parts are known only at its end: their recovery
        // data is made from them then.
        if (job.writeRecovery && !job.standardInput) recovery.emplace(job.baseName, RecoveryPartsOf(job), input);
        if (reader.emplace(job.writeChecksums, recovery ? &*recovery : nullptr, job.hooks.tuning.hashingPause).Follow(meter, input)) return;
        reader.reset();
        if (recovery) recovery->ReadFailed();
    }
    void PartDone() {
        if (reader) reader->PartDone();
    }
};

// How writing the parts ended: with every part named (Done), or with a
// part that could not be created or named (PartNotCreated; the parts
// before it stay, and the files beside them are still written), or with a
// status that ends the split there.
struct PartsWritten {
    SplitStatus status = SplitStatus::Done;
    FileFailure failure{};  // for PartNotCreated and WriteFailed
    // Of standard input, once it ended: its parts, and the last one's
    // bytes where it is shorter than the others (else 0).
    std::int64_t partCount = 0;
    std::int64_t lastPartSize = 0;
    bool Whole() const { return status == SplitStatus::Done; }
    bool GoesOn() const { return status == SplitStatus::Done || status == SplitStatus::PartNotCreated; }
};

// Up to `most` bytes of standard input into a part: in the kernel (splice)
// where it can, else through the buffer. It waits for the input in short
// steps, so that a stop is heard while the writer sends nothing. `copied`
// says how many came: fewer than `most` when the input ended.
CopyOutcome CopyFromStream(int source, int destination, std::int64_t most, char* buffer, std::int32_t chunk,
                           ProgressMeter& meter, WriteBack& writeBack, bool& inKernel, std::int64_t& copied) {
    constexpr int kWaitStepMs = 100;
    constexpr std::int64_t kStep = 1 << 20;
    copied = 0;
    while (copied < most) {
        if (meter.StopRequested()) return {CopyResult::Stopped};
        pollfd ready{source, POLLIN, 0};
        const int polled = ::poll(&ready, 1, kWaitStepMs);
        if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
        const std::int64_t ask = std::min(most - copied, kStep);
        ssize_t n = -1;
        if (inKernel) {
            n = ::splice(source, nullptr, destination, nullptr, static_cast<std::size_t>(ask),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            // Not a pipe, or a file system that takes no splice: the buffer does it.
            if (n < 0 && errno == EINVAL) inKernel = false;
            if (n < 0 && inKernel && errno != EINTR && errno != EAGAIN)
                return {errno == EFBIG ? CopyResult::TooLarge : CopyResult::WriteFailed, errno};
        }
        if (!inKernel) {
            n = ::read(source, buffer, static_cast<std::size_t>(std::min<std::int64_t>(ask, chunk)));
            if (n < 0 && errno != EINTR && errno != EAGAIN) return {CopyResult::ShortRead, errno};
            for (ssize_t at = 0; at < n;) {
                const ssize_t w = ::write(destination, buffer + at, static_cast<std::size_t>(n - at));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return {w < 0 && errno == EFBIG ? CopyResult::TooLarge : CopyResult::WriteFailed, w < 0 ? errno : 0};
                at += w;
            }
        }
        if (n < 0) continue;  // interrupted, or nothing there after all
        if (n == 0) break;    // the input ended
        copied += n;
        meter.Copied(n);
        if (!writeBack.Wrote(n)) return {CopyResult::WriteFailed, errno};
    }
    return {CopyResult::Done};
}

// Writes the parts, each without a name (or under a hidden one) and named
// only when whole and on the medium: a killed run never leaves a torn part
// under a part's name. named counts the parts named, made every file the
// split writes. The sums and the recovery data, when the job asks for them,
// follow the copy on threads of their own.
PartsWritten WriteParts(const SplitJob& job, Source& source, ProgressMeter& meter, Followers& followers,
                        std::int64_t& named, MadeFiles& made) {
    const int input = ::fileno(source.input.get());
    WriteBack writeBack;
    writeBack.SetMeter(&meter);
    StepSize steps;
    const std::string folder = FolderOf(job.baseName);
    const std::string series = FileNameOf(job.baseName);
    // What a killed run of this series left; never a part.
    RemoveLeftovers(folder, series);
    // Only then: a large recovery block is gathered in a file of the series.
    followers.Follow(job, meter, input);
    PartQueue queue(writeBack, named, made);
    SplitStatus status = SplitStatus::Done;
    // Standard input: parts of the part size until it ends, one past the
    // last number to tell that it did not.
    const bool stream = job.standardInput;
    const std::int64_t partCount = stream ? kMaxParts + 1 : job.partCount;
    bool inKernel = true;
    if (stream) ::fcntl(input, F_SETPIPE_SZ, 1 << 20);  // fewer, larger steps; a pipe only
    PartsWritten ended{};
    FileFailure failure;
    for (std::int64_t i = 1; i <= partCount; ++i) {
        const std::int64_t length = (job.lastPartSize > 0 && i == job.partCount) ? job.lastPartSize : job.partSize;
        const std::string name = PartName(job.baseName, i);
        NewFile part;
        const bool there = i <= static_cast<std::int64_t>(source.partThere.size()) &&
                           source.partThere[static_cast<std::size_t>(i - 1)];
        if (there && IsFolder(name)) {
            status = SplitStatus::PartNotCreated;
            failure = {name, EISDIR};
            break;
        }
        if (!part.Create(name, series, job.hooks.tuning.namedNewFiles)) {
            status = SplitStatus::PartNotCreated;
            failure = {name, errno};
            break;
        }
        const int fd = part.Descriptor();
        const WriteBack::File written = writeBack.Begin(fd, 0, true);
        std::int64_t got = length;
        if (stream && followers.reader) followers.reader->ReadFrom(fd);
        const CopyOutcome copied =
            stream ? CopyFromStream(input, fd, length, source.buffer.get(), source.chunk, meter, writeBack, inKernel, got)
                   : CopyChunks(input, fd, length, source.buffer.get(), source.chunk, &meter, &steps, &writeBack);
        writeBack.Finish();
        if (stream && copied == CopyResult::Done && (got == 0 || i > kMaxParts)) {
            // Ended with the part before, or went on past the last number.
            writeBack.Drop(written);
            part.Discard();
            // The parts still waiting never get their names.
            if (got > 0) return {SplitStatus::TooManyParts};
            if (i == 1) return {SplitStatus::InputEmpty};
            break;
        }
        if (copied != CopyResult::Done) {
            writeBack.Drop(written);
            part.Discard();
            // An input cut short is one that changed: nothing written stays.
            // A read that failed (a failing medium) is told as such.
            if (copied == CopyResult::ShortRead && copied.error == 0) {
                queue.Drop();
                made.Remove(folder);
                named = 0;
                return {SplitStatus::InputShrank};
            }
            // The whole parts before it stay: on a stop they are what was done.
            const bool kept = queue.Publish(nullptr) == PartQueue::Outcome::Done;
            switch (copied.status) {
                case CopyResult::Done:
                    break;
                case CopyResult::ShortRead:
                    return {SplitStatus::ReadFailed, {job.input, copied.error}};
                case CopyResult::Stopped:
                    if (!kept) return {SplitStatus::WriteFailed, queue.Failure()};
                    SyncFolder(folder);
                    return {SplitStatus::Stopped};
                case CopyResult::WriteFailed:
                case CopyResult::TooLarge:
                case CopyResult::ReaderClosed:
                    return {SplitStatus::WriteFailed, {name, copied.error}};
            }
        }
        queue.Add(std::move(part), name, written);
        followers.PartDone();
        if (stream) {
            ended.partCount = i;
            ended.lastPartSize = got < length ? got : 0;
        }
        const PartQueue::Outcome outcome = queue.PublishSome();
        if (outcome == PartQueue::Outcome::WriteFailed) return {SplitStatus::WriteFailed, queue.Failure()};
        if (outcome == PartQueue::Outcome::NotNamed) {
            status = SplitStatus::PartNotCreated;
            failure = queue.Failure();
            break;
        }
        if (stream && got < length) break;  // the input ended in this part
    }
    // The last parts reach the medium; a stop now keeps the parts named so far.
    switch (queue.Publish(&meter)) {
        case PartQueue::Outcome::Done:
            break;
        case PartQueue::Outcome::Stopped:
            SyncFolder(folder);
            return {SplitStatus::Stopped};
        case PartQueue::Outcome::WriteFailed:
            return {SplitStatus::WriteFailed, queue.Failure()};
        case PartQueue::Outcome::NotNamed:
            status = SplitStatus::PartNotCreated;
            failure = queue.Failure();
            break;
    }
    ended.status = status;
    ended.failure = failure;
    return ended;
}

// The batch file for every part planned (also after a part that could not
// be created), and the list of sums and the recovery data only for a series
// written whole. The recovery data comes last, the largest and counted in
// the percent; a stop while it is written stops the split, with every part
// kept.
void WriteBesideTheParts(const SplitJob& job, Followers& followers, ProgressMeter& meter,
                         const PartsWritten& parts, SplitResult& result, MadeFiles& made) {
    std::optional<SplitChecksums>& sums = followers.reader;
    if (job.writeBat) {
        result.bat = WriteBatFile(job.baseName, job.input, job.partCount);
        if (result.bat == BatStatus::Written) made.Add(BatFileName(job.baseName));
    }
    if (job.writeChecksums && parts.Whole()) {
        result.checksums = sums ? sums->Write(job.baseName, job.input, meter, job.hooks.tuning.namedNewFiles) : ChecksumStatus::ReadFailed;
        if (result.checksums == ChecksumStatus::Written) made.Add(ChecksumListName(job.baseName));
        // The parts stay, as after a stop while they were written.
        if (result.checksums == ChecksumStatus::Stopped) {
            result.status = SplitStatus::Stopped;
            return;
        }
    }
    if (followers.recovery && parts.Whole()) {
        if (sums && !sums->WaitForSink(meter)) {
            result.status = SplitStatus::Stopped;
            result.recovery = RecoveryWriteStatus::Stopped;
            return;
        }
        result.recovery = followers.recovery->Write(meter);
        result.recoveryFailure = followers.recovery->Failure();
        if (result.recovery == RecoveryWriteStatus::Written)
            for (const std::string& file : followers.recovery->Files()) made.Add(file);
        if (result.recovery == RecoveryWriteStatus::Stopped) result.status = SplitStatus::Stopped;
    } else if (job.standardInput && job.writeRecovery && parts.Whole()) {
        result.recovery = WriteRecoveryFromParts(job.baseName, RecoveryPartsOf(job), meter);
        if (result.recovery == RecoveryWriteStatus::Written)
            for (const std::string& file : RecoveryFileNames(job.baseName, RecoveryPartsOf(job))) made.Add(file);
        if (result.recovery == RecoveryWriteStatus::Stopped) result.status = SplitStatus::Stopped;
    }
}

// The input is still the file that was split, as it was when it opened:
// the same size and change time through the open descriptor, and its name
// still leads to it. Asked once the sums have read it too. Bytes written
// into it meanwhile (or a file put in its place) leave parts and a list
// that match neither the old file nor the new one.
bool InputUnchanged(const SplitJob& job, const Source& source) {
    return Unchanged(source.facts, FactsOf(source.input.get())) && Unchanged(source.facts, FactsOf(job.input));
}

// The list of sums of baseName's series, when it names its parts (and is
// not the input): it was written for parts this split has replaced.
std::optional<StaleFile> OlderList(const std::string& baseName, const FileIdentity& input) {
    SeriesSums sums;
    if (FindSeriesSums(baseName, sums) != SumsFound::Usable) return std::nullopt;
    const FileFacts list = FactsOf(sums.file);
    if (!list.regular || SameFile(list.identity, input)) return std::nullopt;
    return StaleFile{StaleFile::Kind::SumsList, sums.file, list};
}

// A plain file of that name (no link, not the input).
bool PlainFileBesides(const std::string& name, const FileIdentity& input) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !SameFile(IdentityOf(name), input);
}

// The batch file of baseName's series, when this split wrote none and the
// one there would rebuild other parts than these (it names another count of
// them, or another file): an older split's.
std::optional<StaleFile> OlderBat(const SplitJob& job, const FileIdentity& input) {
    const std::string name = BatFileName(job.baseName);
    if (!PlainFileBesides(name, input)) return std::nullopt;
    const FileFacts facts = FactsOf(name);
    const auto ours = BatFileText(job.baseName, job.input, job.partCount);
    // A batch file is a few dozen kilobytes at most; a larger file is none.
    if (ours && facts.size == static_cast<std::int64_t>(ours->size())) {
        FilePtr file = OpenForReading(name);
        std::string text(ours->size(), '\0');
        if (file && std::fread(text.data(), 1, text.size(), file.get()) == text.size() && text == *ours)
            return std::nullopt;
    }
    return StaleFile{StaleFile::Kind::Bat, name, facts};
}

// The recovery files of baseName's series, when the set a join would read
// from them describes a part of it: they were written for parts this split
// has replaced. Each file that holds any packet of that set, and no other.
std::vector<std::string> OlderRecoveryFiles(const std::string& baseName, const FileIdentity& input,
                                            const RunHooks& hooks, bool& stopped) {
    const RecoverySet set = RecoverySet::Load(FolderOf(baseName), RecoveryNamesOf(FileNameOf(baseName)), true, hooks);
    stopped = set.Status() == RecoveryLoad::Stopped;
    if (set.Status() != RecoveryLoad::Usable) return {};
    const std::string own = FileNameOf(baseName);
    const bool namesAPart = std::any_of(set.Files().begin(), set.Files().end(), [&](const par2::InputFile& file) {
        return PartNumberOf(file.name, own).has_value();
    });
    if (!namesAPart) return {};
    std::vector<std::string> files;
    for (const std::string& file : set.SetFiles())
        if (PlainFileBesides(file, input)) files.push_back(file);
    return files;
}

// What an earlier split left that a join would take for this one's: the
// parts after the last, and, when this split wrote none of its own, the
// older list of sums and recovery files, against which a join would find
// every new part damaged. olderRecovery: the recovery files of an older
// split's set, read before this split replaced its index. A stop while
// older recovery data is read sets stopped: not all were looked for.
std::vector<StaleFile> FindLeftovers(const SplitJob& job, const FileIdentity& input, const SplitResult& result,
                                     const std::vector<std::string>& olderRecovery, bool& stopped) {
    stopped = false;
    std::vector<StaleFile> leftovers = FindStaleParts(job.baseName, job.partCount, input);
    if (result.bat != BatStatus::Written) {
        if (auto bat = OlderBat(job, input)) leftovers.push_back(std::move(*bat));
    }
    if (result.checksums != ChecksumStatus::Written) {
        if (auto list = OlderList(job.baseName, input)) leftovers.push_back(std::move(*list));
    }
    if (result.recovery != RecoveryWriteStatus::Written) {
        for (std::string& file : OlderRecoveryFiles(job.baseName, input, job.hooks, stopped))
            leftovers.push_back({StaleFile::Kind::Recovery, file, FactsOf(file)});
    } else {
        // Volumes of an older split's set that these did not replace: par2
        // reads them beside these, and they describe other bytes. Those of
        // a set of other files (par2 over the input itself) are no split's.
        // By name: the set spells its folder as it was given, "." too.
        std::set<std::string> written;
        for (const std::string& file : RecoveryFileNames(job.baseName, RecoveryPartsOf(job))) written.insert(FileNameOf(file));
        for (const std::string& file : olderRecovery)
            if (!written.contains(FileNameOf(file)) && PlainFileBesides(file, input))
                leftovers.push_back({StaleFile::Kind::Recovery, file, FactsOf(file)});
    }
    return leftovers;
}

std::string TooLargeMessage(const FileTooLarge& tooLarge) {
    const std::string limit =
        tooLarge.limit == FileTooLarge::Limit::FileSystem
            ? "Systém souborů " + tooLarge.fileSystem + " v cílové složce unese soubor nejvýše " +
                  std::to_string(tooLarge.most) + " B"
            : "Limit velikosti souboru (ulimit -f) je " + std::to_string(tooLarge.most) + " B";
    if (tooLarge.recovery)
        return limit + ", obnovovací data by měla " + std::to_string(tooLarge.wanted) +
               " B -> zvol menší velikost dílu nebo vypni obnovovací data";
    return limit + ", díl by měl " + std::to_string(tooLarge.wanted) + " B -> zvol menší velikost dílu";
}

}  // namespace

std::optional<std::string> SplitFailureMessage(const SplitResult& result, Audience audience) {
    const auto failed = [&](const char* what, const char* guess, const char* outcome) {
        return FailureText(what, result.failure, guess, outcome, audience);
    };
    const auto named = [&](const char* text, const char* subject) {
        return Naming(text, subject, result.failure.file, audience);
    };
    switch (result.status) {
        case SplitStatus::Done:
            return std::nullopt;
        case SplitStatus::BadBuffer:
            return kBadBufferSizeMessage;
        case SplitStatus::NoMemory:
            return kNoMemoryMessage;
        case SplitStatus::InputNotOpen:
            return failed("Nemohu otevřít vstupní soubor", nullptr, "");
        case SplitStatus::InputChanged:
            return named("Vstupní soubor se od výběru změnil -> vyber ho prosím znovu", "Vstupní soubor");
        case SplitStatus::OverInput:
            return failed("Rozdělený soubor by přepsal vstupní soubor", nullptr, "zvol jiné jméno");
        case SplitStatus::TooLarge:
            return TooLargeMessage(*result.tooLarge);
        case SplitStatus::Busy:
            if (result.busyWith == RunLock::Run::Join)
                return named("Do souboru tohoto jména právě zapisuje jiné spojování -> zvol jiné jméno", "Do souboru");
            return named("Rozdělený soubor tohoto jména právě vytváří jiné rozdělení -> zvol jiné jméno",
                         "Rozdělený soubor");
        case SplitStatus::PartNotCreated:
            return failed(kCannotOpenOutputMessage, nullptr, "");
        case SplitStatus::InputShrank:
            return named("Vstupní soubor se během čtení zkrátil -> rozdělení nebylo dokončeno", "Vstupní soubor");
        case SplitStatus::InputChangedDuringSplit:
            return named("Vstupní soubor se během rozdělování změnil -> rozdělení nebylo dokončeno", "Vstupní soubor");
        case SplitStatus::ReadFailed:
            return failed("Nemohu číst vstupní soubor", "", "rozdělení nebylo dokončeno");
        case SplitStatus::WriteFailed:
            return failed("Nemohu zapsat výstupní soubor", "plný disk?", "rozdělení nebylo dokončeno");
        case SplitStatus::Stopped:
            return "Rozdělení bylo přerušeno -> hotových souborů: " + std::to_string(result.partsWritten);
        case SplitStatus::InputEmpty:
            return "Standardní vstup je prázdný -> nebylo co rozdělit";
        case SplitStatus::TooManyParts:
            return "Při této velikosti dílu by vzniklo víc než " + std::to_string(kMaxParts) +
                   " souborů -> rozdělení nebylo dokončeno, díly byly smazány";
    }
    return std::nullopt;
}

std::optional<std::string> BatFailureMessage(BatStatus status) {
    switch (status) {
        case BatStatus::NotWritten:
        case BatStatus::Written:
            return std::nullopt;
        case BatStatus::BadNames:
            return "Jména souborů nelze zapsat do BAT souboru -> BAT soubor nebyl vytvořen";
        case BatStatus::NotCreated:
            return "Nemohu založit BAT soubor - čti informace";
        case BatStatus::WriteFailed:
            return "Nemohu zapsat BAT soubor -> BAT soubor nebyl vytvořen";
    }
    return std::nullopt;
}

std::vector<std::string> SplitEndMessages(const SplitResult& result, Audience audience) {
    // A companion's message names its file (or the input it could not read
    // again) before its outcome.
    const auto named = [&](const std::string& text, const std::string& file) {
        const std::string reread = "Nemohu znovu přečíst vstupní soubor";
        const bool input = text.compare(0, reread.size(), reread) == 0;
        std::size_t end = text.find(" -> ");
        if (end == std::string::npos) end = text.find(" - ");
        return Naming(text, text.substr(0, end), input ? result.input : file, audience);
    };
    std::vector<std::string> messages;
    if (const auto split = SplitFailureMessage(result, audience)) messages.push_back(*split);
    if (const auto bat = BatFailureMessage(result.bat)) messages.push_back(named(*bat, BatFileName(result.baseName)));
    if (const auto sums = ChecksumFailureMessage(result.checksums))
        messages.push_back(named(*sums, ChecksumListName(result.baseName)));
    // A stop says so in the split's own message.
    if (result.recovery && result.recovery != RecoveryWriteStatus::Stopped) {
        if (const auto recovery = RecoveryWriteMessage(*result.recovery, result.recoveryFailure, audience)) {
            // A write that failed names its file with its cause; too many
            // parts or too little memory is no file's.
            const RecoveryWriteStatus status = *result.recovery;
            const bool ofAFile = status != RecoveryWriteStatus::WriteFailed &&
                                 status != RecoveryWriteStatus::TooManyParts && status != RecoveryWriteStatus::NoMemory;
            messages.push_back(ofAFile ? named(*recovery, RecoveryIndexName(result.baseName)) : *recovery);
        }
    }
    return messages;
}

BatStatus WriteBatFile(const std::string& baseName, const std::string& input, std::int64_t partCount) {
    const std::string name = BatFileName(baseName);
    const auto text = BatFileText(baseName, input, partCount);
    if (!text) return BatStatus::BadNames;
    FilePtr bat = OpenForWriting(name, false);
    if (!bat) return BatStatus::NotCreated;
    const bool written = std::fwrite(text->data(), 1, text->size(), bat.get()) == text->size() &&
                         ::fsync(::fileno(bat.get())) == 0;
    if (!CloseChecked(std::move(bat)) || !written) {
        ::unlink(name.c_str());
        return BatStatus::WriteFailed;
    }
    return BatStatus::Written;
}

namespace {

SplitResult Split(const SplitJob& asked);

}  // namespace

SplitResult RunSplit(const SplitJob& job) {
    SplitResult result = Split(job);
    result.baseName = job.baseName;
    if (!job.standardInput) result.input = job.input;
    // What the input or the series' name did, without an error of the
    // system: the file it concerns, for the terminal to name.
    const SplitStatus status = result.status;
    if (!result.failure.file.empty()) return result;
    if (status == SplitStatus::InputChanged || status == SplitStatus::OverInput || status == SplitStatus::InputShrank ||
        status == SplitStatus::InputChangedDuringSplit)
        result.failure.file = job.input;
    if (status == SplitStatus::Busy) result.failure.file = job.baseName;
    return result;
}

namespace {

SplitResult Split(const SplitJob& asked) {
    // Of standard input, the parts are counted as they are written.
    SplitJob job = asked;
    SplitResult result;
    Source source;
    if (const auto refused = CheckPlan(job, source, result)) {
        result.status = *refused;
        result.failure = source.failure;
        return result;
    }
    // Two runs into one series would mix their parts.
    auto lock = std::make_shared<RunLock>(RunLock::ForSeries(job.baseName));
    if (lock->Busy()) {
        result.status = SplitStatus::Busy;
        result.busyWith = lock->BusyWith();
        return result;
    }
    result.lock = lock;
    // An older split's recovery files, known before this one's replace its
    // index; a stop while they are read stops the split before it writes.
    bool stoppedReading = false;
    const std::vector<std::string> olderRecovery =
        job.writeRecovery ? OlderRecoveryFiles(job.baseName, source.facts.identity, job.hooks, stoppedReading)
                          : std::vector<std::string>{};
    if (stoppedReading) {
        result.status = SplitStatus::Stopped;
        return result;
    }

    // The percent counts the recovery files too.
    const std::int64_t recoveryBytes =
        job.writeRecovery ? static_cast<std::int64_t>(RecoveryBytes(job.baseName, RecoveryPartsOf(job))) : 0;
    // Standard input's length is not known: nothing planned.
    ProgressMeter meter(job.hooks, job.standardInput ? 0 : source.facts.size + recoveryBytes);
    Followers followers;
    MadeFiles made;
    const PartsWritten parts = WriteParts(job, source, meter, followers, result.partsWritten, made);
    result.status = parts.status;
    result.failure = parts.failure;
    if (parts.status == SplitStatus::TooManyParts) {
        made.Remove(FolderOf(job.baseName));
        result.partsWritten = 0;
    }
    if (job.standardInput) {
        // A part not made leaves the rest of the input unread: no series to describe.
        if (!parts.Whole()) return result;
        job.partCount = parts.partCount;
        job.lastPartSize = parts.lastPartSize;
    }
    if (!parts.GoesOn()) return result;
    WriteBesideTheParts(job, followers, meter, parts, result, made);
    // A pipe cannot change under the split: what came is what was split.
    if (!job.standardInput && !InputUnchanged(job, source)) {
        made.Remove(FolderOf(job.baseName));
        result.status = SplitStatus::InputChangedDuringSplit;
        result.partsWritten = 0;
        result.bat = BatStatus::NotWritten;
        result.checksums = ChecksumStatus::NotWritten;
        result.recovery.reset();
        return result;
    }
    // The parts' names, and those of the other files, reach the medium.
    if (!SyncFolder(FolderOf(job.baseName)) && result.status == SplitStatus::Done) {
        result.status = SplitStatus::WriteFailed;
        result.failure = {FolderOf(job.baseName), errno};
    }
    if (result.status == SplitStatus::Done) {
        meter.Report();
        bool stopped = false;
        result.staleFiles = FindLeftovers(job, source.facts.identity, result, olderRecovery, stopped);
        if (stopped) {
            result.status = SplitStatus::Stopped;
            result.staleFiles.clear();
        }
    }
    return result;
}

}  // namespace

std::vector<StaleFile> FindStaleParts(const std::string& baseName, std::int64_t partCount,
                                      const FileIdentity& input) {
    std::vector<StaleFile> stale;
    for (std::int64_t n = partCount + 1;; ++n) {
        const std::string name = PartName(baseName, n);
        struct stat st {};
        // Not the link itself: what it leads to is no earlier part of this folder.
        if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
        const FileFacts found = FactsOf(name);
        if (SameFile(found.identity, input)) break;
        stale.push_back({StaleFile::Kind::Part, name, found});
    }
    return stale;
}

namespace {

// One file, told of in the singular; recovery data are plural in any number.
bool OneFile(const std::vector<StaleFile>& staleFiles) {
    return staleFiles.size() == 1 && staleFiles.front().kind != StaleFile::Kind::Recovery;
}

// "Ve složce zůstaly starší ... z dřívějšího rozdělení": what the question
// and the notice say of the files.
std::string StaleFilesSaid(const std::vector<StaleFile>& staleFiles) {
    // One phrase for each kind: the parts as a range, the others by name.
    std::vector<std::string> parts, bats, lists, recovery;
    for (const StaleFile& file : staleFiles) {
        switch (file.kind) {
            case StaleFile::Kind::Part: parts.push_back(FileNameOf(file.path)); break;
            case StaleFile::Kind::SumsList: lists.push_back(FileNameOf(file.path)); break;
            case StaleFile::Kind::Bat: bats.push_back(FileNameOf(file.path)); break;
            case StaleFile::Kind::Recovery: recovery.push_back(FileNameOf(file.path)); break;
        }
    }
    // Names within a phrase stand apart by commas; "a" comes before the last phrase.
    auto joined = [](const std::vector<std::string>& items, const char* last) {
        std::string text;
        for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
        return text;
    };
    auto named = [&joined](const std::vector<std::string>& names, const char* one, const char* more) {
        return (names.size() == 1 ? one : more) + joined(names, ", ");
    };
    std::vector<std::string> phrases;
    if (parts.size() == 1) phrases.push_back("soubor " + parts.front());
    if (parts.size() > 1) phrases.push_back("soubory " + parts.front() + " až " + parts.back());
    if (!lists.empty()) phrases.push_back(named(lists, "soubor kontrolních součtů ", "soubory kontrolních součtů "));
    if (!bats.empty()) phrases.push_back(named(bats, "BAT soubor ", "BAT soubory "));
    if (!recovery.empty()) phrases.push_back(named(recovery, "obnovovací data ", "obnovovací data "));
    const char* left = OneFile(staleFiles)                  ? "Ve složce zůstal starší "
                       : recovery.size() == staleFiles.size() ? "Ve složce zůstala starší "
                                                              : "Ve složce zůstaly starší ";
    return left + joined(phrases, " a ") + " z dřívějšího rozdělení";
}

}  // namespace

std::string StaleFilesQuestion(const std::vector<StaleFile>& staleFiles) {
    return StaleFilesSaid(staleFiles) + (OneFile(staleFiles) ? " -> smazat ho?" : " -> smazat je?");
}

std::string StaleFilesNotice(const std::vector<StaleFile>& staleFiles) {
    return StaleFilesSaid(staleFiles) + (OneFile(staleFiles) ? " -> nebyl smazán" : " -> nebyly smazány");
}

std::string StaleFilesRemovedNotice(const std::vector<StaleFile>& staleFiles) {
    const bool data = std::all_of(staleFiles.begin(), staleFiles.end(),
                                  [](const StaleFile& file) { return file.kind == StaleFile::Kind::Recovery; });
    return StaleFilesSaid(staleFiles) + (OneFile(staleFiles) ? " -> byl smazán"
                                         : data               ? " -> byla smazána"
                                                              : " -> byly smazány");
}

std::vector<StaleFile> StaleCompanions(const std::vector<StaleFile>& staleFiles) {
    std::vector<StaleFile> companions;
    for (const StaleFile& file : staleFiles)
        if (file.kind != StaleFile::Kind::Part) companions.push_back(file);
    return companions;
}

StaleDeletion DeleteStaleFiles(const std::vector<StaleFile>& staleFiles,
                               const std::function<void(RemovalStep)>& pause) {
    StaleDeletion deletion;
    for (const StaleFile& file : staleFiles) {
        const RemovalResult removal = RemoveIfUnchanged(file.path, file.facts, pause);
        switch (removal.outcome) {
            case Removal::Removed:
            case Removal::Missing:
                break;
            case Removal::Other:
                deletion.changed.push_back(file.path);
                break;
            case Removal::KeptAside:
                deletion.keptAside.emplace_back(file.path, removal.keptAs);
                break;
            case Removal::Failed:
                ++deletion.failed;
                break;
        }
    }
    return deletion;
}

std::string StaleFilesKeptMessage(std::size_t kept) {
    if (kept == 1) return "Starší soubor nelze smazat -> smaž ho prosím sám";
    return "Starší soubory nelze smazat -> smaž je prosím sám";
}

std::vector<std::string> StaleDeletionMessages(const StaleDeletion& deletion) {
    std::vector<std::string> messages;
    if (deletion.failed > 0) messages.push_back(StaleFilesKeptMessage(deletion.failed));
    if (!deletion.changed.empty()) {
        constexpr std::size_t kNamed = 5;
        std::string names;
        for (std::size_t i = 0; i < deletion.changed.size() && i < kNamed; ++i)
            names += (i ? ", " : "") + FileNameOf(deletion.changed[i]);
        if (deletion.changed.size() > kNamed) names += ", … (celkem " + std::to_string(deletion.changed.size()) + ")";
        messages.push_back(deletion.changed.size() == 1
                               ? "Starší soubor " + names + " se mezitím změnil -> nebyl smazán"
                               : "Starší soubory " + names + " se mezitím změnily -> nebyly smazány");
    }
    for (const auto& [path, keptAs] : deletion.keptAside)
        messages.push_back("Starší soubor " + FileNameOf(path) + " byl mezitím nahrazen jiným -> ten nebyl smazán, je uložen jako " +
                           FileNameOf(keptAs));
    return messages;
}

}  // namespace quillet
