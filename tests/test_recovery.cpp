// SPDX-License-Identifier: GPL-3.0-or-later
// Recovery data: the files the encoder writes, held against the par2 tool
// (which must verify and repair with them, and writes the same packets), and
// the reader's check and rebuild, from our files and from par2's.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "files/Progress.h"
#include "recovery/Crc32.h"
#include "recovery/Md5.h"
#include "recovery/Par2Packets.h"
#include "recovery/RecoverySet.h"
#include "recovery/RecoveryWriter.h"
#include "split/SplitPlan.h"
#include "split/SplitRun.h"
#include "support/Jobs.h"
#include "support/Par2.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

using test::Par2;
using test::PatternBytes;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Runs the recovery code on small series written to a temporary folder and compares the outcome
// with bytes kept in memory and with what the par2 tool says of the same files. A test makes a
// series, gets its recovery files from the encoder, a split, par2 or packets built by hand, harms
// something on disk, loads the set, then checks or rebuilds. Folder listings before and after show
// whether a failed or stopped run left a file behind, hidden ones included. Many loops harm one
// part after another in the same folder, so each rebuild must succeed before the next round means
// anything.
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// XOR with a value other than 0 always changes the byte and keeps the file's length, so the damage
// shows only in checksums. The same call twice on one position puts the byte back. The ASSERT
// leaves just this helper: the calling test goes on with an unharmed file.
void Damage(const std::string& path, std::size_t at) {
    std::string bytes = ReadFile(path);
    ASSERT_LT(at, bytes.size());
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    WriteFile(path, bytes);
}

// The sizes decide how many parts there are and how long the last one is: 4 * 5001 + 2 bytes in
// parts of 5001 make five parts, the last of 2 bytes. Tests pick shapes by position in kShapes, so
// a new one belongs at the end.
struct Shape {
    const char* what;
    std::size_t total;
    std::size_t partSize;
};

// Parts not a multiple of 4 long, a short last part, and parts longer than
// 16 KiB (whose ID hashes only their start).
const std::vector<Shape> kShapes = {
    {"4 KiB parts, the last short", 3 * 4096 + 1000, 4096},
    {"parts of 5001 bytes, the last of 2", 4 * 5001 + 2, 5001},
    {"parts past 16 KiB", 3 * 20000 + 7, 20000},
};

// A series in a folder: its parts and, when asked, the recovery files the
// encoder wrote as the parts were given in pieces of `piece` bytes.
struct Series {
    std::string folder;
    // The bytes every part is cut from. They stay in memory, so a test can harm the files on disk
    // and still know what a rebuild must give back or put a part right itself.
    std::string whole;
    std::size_t partSize = 0;
    std::vector<std::string> names;

    Series(std::string in, std::size_t total, std::size_t part, unsigned seed = 1)
        : folder(std::move(in)), whole(PatternBytes(total, seed)), partSize(part) {
        // Part numbers start at 1 while indexes start at 0: n = 1 names x.001, which is names[0]
        // and Part(0).
        for (std::size_t at = 0, n = 1; at < total; at += part, ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "x.%03zu", n);
            // The name has to be in the list before the write below, since Path looks it up there.
            names.push_back(name);
            WriteFile(Path(n - 1), Part(n - 1));
        }
    }
    // substr stops at the end of the bytes, which is what makes the last part short: 13288 bytes
    // in parts of 4096 give a Part(3) of 1000 bytes.
    std::string Part(std::size_t i) const { return whole.substr(i * partSize, partSize); }
    std::string Path(std::size_t i) const { return folder + "/" + names[i]; }
    std::size_t Count() const { return names.size(); }

    // Feeds a new encoder from memory, not from the part files, so what a test did to those does
    // not change the recovery files. Pieces start anew at each part and do not span two. A piece
    // of 0 would never end the inner loop.
    RecoveryWriteStatus Encode(std::size_t piece = 4096, ProgressMeter* meter = nullptr,
                               const RunTuning& tuning = {}) const {
        RecoveryEncoder encoder(folder, RecoveryNamesOf("x"), partSize, tuning);
        for (std::size_t i = 0; i < Count(); ++i) {
            const std::string part = Part(i);
            for (std::size_t at = 0; at < part.size(); at += piece) {
                // The last piece of a part is clipped to what is left: 20000 bytes in pieces of
                // 16383 go in as 16383 and then 3617.
                encoder.Add(reinterpret_cast<const unsigned char*>(part.data()) + at,
                            std::min(piece, part.size() - at));
            }
            encoder.EndPart(names[i]);
        }
        return encoder.Write(meter);
    }
};

class RecoveryTest : public ::testing::Test {
protected:
    // A test gets a fixture object of its own, and so a folder of its own. Tests that go through
    // several shapes make a folder in it for each.
    TempDir dir;
};

TEST_F(RecoveryTest, ParVerifiesOurFilesAndRepairsEachPartLostInTurn) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        // The part sizes in kShapes differ from one another, so they serve as folder names; two
        // shapes with the same part size would collide here.
        const std::string folder = dir / std::to_string(shape.partSize);
        std::filesystem::create_directory(folder);
        const Series series(folder, shape.total, shape.partSize);
        ASSERT_EQ(series.Encode(), RecoveryWriteStatus::Written);
        EXPECT_EQ(Names(folder).count("x.par2"), 1u);
        EXPECT_EQ(Names(folder).count("x.vol0+1.par2"), 1u);
        ASSERT_EQ(Par2(folder, "verify x.par2"), 0);
        for (std::size_t i = 0; i < series.Count(); ++i) {
            std::filesystem::remove(series.Path(i));
            // Shows that par2 does notice the loss, without which the repair below would prove
            // nothing.
            EXPECT_NE(Par2(folder, "verify x.par2"), 0);
            // Must stop the test on failure: there is one recovery block, so a part left
            // unrepaired would make two losses in the next round and fail it for another reason.
            ASSERT_EQ(Par2(folder, "repair x.par2"), 0) << series.names[i];
            EXPECT_EQ(ReadFile(series.Path(i)), series.Part(i)) << series.names[i];
        }
    }
}

TEST_F(RecoveryTest, ParRepairsADamagedPartAndNeedsOnlyTheRecoveryFile) {
    const Shape& shape = kShapes[1];
    const Series series(dir.path(), shape.total, shape.partSize);
    ASSERT_EQ(series.Encode(), RecoveryWriteStatus::Written);
    // Byte 2500 lies in the middle of a part of 5001 bytes. The part keeps its name and length, so
    // par2 has to find the damage by checksum.
    Damage(series.Path(1), 2500);
    ASSERT_EQ(Par2(dir.path(), "repair x.par2"), 0);
    EXPECT_EQ(ReadFile(series.Path(1)), series.Part(1));
    // The index gone: the recovery file carries it too.
    std::filesystem::remove(dir / "x.par2");
    // Part 1 is whole again by now, so this is once more a single loss, which one block covers.
    std::filesystem::remove(series.Path(2));
    ASSERT_EQ(Par2(dir.path(), "repair x.vol0+1.par2"), 0);
    EXPECT_EQ(ReadFile(series.Path(2)), series.Part(2));
}

// One packet cut from a file: the 16 bytes of its type for sorting, and the whole packet with its
// header, so that comparing bytes also compares the length, the packet's hash and the set's ID.
struct RawPacket {
    std::string type;
    std::string bytes;
};

// The packets of a well-formed file, in order.
std::vector<RawPacket> PacketsOf(const std::string& path) {
    const std::string bytes = ReadFile(path);
    std::vector<RawPacket> packets;
    // Walks from header to header without searching for the start of a packet, so it suits files
    // with nothing between packets. Fewer bytes than a header at the end are left out.
    for (std::size_t at = 0; at + par2::kHeaderSize <= bytes.size();) {
        // The length is the 64-bit little-endian number at offset 8 and counts the header too, so
        // adding it to the packet's start gives the start of the next.
        const auto length = static_cast<std::size_t>(
            par2::GetLe64(reinterpret_cast<const unsigned char*>(bytes.data()) + at + 8));
        // A length below the header's size cannot be real, and a 0 would keep the loop on the same
        // spot. The packets read so far are still returned, so callers check the count.
        if (length < par2::kHeaderSize || at + length > bytes.size()) break;
        packets.push_back({bytes.substr(at + 48, 16), bytes.substr(at, length)});
        at += length;
    }
    return packets;
}

