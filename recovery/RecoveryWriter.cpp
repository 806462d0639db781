/*
 * Takes the bytes of a series' parts as they pass by, builds PAR2 recovery blocks from them and
 * writes volumes and an index file. Add cuts the bytes into pieces; each piece is queued as a copy
 * for the checksum lanes and added into the blocks on the pool before Add returns. EndPart closes
 * a part under its name, and Write, called after the last EndPart, waits for the sums, makes the
 * packets, and writes, flushes and names the files. The first failure stays in status_ and stops
 * the later steps. The position within the part, the slice and the pending byte are plain members,
 * so one thread at a time may call these methods.
 */
#include "recovery/RecoveryWriter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "files/Progress.h"
#include "files/WriteBack.h"
#include "recovery/Crc32.h"
#include "recovery/Gf16.h"
#include "recovery/PositionalIo.h"

namespace quillet {
namespace {

// Pieces are cut at this length so that the running MD5 can be copied exactly there; the digest of
// a part's head goes into its file ID.
constexpr std::uint64_t k16k = 16384;
// Hashed and added in steps that stay in the processor's cache between the
// passes over them.
constexpr std::size_t kStep = 32 * 1024;
// Written in steps the stop is asked between.
constexpr std::size_t kWriteStep = 4 << 20;


// The same text feeds the creator packet and both size calculations, so the predicted sizes follow
// when the version text changes its length.
const std::string& Creator() {
    static const std::string text = "Created by Quillet " QUILLET_VERSION;
    return text;
}

// Holds kStep zeros, so a caller may take at most that many at a time.
const unsigned char* Zeros() {
    static const unsigned char zeros[kStep] = {};
    return zeros;
}

// Rounds up to a multiple of 4: 5 becomes 8, while 8 and 0 stay as they are.
std::uint64_t Padded(std::uint64_t n) {
    return (n + 3) / 4 * 4;
}

// The packets every file of the set carries, in the order of the IDs.
std::string IndexPackets(std::uint64_t slice, std::vector<par2::InputFile>& files, Md5Digest& setId) {
    // Sorts the caller's own vector. The constructor with a layout numbers the slices by the same
    // IdBefore order; if the two orders differed, the blocks would not fit the files listed in the
    // main packet.
    std::sort(files.begin(), files.end(),
              [](const par2::InputFile& a, const par2::InputFile& b) { return par2::IdBefore(a.id, b.id); });
    std::vector<Md5Digest> ids;
    for (const par2::InputFile& file : files) ids.push_back(file.id);
    const std::string main = par2::MainBody(slice, ids);
    // The set's ID is the MD5 of the main packet's body, so it has to exist before the first
    // packet is made, the main packet included.
    setId = Md5Of(main.data(), main.size());
    std::string packets = par2::Packet(setId, par2::kMainType, main);
    for (const par2::InputFile& file : files)
        packets += par2::Packet(setId, par2::kFileDescriptionType, par2::FileDescriptionBody(file));
    for (const par2::InputFile& file : files)
        packets += par2::Packet(setId, par2::kSliceChecksumType, par2::SliceChecksumBody(file));
    packets += par2::Packet(setId, par2::kCreatorType, par2::CreatorBody(Creator()));
    return packets;
}

// Writes a file front to back, its write-back following (so the meter
// counts bytes on the medium), asking for the stop between steps.
class SequentialWrite {
public:
    SequentialWrite(int fd, ProgressMeter* meter) : fd_(fd), meter_(meter) {
        writeBack_.SetMeter(meter);
        file_ = writeBack_.Begin(fd, 0, true);
    }
    ~SequentialWrite() { writeBack_.Drop(file_); }

