/*
 * Wraps an OpenSSL digest as a copyable value and builds on it a pipeline that hashes ranges of a
 * file in the background. Callers queue commands; the part's thread takes them in order, reads
 * each range into blocks from a fixed pool and queues the blocks for the whole's and the sink's
 * threads. Marks travel in the same queues as the blocks, so each takes effect at its exact place
 * in the bytes. One mutex guards the queues, counts and free blocks, while the threads read and
 * hash outside it. Waiting callers let the part's thread finish first, since it feeds the others.
 */
#include "files/Sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <utility>

namespace quillet {
namespace {

// Fills the whole length or fails: pread may give less than asked, so the loop goes on from where
// it stopped. End of file (0) fails too, so a range reaching past the end counts as unreadable.
bool ReadAt(int fd, unsigned char* data, std::size_t length, std::int64_t offset) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        offset += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The digits give 0 to 15, so -1 cannot be mistaken for one; DigestFromHex tests for it before it
// shifts.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string HexOf(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xf];
    }
    return hex;
}

std::optional<Sha256Digest> DigestFromHex(std::string_view hex) {
    Sha256Digest digest{};
    // Checked before the loop so that both indexes stay inside the text: the last pair is 62 and
    // 63.
    if (hex.size() != 2 * digest.size()) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = HexValue(hex[2 * i]);
        const int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // "a7" gives 10 << 4 | 7 = 167.
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return digest;
}

// Owns the OpenSSL context. The allocation may give null, which the constructors test;
// EVP_MD_CTX_free accepts null, so throwing from them is fine.
struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
    if (!ctx_->ctx || EVP_DigestInit_ex(ctx_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;

// Copies the running state, not a result: both objects then go on from the same bytes
// independently. The whole's thread relies on this to hold, keep and restore its hash.
Sha256::Sha256(const Sha256& other) : ctx_(std::make_unique<Context>()) {
    if (!ctx_->ctx || EVP_MD_CTX_copy_ex(ctx_->ctx, other.ctx_->ctx) != 1) throw std::bad_alloc();
}

Sha256& Sha256::operator=(const Sha256& other) {
    if (this != &other && EVP_MD_CTX_copy_ex(ctx_->ctx, other.ctx_->ctx) != 1) throw std::bad_alloc();
    return *this;
}

void Sha256::Update(const void* data, std::size_t length) {
    EVP_DigestUpdate(ctx_->ctx, data, length);
}

Sha256Digest Sha256::Final() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_->ctx, digest.data(), &length);
    // A finished context takes no more data until it is set up again. Whoever needs a digest and
    // also the state behind it must finish a copy, as Whole does.
    if (EVP_DigestInit_ex(ctx_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    return digest;
}

RangeHasher::RangeHasher(HasherUse use)
    : partDigests_(use.parts), whole_(use.whole), sink_(use.sink), pause_(std::move(use.pause)) {
    // 16 blocks of 256 KiB bound the memory to 4 MiB however long the ranges are; when all are in
    // use, the part's thread waits.
    blocks_.resize(kBlocks);
    holders_.assign(kBlocks, 0);
    for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks_[i].data = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
        freeBlocks_.push_back(i);
    }
    // The threads start last, because they use the blocks and queues at once.
    partThread_ = std::thread([this] { PartLoop(); });
    if (whole_) wholeThread_ = std::thread([this] { WholeLoop(); });
    if (sink_) sinkThread_ = std::thread([this] { SinkLoop(); });
}

RangeHasher::~RangeHasher() {
    {
        // Set under the mutex, so that a thread about to sleep either sees it or is already
        // waiting when the notification comes. Work still queued is dropped, not finished.
        const std::lock_guard lock(mutex_);
        quit_ = true;
    }
    partWake_.notify_all();
    wholeQueue_.wake.notify_all();
    sinkQueue_.wake.notify_all();
    settled_.notify_all();
    partThread_.join();
    if (wholeThread_.joinable()) wholeThread_.join();
    if (sinkThread_.joinable()) sinkThread_.join();
}

bool RangeHasher::Source(int fd) {
    // The duplicate lets the caller close its own descriptor while ranges are still queued. Each
    // queued range shares ownership, and the last owner closes it.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        // Ranges added after this carry no descriptor, and the part's thread treats them as failed
        // reads rather than reading from the earlier file.
        source_.reset();
        return false;
    }
    source_ = std::shared_ptr<int>(new int(copy), [](int* held) {
        ::close(*held);
        delete held;
    });
    return true;
}

void RangeHasher::Add(std::int64_t offset, std::int64_t length) {
    if (length > 0) Push({Op::Range, source_, offset, length});
}