// Works on its own copy of the list and keeps the order of what stays, which the comparison by
// position relies on. The creator packet names the program, so it is the one packet that must
// differ.
std::vector<RawPacket> WithoutCreator(std::vector<RawPacket> packets) {
    const std::string creator(par2::kCreatorType.data(), par2::kCreatorType.size());
    std::erase_if(packets, [&](const RawPacket& p) { return p.type == creator; });
    return packets;
}

TEST_F(RecoveryTest, PacketsAreTheOnesParWritesForTheSameSlice) {
    // Every byte of a packet is given by the format: ours and par2's for
    // the same files and slice differ only in who made them.
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        const std::string ours = dir / ("ours" + std::to_string(shape.partSize));
        const std::string theirs = dir / ("theirs" + std::to_string(shape.partSize));
        std::filesystem::create_directory(ours);
        std::filesystem::create_directory(theirs);
        const Series series(ours, shape.total, shape.partSize);
        // The same sizes and the same default seed give the same bytes and names as in the first
        // folder. File IDs and the set's ID are made from these, so any difference would change
        // nearly every packet.
        const Series copy(theirs, shape.total, shape.partSize);
        ASSERT_EQ(series.Encode(), RecoveryWriteStatus::Written);
        std::string names;
        for (const std::string& name : copy.names) names += " " + name;
        // par2 is given the encoder's slice size, since its own choice would cut the parts
        // differently, and one block. The parts are listed by name after the set's name.
        ASSERT_EQ(Par2(theirs, "create -s" + std::to_string(RecoverySliceSize(shape.partSize)) + " -c1 x.par2" + names), 0);
        ASSERT_TRUE(test::Exists(theirs + "/x.vol0+1.par2"));

        const auto ourIndex = PacketsOf(ours + "/x.par2");
        const auto theirIndex = WithoutCreator(PacketsOf(theirs + "/x.par2"));
        // Main, a description and a checksum packet for each part; a creator.
        ASSERT_EQ(ourIndex.size(), 2 + 2 * series.Count());
        ASSERT_EQ(theirIndex.size(), 1 + 2 * series.Count());
        // Goes as far as par2's shorter list: with four parts that is 9 packets against our 10.
        // Our tenth, the creator, is looked at by itself below, which needs it to be the last one
        // in the index.
        for (std::size_t i = 0; i < theirIndex.size(); ++i) {
            EXPECT_EQ(ourIndex[i].type, theirIndex[i].type) << i;
            EXPECT_TRUE(ourIndex[i].bytes == theirIndex[i].bytes) << "packet " << i;
        }
        const std::string creator = ourIndex.back().bytes.substr(par2::kHeaderSize);
        // The text is padded with zero bytes to a multiple of 4, as the format wants of a packet's
        // length, so the comparison ends at the first zero.
        EXPECT_EQ(creator.substr(0, creator.find('\0')), "Created by Quillet 2.0");

        const auto ourRecovery = PacketsOf(ours + "/x.vol0+1.par2");
        const auto theirRecovery = PacketsOf(theirs + "/x.vol0+1.par2");
        // The first packets are taken by position below, which an empty list would not allow.
        ASSERT_FALSE(ourRecovery.empty());
        ASSERT_FALSE(theirRecovery.empty());
        EXPECT_EQ(ourRecovery[0].type, std::string(par2::kRecoveryType.data(), 16));
        EXPECT_TRUE(ourRecovery[0].bytes == theirRecovery[0].bytes);
        // The index again after the block.
        const auto rest = std::vector<RawPacket>(ourRecovery.begin() + 1, ourRecovery.end());
        // Equal counts come first, so that the loop below can use one position for both lists.
        ASSERT_EQ(rest.size(), ourIndex.size());
        for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_TRUE(rest[i].bytes == ourIndex[i].bytes) << i;
    }
}

TEST_F(RecoveryTest, AnyPiecesAndEitherHomeOfTheBlockWriteTheSameFiles) {
    // Parts of 20000 bytes: pieces that cross 16 KiB anywhere, whole parts,
    // and the block gathered in the recovery file instead of memory.
    const Shape& shape = kShapes[2];
    const Series series(dir.path(), shape.total, shape.partSize);
    // The files of this run are the measure for all the others; the loop changes only how the
    // bytes arrive and where the block is gathered.
    ASSERT_EQ(series.Encode(4096), RecoveryWriteStatus::Written);
    const std::string index = ReadFile(dir / "x.par2");
    const std::string recovery = ReadFile(dir / "x.vol0+1.par2");
    struct Way {
        // Sizes beside 16384 try the hash of a part's start: with 16383 the second piece crosses
        // that border, with 16385 the first one passes it by a byte, and with 20000 the whole part
        // comes at once.
        std::size_t piece;
        // With 0 no block fits in memory, so it is gathered in the file; 1 << 30 is far more than
        // the 20000 bytes needed here.
        std::uint64_t memoryLimit;
    };
    for (const Way way : {Way{1, 1u << 30}, Way{16383, 1u << 30}, Way{16385, 1u << 30}, Way{20000, 1u << 30},
                          Way{7, 0}, Way{4096, 0}, Way{20000, 0}}) {
        SCOPED_TRACE("pieces of " + std::to_string(way.piece) + ", in memory up to " + std::to_string(way.memoryLimit));
        RunTuning tuning;
        tuning.recoveryMemoryLimit = way.memoryLimit;
        // The older files go first, so that the comparison cannot pass on what an earlier way
        // wrote.
        std::filesystem::remove(dir / "x.par2");
        std::filesystem::remove(dir / "x.vol0+1.par2");
        ASSERT_EQ(series.Encode(way.piece, nullptr, tuning), RecoveryWriteStatus::Written);
        EXPECT_TRUE(ReadFile(dir / "x.par2") == index);
        EXPECT_TRUE(ReadFile(dir / "x.vol0+1.par2") == recovery);
    }
    // Nothing else was left: no hidden file of the block.
    EXPECT_EQ(Names(dir.path()).size(), series.Count() + 2);

    // Parts that grow: each reaches past what the block holds so far.
    const std::string grow = dir / "grow";
    std::filesystem::create_directory(grow);
    // The longest part comes last: after 7 bytes the block has to grow to 15000 and then to 20000,
    // with the space beyond the shorter parts counting as zeros. The odd length of 7 also ends in
    // half of a 16-bit word.
    const std::vector<std::string> parts = {PatternBytes(7, 1), PatternBytes(15000, 2), PatternBytes(20000, 3)};
    std::vector<std::string> written;
    // The same parts go once into a block in memory and once into one in the file. The second pass
    // writes over the files of the first, hence the copies kept in `written`.
    for (const std::uint64_t limit : {std::uint64_t{1} << 30, std::uint64_t{0}}) {
        RunTuning tuning;
        tuning.recoveryMemoryLimit = limit;
        RecoveryEncoder encoder(grow, RecoveryNamesOf("x"), 20000, tuning);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            WriteFile(grow + "/x.00" + std::to_string(i + 1), parts[i]);
            encoder.Add(reinterpret_cast<const unsigned char*>(parts[i].data()), parts[i].size());
            encoder.EndPart("x.00" + std::to_string(i + 1));
        }
        ASSERT_EQ(encoder.Write(), RecoveryWriteStatus::Written);
        written.push_back(ReadFile(grow + "/x.vol0+1.par2"));
    }
    EXPECT_TRUE(written[0] == written[1]);
    // Checks the files of the last pass, gathered in the file; as both blocks are equal, this
    // speaks for the one in memory too.
    EXPECT_EQ(Par2(grow, "verify x.par2"), 0);
}