    // The next bytes; data nullptr: they are in the file already.
    RecoveryWriteStatus Put(const unsigned char* data, std::uint64_t length) {
        // The stop is asked before each step, so at most kWriteStep bytes are handed over after a
        // request. With length 0 the loop does nothing and the result is Written.
        for (std::uint64_t at = 0; at < length;) {
            if (meter_ && meter_->StopRequested()) return RecoveryWriteStatus::Stopped;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteStep, length - at));
            if (data && !WriteAt(fd_, data + at, n, offset_)) return RecoveryWriteStatus::WriteFailed;
            // Counted even when data is null and nothing was written here: those bytes still have
            // to reach the medium, and the offset must move past them.
            if (!writeBack_.Wrote(static_cast<std::int64_t>(n))) return RecoveryWriteStatus::WriteFailed;
            offset_ += n;
            at += n;
        }
        return RecoveryWriteStatus::Written;
    }
    RecoveryWriteStatus Put(const std::string& bytes) {
        return Put(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    // Everything is on the medium, the name's folder too.
    RecoveryWriteStatus Finish(const std::string& name) {
        bool stopped = false;
        const bool settled = writeBack_.WaitFor(file_, meter_, &stopped);
        // Looked at before settled, so that a wait cut short by a stop is not reported as a failed
        // write.
        if (stopped) return RecoveryWriteStatus::Stopped;
        if (!settled || !FlushFile(fd_, name)) return RecoveryWriteStatus::WriteFailed;
        return RecoveryWriteStatus::Written;
    }

private:
    int fd_;
    ProgressMeter* meter_;
    WriteBack writeBack_;
    WriteBack::File file_;
    std::uint64_t offset_ = 0;
};

}  // namespace

std::optional<std::string> RecoveryWriteMessage(RecoveryWriteStatus status, const FileFailure& failure,
                                                Audience audience) {
    // Without a default, a compiler that warns of unhandled enumerators points out a status added
    // without a text.
    switch (status) {
        case RecoveryWriteStatus::Written:
            return std::nullopt;
        case RecoveryWriteStatus::NoParts:
        case RecoveryWriteStatus::Incomplete:
        case RecoveryWriteStatus::PartTooLong:
            return "Obnovovací data nelze vytvořit -> soubory PAR2 nebyly vytvořeny";
        case RecoveryWriteStatus::TooManyParts:
            return "Příliš mnoho souborů pro obnovovací data (nejvíce 32768) -> soubory PAR2 nebyly vytvořeny";
        case RecoveryWriteStatus::BadName:
            return "Jména souborů nelze zapsat do obnovovacích dat -> soubory PAR2 nebyly vytvořeny";
        case RecoveryWriteStatus::NoMemory:
            return "Nedostatek paměti pro obnovovací data -> soubory PAR2 nebyly vytvořeny";
        case RecoveryWriteStatus::NotCreated:
            return "Nemohu založit soubor obnovovacích dat";
        case RecoveryWriteStatus::ReadFailed:
            return "Nemohu znovu přečíst vstupní soubor -> soubory PAR2 nebyly vytvořeny";
        case RecoveryWriteStatus::WriteFailed:
            // Of these texts only this one uses failure and audience; the others are fixed.
            return FailureText("Nemohu zapsat obnovovací data", failure, "plný disk?", "soubory PAR2 nebyly vytvořeny",
                               audience);
        case RecoveryWriteStatus::Stopped:
            return "Zápis obnovovacích dat byl přerušen -> soubory PAR2 nebyly vytvořeny";
    }
    return std::nullopt;
}

// One slice holds the largest part whole: 10 bytes give 12, and an empty part still gives 4, so
// the size is never zero and can be divided by.
std::uint64_t RecoverySliceSize(std::uint64_t largestPart) {
    return std::max<std::uint64_t>(Padded(largestPart), 4);
}

// The size for one block and one slice per part. The index is added twice, for its own file and
// for the copy that ends the volume; the block's packet counts once.
std::uint64_t RecoveryFilesSize(std::uint64_t largestPart, const std::vector<std::string>& partNames) {
    const std::uint64_t n = partNames.size();
    std::uint64_t index = par2::kHeaderSize + 12 + 16 * n;                    // main
    for (const std::string& name : partNames) index += par2::kHeaderSize + 56 + Padded(name.size());
    index += n * (par2::kHeaderSize + 16 + 20);                               // slice checksums
    index += par2::kHeaderSize + Padded(Creator().size());                    // creator
    return index + par2::kRecoveryDataOffset + RecoverySliceSize(largestPart) + index;
}

// Redundancy counts whole parts, not blocks. For 10 parts of at most 1000 bytes and redundancy 2,
// perPart is 4, the slice is 1000 / 4 = 250 padded to 252, a part has 4 slices, and 2 * 4 = 8
// blocks result, below the bound of 40.
RecoveryShape RecoveryShapeFor(std::uint64_t largestPart, std::uint64_t partCount, std::uint32_t redundancy) {
    RecoveryShape shape;
    const std::uint64_t parts = std::max<std::uint64_t>(partCount, 1);
    // A quarter part, fewer slices where that would pass the format's bound.
    const std::uint64_t perPart = std::clamp<std::uint64_t>(gf16::kMaxInputSlices / parts, 1, 4);
    shape.slice = std::max<std::uint64_t>(Padded((largestPart + perPart - 1) / perPart), 4);
    // Counted anew rather than taken from perPart, since padding can leave fewer slices: 10 bytes
    // in 4 slices give 3, padded to 4, and then 3 slices suffice.
    const std::uint64_t slicesPerPart = (largestPart + shape.slice - 1) / shape.slice;
    // More blocks than slices would rebuild nothing more.
    const std::uint64_t most = std::min<std::uint64_t>(parts * slicesPerPart, gf16::kMaxInputSlices);
    // A redundancy of 0 counts as 1. The product is taken in 64 bits, so a large redundancy meets
    // the bound instead of wrapping round.
    shape.blocks = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(std::uint64_t{std::max<std::uint32_t>(redundancy, 1)} * slicesPerPart, 1, most));
    return shape;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> RecoveryVolumes(std::uint32_t blocks) {
    return par2::RecoveryVolumes(blocks);
}

// Must add up the same packets that IndexPackets and Write produce. The lengths belong to the
// names by position, so both vectors need the same size.
std::uint64_t RecoveryFilesSize(const RecoveryShape& shape, const std::vector<std::string>& names,
                                const std::vector<std::uint64_t>& lengths) {
    const std::uint64_t n = names.size();
    std::uint64_t index = par2::kHeaderSize + 12 + 16 * n;  // main
    for (std::size_t i = 0; i < names.size(); ++i) {
        index += par2::kHeaderSize + 56 + Padded(names[i].size());
        // One checksum entry of 20 bytes for each slice, the short last one included: 1000 bytes
        // in slices of 252 give 4 entries.
        index += par2::kHeaderSize + 16 + 20 * ((lengths[i] + shape.slice - 1) / shape.slice);
    }
    index += par2::kHeaderSize + Padded(Creator().size());  // creator
    const std::uint64_t volumes = RecoveryVolumes(shape.blocks).size();
    // Each volume ends with a whole index and the index file is one more, hence volumes + 1; a
    // block's packet is written in one volume only.
    return index * (volumes + 1) + std::uint64_t{shape.blocks} * (par2::kRecoveryDataOffset + shape.slice);
}

// The spare threads beside the copy and the sums: each piece's work in
// units, the caller taking its share.
class RecoveryEncoder::Pool {
public:
    // With 0 threads the pool still works: Run then does the units itself.
    explicit Pool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
    }
    ~Pool() {
        {
            // Set under the mutex, so a thread that has just tested its condition and is about to
            // sleep cannot miss the wake-up.
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    // work(0) … work(units - 1), on any threads; back when all are done.
    void Run(std::size_t units, const std::function<void(std::size_t)>& work) {
        if (threads_.empty() || units < 2) {
            for (std::size_t u = 0; u < units; ++u) work(u);
            return;
        }
        {
            // The new work is set up under the mutex. The counter can go back to 0 because the
            // previous Run waited until no thread was left inside Take.
            std::lock_guard<std::mutex> lock(mutex_);
            work_ = &work;
            units_ = units;
            next_.store(0);
            done_ = 0;
            // Lets a thread tell new work from work it has already served, even when the same
            // function comes again.
            ++generation_;
        }
        wake_.notify_all();
        const std::size_t mine = Take(work);
        std::unique_lock<std::mutex> lock(mutex_);
        done_ += mine;
        // No thread may still hold this work when the next begins.
        finished_.wait(lock, [&] { return done_ == units_ && busy_ == 0; });
        // A thread that wakes only now finds null and goes back to waiting, rather than calling a
        // function that may be gone.
        work_ = nullptr;
    }

private:
    // fetch_add gives each unit to one thread only. With 3 units and 2 threads, the numbers 0, 1
    // and 2 are worked on, and 3 and 4 merely end the two loops.
    std::size_t Take(const std::function<void(std::size_t)>& work) {
        std::size_t taken = 0;
        for (std::size_t u; (u = next_.fetch_add(1)) < units_; ++taken) work(u);
        return taken;
    }
    void Serve() {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
            const std::function<void(std::size_t)>* work = work_;
            if (!work) continue;
            // Raised before the mutex is let go, so Run cannot return while this thread is still
            // about to draw from the counter.
            ++busy_;
            lock.unlock();
            const std::size_t taken = Take(*work);
            lock.lock();
            --busy_;
            done_ += taken;
            if (done_ == units_ && busy_ == 0) finished_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    const std::function<void(std::size_t)>* work_ = nullptr;
    std::size_t units_ = 0;
    // Atomic because units are drawn without the mutex; done_, busy_ and generation_ change only
    // under it.
    std::atomic<std::size_t> next_{0};
    std::size_t done_ = 0;
    unsigned busy_ = 0;  // threads inside the current work
    std::uint64_t generation_ = 0;
    bool quit_ = false;
};

// Without a layout a part is a single slice, so Add refuses a part longer than largestPart padded,
// and the parts' number and names need not be known beforehand.
RecoveryEncoder::RecoveryEncoder(std::string folder, par2::SetNames names, std::uint64_t largestPart,
                                 const RunTuning& tuning)
    : folder_(std::move(folder)),
      names_(std::move(names)),
      baseName_(names_.base),
      memoryLimit_(tuning.recoveryMemoryLimit),
      namedFiles_(tuning.namedNewFiles),
      slice_(RecoverySliceSize(largestPart)) {
    Start();
}

RecoveryEncoder::RecoveryEncoder(std::string folder, par2::SetNames names, RecoveryLayout layout,
                                 const RunTuning& tuning)
    : folder_(std::move(folder)),
      names_(std::move(names)),
      baseName_(names_.base),
      memoryLimit_(tuning.recoveryMemoryLimit),
      namedFiles_(tuning.namedNewFiles) {
    const std::size_t n = layout.names.size();
    // The three lists are parallel, one entry per part. Failing here leaves the lanes, the pool
    // and the volumes unmade, so later methods must look at status_ before using them.
    if (n == 0 || layout.lengths.size() != n || layout.heads.size() != n) {
        Fail(RecoveryWriteStatus::NoParts);
        return;
    }
    const std::uint64_t largest = *std::max_element(layout.lengths.begin(), layout.lengths.end());
    const RecoveryShape shape = RecoveryShapeFor(largest, n, layout.redundancy);
    slice_ = shape.slice;
    blocks_ = shape.blocks;
    // The constants follow the order of the files' IDs.
    std::vector<std::size_t> order(n);
    std::vector<Md5Digest> ids(n);
    std::uint64_t slices = 0;
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = i;
        // The heads were read ahead of the run. Describe compares them with the bytes that really
        // came, since another head means another ID and perhaps another order.
        ids[i] = par2::FileId(layout.heads[i], layout.lengths[i], layout.names[i]);
        slices += (layout.lengths[i] + slice_ - 1) / slice_;
    }
    // Checked in 64 bits before the numbering below, whose 32-bit casts and sums rely on this
    // bound.
    if (n > gf16::kMaxInputSlices || slices > gf16::kMaxInputSlices) {
        Fail(RecoveryWriteStatus::TooManyParts);
        return;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return par2::IdBefore(ids[a], ids[b]); });
    // The number of each part's first slice, kept in the caller's order but counted in ID order.
    // With slices of 100 and parts of 250 and 100 bytes, the second first by ID, this becomes 1
    // and 0.
    firstConstant_.assign(n, 0);
    std::uint32_t next = 0;
    for (const std::size_t i : order) {
        firstConstant_[i] = next;
        next += static_cast<std::uint32_t>((layout.lengths[i] + slice_ - 1) / slice_);
    }
    // Moved only now, after the last use of layout, yet before Start, where SliceFactors needs
    // layout_.
    layout_ = std::move(layout);
    Start();
}

void RecoveryEncoder::Start() {
    // Blocks of exactly the limit still stay in memory; above it they live in the volume files and
    // are read, added to and written back for each piece.
    inFile_ = std::uint64_t{blocks_} * slice_ > memoryLimit_;
    for (const auto& [first, count] : RecoveryVolumes(blocks_)) {
        Volume volume;
        volume.first = first;
        volume.count = count;
        volumes_.push_back(std::move(volume));
    }
    // Without a layout SliceFactors leaves these at 1, so the slices are simply added up. That is
    // the right factor for exponent 0, as any constant to the power 0 is 1.
    factors_.assign(blocks_, 1);
    // hardware_concurrency may return 0 when the number is not known.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The copy and the sums have a thread each.
    const unsigned spare = cores > 3 ? cores - 3 : 0;
    // The caller works too, so blocks_ - 1 threads are enough. On 8 cores 5 are spare: up to 5
    // threads here and 2 lanes; on 3 cores the pool is empty and one lane remains.
    pool_ = std::make_unique<Pool>(std::min<unsigned>(spare, blocks_ - 1));
    lanes_ = std::make_unique<Lanes>(std::clamp<unsigned>(spare / 2, 1, 4));
    // sums_ holds one entry more than there are finished parts: the last is the part being added.
    sums_.push_back(std::make_unique<PartSums>());
    SliceFactors();
}

RecoveryEncoder::~RecoveryEncoder() {
    // Goes first: the lanes finish their queued tasks before they join, and those tasks refer to
    // entries of sums_, which must still be there.
    lanes_.reset();
    pool_.reset();
    FreeMemory();
}

std::string RecoveryEncoder::IndexFile() const {
    return folder_ + "/" + names_.index;
}

std::string RecoveryEncoder::RecoveryFile() const {
    return folder_ + "/" + names_.volume(0, volumes_.empty() ? 1 : volumes_[0].count, blocks_);
}

// The volumes stand in the order of volumes_, with the index last; OpenVolumes and Write pick a
// volume's name by its position here.
std::vector<std::string> RecoveryEncoder::Files() const {
    std::vector<std::string> files;
    for (const Volume& volume : volumes_)
        files.push_back(folder_ + "/" + names_.volume(volume.first, volume.count, blocks_));
    files.push_back(IndexFile());
    return files;
}

void RecoveryEncoder::Fail(RecoveryWriteStatus status) {
    // The first failure is kept, since what fails afterwards is often only its consequence.
    if (status_ != RecoveryWriteStatus::Written) return;
    status_ = status;
    // What the system said of the write that failed.
    if (status == RecoveryWriteStatus::WriteFailed) failure_ = {writing_, errno};
}

// Relies on volumes that follow one another by first block; the last takes whatever lies beyond.
// With firsts 0, 1 and 3, block 2 is in volume 1.
std::size_t RecoveryEncoder::VolumeOf(std::uint32_t block) const {
    std::size_t v = 0;
    while (v + 1 < volumes_.size() && block >= volumes_[v + 1].first) ++v;
    return v;
}

// Packets in a volume are equally long, so a block's place is known before anything is written.
// The room in front of the data is left for the header and exponent that Write fills in.
std::uint64_t RecoveryEncoder::BlockOffset(std::uint32_t block) const {
    const Volume& volume = volumes_[VolumeOf(block)];
    return std::uint64_t{block - volume.first} * (par2::kRecoveryDataOffset + slice_) + par2::kRecoveryDataOffset;
}

// The blocks' home: in memory, or the volumes, unnamed, of their blocks' length.
bool RecoveryEncoder::OpenVolumes() {
    if (!inFile_) {
        // Zeroed and mapped writable at once: pages first touched by the
        // threads would each be faulted in twice, the second time stopping
        // every thread of the process to flush their address caches.
        const std::uint64_t bytes = std::uint64_t{blocks_} * slice_;
        void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        // MAP_FAILED is not null, while the rest of the code tests memory_ against null.
        memory_ = mapped == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapped);
        if (!memory_) Fail(RecoveryWriteStatus::NoMemory);
        return memory_ != nullptr;
    }
    for (std::size_t v = 0; v < volumes_.size(); ++v) {
        Volume& volume = volumes_[v];
        const std::string name = Files()[v];
        if (IsFolder(name) || !volume.file.Create(name, baseName_, namedFiles_)) {
            Fail(RecoveryWriteStatus::NotCreated);
            return false;
        }
        // Read back as zeros where nothing was added yet.
        const auto length = static_cast<off_t>(std::uint64_t{volume.count} * (par2::kRecoveryDataOffset + slice_));
        // Leaves out the index, whose length depends on sums not yet taken; Write puts it after
        // the blocks.
        if (::ftruncate(volume.file.Descriptor(), length) != 0) {
            Fail(RecoveryWriteStatus::WriteFailed);
            return false;
        }
    }
    return true;
}

