// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-256 with OpenSSL's libcrypto (it uses the processor's SHA
// instructions), and a hasher that follows a copy on threads of its own.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillet {

using Sha256Digest = std::array<unsigned char, 32>;

// Lower-case hex, as sha256sum writes it.
std::string HexOf(const Sha256Digest& digest);
// 64 hex digits of either case; nothing for anything else.
std::optional<Sha256Digest> DigestFromHex(std::string_view hex);

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);

    void Update(const void* data, std::size_t length);
    // The digest of everything given since the start; starts afresh.
    Sha256Digest Final();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

// Takes the blocks a RangeHasher reads, in order, on a thread of its own:
// another sum of the same bytes without a second read of them.
class BlockSink {
public:
    virtual ~BlockSink() = default;
    virtual void Take(const unsigned char* data, std::size_t length) = 0;
    // The blocks since the last part ended make a part.
    virtual void PartEnded() = 0;
    // A range of the current part could not be read: it has no more blocks.
    virtual void ReadFailed() = 0;
};

// What a RangeHasher does with the bytes it reads.
struct HasherUse {
    bool parts = true;          // each part's digest
    bool whole = false;         // the digest of every kept byte
    BlockSink* sink = nullptr;  // parts ended by EndPart only
    // Called on the hasher's thread before it reads each range; for tests
    // that hold a run in its last phase.
    std::function<void()> pause = {};
};

// Hashes ranges of a file as a copy hands them over, while the copy goes
// on: one thread reads each range once (from the page cache, just after
// the copy moved those bytes) into the digest of the current part, a
// second hashes the same blocks into the digest of the whole, and a third
// hands them to the sink. Parts end in the order their bytes were given.
class RangeHasher {
public:
    explicit RangeHasher(bool whole) : RangeHasher(HasherUse{true, whole, nullptr}) {}
    explicit RangeHasher(HasherUse use);
    ~RangeHasher();
    RangeHasher(const RangeHasher&) = delete;
    RangeHasher& operator=(const RangeHasher&) = delete;

    // The file the next ranges are read from; a copy of the descriptor is
    // kept as long as it is needed. false when it cannot be kept.
    bool Source(int fd);
    // The bytes [offset, offset + length) of the source come next.
    void Add(std::int64_t offset, std::int64_t length);
    // Ranges that come next, each ending a part when it says so, handed
    // over at once: the threads are woken once, not for each.
    struct Piece {
        std::int64_t offset = 0;
        std::int64_t length = 0;
        bool endsPart = false;
    };
    void Add(const std::vector<Piece>& pieces);

    // Ends the current part and keeps its bytes in the whole; its digest
    // joins Parts(). Does not wait.
    void EndPart();
    // Every part ended so far, in order; nothing for a part whose bytes
    // could not all be read (or when no part digests are taken). Waits for them.
    std::vector<std::optional<Sha256Digest>> Parts();
    // Waits until the sink has taken everything given so far.
    void WaitForSink();
    // Waits until every thread has done everything given so far, asking
    // stop a few times a second; false as soon as it says so (the work
    // left is then dropped with the hasher).
    bool Settle(const std::function<bool()>& stop);

    // The digest of the bytes given since the last part ended or was kept
    // or dropped, once they are all hashed; the whole has them on hold.
    std::optional<Sha256Digest> TakePart();
    // The same in two steps, so that the bytes of the next part may follow
    // before the verdict on this one is in: Mark ends the part on hold
    // without waiting, MarkedReady says whether its digest is in, and
    // TakeMarked waits for it. Parts on hold are taken in the order marked.
    void Mark();
    bool MarkedReady();
    std::optional<Sha256Digest> TakeMarked();
    // After TakePart: the whole keeps the oldest part on hold, or forgets
    // every byte given since the last part it kept (parts on hold, and
    // whatever followed them, too).
    void Keep();
    void Drop();

    // The digest of every kept byte, once all are hashed; nothing when a
    // read failed or the hasher was made without the whole.
    std::optional<Sha256Digest> Whole();

private:
    struct Block {
        std::unique_ptr<unsigned char[]> data;
        std::size_t length = 0;
    };
    enum class Op { Range, EndPart, Mark, Keep, Drop };
    struct Command {
        Op op;
        std::shared_ptr<int> fd{};
        std::int64_t offset = 0;
        std::int64_t length = 0;
    };
    // For the whole's and the sink's threads: a block, or a mark in the bytes.
    enum class FollowOp { Block, ReadFailed, Mark, Keep, Drop };
    struct FollowItem {
        FollowOp op;
        std::size_t block = 0;
    };
    // The queue of one thread that follows the part's. It is woken only
    // once a few blocks wait, or when somebody waits for it: small parts
    // do not cost it a wake-up each.
    struct Follower {
        std::deque<FollowItem> items;
        std::size_t blocks = 0;  // of the items
        std::uint64_t pushed = 0;
        std::uint64_t done = 0;
        bool asleep = false;
        std::condition_variable wake;
    };

    void PartLoop();
    void WholeLoop();
    void SinkLoop();
    void Push(Command command);
    void PushTo(Follower& follower, FollowItem item);
    // Under the mutex: whether the follower, asleep, is to be woken now.
    bool Due(const Follower& follower) const;
    // Under the mutex: wakes every follower that has something to do.
    void Hurry();
    // Takes the next item of the follower; false when the hasher quits.
    bool Next(Follower& follower, FollowItem& item);
    // The follower is done with the item; its block goes back when nobody holds it.
    void Done(Follower& follower, const FollowItem& item);
    // The block just read goes to whoever follows, or straight back.
    void HandOn(std::size_t block);
    // Waits until the part's thread has done everything pushed so far.
    void WaitParts(std::unique_lock<std::mutex>& lock);

    static constexpr std::size_t kBlock = 256 * 1024;
    static constexpr std::size_t kBlocks = 16;
    static constexpr std::size_t kDueBlocks = kBlocks / 2;

    const bool partDigests_;
    const bool whole_;
    BlockSink* const sink_;
    const std::function<void()> pause_;
    std::mutex mutex_;
    // Each waits for its own: the part's thread for a command or a free
    // block, callers for digests and for the threads to be done.
    std::condition_variable partWake_;
    std::condition_variable settled_;
    bool quit_ = false;
    std::deque<Command> commands_;
    std::uint64_t pushed_ = 0;
    std::uint64_t done_ = 0;
    int awaiting_ = 0;  // callers waiting for the threads to finish their work
    Follower wholeQueue_;
    Follower sinkQueue_;
    std::vector<Block> blocks_;
    std::vector<int> holders_;  // of each block: the followers that still have it
    std::vector<std::size_t> freeBlocks_;
    std::shared_ptr<int> source_;

    // The part's thread's own.
    Sha256 part_;
    bool partFailed_ = false;
    // Written by the part's thread, read under the mutex.
    std::vector<std::optional<Sha256Digest>> parts_;
    std::deque<std::optional<Sha256Digest>> marked_;  // parts on hold, oldest first
    // The whole's thread's own; kept_ is the whole as of the last kept part.
    Sha256 wholeHash_;
    bool wholeFailed_ = false;
    Sha256 kept_;
    bool keptFailed_ = false;
    // The whole as each part on hold ended: what a Keep makes kept_.
    struct Held {
        Sha256 hash;
        bool failed;
    };
    std::deque<Held> held_;

    std::thread partThread_;
    std::thread wholeThread_;
    std::thread sinkThread_;
};

}  // namespace quillet