TEST_F(RecoveryTest, WhatTheSetCannotHoldWritesNothing) {
    const std::string part = PatternBytes(1000, 3);
    const auto* bytes = reinterpret_cast<const unsigned char*>(part.data());
    struct Case {
        const char* what;
        // Hands the encoder parts up to the point where the set can no longer be right. Write is
        // called by the loop, so an error met in Add or EndPart has to be remembered until then.
        std::function<void(RecoveryEncoder&)> feed;
        RecoveryWriteStatus status;
    };
    const std::vector<Case> cases = {
        {"nothing", [](RecoveryEncoder&) {}, RecoveryWriteStatus::NoParts},
        {"only empty parts", [](RecoveryEncoder& e) { e.EndPart("x.001"); e.EndPart("x.002"); },
         RecoveryWriteStatus::NoParts},
        {"a part longer than announced",
         [&](RecoveryEncoder& e) { e.Add(bytes, 1000); e.EndPart("x.001"); e.Add(bytes, 1000); e.Add(bytes, 1); },
         RecoveryWriteStatus::PartTooLong},
        {"a name with a folder", [&](RecoveryEncoder& e) { e.Add(bytes, 1000); e.EndPart("sub/x.001"); },
         RecoveryWriteStatus::BadName},
        {"the name ..", [&](RecoveryEncoder& e) { e.Add(bytes, 10); e.EndPart(".."); }, RecoveryWriteStatus::BadName},
        {"bytes after the last part", [&](RecoveryEncoder& e) { e.Add(bytes, 1000); e.EndPart("x.001"); e.Add(bytes, 5); },
         RecoveryWriteStatus::Incomplete},
    };
    // Both homes of the block are tried, as the one in the file may already have put something on
    // disk when the error comes, which then has to be removed.
    for (const std::uint64_t limit : {std::uint64_t{1} << 30, std::uint64_t{0}}) {
        RunTuning tuning;
        tuning.recoveryMemoryLimit = limit;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (limit ? " (in memory)" : " (in the file)"));
            // Announces parts of 1000 bytes: exactly 1000 is accepted, and the single byte added
            // after them is what makes a part too long.
            RecoveryEncoder encoder(dir.path(), RecoveryNamesOf("x"), 1000, tuning);
            c.feed(encoder);
            EXPECT_EQ(encoder.Write(), c.status);
            EXPECT_NE(RecoveryWriteMessage(c.status), std::nullopt);
            // No part is written to disk here, so the folder must be quite empty. The encoder
            // still lives at this point: Write itself has to clean up, not the destructor.
            EXPECT_TRUE(Names(dir.path()).empty());
        }
    }
    // The format numbers at most 32768 slices.
    RecoveryEncoder encoder(dir.path(), RecoveryNamesOf("x"), 1);
    for (int i = 0; i < 32768; ++i) {
        // The remainder keeps the pointer inside the 1000 bytes of `part`.
        encoder.Add(bytes + i % 1000, 1);
        encoder.EndPart("x." + std::to_string(i + 1));
    }
    // At exactly 32768 parts nothing is wrong yet. Status gives Written before Write was called,
    // so it means no error so far, not that files exist.
    EXPECT_EQ(encoder.Status(), RecoveryWriteStatus::Written);
    // Part 32769 is the first one too many.
    encoder.Add(bytes, 1);
    encoder.EndPart("x.32769");
    EXPECT_EQ(encoder.Write(), RecoveryWriteStatus::TooManyParts);
    EXPECT_TRUE(Names(dir.path()).empty());
    EXPECT_EQ(RecoveryWriteMessage(RecoveryWriteStatus::Written), std::nullopt);
}

TEST_F(RecoveryTest, AFullDiskLeavesNoFileAndOlderOnesAsTheyWere) {
    // 48 KiB are 49152 bytes, less than the part of 60000 bytes below, whose block is at least as
    // long. The two older files are tiny and fit beside it.
    test::SmallFileSystem small(dir / "small", 48 * 1024);
    // Mounting may not be possible where the tests run; the test is then skipped, not failed.
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs: " << small.error();
    WriteFile(small / "x.par2", "older index");
    WriteFile(small / "x.vol0+1.par2", "older block");
    // One block does not fit.
    const std::string part = PatternBytes(60000, 4);
    for (const std::uint64_t limit : {std::uint64_t{1} << 30, std::uint64_t{0}}) {
        SCOPED_TRACE(limit ? "in memory" : "in the file");
        RunTuning tuning;
        tuning.recoveryMemoryLimit = limit;
        RecoveryEncoder encoder(dir / "small", RecoveryNamesOf("x"), part.size(), tuning);
        encoder.Add(reinterpret_cast<const unsigned char*>(part.data()), part.size());
        encoder.EndPart("x.001");
        EXPECT_EQ(encoder.Write(), RecoveryWriteStatus::WriteFailed);
        // No file under a temporary name may stay. The older index must survive as well, though it
        // is the block that does not fit: a new index beside an older block would describe parts
        // that block was not made from.
        EXPECT_EQ(Names(dir / "small"), (std::set<std::string>{"x.par2", "x.vol0+1.par2"}));
        EXPECT_EQ(ReadFile(small / "x.par2"), "older index");
        EXPECT_EQ(ReadFile(small / "x.vol0+1.par2"), "older block");
    }
}

TEST_F(RecoveryTest, AStopLeavesOlderFilesAndAWriteReplacesThemWhole) {
    const Shape& shape = kShapes[0];
    const Series series(dir.path(), shape.total, shape.partSize);
    WriteFile(dir / "x.par2", "older index");
    WriteFile(dir / "x.vol0+1.par2", "older block");
    RunHooks stop;
    // Asks for a stop from the first question on, so the write ends before either file gets its
    // name.
    stop.stopRequested = [] { return true; };
    ProgressMeter stopped(stop, 1);
    EXPECT_EQ(series.Encode(4096, &stopped), RecoveryWriteStatus::Stopped);
    EXPECT_EQ(ReadFile(dir / "x.par2"), "older index");
    EXPECT_EQ(ReadFile(dir / "x.vol0+1.par2"), "older block");
    // The parts and the two older files, nothing else.
    EXPECT_EQ(Names(dir.path()).size(), series.Count() + 2);

    // The meter counts every byte of both files, as the split plans them.
    std::int64_t done = 0, planned = 0;
    RunHooks hooks;
    hooks.progress = [&](std::int64_t d, std::int64_t p) {
        done = d;
        planned = p;
    };
    // Computed from the part size and the names alone, before any data is seen, which is what lets
    // a split plan its progress. The checks below hold it against both the meter's count and the
    // sizes on disk.
    const auto expected = static_cast<std::int64_t>(RecoveryFilesSize(shape.partSize, series.names));
    {
        ProgressMeter meter(hooks, expected);
        ASSERT_EQ(series.Encode(4096, &meter), RecoveryWriteStatus::Written);
        EXPECT_EQ(meter.Done(), expected);
    }
    // Without this, the plan and the meter could agree with each other and both be wrong.
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(dir / "x.par2") +
                                        std::filesystem::file_size(dir / "x.vol0+1.par2")),
              expected);
    EXPECT_EQ(Par2(dir.path(), "verify x.par2"), 0);
}