void RangeHasher::Add(const std::vector<Piece>& pieces) {
    bool idle;
    {
        const std::lock_guard lock(mutex_);
        idle = commands_.empty();
        for (const Piece& piece : pieces) {
            if (piece.length > 0) {
                commands_.push_back({Op::Range, source_, piece.offset, piece.length});
                ++pushed_;
            }
            // Tested apart from the length: a piece of length 0 can still end a part.
            if (piece.endsPart) {
                commands_.push_back({Op::EndPart});
                ++pushed_;
            }
        }
    }
    if (idle) partWake_.notify_one();
}

void RangeHasher::EndPart() {
    Push({Op::EndPart});
}

std::vector<std::optional<Sha256Digest>> RangeHasher::Parts() {
    std::unique_lock lock(mutex_);
    WaitParts(lock);
    return parts_;
}

void RangeHasher::WaitForSink() {
    std::unique_lock lock(mutex_);
    // The part's thread must be done first: until then it may still add to the sink's queue, and
    // done == pushed there would prove nothing.
    WaitParts(lock);
    ++awaiting_;
    sinkQueue_.wake.notify_one();
    settled_.wait(lock, [this] { return sinkQueue_.done == sinkQueue_.pushed; });
    --awaiting_;
}

bool RangeHasher::Settle(const std::function<bool()>& stop) {
    std::unique_lock lock(mutex_);
    ++awaiting_;
    const auto settled = [this] {
        return done_ == pushed_ && wholeQueue_.done == wholeQueue_.pushed && sinkQueue_.done == sinkQueue_.pushed;
    };
    bool stopped = false;
    while (!settled()) {
        // What the followers were left with is wanted now too.
        Hurry();
        // stop is the caller's code and may take its time, so the threads must be able to take the
        // mutex meanwhile.
        lock.unlock();
        stopped = stop && stop();
        lock.lock();
        if (stopped) break;
        // Wakes early when the work is done; otherwise the 50 ms bound is what gets stop asked
        // again.
        settled_.wait_for(lock, std::chrono::milliseconds(50), settled);
    }
    --awaiting_;
    return !stopped;
}

// The oldest digest on hold is returned, so this is for use when no earlier Mark is still to be
// taken: with A marked and untaken, a call for B would give A's.
std::optional<Sha256Digest> RangeHasher::TakePart() {
    Mark();
    return TakeMarked();
}

void RangeHasher::Mark() {
    Push({Op::Mark});
}

bool RangeHasher::MarkedReady() {
    const std::lock_guard lock(mutex_);
    return !marked_.empty();
}

std::optional<Sha256Digest> RangeHasher::TakeMarked() {
    std::unique_lock lock(mutex_);
    // Waits for an entry, not for a good digest: a part with a failed read has an entry that holds
    // nothing. Without a Mark to match it, this call would go on waiting.
    settled_.wait(lock, [this] { return !marked_.empty(); });
    const std::optional<Sha256Digest> digest = marked_.front();
    marked_.pop_front();
    return digest;
}

void RangeHasher::Keep() {
    // Only the whole's hash holds anything to keep: without it, the thread
    // is not woken for nothing after every part.
    if (whole_) Push({Op::Keep});
}

void RangeHasher::Drop() {
    Push({Op::Drop});
}

std::optional<Sha256Digest> RangeHasher::Whole() {
    if (!whole_) return std::nullopt;
    std::unique_lock lock(mutex_);
    WaitParts(lock);
    ++awaiting_;
    wholeQueue_.wake.notify_one();
    // Once the queue is done and the mutex is held, the whole's thread has no item to work on, so
    // kept_ can be read here.
    settled_.wait(lock, [this] { return wholeQueue_.done == wholeQueue_.pushed; });
    --awaiting_;
    if (keptFailed_) return std::nullopt;
    // Finishing a copy leaves kept_ able to take the next parts, so Whole may be called again
    // later.
    Sha256 copy(kept_);
    return copy.Final();
}

// A thread waits only for a queue that is empty, for a free block while
// none is, or for everything pushed to be done: the others are not woken.
void RangeHasher::Push(Command command) {
    bool idle;
    {
        const std::lock_guard lock(mutex_);
        // Read before the push: only a queue that was empty can have the part's thread asleep for
        // want of a command.
        idle = commands_.empty();
        commands_.push_back(std::move(command));
        ++pushed_;
    }
    if (idle) partWake_.notify_one();
}

// With nobody waiting, a sleeping follower is left alone until 8 of the 16 blocks are queued;
// marks alone do not wake it. Callers that wait raise awaiting_, which lifts that threshold.
bool RangeHasher::Due(const Follower& follower) const {
    return follower.asleep && !follower.items.empty() && (awaiting_ > 0 || follower.blocks >= kDueBlocks);
}

