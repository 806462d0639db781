// SPDX-License-Identifier: GPL-3.0-or-later
// The write-back keeps about half a second of the medium on its way: its
// pace is learnt from ranges that reached the medium over the time the medium
// took for them, and a range found already done is no burst of speed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/ChunkedCopy.h"
#include "files/Progress.h"
#include "files/WriteBack.h"
#include "support/LoopFileSystem.h"
#include "support/TempDir.h"

namespace quillet {
namespace {

using Clock = MediumPace::Clock;
constexpr std::int64_t MiB = 1 << 20;

// One wait, in microseconds from the start: the range was sent, then waited
// for from asked until returned; last: nothing else was on its way.
struct Wait {
    std::int64_t bytes;
    std::int64_t sent;
    std::int64_t asked;
    std::int64_t returned;
    bool last = false;
};

// n ranges of size bytes, all sent at once at sent, each waited for in turn,
// the medium taking each for took microseconds.
std::vector<Wait> Steady(int n, std::int64_t size, std::int64_t sent, std::int64_t took) {
    std::vector<Wait> waits;
    std::int64_t now = sent;
    for (int i = 0; i < n; ++i) {
        waits.push_back({size, sent, now, now + took, i == n - 1});
        now += took;
    }
    return waits;
}

std::vector<Wait> operator+(std::vector<Wait> a, const std::vector<Wait>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct PaceCase {
    const char* name;
    std::vector<Wait> waits;
    std::int64_t window;  // expected, in bytes
};

TEST(MediumPace, WindowFollowsWhatReachedTheMedium) {
    const std::vector<PaceCase> cases = {
        {"nothing waited for yet", {}, WriteBack::kMinInFlight},
        // A stick at 20 MiB/s: half a second of it is less than the least window.
        {"slow stick", Steady(8, 4 * MiB, 0, 200'000), WriteBack::kMinInFlight},
        // Ranges the medium wrote while the first was waited for return at
        // once: their bytes count over the time they took, not as a burst.
        {"ranges found done after a wait",
         std::vector<Wait>{{4 * MiB, 0, 0, 200'000},
                           {4 * MiB, 0, 200'010, 200'020},
                           {4 * MiB, 0, 200'030, 200'040},
                           {4 * MiB, 0, 200'050, 200'060},
                           {4 * MiB, 0, 200'070, 1'000'000, true}},
         WriteBack::kMinInFlight},
        // 100 MiB/s: half a second of it.
        {"medium disk", Steady(10, 4 * MiB, 0, 40'000), 50 * MiB},
        {"fast disk", Steady(20, 4 * MiB, 0, 5'000), WriteBack::kMaxInFlight},
        // The medium idle between two files, while nothing was sent, is not
        // counted as time it took.
        {"idle between files", Steady(5, 4 * MiB, 0, 40'000) + Steady(5, 4 * MiB, 5'000'000, 40'000), 50 * MiB},
        // A medium faster than the copy: every range done when waited for
        // tells nothing of its pace.
        {"only ranges found done",
         std::vector<Wait>{{4 * MiB, 0, 300'000, 300'010, true}, {4 * MiB, 400'000, 700'000, 700'010, true}},
         WriteBack::kMinInFlight},
        // The pace of the last second counts: a disk that slows down (a
        // stick whose cache filled) shrinks the window.
        {"fast, then slow for a second",
         Steady(20, 4 * MiB, 0, 5'000) + Steady(6, 4 * MiB, 100'000, 200'000), WriteBack::kMinInFlight},
        {"slow, then fast for a second",
         Steady(6, 4 * MiB, 0, 200'000) + Steady(100, 4 * MiB, 1'200'000, 10'000), WriteBack::kMaxInFlight},
    };
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point start = Clock::now();
        const auto at = [start](std::int64_t us) { return start + std::chrono::microseconds(us); };
        MediumPace pace;
        for (const Wait& w : c.waits) pace.Waited(w.bytes, at(w.sent), at(w.asked), at(w.returned), w.last);
        EXPECT_NEAR(static_cast<double>(WriteBack::WindowFor(pace.Rate())), static_cast<double>(c.window),
                    static_cast<double>(MiB) / 2);
    }
}

// A copy to a stick that takes 20 MB/s (an XFS image on a throttled loop
// device) keeps about half a second of it on its way, the least window,
// and the bytes counted as done stay that close behind the copy; also after
// a flush from elsewhere (someone runs sync) wrote every range on its way
// before the copy waited for it.
TEST(WriteBackOnASlowStick, KeepsHalfASecondOnItsWay) {
    test::TempDir dir;
    test::LoopFileSystem stick(dir.path(), "xfs", 320 * MiB);
    if (!stick.mounted()) GTEST_SKIP() << "no XFS image: " << stick.error();
    if (!stick.Throttle(20'000'000)) GTEST_SKIP() << "cannot slow the device down: " << stick.error();

    const std::int64_t size = 64 * MiB;
    test::MakeSparseFile(dir / "src", size);
    const int source = ::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC);
    const int target = ::open((stick / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(source, 0);
    ASSERT_GE(target, 0);
    RunHooks hooks;
    ProgressMeter meter(hooks, size);
    WriteBack writeBack;
    writeBack.SetMeter(&meter);
    std::int64_t copied = 0;
    std::int64_t widest = 0;
    std::int64_t mostInFlight = 0;
    std::int64_t mostBehind = 0;
    bool flushed = false;
    meter.OnStep([&](std::int64_t bytes) {
        // As the last step left it.
        widest = std::max(widest, writeBack.Window());
        mostInFlight = std::max(mostInFlight, writeBack.InFlight());
        mostBehind = std::max(mostBehind, copied - meter.Done());
        copied += bytes;
        if (!flushed && copied >= size / 4) flushed = ::fdatasync(target) == 0;
    });
    const WriteBack::File written = writeBack.Begin(target, 0, true);
    std::vector<char> buffer(65536);
    const auto began = Clock::now();
    EXPECT_EQ(CopyChunks(source, target, size, buffer.data(), 65536, &meter, nullptr, &writeBack), CopyResult::Done);
    EXPECT_TRUE(writeBack.WaitFor(written));
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_EQ(meter.Done(), size);
    ::close(source);
    ::close(target);

    EXPECT_TRUE(flushed);
    EXPECT_GT(seconds, 2.0) << "the device was not slowed down";
    EXPECT_EQ(widest, WriteBack::kMinInFlight);
    EXPECT_LE(mostInFlight, WriteBack::kMinInFlight + WriteBack::kKick);
    EXPECT_LE(mostBehind, WriteBack::kMinInFlight + 2 * WriteBack::kKick);
}

// A joined file grows by many small copies, each counted by a meter of its
// own. Their bytes go to the medium together once enough are written, not
// copy by copy; a copy that goes on elsewhere in the file (its end cut
// back) sends what was not sent first. A meter counts only the bytes
// written while it was set.
TEST(WriteBack, SmallCopiesOfOneFileGoTogether) {
    struct Case {
        const char* name;
        bool cutBack;  // the second copy starts inside the first
        std::int64_t inFlight;  // after the second copy
    };
    const std::int64_t small = 64 * 1024;
    const std::vector<Case> cases = {
        {"going on from the end", false, 0},
        {"going on from inside", true, small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const int fd = ::open((dir / "joined").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::vector<char> bytes(static_cast<std::size_t>(WriteBack::kKick), 'q');
        RunHooks hooks;
        WriteBack writeBack;
        WriteBack::File file;
        std::int64_t end = 0;
        // A copy of length bytes onto the file at from, counted by meter.
        auto copy = [&](ProgressMeter& meter, std::int64_t from, std::int64_t length) {
            writeBack.SetMeter(&meter);
            if (file) writeBack.Continue(file, from, true);
            else file = writeBack.Begin(fd, from, true);
            ASSERT_EQ(::pwrite(fd, bytes.data(), static_cast<std::size_t>(length), from), length);
            EXPECT_TRUE(writeBack.Wrote(length));
            end = from + length;
        };
        ProgressMeter first(hooks, small), second(hooks, small), last(hooks, WriteBack::kKick);
        copy(first, 0, small);
        writeBack.SetMeter(nullptr);
        EXPECT_EQ(writeBack.InFlight(), 0) << "a small copy was sent alone";
        copy(second, c.cutBack ? small / 2 : end, small);
        writeBack.SetMeter(nullptr);
        EXPECT_EQ(writeBack.InFlight(), c.inFlight);
        copy(last, end, WriteBack::kKick);
        EXPECT_EQ(writeBack.InFlight(), 2 * small + WriteBack::kKick) << "bytes were left behind";
        EXPECT_TRUE(writeBack.WaitFor(file));
        writeBack.SetMeter(nullptr);
        EXPECT_EQ(writeBack.StateOf(file), WriteBack::State::OnMedium);
        EXPECT_EQ(first.Done(), 0);
        EXPECT_EQ(second.Done(), 0);
        EXPECT_EQ(last.Done(), WriteBack::kKick);
        ::close(fd);
    }
}

}  // namespace
}  // namespace quillet