void RecoveryEncoder::FreeMemory() {
    // The pointer is cleared as it is released, so the destructor may call this again after Write
    // has.
    if (memory_) ::munmap(std::exchange(memory_, nullptr), std::uint64_t{blocks_} * slice_);
}

void RecoveryEncoder::SliceFactors() {
    if (!layout_ || part_ >= firstConstant_.size()) return;
    // At a slice's start length_ is a multiple of slice_, so this is the slice's number within its
    // part: 504 / 252 is slice 2.
    const auto slice = static_cast<std::uint32_t>(length_ / slice_);
    const std::uint16_t constant = gf16::InputConstant(firstConstant_[part_] + slice);
    // Block b gets the constant to the power b, and Write stores the same b as its exponent; the
    // two must agree or the block cannot be used to rebuild.
    for (std::uint32_t b = 0; b < blocks_; ++b) factors_[b] = gf16::Power(constant, b);
}

void RecoveryEncoder::Add(const unsigned char* data, std::size_t length) {
    if (status_ != RecoveryWriteStatus::Written || length == 0) return;
    // Written as a subtraction because length_ never passes slice_ here, whereas a sum with a huge
    // length could wrap.
    if (!layout_ && length > slice_ - length_) return Fail(RecoveryWriteStatus::PartTooLong);
    if (layout_ && (part_ >= layout_->lengths.size() || length > layout_->lengths[part_] - length_))
        return Fail(RecoveryWriteStatus::PartTooLong);
    // The blocks get their home with the first bytes, not in the constructor. Descriptor of volume
    // 0 stands for the others, as OpenVolumes fails when one of them does.
    if (!memory_ && volumes_[0].file.Descriptor() < 0 && !OpenVolumes()) return;
    // With slices of 40000 bytes, a call with 50000 at a part's start makes pieces of 16384, 23616
    // and 10000; the second one ends the slice.
    for (std::size_t at = 0; at < length;) {
        // Pieces end where a slice ends and where the first 16 KiB end.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, sliceFrom_ + slice_ - length_));
        if (length_ < k16k && length_ + n > k16k) n = static_cast<std::size_t>(k16k - length_);
        AddPiece(data + at, n);
        if (status_ != RecoveryWriteStatus::Written) return;
        at += n;
        if (length_ == sliceFrom_ + slice_) EndSlice();
    }
}