void RangeHasher::Hurry() {
    for (Follower* follower : {&wholeQueue_, &sinkQueue_}) {
        if (follower->asleep && !follower->items.empty()) follower->wake.notify_one();
    }
}

// For marks only. Blocks go through HandOn, which also counts them in follower.blocks and
// holders_; Next and Done count them down again.
void RangeHasher::PushTo(Follower& follower, FollowItem item) {
    bool wake;
    {
        const std::lock_guard lock(mutex_);
        follower.items.push_back(item);
        ++follower.pushed;
        wake = Due(follower);
    }
    if (wake) follower.wake.notify_one();
}

bool RangeHasher::Next(Follower& follower, FollowItem& item) {
    std::unique_lock lock(mutex_);
    while (!quit_ && follower.items.empty()) {
        // True only around the wait and changed under the mutex. A pusher that sees false can skip
        // the wake-up, because the follower looks at its queue again before it sleeps.
        follower.asleep = true;
        follower.wake.wait(lock);
        follower.asleep = false;
    }
    if (quit_) return false;
    item = follower.items.front();
    follower.items.pop_front();
    if (item.op == FollowOp::Block) --follower.blocks;
    return true;
}

void RangeHasher::Done(Follower& follower, const FollowItem& item) {
    bool freed = false;
    bool settled;
    {
        const std::lock_guard lock(mutex_);
        // The op is tested first because a mark carries block 0 by default: without the test, each
        // mark would take a holder from a block it has nothing to do with.
        if (item.op == FollowOp::Block && --holders_[item.block] == 0) {
            // The part's thread waits for a block only while none is free, so only the first one
            // back needs to wake it.
            freed = freeBlocks_.empty();
            freeBlocks_.push_back(item.block);
        }
        ++follower.done;
        settled = awaiting_ > 0 && follower.done == follower.pushed;
    }
    if (freed) partWake_.notify_one();
    if (settled) settled_.notify_all();
}

void RangeHasher::HandOn(std::size_t block) {
    bool wakeWhole;
    bool wakeSink;
    {
        const std::lock_guard lock(mutex_);
        // 0, 1 or 2 holders, set under the same lock that queues the block, so no follower can
        // give it back before the count is right.
        holders_[block] = int{whole_} + int{sink_ != nullptr};
        if (holders_[block] == 0) freeBlocks_.push_back(block);
        const auto hand = [&](Follower& follower) {
            follower.items.push_back({FollowOp::Block, block});
            ++follower.blocks;
            ++follower.pushed;
            return Due(follower);
        };
        wakeWhole = whole_ && hand(wholeQueue_);
        wakeSink = sink_ && hand(sinkQueue_);
    }
    if (wakeWhole) wholeQueue_.wake.notify_one();
    if (wakeSink) sinkQueue_.wake.notify_one();
}

void RangeHasher::WaitParts(std::unique_lock<std::mutex>& lock) {
    ++awaiting_;
    // What the followers were left with is wanted now too.
    Hurry();
    settled_.wait(lock, [this] { return done_ == pushed_; });
    --awaiting_;
}