TEST_F(RecoveryTest, TheSetDescribesTheParts) {
    const Shape& shape = kShapes[2];
    const Series series(dir.path(), shape.total, shape.partSize);
    ASSERT_EQ(series.Encode(), RecoveryWriteStatus::Written);
    const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
    ASSERT_EQ(set.Status(), RecoveryLoad::Usable);
    // Parts of 20000 bytes are already a multiple of 4 long, so a slice is just as long as a part.
    EXPECT_EQ(set.SliceSize(), 20000u);
    EXPECT_EQ(set.Creator(), "Created by Quillet 2.0");
    ASSERT_EQ(set.Blocks().size(), 1u);
    EXPECT_EQ(set.Blocks()[0].exponent, 0u);
    EXPECT_EQ(set.Blocks()[0].file, dir / "x.vol0+1.par2");
    ASSERT_EQ(set.Files().size(), series.Count());
    for (std::size_t i = 0; i < series.Count(); ++i) {
        SCOPED_TRACE(series.names[i]);
        // Files are kept in the order of their IDs, which are hashes, so a part's number says
        // nothing of its place in the set. Go through Find for the index.
        const auto index = set.Find(series.names[i]);
        ASSERT_TRUE(index);
        const par2::InputFile& file = set.Files()[*index];
        const std::string part = series.Part(i);
        EXPECT_EQ(file.length, part.size());
        EXPECT_EQ(file.md5, Md5Of(part.data(), part.size()));
        // For parts of 20000 bytes this hashes the first 16384; for the last part, 7 bytes long,
        // it is the hash of the whole part.
        EXPECT_EQ(file.md5Of16k, Md5Of(part.data(), std::min<std::size_t>(16384, part.size())));
        ASSERT_EQ(file.slices.size(), 1u);
        std::string slice = part;
        // A slice's checksums cover its full length with zeros after the data: the last part's 7
        // bytes are followed by 19993 zeros. The hash of the whole file above is taken without
        // them.
        slice.resize(set.SliceSize(), '\0');
        EXPECT_EQ(file.slices[0].md5, Md5Of(slice.data(), slice.size()));
        EXPECT_EQ(file.slices[0].crc, Crc32(0, slice.data(), slice.size()));
        EXPECT_EQ(set.Check(*index), FileState::Intact);
    }
    EXPECT_FALSE(set.Find("x.005"));
    // In the order of the IDs.
    for (std::size_t i = 1; i < set.Files().size(); ++i) EXPECT_TRUE(par2::IdBefore(set.Files()[i - 1].id, set.Files()[i].id));
}

TEST_F(RecoveryTest, CheckTellsMissingFromDamaged) {
    const Shape& shape = kShapes[1];
    const Series series(dir.path(), shape.total, shape.partSize);
    ASSERT_EQ(series.Encode(), RecoveryWriteStatus::Written);
    const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
    ASSERT_EQ(set.Status(), RecoveryLoad::Usable);
    // The set is loaded once, before any harm; Check has to look at the disk at each call to give
    // the answers below.
    auto check = [&](std::size_t i) { return set.Check(*set.Find(series.names[i])); };
    std::filesystem::remove(series.Path(0));
    EXPECT_EQ(check(0), FileState::Missing);
    // Something is there under the part's name, but a folder holds no data to read, so it counts
    // as missing and not as damaged.
    std::filesystem::create_directory(series.Path(0));
    EXPECT_EQ(check(0), FileState::Missing);
    // Offset 5000 is the last byte of a part of 5001, which a check that stops early would pass.
    Damage(series.Path(1), 5000);
    EXPECT_EQ(check(1), FileState::Damaged);
    std::filesystem::resize_file(series.Path(2), 5000);
    EXPECT_EQ(check(2), FileState::Damaged);
    // One byte longer: the first 5001 bytes are still right, so the part is damaged by its length
    // alone.
    std::filesystem::resize_file(series.Path(3), 5002);
    EXPECT_EQ(check(3), FileState::Damaged);
    EXPECT_EQ(check(4), FileState::Intact);
}

TEST_F(RecoveryTest, RebuildsEachPartLostOrDamaged) {
    struct Window {
        const char* what;
        // How much of a part is worked out at a time; 0 sets no such limit. Windows of 1000 bytes
        // make 20 rounds of a part of 20000 and leave a shorter last round for parts of 5001.
        std::size_t bytes;
    };
    for (const Window window : {Window{"one window", 0}, Window{"windows of 1000 bytes", 1000}}) {
        for (const Shape& shape : kShapes) {
            SCOPED_TRACE(std::string(shape.what) + ", " + window.what);
            const std::string folder = dir / (std::to_string(shape.partSize) + "-" + std::to_string(window.bytes));
            std::filesystem::create_directory(folder);
            const Series series(folder, shape.total, shape.partSize);
            ASSERT_EQ(series.Encode(), RecoveryWriteStatus::Written);
            const RecoverySet set = RecoverySet::Load(folder, RecoveryNamesOf("x"));
            ASSERT_EQ(set.Status(), RecoveryLoad::Usable);
            for (std::size_t i = 0; i < series.Count(); ++i) {
                const std::size_t index = *set.Find(series.names[i]);
                // Parts are removed and damaged by turns, so both ways to a rebuild are tried:
                // with no file under the name, and with a wrong one to replace.
                if (i % 2 == 0) {
                    std::filesystem::remove(series.Path(i));
                } else {
                    Damage(series.Path(i), series.Part(i).size() / 2);
                }
                // The plan starts at -1, which no run can expect, so a progress hook that is not
                // called fails the test.
                std::int64_t done = 0, planned = -1;
                RunHooks hooks;
                hooks.tuning.rebuildWindow = window.bytes;
                hooks.progress = [&](std::int64_t d, std::int64_t p) {
                    done = d;
                    planned = p;
                };
                ASSERT_EQ(set.Rebuild(index, hooks), RebuildStatus::Rebuilt) << series.names[i];
                EXPECT_EQ(ReadFile(series.Path(i)), series.Part(i)) << series.names[i];
                // The set loaded before the harm is used on: a rebuild changes files, not the set.
                EXPECT_EQ(set.Check(index), FileState::Intact);
                // Each other part read once, and the block, as far as this
                // part reaches in whole words.
                const std::size_t words = series.Part(i).size() + series.Part(i).size() % 2;
                // Starts with the bytes read from the block. For the first part of 5001 this is
                // 5002, plus three parts of 5001 and one of 2: 20007. For the last part of 2 bytes
                // it is 2 from the block and 2 from each of the four others: 10.
                auto expected = static_cast<std::int64_t>(words);
                for (std::size_t j = 0; j < series.Count(); ++j) {
                    if (j != i) expected += static_cast<std::int64_t>(std::min(words, series.Part(j).size()));
                }
                EXPECT_EQ(planned, expected);
                EXPECT_EQ(done, expected);
            }
            // Neither a temporary file nor the damaged part that was replaced may stay behind.
            EXPECT_EQ(Names(folder).size(), series.Count() + 2);
        }
    }
}

TEST_F(RecoveryTest, RebuildsFromParsOwnFiles) {
    // Exponents other than 0 need the constants; slices smaller than a
    // part, several of them lost at once.
    struct Case {
        std::string arguments;
        // The exponents expected of the blocks, in ascending order: -f sets the first and -c how
        // many follow, so -f3 -c4 gives 3, 4, 5 and 6. With slices of 1024 a part of 4096 is four
        // slices, and these four blocks just cover it.
        std::vector<std::uint32_t> exponents;
    };
    const Shape& shape = kShapes[0];
    const std::string slice = std::to_string(RecoverySliceSize(shape.partSize));
    const std::vector<Case> cases = {
        {"-s" + slice + " -c1", {0}},
        {"-s" + slice + " -f5 -c1", {5}},
        {"-s" + slice + " -c3", {0, 1, 2}},
        {"-s1024 -f3 -c4", {3, 4, 5, 6}},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.arguments);
        const std::string folder = dir / std::to_string(n);
        std::filesystem::create_directory(folder);
        const Series series(folder, shape.total, shape.partSize, 9);
        std::string names;
        for (const std::string& name : series.names) names += " " + name;
        ASSERT_EQ(Par2(folder, "create " + c.arguments + " x.par2" + names), 0);
        const RecoverySet set = RecoverySet::Load(folder, RecoveryNamesOf("x"));
        ASSERT_EQ(set.Status(), RecoveryLoad::Usable);
        // rfind from position 0 matches at the very start only. The version that par2 adds after
        // its name is left open.
        EXPECT_EQ(set.Creator().rfind("Created by par2cmdline", 0), 0u);
        std::vector<std::uint32_t> exponents;
        for (const RecoveryBlock& block : set.Blocks()) exponents.push_back(block.exponent);
        EXPECT_EQ(exponents, c.exponents);
        for (std::size_t i = 0; i < series.Count(); ++i) {
            const std::size_t index = *set.Find(series.names[i]);
            std::filesystem::remove(series.Path(i));
            // The set has to be whole again for the next part, as the cases with one block cannot
            // stand two losses.
            ASSERT_EQ(set.Rebuild(index), RebuildStatus::Rebuilt) << series.names[i];
            EXPECT_EQ(ReadFile(series.Path(i)), series.Part(i)) << series.names[i];
        }
    }
}