// Adds bytes at within to every block, times its factor: the bytes are
// words, and a word whose low byte came in an earlier piece is made whole
// with this one's first byte (a byte of its own is multiplied as a word,
// its high byte zero, only at the slice's end).
void RecoveryEncoder::AddToBlocks(const unsigned char* data, std::size_t n, std::uint64_t within) {
    unsigned char head[2] = {pending_, 0};
    const bool headWord = hasPending_;
    // The word left open began one byte before this piece, so the place to change starts there.
    const std::uint64_t from = headWord ? within - 1 : within;
    if (headWord && n > 0) {
        head[1] = data[0];
        ++data;
        --n;
        ++within;
    }
    // After 3 bytes at 0, byte 2 waits. The next 3 bytes, at 3, first complete the word at 2, then
    // give a word at 4, and nothing waits any more.
    hasPending_ = n % 2 != 0;
    if (hasPending_) pending_ = data[--n];
    // From the open word's start to the last whole word. When EndSlice passes no data, within -
    // from is only 1, and the larger value makes it the full word of 2 bytes.
    const std::size_t span = std::max<std::size_t>(static_cast<std::size_t>(within - from) + n, headWord ? 2 : 0);
    std::atomic<bool> failed{false};
    // One unit is one block, so no two threads change the same bytes and the additions need no
    // lock.
    pool_->Run(blocks_, [&](std::size_t unit) {
        const auto block = static_cast<std::uint32_t>(unit);
        if (!inFile_) {
            unsigned char* at = memory_ + std::uint64_t{block} * slice_;
            if (headWord) gf16::MultiplyAdd(at + from, head, 2, factors_[block]);
            gf16::MultiplyAdd(at + within, data, n, factors_[block]);
            return;
        }
        // Kept per thread from piece to piece and only ever grown, so most pieces need no new
        // allocation.
        thread_local std::vector<unsigned char> scratch;
        scratch.resize(std::max(scratch.size(), span + 2));
        const int fd = volumes_[VolumeOf(block)].file.Descriptor();
        const std::uint64_t at = BlockOffset(block) + from;
        if (!ReadAt(fd, scratch.data(), span, at)) {
            failed = true;
            return;
        }
        if (headWord) gf16::MultiplyAdd(scratch.data(), head, 2, factors_[block]);
        gf16::MultiplyAdd(scratch.data() + (within - from), data, n, factors_[block]);
        if (!WriteAt(fd, scratch.data(), span, at)) failed = true;
    });
    // Reported here and not from the units, because status_ has no lock and belongs to the calling
    // thread.
    if (failed) Fail(RecoveryWriteStatus::WriteFailed);
}

