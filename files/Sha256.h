// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-256 with OpenSSL's libcrypto (it uses the processor's SHA
// instructions), and a hasher that follows a copy on threads of its own.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// Hashes ranges of a file as a copy hands them over, while the copy goes
// on: one thread reads each range once (from the page cache, just after
// the copy moved those bytes) into the digest of the current part, a
// second hashes the same blocks into the digest of the whole. Parts end
// in the order their bytes were given.
class RangeHasher {
public:
    explicit RangeHasher(bool whole);
    ~RangeHasher();
    RangeHasher(const RangeHasher&) = delete;
    RangeHasher& operator=(const RangeHasher&) = delete;

    // The file the next ranges are read from; a copy of the descriptor is
    // kept as long as it is needed. false when it cannot be kept.
    bool Source(int fd);
    // The bytes [offset, offset + length) of the source come next.
    void Add(std::int64_t offset, std::int64_t length);

    // Ends the current part and keeps its bytes in the whole; its digest
    // joins Parts(). Does not wait.
    void EndPart();
    // Every part ended so far, in order; nothing for a part whose bytes
    // could not all be read. Waits for them.
    std::vector<std::optional<Sha256Digest>> Parts();

    // The digest of the bytes given since the last part ended or was kept
    // or dropped, once they are all hashed; the whole has them on hold.
    std::optional<Sha256Digest> TakePart();
    // After TakePart: the whole keeps those bytes, or forgets them.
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
    enum class Op { Range, EndPart, TakePart, Keep, Drop };
    struct Command {
        Op op;
        std::shared_ptr<int> fd{};
        std::int64_t offset = 0;
        std::int64_t length = 0;
    };
    // For the whole's thread: a block to hash, or a mark in the bytes.
    enum class WholeOp { Block, ReadFailed, Keep, Drop };
    struct WholeItem {
        WholeOp op;
        std::size_t block = 0;
    };

    void PartLoop();
    void WholeLoop();
    void Push(Command command);
    void PushWhole(WholeItem item);
    // Waits until the part's thread has done everything pushed so far.
    void WaitParts(std::unique_lock<std::mutex>& lock);

    static constexpr std::size_t kBlock = 256 * 1024;
    static constexpr std::size_t kBlocks = 8;

    const bool whole_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool quit_ = false;
    std::deque<Command> commands_;
    std::uint64_t pushed_ = 0;
    std::uint64_t done_ = 0;
    std::deque<WholeItem> wholeItems_;
    std::uint64_t wholePushed_ = 0;
    std::uint64_t wholeDone_ = 0;
    std::vector<Block> blocks_;
    std::vector<std::size_t> freeBlocks_;
    std::shared_ptr<int> source_;

    // The part's thread's own.
    Sha256 part_;
    bool partFailed_ = false;
    // Written by the part's thread, read under the mutex.
    std::vector<std::optional<Sha256Digest>> parts_;
    std::optional<Sha256Digest> taken_;
    // The whole's thread's own; kept_ is the whole as of the last kept part.
    Sha256 wholeHash_;
    bool wholeFailed_ = false;
    Sha256 kept_;
    bool keptFailed_ = false;

    std::thread partThread_;
    std::thread wholeThread_;
};

}  // namespace quillet