// What a user loses of a series and its recovery files.
struct Loss {
    const char* what;
    std::vector<std::size_t> lost;     // parts deleted
    std::vector<std::size_t> flipped;  // a byte flipped in the middle
    std::vector<std::size_t> cut;      // cut to a third
    std::vector<std::size_t> zeroed;   // 3000 bytes zeroed from a quarter on
    bool volumeLost;                   // the first recovery volume by name deleted
    // Indexed by the set's place in the test's own list, so the order of the sets and of these
    // three answers must stay in step.
    bool rebuilt[3];                   // with each of the sets below
};

// The offsets below are meant for parts of 40000 bytes. With slices of 10000, a flip at 20000
// costs the third slice, a cut to 13333 bytes costs three slices of four, and the zeros from 10000
// to 12999 cost the second. A part must not be listed both as lost and as harmed, since the
// removed file could not be opened.
void Inflict(const std::string& folder, const std::vector<std::string>& names, const Loss& loss) {
    for (const std::size_t i : loss.lost) std::filesystem::remove(folder + "/" + names[i]);
    for (const std::size_t i : loss.flipped) Damage(folder + "/" + names[i], 20000);
    for (const std::size_t i : loss.cut) std::filesystem::resize_file(folder + "/" + names[i], 40000 / 3);
    for (const std::size_t i : loss.zeroed) {
        std::string bytes = ReadFile(folder + "/" + names[i]);
        bytes.replace(10000, 3000, std::string(3000, '\0'));
        WriteFile(folder + "/" + names[i], bytes);
    }
    if (loss.volumeLost) {
        std::set<std::string> volumes;
        for (const std::string& name : Names(folder))
            if (name.rfind("x.vol", 0) == 0) volumes.insert(name);
        // With a single volume nothing would be left to repair from, and the case would no longer
        // test what it says.
        ASSERT_GE(volumes.size(), 2u);
        // The names are sorted, so this is the volume that starts at the lowest exponent.
        std::filesystem::remove(folder + "/" + *volumes.begin());
    }
}

// Sets made by par2 of slices smaller than a part (its own choice of 2000
// slices, and a quarter part) and several blocks, spread over volumes:
// every loss the blocks cover is rebuilt at once, each file checked, as
// par2 repairs it from the same files; a loss beyond them writes nothing,
// and par2 fails too.
TEST_F(RecoveryTest, RebuildsWhatParRepairsFromParsSets) {
    // The ten parts hold 400000 bytes. With slices of 10000 these are 40 slices, and 8 blocks
    // stand for two parts of four slices.
    const std::vector<std::string> sets = {"-r10 -n3", "-s10000 -c8 -n3", "-r30 -n3"};  // 1, 2, 3 parts' worth
    // For the second set, with 8 blocks: two parts lost cost 8 slices and are rebuilt, three cost
    // 12 and are not, and a lost part with a flip in another costs 5. The first set covers one
    // part's worth, so there the added flip is already too much.
    const std::vector<Loss> losses = {
        {"one part lost", {3}, {}, {}, {}, false, {true, true, true}},
        {"two parts lost", {1, 6}, {}, {}, {}, false, {false, true, true}},
        {"three parts lost", {0, 4, 9}, {}, {}, {}, false, {false, false, true}},
        {"a byte flipped in four parts", {}, {1, 3, 5, 7}, {}, {}, false, {true, true, true}},
        {"a part cut short, a block zeroed in another", {}, {}, {2}, {5}, false, {true, true, true}},
        {"a volume lost, two parts flipped", {}, {4, 8}, {}, {}, true, {true, true, true}},
        {"a part lost and another flipped", {0}, {5}, {}, {}, false, {false, true, true}},
    };
    for (std::size_t n = 0; n < sets.size(); ++n) {
        const std::string made = dir / ("made" + std::to_string(n));
        std::filesystem::create_directory(made);
        const Series series(made, 10 * 40000, 40000, 7);
        std::string names;
        for (const std::string& name : series.names) names += " " + name;
        ASSERT_EQ(Par2(made, "create " + sets[n] + " x.par2" + names), 0) << sets[n];
        for (std::size_t l = 0; l < losses.size(); ++l) {
            const Loss& loss = losses[l];
            SCOPED_TRACE(sets[n] + ": " + loss.what);
            const std::string ours = dir / ("ours" + std::to_string(n) + "-" + std::to_string(l));
            const std::string theirs = dir / ("theirs" + std::to_string(n) + "-" + std::to_string(l));
            // The set is made once by par2 and then copied for each loss, so `made` stays whole
            // and both sides start from the same bytes.
            std::filesystem::copy(made, ours);
            std::filesystem::copy(made, theirs);
            Inflict(ours, series.names, loss);
            Inflict(theirs, series.names, loss);
            // Holds the table itself against par2: if an expected answer is wrong, it shows here
            // and not as an error of our rebuild.
            EXPECT_EQ(Par2(theirs, "repair x.par2") == 0, loss.rebuilt[n]) << "par2 repair";

            const RecoverySet set = RecoverySet::Load(ours, RecoveryNamesOf("x"));
            ASSERT_EQ(set.Status(), RecoveryLoad::Usable);
            std::vector<std::size_t> bad;
            // Collects indexes in the set, gathered in the order of the names and so not sorted.
            for (std::size_t i = 0; i < series.Count(); ++i)
                if (set.Check(*set.Find(series.names[i])) != FileState::Intact) bad.push_back(*set.Find(series.names[i]));
            ASSERT_FALSE(bad.empty());
            const std::set<std::string> before = Names(ours);
            std::vector<RebuiltFile> rebuilt;
            // One damaged file is asked for, but the blocks are solved for all lost slices
            // together, so the result must name every bad file. The files are made but do not yet
            // stand under the parts' names; Publish does that.
            const RebuildStatus status = set.RebuildAll(bad.front(), {}, rebuilt);
            if (!loss.rebuilt[n]) {
                EXPECT_EQ(status, RebuildStatus::NotEnough);
                EXPECT_TRUE(rebuilt.empty());
                // Compares the names themselves, so a file left behind would show as well as one
                // removed.
                EXPECT_EQ(Names(ours), before);
                continue;
            }
            ASSERT_EQ(status, RebuildStatus::Rebuilt);
            std::vector<std::size_t> named;
            for (RebuiltFile& file : rebuilt) {
                named.push_back(file.index);
                EXPECT_EQ(set.Publish(file, nullptr), RebuildStatus::Rebuilt);
            }
            std::sort(named.begin(), named.end());
            // Both lists are in orders of their own, so they are sorted before being compared.
            std::sort(bad.begin(), bad.end());
            EXPECT_EQ(named, bad);
            for (std::size_t i = 0; i < series.Count(); ++i)
                EXPECT_TRUE(ReadFile(ours + "/" + series.names[i]) == series.Part(i)) << series.names[i];
            // par2 has the last word: besides our own comparison, it must find the rebuilt parts
            // good.
            EXPECT_EQ(Par2(ours, "verify x.par2"), 0);
        }
    }
}