// Sums that may lag behind the blocks: each part's MD5 and each slice's
// MD5 and CRC-32, on threads of their own, fed with copies of the bytes,
// so that one part is still hashed while the next is added up. A lane
// runs its tasks in order; the copies queued are bounded.
class RecoveryEncoder::Lanes {
public:
    // The vector gets its full size before a thread starts and is not resized later, so the
    // reference each thread holds stays valid.
    explicit Lanes(unsigned count) : lanes_(std::max(count, 1u)) {
        for (Lane& lane : lanes_) lane.thread = std::thread([this, &lane] { Serve(lane); });
    }
    // Tasks still queued are run, not dropped: Serve leaves only when its queue is empty.
    ~Lanes() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        for (Lane& lane : lanes_) lane.wake.notify_all();
        for (Lane& lane : lanes_) lane.thread.join();
    }
    std::size_t Count() const { return lanes_.size(); }
    // task on lane, after the lane's earlier ones; bytes: what its copy holds.
    void Post(std::size_t lane, std::size_t bytes, std::function<void()> task) {
        std::unique_lock<std::mutex> lock(mutex_);
        // With 60 MiB queued, a piece of 8 MiB waits, as 68 passes the bound of 64. The test for 0
        // lets in a piece larger than the whole bound, which would otherwise wait for ever.
        room_.wait(lock, [&] { return queued_ == 0 || queued_ + bytes <= kQueued; });
        queued_ += bytes;
        Lane& to = lanes_[lane % lanes_.size()];
        to.tasks.push_back({std::move(task), bytes});
        to.wake.notify_one();
    }
    // Every task posted so far has run.
    void Drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        // An empty queue is not enough: a running task has already left it, and only busy shows
        // that it is not finished.
        room_.wait(lock, [&] {
            return std::all_of(lanes_.begin(), lanes_.end(), [](const Lane& l) { return l.tasks.empty() && !l.busy; });
        });
    }