void RangeHasher::PartLoop() {
    auto digest = [this]() -> std::optional<Sha256Digest> {
        // Cleared even when no digests are taken, or one failed read would make the thread skip
        // the parts after it.
        const bool failed = std::exchange(partFailed_, false);
        if (!partDigests_) return std::nullopt;
        // Finished even after a failure, so that the bytes read before it do not leak into the
        // next part's digest.
        const Sha256Digest d = part_.Final();
        if (failed) return std::nullopt;
        return d;
    };
    for (;;) {
        Command command;
        {
            std::unique_lock lock(mutex_);
            partWake_.wait(lock, [this] { return quit_ || !commands_.empty(); });
            if (quit_) return;
            command = std::move(commands_.front());
            commands_.pop_front();
        }
        switch (command.op) {
            case Op::Range: {
                if (pause_) pause_();
                std::int64_t offset = command.offset;
                std::int64_t left = command.length;
                // After a failed read the rest of this range is skipped, and so are later ranges
                // of the same part, until digest() clears the flag.
                while (left > 0 && !partFailed_) {
                    std::size_t b;
                    {
                        std::unique_lock lock(mutex_);
                        // New commands signal the same condition variable, so a wake-up does not
                        // prove that a block is free.
                        while (!quit_ && freeBlocks_.empty()) {
                            // The blocks are with followers that may sleep.
                            Hurry();
                            partWake_.wait(lock);
                        }
                        if (quit_) return;
                        b = freeBlocks_.back();
                        freeBlocks_.pop_back();
                    }
                    Block& block = blocks_[b];
                    // A range of 600 KiB goes in blocks of 256, 256 and 88 KiB.
                    block.length = static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock));
                    if (!command.fd || !ReadAt(*command.fd, block.data.get(), block.length, offset)) {
                        // The block may be half filled, so it goes back without being handed on.
                        // The followers already have the earlier blocks of the part and are told
                        // once that it failed.
                        partFailed_ = true;
                        {
                            const std::lock_guard lock(mutex_);
                            freeBlocks_.push_back(b);
                        }
                        if (whole_) PushTo(wholeQueue_, {FollowOp::ReadFailed});
                        if (sink_) PushTo(sinkQueue_, {FollowOp::ReadFailed});
                        break;
                    }
                    if (partDigests_) part_.Update(block.data.get(), block.length);
                    HandOn(b);
                    // The block may already be free again here, but only this thread takes and
                    // refills blocks, so its length still stands.
                    offset += static_cast<std::int64_t>(block.length);
                    left -= static_cast<std::int64_t>(block.length);
                }
                break;
            }
            case Op::EndPart: {
                const auto d = digest();
                {
                    const std::lock_guard lock(mutex_);
                    parts_.push_back(d);
                }
                // The same item a call to Keep sends: with parts on hold it would keep the oldest
                // of them, so EndPart belongs where none is.
                if (whole_) PushTo(wholeQueue_, {FollowOp::Keep});
                if (sink_) PushTo(sinkQueue_, {FollowOp::Keep});
                break;
            }
            case Op::Mark: {
                const auto d = digest();
                if (whole_) PushTo(wholeQueue_, {FollowOp::Mark});
                {
                    const std::lock_guard lock(mutex_);
                    marked_.push_back(d);
                }
                // Sent whether or not awaiting_ is raised, because TakeMarked does not count
                // itself there.
                settled_.notify_all();
                break;
            }
            case Op::Keep:
                if (whole_) PushTo(wholeQueue_, {FollowOp::Keep});
                break;
            case Op::Drop: {
                // Also what was given of a copy that failed half-way, and
                // of the parts that followed one that failed.
                digest();
                if (whole_) PushTo(wholeQueue_, {FollowOp::Drop});
                const std::lock_guard lock(mutex_);
                marked_.clear();
                break;
            }
        }
        bool settled;
        {
            const std::lock_guard lock(mutex_);
            // Counted only after the command's items are in the followers' queues, so once done_
            // reaches pushed_ their pushed counts cover all of it.
            settled = ++done_ == pushed_ && awaiting_ > 0;
        }
        if (settled) settled_.notify_all();
    }
}

void RangeHasher::WholeLoop() {
    FollowItem item;
    while (Next(wholeQueue_, item)) {
        switch (item.op) {
            case FollowOp::Block:
                // Once failed, the hash can no longer become a digest, so hashing more is spared
                // until a Drop restores the kept state.
                if (!wholeFailed_) wholeHash_.Update(blocks_[item.block].data.get(), blocks_[item.block].length);
                break;
            case FollowOp::ReadFailed:
                wholeFailed_ = true;
                break;
            case FollowOp::Mark:
                // With A and B marked, held_ has the hash of A, then that of A and B. One Keep
                // makes kept_ the first; a Drop after it returns to A alone.
                held_.push_back({wholeHash_, wholeFailed_});
                break;
            case FollowOp::Keep:
                // The next part's bytes may be in already: the whole as
                // the part on hold ended is kept.
                if (!held_.empty()) {
                    kept_ = held_.front().hash;
                    keptFailed_ = held_.front().failed;
                    held_.pop_front();
                } else {
                    // Nothing on hold: everything given so far is kept, a failure included. A kept
                    // failure stays, since a Drop only returns to it.
                    kept_ = wholeHash_;
                    keptFailed_ = wholeFailed_;
                }
                break;
            case FollowOp::Drop:
                wholeHash_ = kept_;
                wholeFailed_ = keptFailed_;
                held_.clear();
                break;
        }
        // Only after the work: this may free the block, and the part's thread may then overwrite
        // it.
        Done(wholeQueue_, item);
    }
}

void RangeHasher::SinkLoop() {
    FollowItem item;
    while (Next(sinkQueue_, item)) {
        switch (item.op) {
            case FollowOp::Block:
                // The pointer holds only during the call, as the block may be refilled after Done;
                // a sink that needs the bytes later must copy them.
                sink_->Take(blocks_[item.block].data.get(), blocks_[item.block].length);
                break;
            case FollowOp::ReadFailed:
                sink_->ReadFailed();
                break;
            case FollowOp::Keep:  // only ever a part that ended
                sink_->PartEnded();
                break;
            case FollowOp::Mark:
            case FollowOp::Drop:
                break;
        }
        Done(sinkQueue_, item);
    }
}

}  // namespace quillet