// The split's own data for N lost parts, N = 1, 2, 3: slices of a quarter
// part, 4N blocks in volumes named as par2 names them; par2 verifies the
// files, and every loss is rebuilt by us exactly where par2 repairs it.
TEST_F(RecoveryTest, TheSplitsDataRebuildsAsManyPartsAsAskedAsParDoes) {
    // There are 4N blocks and four slices to a part. Six flips cost 6 slices: too many for 4
    // blocks, few enough for 8. The cut costs 3 and the zeros 1, just the 4 of N = 1. The first
    // volume holds one block, so for N = 1 its loss leaves 3, too few for a lost part.
    const std::vector<Loss> losses = {
        {"one part lost", {3}, {}, {}, {}, false, {true, true, true}},
        {"two parts lost", {1, 6}, {}, {}, {}, false, {false, true, true}},
        {"three parts lost", {0, 4, 9}, {}, {}, {}, false, {false, false, true}},
        {"a byte flipped in two parts", {}, {2, 7}, {}, {}, false, {true, true, true}},
        {"a byte flipped in six parts", {}, {0, 2, 4, 6, 8, 9}, {}, {}, false, {false, true, true}},
        {"a part cut short, a block zeroed in another", {}, {}, {2}, {5}, false, {true, true, true}},
        {"a volume lost, a part lost", {5}, {}, {}, {}, true, {false, true, true}},
        {"a volume lost, two parts flipped", {}, {4, 8}, {}, {}, true, {true, true, true}},
    };
    // In a volume's name the first number is its first exponent and the second how many blocks it
    // holds. The counts add up to 4N: 1 + 2 + 1 = 4, 1 + 2 + 4 + 1 = 8, and 1 + 2 + 4 + 5 = 12.
    const std::vector<std::vector<std::string>> volumes = {
        {"x.vol0+1.par2", "x.vol1+2.par2", "x.vol3+1.par2"},
        {"x.vol0+1.par2", "x.vol1+2.par2", "x.vol3+4.par2", "x.vol7+1.par2"},
        {"x.vol00+1.par2", "x.vol01+2.par2", "x.vol03+4.par2", "x.vol07+5.par2"},
    };
    // Ten full parts and an eleventh of 1234 bytes, shorter than a slice.
    const std::size_t size = 10 * 40000 + 1234;
    for (std::uint32_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE("N = " + std::to_string(n));
        const std::string made = dir / ("made" + std::to_string(n));
        std::filesystem::create_directory(made);
        const std::string bytes = PatternBytes(size, 20 + n);
        WriteFile(made + "/in", bytes);
        SplitJob job = test::SplitJobFor(made + "/in", made + "/x", static_cast<std::int64_t>(size), 40000);
        job.writeRecovery = true;
        job.recoveryParts = n;
        const SplitResult result = RunSplit(job);
        ASSERT_EQ(result.status, SplitStatus::Done);
        ASSERT_EQ(result.recovery, RecoveryWriteStatus::Written);
        // The source goes, so that the listing below has just what the split wrote, and so that it
        // is not copied with each loss.
        std::filesystem::remove(made + "/in");
        std::vector<std::string> names;
        for (int i = 1; i <= 11; ++i) names.push_back("x" + PartSuffix(i));
        std::set<std::string> expected(names.begin(), names.end());
        expected.insert("x.par2");
        expected.insert(volumes[n - 1].begin(), volumes[n - 1].end());
        EXPECT_EQ(Names(made), expected);
        EXPECT_EQ(Par2(made, "verify x.par2"), 0);
        const RecoverySet set = RecoverySet::Load(made, RecoveryNamesOf("x"));
        ASSERT_EQ(set.Status(), RecoveryLoad::Usable);
        // A quarter of 40000.
        EXPECT_EQ(set.SliceSize(), 10000u);
        EXPECT_EQ(set.Blocks().size(), 4 * n);

        for (std::size_t l = 0; l < losses.size(); ++l) {
            const Loss& loss = losses[l];
            SCOPED_TRACE(loss.what);
            const std::string ours = dir / ("ours" + std::to_string(n) + "-" + std::to_string(l));
            const std::string theirs = dir / ("theirs" + std::to_string(n) + "-" + std::to_string(l));
            std::filesystem::copy(made, ours);
            std::filesystem::copy(made, theirs);
            Inflict(ours, names, loss);
            Inflict(theirs, names, loss);
            const bool rebuilt = loss.rebuilt[n - 1];
            EXPECT_EQ(Par2(theirs, "repair x.par2") == 0, rebuilt) << "par2 repair";

            // Loaded after the harm, as a lost volume must be lacking from the blocks this set
            // counts on.
            const RecoverySet hurt = RecoverySet::Load(ours, RecoveryNamesOf("x"));
            std::vector<std::size_t> bad;
            for (const std::string& name : names)
                if (hurt.Check(*hurt.Find(name)) != FileState::Intact) bad.push_back(*hurt.Find(name));
            ASSERT_FALSE(bad.empty());
            std::vector<RebuiltFile> files;
            EXPECT_EQ(hurt.RebuildAll(bad.front(), {}, files), rebuilt ? RebuildStatus::Rebuilt : RebuildStatus::NotEnough);
            // Either every bad part comes back or none: a partial result would leave the user with
            // a series that looks mended.
            EXPECT_EQ(files.size(), rebuilt ? bad.size() : 0u);
            for (RebuiltFile& file : files) EXPECT_EQ(hurt.Publish(file, nullptr), RebuildStatus::Rebuilt);
            if (!rebuilt) continue;
            // substr clips the last part to its 1234 bytes.
            for (std::size_t i = 0; i < names.size(); ++i)
                EXPECT_TRUE(ReadFile(ours + "/" + names[i]) == bytes.substr(i * 40000, 40000)) << names[i];
        }
    }
}

TEST_F(RecoveryTest, WithoutEnoughDataNoFileIsWritten) {
    const Shape& shape = kShapes[1];
    const Series series(dir.path(), shape.total, shape.partSize);
    ASSERT_EQ(series.Encode(), RecoveryWriteStatus::Written);
    const std::string block = ReadFile(dir / "x.vol0+1.par2");
    // Loads the set anew at each call, from whatever recovery files are there at the time.
    auto index = [&](std::size_t i) {
        const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
        return *set.Find(series.names[i]);
    };
    // Kept for the sets loaded later as well: the order follows the IDs in the packets, which harm
    // to the parts does not change.
    const std::size_t first = index(0);
    const std::set<std::string> all = Names(dir.path());

    {  // Two parts gone, one block.
        std::filesystem::remove(series.Path(0));
        // Only this second part is put back at the end of the block. The first one stays away
        // until the last lines, so each case below adds one more trouble to a part already lost.
        std::filesystem::remove(series.Path(3));
        const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
        EXPECT_EQ(set.Rebuild(first), RebuildStatus::NotEnough);
        // Both removed parts are still away and nothing new has appeared.
        EXPECT_EQ(Names(dir.path()).size(), all.size() - 2);
        WriteFile(series.Path(3), series.Part(3));
    }
    {  // Another part damaged: the first result is wrong, the slices'
       // checksums find the damage, and two lost slices are more than one block.
        Damage(series.Path(2), 17);
        const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
        EXPECT_EQ(set.Rebuild(first), RebuildStatus::NotEnough);
        EXPECT_EQ(Names(dir.path()).size(), all.size() - 1);
        WriteFile(series.Path(2), series.Part(2));
    }
    {  // Another part of another length.
        std::filesystem::resize_file(series.Path(1), 5000);
        const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
        EXPECT_EQ(set.Rebuild(first), RebuildStatus::NotEnough);
        WriteFile(series.Path(1), series.Part(1));
    }
    {  // A damaged block is not trusted.
        // Offset 100 lies in the block's own packet, which comes first in the file, so that
        // packet's hash no longer fits. The copy of the index behind it is still read.
        Damage(dir / "x.vol0+1.par2", 100);
        const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
        EXPECT_EQ(set.Status(), RecoveryLoad::Usable);
        EXPECT_TRUE(set.Blocks().empty());
        EXPECT_EQ(set.Rebuild(first), RebuildStatus::NotEnough);
        EXPECT_EQ(Names(dir.path()).size(), all.size() - 1);
    }
    {  // No recovery file: the index still describes, nothing rebuilds.
        std::filesystem::remove(dir / "x.vol0+1.par2");
        const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
        EXPECT_EQ(set.Status(), RecoveryLoad::Usable);
        EXPECT_EQ(set.Rebuild(first), RebuildStatus::NotEnough);
        EXPECT_EQ(set.Check(index(1)), FileState::Intact);
    }
    WriteFile(dir / "x.vol0+1.par2", block);
    // The same loss with the good block back must be rebuilt; this shows that the refusals above
    // came from the added trouble and not from the test's setup.
    const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
    ASSERT_EQ(set.Rebuild(first), RebuildStatus::Rebuilt);
    EXPECT_EQ(ReadFile(series.Path(0)), series.Part(0));
}