private:
    static constexpr std::size_t kQueued = 64 << 20;
    struct Task {
        std::function<void()> run;
        std::size_t bytes;
    };
    struct Lane {
        std::thread thread;
        std::condition_variable wake;
        std::deque<Task> tasks;
        bool busy = false;
    };
    void Serve(Lane& lane) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            lane.wake.wait(lock, [&] { return quit_ || !lane.tasks.empty(); });
            if (lane.tasks.empty()) return;
            Task task = std::move(lane.tasks.front());
            lane.tasks.pop_front();
            lane.busy = true;
            lock.unlock();
            task.run();
            task.run = nullptr;  // the copy goes before the room is given back
            lock.lock();
            lane.busy = false;
            queued_ -= task.bytes;
            // Post waits here for room and Drain for idle lanes, so both have to be woken.
            room_.notify_all();
        }
    }

    std::vector<Lane> lanes_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::size_t queued_ = 0;
    bool quit_ = false;
};

void RecoveryEncoder::AddPiece(const unsigned char* data, std::size_t n) {
    const std::uint64_t within = length_ - sliceFrom_;
    // The queued tasks use these references after this call returns. The PartSums lie behind
    // pointers and stay put when sums_ grows; the slices, too, must keep their addresses when one
    // is appended.
    PartSums& part = *sums_.back();
    SliceSums& slice = part.slices.back();
    // The first slice's MD5 is the part's own: its sums go with the part's.
    const bool firstSlice = sliceFrom_ == 0;
    // Met exactly, since Add cuts a piece there; a shorter part never meets it and gets no head of
    // its own.
    const bool head = length_ + n == k16k;
    // The caller may reuse its buffer once Add returns, while the tasks run later. Both tasks
    // share the one copy.
    auto copy = std::make_shared<std::vector<unsigned char>>(data, data + n);
    const std::size_t partLane = part_;
    lanes_->Post(partLane, n, [&part, &slice, copy, firstSlice, head] {
        part.md5.Update(copy->data(), copy->size());
        // Finishes a copy of the state, so the part's own MD5 can go on with the bytes that
        // follow.
        if (head) part.head = Md5(part.md5).Final();
        if (firstSlice) slice.crc = Crc32(slice.crc, copy->data(), copy->size());
    });
    if (!firstSlice) {
        // One slice's pieces go to the same lane and so stay in order, while successive slices
        // move on: for part 2 the third slice goes to lane 4, which is lane 1 of 3. Its bytes
        // count 0, as the task above has counted the copy.
        lanes_->Post(partLane + part.slices.size() - 1, 0, [&slice, copy] {
            slice.md5.Update(copy->data(), copy->size());
            slice.crc = Crc32(slice.crc, copy->data(), copy->size());
        });
    }
    AddToBlocks(data, n, within);
    length_ += n;
}

void RecoveryEncoder::EndSlice() {
    // A last byte of its own: a word whose high byte is the padding's zero.
    if (hasPending_) AddToBlocks(nullptr, 0, length_ - sliceFrom_);
    PartSums& part = *sums_.back();
    SliceSums& slice = part.slices.back();
    const bool firstSlice = sliceFrom_ == 0;
    const std::uint64_t bytes = length_ - sliceFrom_;
    const std::uint64_t size = slice_;
    // The slice goes on with zeros to its end.
    lanes_->Post(part_ + (firstSlice ? 0 : part.slices.size() - 1), 0, [&part, &slice, firstSlice, bytes, size] {
        // Runs in the part's lane after the first slice's pieces and before those of the second,
        // so the copied state covers just that slice. Later slices have a state of their own,
        // which is not needed afterwards.
        Md5 md5 = firstSlice ? Md5(part.md5) : std::move(slice.md5);
        std::uint32_t crc = slice.crc;
        // A slice of 1000 bytes out of 4096 gets 3096 zeros here, a full one none; the blocks need
        // no such step, as adding zeros changes nothing.
        for (std::uint64_t at = bytes; at < size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, size - at));
            md5.Update(Zeros(), n);
            crc = Crc32(crc, Zeros(), n);
            at += n;
        }
        slice.result.md5 = md5.Final();
        slice.result.crc = crc;
    });
    sliceFrom_ = length_;
    // Opened even if no more bytes come; EndPart takes the unused entry away.
    part.slices.emplace_back();
    SliceFactors();
}

void RecoveryEncoder::EndPart(const std::string& bareName) {
    // A full slice was already ended by Add, so only a short last one is left to end here.
    if (status_ == RecoveryWriteStatus::Written && length_ > sliceFrom_) EndSlice();
    const std::uint64_t length = std::exchange(length_, 0);
    sliceFrom_ = 0;
    hasPending_ = false;
    // A part of no bytes gave its lane nothing: its sums start again.
    if (status_ != RecoveryWriteStatus::Written) return;
    if (length == 0) {
        sums_.back() = std::make_unique<PartSums>();
        return;
    }
    if (!par2::BareName(bareName)) return Fail(RecoveryWriteStatus::BadName);
    // sums_ includes the part being closed, so its size is the number of parts with this one.
    if (sums_.size() > gf16::kMaxInputSlices) return Fail(RecoveryWriteStatus::TooManyParts);
    PartSums& part = *sums_.back();
    part.slices.pop_back();  // the one begun after the last
    part.name = bareName;
    part.length = length;
    // Posted after the last EndSlice, which for a part of one slice still has to copy this state
    // before it is finished.
    lanes_->Post(part_, 0, [&part] { part.digest = part.md5.Final(); });
    // With a layout, parts must come in its order with the names and lengths announced: the
    // factors already used were chosen for exactly those.
    if (layout_ && (part_ >= layout_->names.size() || layout_->names[part_] != bareName ||
                    layout_->lengths[part_] != length))
        return Fail(RecoveryWriteStatus::ReadFailed);
    ++part_;
    sums_.push_back(std::make_unique<PartSums>());
    SliceFactors();
}

// The parts' descriptions, once every sum is taken.
bool RecoveryEncoder::Describe() {
    if (!lanes_) return false;  // no parts to describe
    lanes_->Drain();
    files_.clear();
    // Stops before the last entry, the part opened by the final EndPart that has received nothing.
    for (std::size_t p = 0; p + 1 < sums_.size(); ++p) {
        const PartSums& part = *sums_[p];
        par2::InputFile file;
        file.name = part.name;
        file.length = part.length;
        file.md5 = part.digest;
        // A part shorter than 16 KiB has no head digest; its first 16 KiB are the whole part, so
        // its own MD5 serves.
        file.md5Of16k = part.head ? *part.head : file.md5;
        file.id = par2::FileId(file.md5Of16k, file.length, file.name);
        for (const SliceSums& slice : part.slices) file.slices.push_back(slice.result);
        // The part the constants were given for, as it was read ahead.
        if (layout_ && layout_->heads[p] != file.md5Of16k) return false;
        files_.push_back(std::move(file));
    }
    return true;
}

// Takes the same bytes in the same order as they stand in the packet after its digest: set ID,
// type, exponent, data. Hence the set's ID must be known first. On a failed read digest is left
// unset.
bool RecoveryEncoder::BlockMd5(std::uint32_t block, const Md5Digest& setId, Md5Digest& digest) {
    Md5 md5;
    md5.Update(setId.data(), setId.size());
    md5.Update(par2::kRecoveryType.data(), par2::kRecoveryType.size());
    std::string exponent;
    par2::PutLe32(exponent, block);
    md5.Update(exponent.data(), exponent.size());
    if (!inFile_) {
        md5.Update(memory_ + std::uint64_t{block} * slice_, slice_);
    } else {
        std::vector<unsigned char> buffer(1 << 20);
        const int fd = volumes_[VolumeOf(block)].file.Descriptor();
        for (std::uint64_t at = 0; at < slice_;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), slice_ - at));
            if (!ReadAt(fd, buffer.data(), n, BlockOffset(block) + at)) return false;
            md5.Update(buffer.data(), n);
            at += n;
        }
    }
    digest = md5.Final();
    return true;
}