TEST_F(RecoveryTest, ReadsWhatIsWholeWhereverItLies) {
    const Shape& shape = kShapes[0];
    const Series series(dir.path(), shape.total, shape.partSize);
    ASSERT_EQ(series.Encode(), RecoveryWriteStatus::Written);
    const std::string index = ReadFile(dir / "x.par2");
    const std::string recovery = ReadFile(dir / "x.vol0+1.par2");
    // The end of the first packet in the recovery file: what comes before the block's data, then
    // one slice. One byte less, and the packet is not whole.
    const std::size_t blockEnd = par2::kRecoveryDataOffset + RecoverySliceSize(shape.partSize);
    struct Case {
        const char* what;
        std::string index;  // none when empty
        std::string recovery;
        bool block;
    };
    const std::vector<Case> cases = {
        {"the index alone lost", "", recovery, true},
        // Cut inside the copy of the index: the index file has the rest.
        {"the recovery file cut short", index, recovery.substr(0, blockEnd + 300), true},
        {"the recovery file cut inside its block", index, recovery.substr(0, blockEnd - 1), false},
        // Bytes before and between packets; the index's main packet damaged.
        {"packets shifted and one damaged",
         "abc" + index.substr(0, 100) + "Z" + index.substr(101), "\x01\x02" + recovery, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed each time, as the case without an index must not find the one written by the
        // case before.
        std::filesystem::remove(dir / "x.par2");
        if (!c.index.empty()) WriteFile(dir / "x.par2", c.index);
        WriteFile(dir / "x.vol0+1.par2", c.recovery);
        const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
        ASSERT_EQ(set.Status(), RecoveryLoad::Usable);
        EXPECT_EQ(set.Files().size(), series.Count());
        EXPECT_EQ(set.Blocks().size(), c.block ? 1u : 0u);
        std::filesystem::remove(series.Path(1));
        EXPECT_EQ(set.Rebuild(*set.Find("x.002")), c.block ? RebuildStatus::Rebuilt : RebuildStatus::NotEnough);
        // Without the block the part stays away, so it is put back by hand: the comparison below
        // then holds in both cases and the next one starts from a whole series.
        if (!c.block) WriteFile(series.Path(1), series.Part(1));
        EXPECT_EQ(ReadFile(series.Path(1)), series.Part(1));
    }
    // Files of another series and other files beside it are not read.
    std::filesystem::remove(dir / "x.par2");
    // Both files hold good packets, so it is by name alone that they are passed over: one belongs
    // to a series xy, the other does not end in .par2.
    std::filesystem::rename(dir / "x.vol0+1.par2", dir / "xy.vol0+1.par2");
    WriteFile(dir / "x.vol0+1.txt", recovery);
    EXPECT_EQ(RecoverySet::Load(dir.path(), RecoveryNamesOf("x")).Status(), RecoveryLoad::NoFiles);
    // Now there is a file of the right name, but its first packet, the main one, is longer than
    // 100 bytes: 64 of header, 12 and four IDs of 16 make 140. Found files without a usable set
    // are told apart from no files.
    WriteFile(dir / "x.par2", index.substr(0, 100));
    EXPECT_EQ(RecoverySet::Load(dir.path(), RecoveryNamesOf("x")).Status(), RecoveryLoad::NoSet);
}

TEST_F(RecoveryTest, HostileFilesAreReadInTimeLinearInTheirSizeAndHearAStop) {
    const Shape& shape = kShapes[0];
    const Series series(dir.path(), shape.total, shape.partSize);
    constexpr std::size_t kSize = 4 << 20;
    constexpr std::size_t kChunk = 1 << 20;  // the reader's
    for (const char* kind : {"magic", "rest", "main"}) {
        SCOPED_TRACE(kind);
        WriteFile(dir / "x.par2", test::HostilePar2(kind, kSize));
        // The stop is asked once a chunk's worth of bytes is read or
        // hashed: what it is asked tells what the reading cost.
        int asked = 0;
        RunHooks hooks;
        hooks.stopRequested = [&asked] {
            ++asked;
            return false;
        };
        EXPECT_EQ(RecoverySet::Load(dir.path(), RecoveryNamesOf("x"), true, hooks).Status(), RecoveryLoad::NoSet);
        // For 4 MiB and chunks of 1 MiB, at least 4 questions, or some stretch was read without
        // asking, and at most 42. Hashing the rest of the file anew from each possible packet
        // would go far past that, so the count stands in for a clock.
        EXPECT_GE(asked, static_cast<int>(kSize / kChunk));
        EXPECT_LE(asked, static_cast<int>(10 * kSize / kChunk + 2));
        for (const int stopAt : {1, 3}) {
            asked = 0;
            // Says yes at the first or the third question. The count must stay there afterwards:
            // once told to stop, the reader asks no more and reads no further.
            hooks.stopRequested = [&asked, stopAt] { return ++asked >= stopAt; };
            EXPECT_EQ(RecoverySet::Load(dir.path(), RecoveryNamesOf("x"), true, hooks).Status(), RecoveryLoad::Stopped);
            EXPECT_EQ(asked, stopAt);
        }
    }
    // A set after such a stretch in another file of the series is still read.
    ASSERT_EQ(series.Encode(), RecoveryWriteStatus::Written);
    // The good packets come after 4 MiB of such a stretch, so the reader must get through it and
    // still find them.
    WriteFile(dir / "x.vol0+1.par2", test::HostilePar2("rest", kSize) + ReadFile(dir / "x.vol0+1.par2"));
    const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
    ASSERT_EQ(set.Status(), RecoveryLoad::Usable);
    EXPECT_EQ(set.Files().size(), series.Count());
}

TEST_F(RecoveryTest, AnotherCopyOfABlockRebuildsWhereTheFirstDoesNot) {
    const Shape& shape = kShapes[1];
    const Series series(dir.path(), shape.total, shape.partSize);
    ASSERT_EQ(series.Encode(), RecoveryWriteStatus::Written);
    const std::string index = ReadFile(dir / "x.par2");
    Md5Digest setId;
    // The set's ID is the 16 bytes at offset 32 of a packet's header; all packets of a set carry
    // the same one, so the first will do.
    std::copy_n(index.begin() + 32, setId.size(), setId.begin());
    // Whole packets of the block's exponent, of the set, but not what the
    // parts make; in the index, which is read first.
    std::string garbage;
    par2::PutLe32(garbage, 0);
    garbage += PatternBytes(RecoverySliceSize(shape.partSize), 9);
    // Packet builds a proper header around the noise, so hash, set and length all fit. Reading
    // cannot tell it from the real block; only the rebuilt part's checksum can.
    const std::string forged = par2::Packet(setId, par2::kRecoveryType, garbage);
    struct Case {
        const char* what;
        std::string index;
        bool rebuilt;
    };
    const std::vector<Case> cases = {
        {"a forged copy before the block", index + forged, true},
        {"two forged copies", index + forged + forged, true},
        {"only forged copies", index + forged, false},
    };
    const std::string recovery = ReadFile(dir / "x.vol0+1.par2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "x.par2", c.index);
        if (c.rebuilt) WriteFile(dir / "x.vol0+1.par2", recovery);
        else std::filesystem::remove(dir / "x.vol0+1.par2");
        Damage(series.Path(2), 40);
        const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
        ASSERT_EQ(set.Status(), RecoveryLoad::Usable);
        // Copies with the same exponent count as one block, since they could replace just one lost
        // slice between them.
        ASSERT_EQ(set.Blocks().size(), 1u);
        // Holds even when the forged copy is the only one: the answer rests on how many slices are
        // lost and how many blocks there are, not on what a block holds.
        EXPECT_TRUE(set.CanRebuild(*set.Find("x.003")));
        std::string kept;
        // With two forged copies in front, the rebuild has to go on to the third before the result
        // fits. If none fits, the answer is Mismatch, not NotEnough, as there were blocks enough.
        EXPECT_EQ(set.Rebuild(*set.Find("x.003"), {}, &kept),
                  c.rebuilt ? RebuildStatus::Rebuilt : RebuildStatus::Mismatch);
        if (c.rebuilt) {
            EXPECT_EQ(ReadFile(series.Path(2)), series.Part(2));
            // Removes the file that the rebuild named in `kept`, so it does not pile up from case
            // to case.
            std::filesystem::remove(kept);
        } else {
            // A result that does not fit must not take the damaged part's place; the part is then
            // put right by hand for the next case.
            EXPECT_NE(ReadFile(series.Path(2)), series.Part(2));
            WriteFile(series.Path(2), series.Part(2));
        }
    }
}

TEST_F(RecoveryTest, AStoppedRebuildNamesNothing) {
    const Shape& shape = kShapes[2];
    const Series series(dir.path(), shape.total, shape.partSize);
    ASSERT_EQ(series.Encode(), RecoveryWriteStatus::Written);
    const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
    Damage(series.Path(0), 10);
    const std::string damaged = ReadFile(series.Path(0));
    RunHooks hooks;
    hooks.stopRequested = [] { return true; };
    EXPECT_EQ(set.Rebuild(*set.Find("x.001"), hooks), RebuildStatus::Stopped);
    // The damaged part stays as it was, since a user may still want what is good in it.
    EXPECT_EQ(ReadFile(series.Path(0)), damaged);
    EXPECT_EQ(Names(dir.path()).size(), series.Count() + 2);
    // A folder where the part would go is left alone.
    std::filesystem::remove(series.Path(0));
    std::filesystem::create_directory(series.Path(0));
    // Check calls a folder in this place missing, so the rebuild starts, but a file cannot take a
    // folder's name. The folder must outlive the attempt.
    EXPECT_EQ(set.Rebuild(*set.Find("x.001")), RebuildStatus::NotCreated);
    EXPECT_TRUE(std::filesystem::is_directory(series.Path(0)));
}

// A set of one file, made by hand as the packets say: its index file. The
// checksum packet holds 4 bytes after the ID: what 20 bytes a slice make
// when a count of slices wraps around.
std::string HandMadeIndex(std::uint64_t slice, const par2::InputFile& file) {
    const std::string main = par2::MainBody(slice, {file.id});
    // The format defines the set's ID as the hash of the main packet's body, so it changes with
    // the slice size and has to be worked out here for each set.
    const Md5Digest setId = Md5Of(main.data(), main.size());
    const std::string checksums = std::string(reinterpret_cast<const char*>(file.id.data()), 16) + "abcd";
    return par2::Packet(setId, par2::kMainType, main) +
           par2::Packet(setId, par2::kFileDescriptionType, par2::FileDescriptionBody(file)) +
           par2::Packet(setId, par2::kSliceChecksumType, checksums);
}

TEST_F(RecoveryTest, SetsBeyondTheFormatAreRefused) {
    par2::InputFile file;
    file.name = "x.001";
    file.length = 100;
    struct Case {
        const char* what;
        // The format wants slices of a multiple of 4 bytes and more than 0; 102 breaks the first
        // rule and 0 the second, where counting slices would also divide by 0.
        std::uint64_t slice;
        // Decides the number of slices: 4 * 32769 bytes in slices of 4 are one slice more than the
        // 32768 the format allows.
        std::uint64_t length;
    };
    for (const Case c : {Case{"a slice of 0", 0, 100}, Case{"a slice not of whole words", 102, 100},
                         Case{"more slices than the constants", 4, 4 * 32769},
                         // 20 times the slices is 4 more than 2^64.
                         Case{"slices past any count", 4, 4 * 922337203685477581u}}) {
        SCOPED_TRACE(c.what);
        file.length = c.length;
        // The ID is made from the length among other things, so it is renewed for each case;
        // otherwise the description could be turned down for its ID and not for the bound under
        // test.
        file.id = par2::FileId(file.md5Of16k, file.length, file.name);
        WriteFile(dir / "x.par2", HandMadeIndex(c.slice, file));
        EXPECT_EQ(RecoverySet::Load(dir.path(), RecoveryNamesOf("x")).Status(), RecoveryLoad::Unsupported);
    }
    // At the bound, the set is whole.
    file.length = 4 * 32768;
    file.id = par2::FileId(file.md5Of16k, file.length, file.name);
    WriteFile(dir / "x.par2", HandMadeIndex(4, file));
    const RecoverySet set = RecoverySet::Load(dir.path(), RecoveryNamesOf("x"));
    EXPECT_EQ(set.Status(), RecoveryLoad::Usable);
    // The set has no blocks, so being usable is not enough to rebuild from.
    EXPECT_EQ(set.Rebuild(0), RebuildStatus::NotEnough);
}

TEST_F(RecoveryTest, NamesThatLeaveTheFolderAreNeverOpened) {
    // A set made by hand whose one file is named outside the folder.
    const std::string folder = dir / "set";
    std::filesystem::create_directory(folder);
    const std::string content = PatternBytes(100, 5);
    WriteFile(dir / "victim", content);
    par2::InputFile file;
    file.name = "../victim";
    file.length = content.size();
    // The content is shorter than 16 KiB, so the hash of its start and the hash of the whole are
    // the same.
    file.md5 = file.md5Of16k = Md5Of(content.data(), content.size());
    file.id = par2::FileId(file.md5Of16k, file.length, file.name);
    const std::string main = par2::MainBody(100, {file.id});
    const Md5Digest setId = Md5Of(main.data(), main.size());
    // With one file of one slice and exponent 0 the block is simply the file's data. The set thus
    // holds all that a rebuild would need, and only the name stands in the way.
    std::string block = content;
    std::string body;
    par2::PutLe32(body, 0);
    body += block;
    WriteFile(folder + "/x.par2", par2::Packet(setId, par2::kMainType, main) +
                                      par2::Packet(setId, par2::kFileDescriptionType, par2::FileDescriptionBody(file)) +
                                      par2::Packet(setId, par2::kRecoveryType, body));
    // The file goes before the set is used, so if it is there again at the end, the rebuild wrote
    // outside the folder.
    std::filesystem::remove(dir / "victim");
    const RecoverySet set = RecoverySet::Load(folder, RecoveryNamesOf("x"));
    // The set loads all the same: a bad name is held against the one file by Check and Rebuild,
    // not against the whole set.
    ASSERT_EQ(set.Status(), RecoveryLoad::Usable);
    ASSERT_EQ(set.Files().size(), 1u);
    EXPECT_EQ(set.Check(0), FileState::BadName);
    EXPECT_EQ(set.Rebuild(0), RebuildStatus::Unsupported);
    EXPECT_FALSE(test::Exists(dir / "victim"));
}

}  // namespace
}  // namespace quillet