RecoveryWriteStatus RecoveryEncoder::Write(ProgressMeter* meter) {
    // EndPart sets length_ to 0, so anything else means a part was begun and not closed.
    if (status_ == RecoveryWriteStatus::Written && length_ != 0) Fail(RecoveryWriteStatus::Incomplete);
    // A failure found earlier is kept; this one is set only when the sums themselves do not fit
    // the layout.
    if (!Describe() && status_ == RecoveryWriteStatus::Written) Fail(RecoveryWriteStatus::ReadFailed);
    if (status_ == RecoveryWriteStatus::Written && files_.empty()) Fail(RecoveryWriteStatus::NoParts);
    if (status_ == RecoveryWriteStatus::Written && layout_ && part_ != layout_->names.size())
        Fail(RecoveryWriteStatus::Incomplete);
    if (status_ == RecoveryWriteStatus::Written && !memory_ && volumes_[0].file.Descriptor() < 0) OpenVolumes();
    // Removes what the volumes hold unnamed and hands the status back, so each exit below is a
    // single return.
    const auto fail = [this](RecoveryWriteStatus status) {
        Fail(status);
        for (Volume& volume : volumes_) volume.file.Discard();
        return status;
    };
    if (status_ != RecoveryWriteStatus::Written) return fail(status_);
    Md5Digest setId{};
    const std::string index = IndexPackets(slice_, files_, setId);
    std::vector<Md5Digest> digests(blocks_);
    std::atomic<bool> read{true};
    // Each unit fills its own entry of digests, so only the flag for a failed read is shared.
    pool_->Run(blocks_, [&](std::size_t b) {
        if (!BlockMd5(static_cast<std::uint32_t>(b), setId, digests[b])) read = false;
    });
    if (!read) return fail(RecoveryWriteStatus::WriteFailed);

    // Each volume: its blocks' packets first (each block at a place known
    // from the start), then the index.
    const std::vector<std::string> names = Files();
    for (std::size_t v = 0; v < volumes_.size(); ++v) {
        Volume& volume = volumes_[v];
        writing_ = names[v];
        // Blocks kept in memory get their files only here; blocks kept in files have had theirs
        // since OpenVolumes.
        if (volume.file.Descriptor() < 0 && (IsFolder(names[v]) || !volume.file.Create(names[v], baseName_, namedFiles_)))
            return fail(RecoveryWriteStatus::NotCreated);
        SequentialWrite out(volume.file.Descriptor(), meter);
        RecoveryWriteStatus status = RecoveryWriteStatus::Written;
        for (std::uint32_t b = volume.first; b < volume.first + volume.count && status == RecoveryWriteStatus::Written;
             ++b) {
            // Header and exponent together must fill kRecoveryDataOffset bytes, the room
            // BlockOffset leaves, or data already in the file would no longer follow its header.
            std::string head = par2::Header(par2::kRecoveryDataOffset + slice_, digests[b], setId, par2::kRecoveryType);
            par2::PutLe32(head, b);  // the exponent
            status = out.Put(head);
            if (status == RecoveryWriteStatus::Written)
                status = out.Put(inFile_ ? nullptr : memory_ + std::uint64_t{b} * slice_, slice_);
        }
        // Ends each volume with the whole index, so a single volume can describe the set when the
        // index file is lost.
        if (status == RecoveryWriteStatus::Written) status = out.Put(index);
        if (status == RecoveryWriteStatus::Written) status = out.Finish(names[v]);
        if (status != RecoveryWriteStatus::Written) return fail(status);
    }
    // The volumes are on the medium by now, so the blocks' memory can go before the index file is
    // written.
    FreeMemory();

    NewFile indexFile;
    const std::string indexName = IndexFile();
    writing_ = indexName;
    if (IsFolder(indexName) || !indexFile.Create(indexName, baseName_, namedFiles_)) return fail(RecoveryWriteStatus::NotCreated);
    {
        // The braces end this object, and with it the write-back's hold on the file, before the
        // file is named.
        SequentialWrite out(indexFile.Descriptor(), meter);
        RecoveryWriteStatus status = out.Put(index);
        if (status == RecoveryWriteStatus::Written) status = out.Finish(indexName);
        if (status != RecoveryWriteStatus::Written) return fail(status);
    }

    // The volumes first: each holds the index too.
    for (Volume& volume : volumes_)
        if (!volume.file.Publish()) return fail(RecoveryWriteStatus::NotCreated);
    if (!indexFile.Publish()) return fail(RecoveryWriteStatus::NotCreated);
    // Comes after the last Publish, because the new names are entries of the folder and need a
    // flush of their own.
    if (!SyncFolder(folder_)) return fail(RecoveryWriteStatus::WriteFailed);
    return RecoveryWriteStatus::Written;
}

}  // namespace quillet
