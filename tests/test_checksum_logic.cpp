// SPDX-License-Identifier: GPL-3.0-or-later
// The sums without a window: SHA-256 itself, the hasher that follows a
// copy, the list's text both ways, and the join's check of a series.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "files/Sha256.h"
#include "join/ChecksumCheck.h"
#include "join/JoinRun.h"
#include "split/ChecksumFile.h"
#include "split/SplitRun.h"
#include "support/Jobs.h"
#include "support/OtherProcess.h"
#include "support/ScriptedUser.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"

namespace quillet {
namespace {

using test::PatternBytes;
using test::ReadFile;
using test::WriteFile;

std::string Hex(const std::string& bytes) {
    Sha256 hash;
    hash.Update(bytes.data(), bytes.size());
    return HexOf(hash.Final());
}

TEST(Sha256, KnownDigestsAndHex) {
    EXPECT_EQ(Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto digest = DigestFromHex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    ASSERT_TRUE(digest);
    EXPECT_EQ(HexOf(*digest), Hex("abc"));
    EXPECT_FALSE(DigestFromHex("ba7816bf"));
    EXPECT_FALSE(DigestFromHex(std::string(63, 'a') + "g"));
    // A copy of a running hash goes on by itself.
    Sha256 a;
    a.Update("ab", 2);
    Sha256 b(a);
    a.Update("c", 1);
    b.Update("x", 1);
    EXPECT_EQ(HexOf(a.Final()), Hex("abc"));
    EXPECT_EQ(HexOf(b.Final()), Hex("abx"));
}

// Ranges handed over as a copy would (uneven steps, parts across the
// hasher's blocks), the parts' and the whole's digests against the data.
TEST(RangeHasher, PartsAndWholeOfRangesAsACopyHandsThem) {
    test::TempDir dir;
    const std::string data = PatternBytes(3 * 256 * 1024 + 12345, 7);
    WriteFile(dir / "in", data);
    FilePtr in = OpenForReading(dir / "in");
    ASSERT_TRUE(in);
    const std::int64_t cuts[] = {0, 1, 300000, 300001, 700000, static_cast<std::int64_t>(data.size())};
    RangeHasher hasher(true);
    ASSERT_TRUE(hasher.Source(::fileno(in.get())));
    in.reset();  // the hasher keeps its own copy of the descriptor
    for (std::size_t p = 0; p + 1 < std::size(cuts); ++p) {
        for (std::int64_t at = cuts[p]; at < cuts[p + 1];) {
            const std::int64_t step = std::min<std::int64_t>(cuts[p + 1] - at, 65536 + p);
            hasher.Add(at, step);
            at += step;
        }
        hasher.EndPart();
    }
    const auto parts = hasher.Parts();
    ASSERT_EQ(parts.size(), std::size(cuts) - 1);
    for (std::size_t p = 0; p < parts.size(); ++p) {
        SCOPED_TRACE(p);
        ASSERT_TRUE(parts[p]);
        EXPECT_EQ(HexOf(*parts[p]), Hex(data.substr(cuts[p], cuts[p + 1] - cuts[p])));
    }
    const auto whole = hasher.Whole();
    ASSERT_TRUE(whole);
    EXPECT_EQ(HexOf(*whole), Hex(data));
}

// A sink gets every byte read, once and in order, with the parts' ends where
// they were given, whether or not digests are taken beside it; a range that
// cannot be read is said, and nothing of it past the failed read is handed on.
TEST(RangeHasher, SinkGetsTheSameBytesOnceWithThePartsEnds) {
    struct Recorder final : BlockSink {
        std::vector<std::string> parts{""};
        int failed = 0;
        void Take(const unsigned char* data, std::size_t length) override {
            parts.back().append(reinterpret_cast<const char*>(data), length);
        }
        void PartEnded() override { parts.emplace_back(); }
        void ReadFailed() override { ++failed; }
    };
    test::TempDir dir;
    const std::string data = PatternBytes(3 * 256 * 1024 + 12345, 9);
    WriteFile(dir / "in", data);
    const std::int64_t cuts[] = {0, 1, 300000, 300001, 700000, static_cast<std::int64_t>(data.size())};
    for (const bool sums : {true, false}) {
        SCOPED_TRACE(sums ? "with the digests" : "the sink alone");
        Recorder sink;
        RangeHasher hasher(HasherUse{sums, sums, &sink});
        {
            FilePtr in = OpenForReading(dir / "in");
            ASSERT_TRUE(in);
            ASSERT_TRUE(hasher.Source(::fileno(in.get())));
        }
        for (std::size_t p = 0; p + 1 < std::size(cuts); ++p) {
            for (std::int64_t at = cuts[p]; at < cuts[p + 1];) {
                const std::int64_t step = std::min<std::int64_t>(cuts[p + 1] - at, 65536 + 7 * p);
                hasher.Add(at, step);
                at += step;
            }
            hasher.EndPart();
        }
        hasher.WaitForSink();
        ASSERT_EQ(sink.parts.size(), std::size(cuts));
        for (std::size_t p = 0; p + 1 < std::size(cuts); ++p)
            EXPECT_TRUE(sink.parts[p] == data.substr(cuts[p], cuts[p + 1] - cuts[p])) << p;
        EXPECT_EQ(sink.parts.back(), "");
        EXPECT_EQ(sink.failed, 0);
        const auto parts = hasher.Parts();
        ASSERT_EQ(parts.size(), std::size(cuts) - 1);
        for (std::size_t p = 0; p < parts.size(); ++p) {
            EXPECT_EQ(parts[p].has_value(), sums) << p;
            if (parts[p]) {
                EXPECT_EQ(HexOf(*parts[p]), Hex(data.substr(cuts[p], cuts[p + 1] - cuts[p])));
            }
        }
        const auto whole = hasher.Whole();
        EXPECT_EQ(whole.has_value(), sums);
        if (whole) {
            EXPECT_EQ(HexOf(*whole), Hex(data));
        }

        // Past the file's end: the blocks before the failed read, then the failure.
        hasher.Add(0, static_cast<std::int64_t>(data.size()) + 100);
        hasher.EndPart();
        hasher.WaitForSink();
        EXPECT_EQ(sink.failed, 1);
        ASSERT_EQ(sink.parts.size(), std::size(cuts) + 1);
        const std::string& read = sink.parts[std::size(cuts) - 1];
        EXPECT_EQ(read.size(), 3u * 256 * 1024);
        EXPECT_TRUE(read == data.substr(0, read.size()));
        EXPECT_FALSE(hasher.Parts().back());
    }
}

// A part taken and dropped leaves the whole as it was; one that could not be
// read has no digest and spoils the whole only if kept.
TEST(RangeHasher, DroppedPartsLeaveTheWholeAndUnreadOnesHaveNoDigest) {
    test::TempDir dir;
    WriteFile(dir / "a", "first ");
    WriteFile(dir / "bad", "broken");
    WriteFile(dir / "b", "second");
    RangeHasher hasher(true);
    auto give = [&](const std::string& name, std::int64_t length) {
        FilePtr f = OpenForReading(dir / name);
        ASSERT_TRUE(hasher.Source(::fileno(f.get())));
        hasher.Add(0, length);
    };
    give("a", 6);
    ASSERT_EQ(HexOf(*hasher.TakePart()), Hex("first "));
    hasher.Keep();
    give("bad", 6);
    ASSERT_EQ(HexOf(*hasher.TakePart()), Hex("broken"));
    hasher.Drop();
    give("b", 3);  // a copy that failed half-way
    hasher.Drop();
    give("b", 100);  // more than the file holds
    EXPECT_FALSE(hasher.TakePart());
    hasher.Drop();
    give("b", 6);
    ASSERT_EQ(HexOf(*hasher.TakePart()), Hex("second"));
    hasher.Keep();
    EXPECT_EQ(HexOf(*hasher.Whole()), Hex("first second"));
    give("b", 100);
    EXPECT_FALSE(hasher.TakePart());
    hasher.Keep();
    EXPECT_FALSE(hasher.Whole());
}

// The bytes of the next part may come before the verdict on the one marked:
// each marked part's digest is its own, the whole keeps each as it ended,
// and a drop forgets the part on hold with whatever followed it.
TEST(RangeHasher, MarkedPartsKeepTheirOwnBytesWhileTheNextOnesComeIn) {
    test::TempDir dir;
    WriteFile(dir / "a", "first ");
    WriteFile(dir / "b", "second ");
    WriteFile(dir / "c", "third");
    RangeHasher hasher(true);
    auto give = [&](const std::string& name, std::int64_t offset, std::int64_t length) {
        FilePtr f = OpenForReading(dir / name);
        ASSERT_TRUE(hasher.Source(::fileno(f.get())));
        hasher.Add(offset, length);
    };
    give("a", 0, 6);
    hasher.Mark();
    give("b", 0, 3);  // the next part's first bytes, ahead of the verdict
    ASSERT_EQ(HexOf(*hasher.TakeMarked()), Hex("first "));
    hasher.Keep();
    give("b", 3, 4);
    hasher.Mark();
    give("c", 0, 5);
    ASSERT_EQ(HexOf(*hasher.TakeMarked()), Hex("second "));
    hasher.Drop();  // "second " failed: the bytes of c after it go too
    give("c", 0, 2);
    EXPECT_EQ(HexOf(*hasher.TakePart()), Hex("th"));
    hasher.Drop();
    give("b", 0, 7);
    hasher.Mark();
    give("c", 0, 5);  // ahead again, and cut off once "second " is kept
    ASSERT_EQ(HexOf(*hasher.TakeMarked()), Hex("second "));
    hasher.Keep();
    hasher.Drop();
    EXPECT_EQ(HexOf(*hasher.Whole()), Hex("first second "));
}

// Many small parts, more than the hasher has blocks: the threads that
// follow the part's sleep through several parts at a time, and must still
// give every block back and every byte to the whole and the sink, in the
// split's flow (parts ended as given) and in the join's (each part's
// verdict taken while the next one's bytes come in, one part dropped).
TEST(RangeHasher, ManySmallPartsReachTheWholeAndTheSink) {
    struct Recorder final : BlockSink {
        std::string bytes;
        int parts = 0;
        void Take(const unsigned char* data, std::size_t length) override {
            bytes.append(reinterpret_cast<const char*>(data), length);
        }
        void PartEnded() override { ++parts; }
        void ReadFailed() override { ADD_FAILURE() << "no read fails here"; }
    };
    test::TempDir dir;
    std::vector<std::int64_t> cuts{0};
    for (int p = 0; cuts.back() < 5 * 1024 * 1024; ++p) cuts.push_back(cuts.back() + (p % 5 == 0 ? 1 + p : 65536 + p));
    const std::string data = PatternBytes(static_cast<std::size_t>(cuts.back()), 11);
    WriteFile(dir / "in", data);
    const std::size_t count = cuts.size() - 1;
    auto part = [&](std::size_t p) { return data.substr(cuts[p], cuts[p + 1] - cuts[p]); };
    const struct {
        const char* flow;
        bool join;
        bool sink;
    } cases[] = {{"split, with a sink", false, true}, {"split", false, false}, {"join", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flow);
        Recorder sink;
        RangeHasher hasher(HasherUse{true, true, c.sink ? &sink : nullptr});
        {
            FilePtr in = OpenForReading(dir / "in");
            ASSERT_TRUE(in);
            ASSERT_TRUE(hasher.Source(::fileno(in.get())));
        }
        std::string kept;
        const std::size_t dropped = count / 2;
        bool ahead = false;  // the part's bytes were given before the verdict on the one before
        for (std::size_t p = 0; p < count; ++p) {
            if (!ahead) hasher.Add(cuts[p], cuts[p + 1] - cuts[p]);
            if (!c.join) {
                hasher.EndPart();
                kept += part(p);
                continue;
            }
            hasher.Mark();
            ahead = p + 1 < count;
            if (ahead) hasher.Add(cuts[p + 1], cuts[p + 2] - cuts[p + 1]);
            const auto digest = hasher.TakeMarked();
            ASSERT_TRUE(digest) << p;
            ASSERT_EQ(HexOf(*digest), Hex(part(p))) << p;
            if (p == dropped) {
                // As a failed part: the bytes given ahead go with it.
                hasher.Drop();
                ahead = false;
                continue;
            }
            hasher.Keep();
            kept += part(p);
        }
        if (c.sink) {
            hasher.WaitForSink();
            EXPECT_EQ(sink.parts, static_cast<int>(count));
            EXPECT_TRUE(sink.bytes == data);
        }
        if (!c.join) {
            const auto parts = hasher.Parts();
            ASSERT_EQ(parts.size(), count);
            for (std::size_t p = 0; p < count; ++p) {
                ASSERT_TRUE(parts[p]) << p;
                EXPECT_EQ(HexOf(*parts[p]), Hex(part(p))) << p;
            }
        }
        const auto whole = hasher.Whole();
        ASSERT_TRUE(whole);
        EXPECT_EQ(HexOf(*whole), Hex(kept));
    }
}

TEST(ChecksumFile, TextIsThatOfSha256sumForNamesItCarries) {
    const Sha256Digest a = *DigestFromHex(Hex("a"));
    const Sha256Digest b = *DigestFromHex(Hex("b"));
    const Sha256Digest w = *DigestFromHex(Hex("ab"));
    struct Case {
        const char* what;
        std::string base;
        std::string input;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"beside the input", "/d/film.avi", "/d/film.avi",
         Hex("a") + "  film.avi.001\n" + Hex("b") + "  film.avi.002\n" + Hex("ab") + "  film.avi\n"},
        {"a base of its own", "/disk/x", "/d/film.avi", Hex("a") + "  x.001\n" + Hex("b") + "  x.002\n" + Hex("ab") + "  film.avi\n"},
        {"spaces, a star, a percent, 8-bit bytes", "/d/ *50% \xe8\xe1st ", "/d/ *50% \xe8\xe1st ",
         Hex("a") + "   *50% \xe8\xe1st .001\n" + Hex("b") + "   *50% \xe8\xe1st .002\n" + Hex("ab") + "   *50% \xe8\xe1st \n"},
        // A backslash first, then the name with \\, \n and \r escaped.
        {"backslash in the base", "/d/a\\b", "/d/film.avi",
         "\\" + Hex("a") + "  a\\\\b.001\n\\" + Hex("b") + "  a\\\\b.002\n" + Hex("ab") + "  film.avi\n"},
        {"backslash in the input", "/d/x", "/d/a\\b",
         Hex("a") + "  x.001\n" + Hex("b") + "  x.002\n\\" + Hex("ab") + "  a\\\\b\n"},
        {"line end in the base", "/d/a\nb", "/d/film.avi",
         "\\" + Hex("a") + "  a\\nb.001\n\\" + Hex("b") + "  a\\nb.002\n" + Hex("ab") + "  film.avi\n"},
        {"carriage return in the input", "/d/x", "/d/a\rb",
         Hex("a") + "  x.001\n" + Hex("b") + "  x.002\n\\" + Hex("ab") + "  a\\rb\n"},
        {"all three, a backslash before an n", "/d/x", "/d/\\n\n\r\\",
         Hex("a") + "  x.001\n" + Hex("b") + "  x.002\n\\" + Hex("ab") + "  \\\\n\\n\\r\\\\\n"},
        {"input named as standard input", "/d/x", "/d/-", std::nullopt},
        {"base named as standard input", "/d/-", "/d/film",
         Hex("a") + "  -.001\n" + Hex("b") + "  -.002\n" + Hex("ab") + "  film\n"},
        // Its line would read as a part's: the series one longer, or one part with two sums.
        {"input named as the part after the last", "/d/x", "/e/x.003", std::nullopt},
        {"input named as a part, elsewhere", "/d/x", "/e/x.002", std::nullopt},
        {"input named as a later number", "/d/x", "/e/x.004",
         Hex("a") + "  x.001\n" + Hex("b") + "  x.002\n" + Hex("ab") + "  x.004\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChecksumFileText(c.base, c.input, {a, b}, w), c.text);
    }
}

// What the split writes, the system's tool reads back as it was meant, and
// the join's reader finds the same lines.
TEST(ChecksumFile, ToolAndJoinReadWhatIsWritten) {
    test::TempDir dir;
    const std::string name = dir / " *odd name 50%";
    WriteFile(name + ".001", "one");
    WriteFile(name + ".002", "two");
    WriteFile(name, "onetwo");
    ASSERT_EQ(WriteChecksumFile(name, name, {*DigestFromHex(Hex("one")), *DigestFromHex(Hex("two"))},
                                *DigestFromHex(Hex("onetwo"))),
              ChecksumStatus::Written);
    const std::string list = ReadFile(name + ".sha256");
    EXPECT_EQ(list.back(), '\n');
    EXPECT_EQ(list.find('\r'), std::string::npos);
    EXPECT_EQ(std::system(("cd '" + dir.path() + "' && sha256sum --quiet -c '" + name + ".sha256'").c_str()), 0);
    SeriesSums sums;
    ASSERT_EQ(FindSeriesSums(name, sums), SumsFound::Usable);
    ASSERT_EQ(sums.parts.size(), 2u);
    EXPECT_EQ(HexOf(sums.parts[1]), Hex("two"));
    ASSERT_TRUE(sums.whole);
    EXPECT_EQ(HexOf(*sums.whole), Hex("onetwo"));
}

// sha256sum run in folder on the names as they are, its output in out;
// its exit status.
int Sha256sum(const std::string& folder, const std::vector<std::string>& args, const std::string& out) {
    return test::RunElsewhere(
        [&] {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, 1) < 0 || ::chdir(folder.c_str()) != 0) return 126;
            std::vector<char*> argv{const_cast<char*>("sha256sum")};
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execvp("sha256sum", argv.data());
            return 127;
        },
        30);
}

// Names sha256sum writes as they are and names it escapes: the list the
// split writes is the very text sha256sum writes for the same files, which
// sha256sum -c checks line by line and the join's reader reads back.
TEST(ChecksumFile, NamesTheToolEscapesGoBothWays) {
    const char* names[] = {
        "plain",
        "back\\slash",
        "ends in a backslash\\",
        "\\\\two\\n",
        "line\nfeed",
        "\nfirst a line feed",
        "carriage\rreturn",
        "ends in a carriage return\r",
        "all \\ \n \r",
        "Příliš žluťoučký kůň",
        " spaces  at both ends ",
        "*star",
        " *space and star",
    };
    for (const std::string name : names) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const std::string folder = dir / "series";
        ::mkdir(folder.c_str(), 0755);
        const std::string base = folder + "/" + name;
        WriteFile(base + ".001", "one");
        WriteFile(base + ".002", "two");
        WriteFile(base, "onetwo");
        ASSERT_EQ(WriteChecksumFile(base, base, {*DigestFromHex(Hex("one")), *DigestFromHex(Hex("two"))},
                                    *DigestFromHex(Hex("onetwo"))),
                  ChecksumStatus::Written);
        const std::string ours = ReadFile(base + ".sha256");

        // The tool's own list of the same files, in the same order.
        ASSERT_EQ(Sha256sum(folder, {"--", name + ".001", name + ".002", name}, dir / "theirs"), 0);
        EXPECT_EQ(ours, ReadFile(dir / "theirs"));

        // Checked by the tool: three lines read, each file found and matching.
        WriteFile(dir / "list", ours);
        ASSERT_EQ(Sha256sum(folder, {"--strict", "-c", dir / "list"}, dir / "checked"), 0);
        const std::string checked = ReadFile(dir / "checked");
        std::size_t oks = 0;
        for (auto at = checked.find(": OK\n"); at != std::string::npos; at = checked.find(": OK\n", at + 1)) ++oks;
        EXPECT_EQ(oks, 3u) << checked;

        // Read back by the join, from our list and from the tool's.
        for (const std::string& list : {ours, ReadFile(dir / "theirs")}) {
            WriteFile(base + ".sha256", list);
            SeriesSums sums;
            ASSERT_EQ(FindSeriesSums(base, sums), SumsFound::Usable);
            ASSERT_EQ(sums.parts.size(), 2u);
            EXPECT_EQ(HexOf(sums.parts[0]), Hex("one"));
            EXPECT_EQ(HexOf(sums.parts[1]), Hex("two"));
            ASSERT_TRUE(sums.whole);
            EXPECT_EQ(HexOf(*sums.whole), Hex("onetwo"));
        }
    }
}

// An older list is replaced whole or stays as it was.
TEST(ChecksumFile, OlderListIsReplacedWholeOrNotAtAll) {
    test::TempDir dir;
    test::SmallFileSystem small(dir / "small", 64 * 1024);
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs: " << small.error();
    const std::string base = small / "f";
    WriteFile(base + ".sha256", "old list\n");
    // The disk is full: nothing of the new list, the old one as it was.
    WriteFile(small / "filler", std::string(60 * 1024, 'x'));
    std::vector<Sha256Digest> many(2000, *DigestFromHex(Hex("x")));
    EXPECT_EQ(WriteChecksumFile(base, base, many, many[0]), ChecksumStatus::WriteFailed);
    EXPECT_EQ(ReadFile(base + ".sha256"), "old list\n");
    ::unlink((small / "filler").c_str());
    EXPECT_EQ(WriteChecksumFile(base, base, {many[0]}, many[0]), ChecksumStatus::Written);
    EXPECT_EQ(ReadFile(base + ".sha256"), Hex("x") + "  f.001\n" + Hex("x") + "  f\n");
    // No temporary is left behind either way.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(small / "")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"f.sha256"});
    // A folder of that name stays a folder.
    ::mkdir((dir / "g.sha256").c_str(), 0755);
    EXPECT_EQ(WriteChecksumFile(dir / "g", dir / "g", {many[0]}, many[0]), ChecksumStatus::NotCreated);
}

TEST(ChecksumList, ParsesTheToolsFormsAndRefusesTheRest) {
    const std::string h = Hex("x");
    using Names = std::vector<std::string>;
    struct Case {
        const char* what;
        std::string text;
        int lines;  // -1: refused
        Names names;
    };
    const Case cases[] = {
        {"text mode", h + "  a.001\n" + h + "  a\n", 2, {"a.001", "a"}},
        {"binary mode", h + " *a.001\n", 1, {"a.001"}},
        {"upper-case hex, CR LF, no last line end", Hex("x").replace(0, 4, "ABCD") + "  a.001\r\n" + h + "  a", 2,
         {"a.001", "a"}},
        {"blank lines", "\n" + h + "  a.001\n\n", 1, {"a.001"}},
        {"a name that starts with a star or a space", h + "  *a\n" + h + "   b\n" + h + " **c\n", 3, {"*a", " b", "*c"}},
        {"one space", h + " a.001\n", -1, {}},
        {"short sum", h.substr(2) + "  a.001\n", -1, {}},
        {"tagged form", "SHA256 (a.001) = " + h + "\n", -1, {}},
        {"no name", h + "  \n", -1, {}},
        // sha256sum's escaped names: \\, \n and \r on a line that starts
        // with a backslash; a backslash elsewhere is part of the name.
        {"escaped name", "\\" + h + "  a\\\\b.001\n", 1, {"a\\b.001"}},
        {"escaped line ends, binary mode", "\\" + h + " *c\\nd\\r\n", 1, {"c\nd\r"}},
        {"escaped line, CR LF", "\\" + h + "  \\\\\\\\\\n\r\n", 1, {"\\\\\n"}},
        {"escaped line with nothing escaped", "\\" + h + "  plain\n", 1, {"plain"}},
        {"a backslash in a line not escaped", h + "  a\\b\\n\n", 1, {"a\\b\\n"}},
        {"an escaped name among plain ones", h + "  s.001\n\\" + h + "  x\\\\y\n" + h + "  s.002\n", 3,
         {"s.001", "x\\y", "s.002"}},
        {"an escape sha256sum does not know", "\\" + h + "  a\\tb\n", -1, {}},
        {"an escaped name ending in a backslash", "\\" + h + "  ab\\\n", -1, {}},
        {"an escaped line of one space", "\\" + h + " a\\\\b\n", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = ParseChecksumList(c.text);
        EXPECT_EQ(parsed ? static_cast<int>(parsed->size()) : -1, c.lines);
        Names names;
        if (parsed) {
            for (const auto& line : *parsed) names.push_back(line.name);
        }
        EXPECT_EQ(names, c.names);
    }
}

TEST(ChecksumList, SeriesLengthAndWholeLineOfAListBesideTheParts) {
    const std::string h1 = Hex("1"), h2 = Hex("2"), hw = Hex("12");
    struct Case {
        const char* what;
        std::string text;  // "" : no list at all
        SumsFound found;
        std::size_t parts;
        bool whole;
    };
    const Case cases[] = {
        {"no list", "", SumsFound::None, 0, false},
        {"parts then the whole", h1 + "  s.001\n" + h2 + "  s.002\n" + hw + "  s\n", SumsFound::Usable, 2, true},
        {"parts only", h1 + "  s.001\n" + h2 + "  s.002\n", SumsFound::Usable, 2, false},
        // A split lists parts 1 to its last: a list with a gap, or without
        // part 1, was made for other parts.
        {"a gap in the numbers", h1 + "  s.001\n" + h2 + "  s.003\n" + hw + "  s\n", SumsFound::Unfit, 0, false},
        {"no line for part 1", h2 + "  s.002\n" + h1 + "  s.003\n" + hw + "  s\n", SumsFound::Unfit, 0, false},
        // No file has such a name: the line is no line of these parts, and
        // the list cannot say where the series ends.
        {"a NUL in a part's name", h1 + "  s.001\n" + h2 + "  s.002" + std::string(1, '\0') + "x\n" + hw + "  s\n",
         SumsFound::Unusable, 0, false},
        // Only the line named as the series is the whole file's.
        {"the whole first, the batch file's last", hw + "  s\n" + h1 + "  s.001\n" + h2 + "  s.002\n" + h1 + "  s.bat\n",
         SumsFound::Usable, 2, true},
        {"every file of the folder, the series' own among them",
         h2 + "  notes.txt\n" + h1 + "  s.001\n" + hw + "  s\n" + h2 + "  s.002\n" + h1 + "  s.sha256\n" + h2 + "  t\n",
         SumsFound::Usable, 2, true},
        {"no line for the whole: the batch file's last", h1 + "  s.001\n" + h2 + "  s.002\n" + hw + "  s.bat\n",
         SumsFound::Usable, 2, false},
        {"the whole under another name", h1 + "  s.001\n" + h2 + "  s.002\n" + hw + "  film\n", SumsFound::Usable, 2,
         false},
        {"a file of the series' name in another folder", h1 + "  s.001\n" + h2 + "  s.002\n" + hw + "  old/s\n",
         SumsFound::Usable, 2, false},
        {"the whole listed twice with one sum", hw + "  s\n" + h1 + "  s.001\n" + hw + " *s\n", SumsFound::Usable, 1,
         true},
        {"the whole with two sums", h1 + "  s.001\n" + hw + "  s\n" + h1 + "  s\n", SumsFound::Unusable, 0, false},
        {"the whole file only: not a list of these parts", hw + "  s\n", SumsFound::None, 0, false},
        {"one part with two sums", h1 + "  s.001\n" + h2 + "  s.001\n", SumsFound::Unusable, 0, false},
        {"a later part with a second sum lines apart", h1 + "  s.001\n" + h2 + "  s.002\n" + h1 + "  s.002\n",
         SumsFound::Unusable, 0, false},
        {"a part listed twice with one sum", h1 + "  s.001\n" + h2 + "  s.002\n" + h1 + " *s.001\n",
         SumsFound::Usable, 2, false},
        {"two sums for a name past the series' end",
         h1 + "  s.001\n" + h1 + "  s.003\n" + h2 + "  s.003\n" + hw + "  s\n", SumsFound::Unfit, 0, false},
        {"damaged text", "this is no list\n", SumsFound::Unusable, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        if (!c.text.empty()) WriteFile(dir / "s.sha256", c.text);
        SeriesSums sums;
        EXPECT_EQ(FindSeriesSums(dir / "s", sums), c.found);
        if (c.found != SumsFound::Usable) continue;
        EXPECT_EQ(sums.parts.size(), c.parts);
        EXPECT_EQ(sums.whole.has_value(), c.whole);
        if (sums.whole) {
            EXPECT_EQ(HexOf(*sums.whole), hw);
        }
    }
}

// p.001 to p.003 of 300000 bytes each (longer than the hasher's blocks)
// and their list, p.002 then damaged and a good copy of it kept as "copy".
// The whole file's bytes.
std::string ListedSeriesWithADamagedSecondPart(const test::TempDir& dir) {
    const std::string data = PatternBytes(3 * 300000, 9);
    std::vector<Sha256Digest> sums;
    for (int i = 0; i < 3; ++i) {
        const std::string part = data.substr(i * 300000, 300000);
        sums.push_back(*DigestFromHex(Hex(part)));
        WriteFile(dir / ("p.00" + std::to_string(i + 1)), part);
    }
    EXPECT_EQ(WriteChecksumFile(dir / "p", dir / "p", sums, *DigestFromHex(Hex(data))), ChecksumStatus::Written);
    WriteFile(dir / "copy", ReadFile(dir / "p.002"));
    std::string bad = ReadFile(dir / "p.002");
    bad[123456] ^= 4;
    WriteFile(dir / "p.002", bad);
    return data;
}

// The join run with a list, without a window: a damaged part is told,
// asked for again and replaced by a good copy; after the last listed part
// the whole is checked and the prompt says so, and "Dokončit" ends the run
// as verified, without a message.
TEST(ChecksumJoin, DamagedPartReplacedByAGoodCopyAndTheListedSeriesEnds) {
    test::TempDir dir;
    const std::string data = ListedSeriesWithADamagedSecondPart(dir);
    WriteFile(dir / "p.004", "never made by this split");

    JoinJob job;
    job.target = dir / "out";
    job.bufferSize = 65536;
    test::ScriptedUser user;
    user.picks = {dir / "p.001", dir / "copy"};
    user.answers = {JoinUi::Choice::AddAnother, JoinUi::Choice::Finish};
    const JoinResult result = RunJoin(job, user);
    EXPECT_EQ(result.status, JoinStatus::Verified);
    EXPECT_EQ(result.counters.joined, 3);
    EXPECT_EQ(user.questions, (std::vector<std::string>{"p.002 je poškozený. Co teď?",
                                                        "Všechny soubory jsou spojeny a kontrolní součty souhlasí. Co teď?"}));
    EXPECT_EQ(user.reasons, (std::vector<AskReason>{AskReason::PartDamaged, AskReason::SeriesComplete}));
    EXPECT_EQ(user.told,
              std::vector<std::string>{"Soubor p.002 je poškozený (nesouhlasí kontrolní součet) -> nebyl připojen"});
    EXPECT_TRUE(ReadFile(dir / "out") == data);
    EXPECT_EQ(JoinEndMessage(result), std::nullopt);
}

// Lists that sha256sum made over the series' folder: the whole file is the
// line named as the series wherever it stands, never the batch file's that
// "x.*" puts last; without a line for the whole only the parts are checked,
// and the series is followed as without a list. Lines of names the tool
// escaped are read as any other. The run ends at the prompt, whose caption
// says what was checked; a whole that does not match is told first.
TEST(ChecksumJoin, WholeIsTheLineNamedAsTheSeriesInListsMadeBySha256sum) {
    const std::vector<std::string> complete{"Všechny soubory jsou spojeny a kontrolní součty souhlasí. Co teď?"};
    const std::vector<std::string> partsOnly{"x.004 nenalezen, kontrolní součty spojených souborů souhlasí. Co teď?"};
    const std::vector<std::string> mismatch{"Výsledný soubor nesouhlasí s kontrolním součtem -> spojených souborů: 3"};
    struct Case {
        const char* what;
        const char* command;  // run in the series' folder
        bool otherWhole;      // x holds other bytes than the parts when listed
        JoinStatus status;
        std::vector<std::string> questions;
        AskReason reason;
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"parts and the batch file", "sha256sum x.* > x.sha256", false, JoinStatus::Finished, partsOnly,
         AskReason::SeriesEnd, {}},
        {"the whole last", "sha256sum x.* x > x.sha256", false, JoinStatus::Verified, complete,
         AskReason::SeriesComplete, {}},
        {"the whole first, the batch file last", "sha256sum x x.* > x.sha256", false, JoinStatus::Verified, complete,
         AskReason::SeriesComplete, {}},
        {"binary mode, CR LF line ends", "sha256sum -b x x.* | sed 's/$/\\r/' > x.sha256", false,
         JoinStatus::Verified, complete, AskReason::SeriesComplete, {}},
        {"escaped names of other files among them",
         "printf 1 > 'a\\b' && printf 2 > \"$(printf 'c\\nd')\" && "
         "sha256sum x.* 'a\\b' \"$(printf 'c\\nd')\" x > x.sha256",
         false, JoinStatus::Verified, complete, AskReason::SeriesComplete, {}},
        {"a whole of other bytes, first", "sha256sum x x.* > x.sha256", true, JoinStatus::WholeMismatch,
         {"Všechny soubory jsou spojeny. Co teď?"}, AskReason::SeriesComplete, mismatch},
        {"a whole of other bytes, last", "sha256sum x.* x > x.sha256", true, JoinStatus::WholeMismatch,
         {"Všechny soubory jsou spojeny. Co teď?"}, AskReason::SeriesComplete, mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string data = PatternBytes(2500, 3);
        WriteFile(dir / "x.001", data.substr(0, 1000));
        WriteFile(dir / "x.002", data.substr(1000, 1000));
        WriteFile(dir / "x.003", data.substr(2000));
        WriteFile(dir / "x.bat", "copy /b x.001 + x.002 + x.003 x\r\n");
        WriteFile(dir / "x", c.otherWhole ? data + "!" : data);
        ASSERT_EQ(std::system(("cd '" + dir.path() + "' && " + c.command).c_str()), 0);
        ::unlink((dir / "x").c_str());

        JoinJob job;
        job.target = dir / "out";
        job.bufferSize = 65536;
        test::ScriptedUser user;
        user.picks = {dir / "x.001"};
        user.answers = {JoinUi::Choice::Finish};
        const JoinResult result = RunJoin(job, user);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.counters.joined, 3);
        EXPECT_EQ(user.questions, c.questions);
        EXPECT_EQ(user.reasons, std::vector<AskReason>{c.reason});
        EXPECT_EQ(user.told, c.told);
        EXPECT_TRUE(ReadFile(dir / "out") == data);
        EXPECT_EQ(JoinEndMessage(result), std::nullopt);
    }
}

// A pipe has read a damaged part before its check fails and cannot give it
// back: its reader holds a broken file. The run ends there and says so,
// joins no good copy after the damaged bytes and never says "verified";
// nothing not yet delivered is deleted.
TEST(ChecksumJoin, DamagedPartInAPipeEndsTheRun) {
    test::TempDir dir;
    ListedSeriesWithADamagedSecondPart(dir);
    const std::string bad = ReadFile(dir / "p.002");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const int reader = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::atomic<bool> ended{false};
    std::string received;
    std::thread reading([&] {
        char buffer[65536];
        for (;;) {
            pollfd ready{reader, POLLIN, 0};
            ::poll(&ready, 1, 20);
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
            } else if (ended) {
                break;
            }
        }
    });

    JoinJob job;
    job.target = dir / "pipe";
    job.bufferSize = 65536;
    job.deleteJoined = true;
    test::ScriptedUser user;
    user.picks = {dir / "p.001", dir / "copy"};
    const JoinResult result = RunJoin(job, user);
    ended = true;
    reading.join();
    ::close(reader);

    EXPECT_EQ(result.status, JoinStatus::AppendFailed);
    EXPECT_EQ(result.failure, AppendStatus::RollbackFailed);
    EXPECT_EQ(result.counters.joined, 1);
    EXPECT_TRUE(user.questions.empty());
    EXPECT_EQ(user.picks, std::deque<std::string>{dir / "copy"});
    EXPECT_EQ(received.size(), 2u * 300000);  // the first part and the damaged one, nothing after
    EXPECT_EQ(ReadFile(dir / "p.002"), bad);
    EXPECT_TRUE(test::Exists(dir / "p.003"));
    EXPECT_TRUE(test::Exists(dir / "copy"));
}

// The percent of the whole run counts the parts the list names, not an
// older part beyond them that the run will never join: at the question
// about the damaged part, the first of three parts is a third of the run,
// and at the end of the listed series it is all of it.
TEST(ChecksumJoin, PercentOfTheRunIsOfTheListedSeries) {
    test::TempDir dir;
    const std::string data = ListedSeriesWithADamagedSecondPart(dir);
    WriteFile(dir / "p.004", std::string(900000, 'o'));  // left by an older split
    JoinJob job;
    job.target = dir / "out";
    job.bufferSize = 65536;
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    job.hooks.progress = [&](std::int64_t done, std::int64_t planned) { reports.emplace_back(done, planned); };
    test::ScriptedUser user;
    user.picks = {dir / "p.001", dir / "copy"};
    user.answers = {JoinUi::Choice::AddAnother, JoinUi::Choice::Finish};
    std::vector<std::pair<std::int64_t, std::int64_t>> atQuestions;
    user.onAsk = [&](const std::string&) { atQuestions.push_back(reports.back()); };
    const JoinResult result = RunJoin(job, user);
    EXPECT_EQ(result.status, JoinStatus::Verified);
    const auto whole = static_cast<std::int64_t>(data.size());
    EXPECT_NE(std::find(reports.begin(), reports.end(), std::make_pair(whole / 3, whole)), reports.end());
    for (const auto& [done, planned] : reports) EXPECT_EQ(planned, whole);
    EXPECT_EQ(atQuestions, (std::vector<std::pair<std::int64_t, std::int64_t>>{{whole / 3, whole}, {whole, whole}}));
}

// A part picked by hand is the line its bytes match, the expected one
// first: where parts are alike (runs of zeros, say), a copy of the next
// part under a later name is that part, and the later one still joins by
// its number, so the joined file is whole and verified.
TEST(ChecksumJoin, PickedPartIsTheExpectedLineAmongEqualParts) {
    test::TempDir dir;
    const std::string alike(1000, '\0');
    const std::string parts[] = {PatternBytes(1000, 1), alike, alike, PatternBytes(500, 4)};
    std::vector<Sha256Digest> sums;
    for (int i = 0; i < 4; ++i) {
        sums.push_back(*DigestFromHex(Hex(parts[i])));
        WriteFile(dir / ("z.00" + std::to_string(i + 1)), parts[i]);
    }
    const std::string whole = parts[0] + parts[1] + parts[2] + parts[3];
    ASSERT_EQ(WriteChecksumFile(dir / "z", dir / "z", sums, *DigestFromHex(Hex(whole))), ChecksumStatus::Written);
    ::unlink((dir / "z.002").c_str());

    test::ScriptedUser user;
    user.picks = {dir / "z.001", dir / "z.003"};
    user.answers = {JoinUi::Choice::AddAnother, JoinUi::Choice::Finish};
    const JoinResult result = RunJoin(test::JoinJobFor(dir / "out"), user);
    EXPECT_EQ(result.status, JoinStatus::Verified);
    EXPECT_EQ(user.questions, (std::vector<std::string>{"z.002 nenalezen. Co teď?",
                                                        "Všechny soubory jsou spojeny a kontrolní součty souhlasí. Co teď?"}));
    EXPECT_EQ(result.counters.joined, 4);
    EXPECT_TRUE(ReadFile(dir / "out") == whole);
    EXPECT_TRUE(user.told.empty());
}

// A series split again without a list (the box cleared since) offers the
// list of the older split with the older parts: the join would find every
// new part "damaged" against it. A list that is the input itself, or one
// that names no part of the series, is not the older split's.
TEST(ChecksumSplit, SeriesSplitAgainWithoutAListOffersTheOlderList) {
    struct Case {
        const char* what;
        bool listIsInput;
        bool foreignList;
        bool offered;
    };
    const Case cases[] = {
        {"the older split's list", false, false, true},
        {"a list of other files", false, true, false},
        {"the input is a list of the series", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string older = PatternBytes(3000, 1);
        const std::string newer = PatternBytes(2500, 2);
        std::vector<Sha256Digest> sums;
        for (int i = 0; i < 3; ++i) sums.push_back(*DigestFromHex(Hex(older.substr(i * 1000, 1000))));
        ASSERT_EQ(WriteChecksumFile(dir / (c.foreignList ? "other" : "s"), dir / "s", sums,
                                    *DigestFromHex(Hex(older))),
                  ChecksumStatus::Written);
        if (c.foreignList) ::rename((dir / "other.sha256").c_str(), (dir / "s.sha256").c_str());
        const std::string list = ReadFile(dir / "s.sha256");
        const std::string input = c.listIsInput ? dir / "s.sha256" : dir / "in";
        if (!c.listIsInput) WriteFile(input, newer);
        const auto size = static_cast<std::int64_t>(ReadFile(input).size());

        SplitJob job;
        job.input = input;
        job.baseName = dir / "s";
        job.plannedSize = size;
        job.partSize = 1000;
        job.partCount = (size + 999) / 1000;
        job.lastPartSize = size % 1000;
        job.bufferSize = 65536;
        const SplitResult split = RunSplit(job);
        ASSERT_EQ(split.status, SplitStatus::Done);
        const std::vector<StaleFile> offered{{StaleFile::Kind::SumsList, dir / "s.sha256"}};
        EXPECT_EQ(split.staleFiles, c.offered ? offered : std::vector<StaleFile>{});
        EXPECT_EQ(ReadFile(dir / "s.sha256"), list);  // nothing deleted without the user's word
    }
}

// A damaged first part is asked for again; a refused pick then (the target
// itself, by mistake) is skipped and asked for again, as any later part's
// is, and does not end the run.
TEST(ChecksumJoin, RefusedPickForADamagedFirstPartIsSkipped) {
    test::TempDir dir;
    const std::string data = PatternBytes(2000, 6);
    WriteFile(dir / "q.001", data.substr(0, 1000));
    WriteFile(dir / "q.002", data.substr(1000));
    ASSERT_EQ(WriteChecksumFile(dir / "q", dir / "q",
                                {*DigestFromHex(Hex(data.substr(0, 1000))), *DigestFromHex(Hex(data.substr(1000)))},
                                *DigestFromHex(Hex(data))),
              ChecksumStatus::Written);
    WriteFile(dir / "spare", data.substr(0, 1000));
    WriteFile(dir / "q.001", "not the first part");
    JoinJob job;
    job.target = dir / "out";
    job.bufferSize = 65536;
    test::ScriptedUser user;
    user.picks = {dir / "q.001", dir / "out", dir / "spare"};
    user.answers = {JoinUi::Choice::AddAnother, JoinUi::Choice::AddAnother, JoinUi::Choice::Finish};
    const JoinResult result = RunJoin(job, user);
    EXPECT_EQ(result.status, JoinStatus::Verified);
    EXPECT_EQ(user.told, (std::vector<std::string>{
                             "Soubor q.001 je poškozený (nesouhlasí kontrolní součet) -> nebyl připojen",
                             "Výsledný soubor nelze připojit sám k sobě"}));
    EXPECT_EQ(user.questions, (std::vector<std::string>{"q.001 je poškozený. Co teď?", "q.001 je poškozený. Co teď?",
                                                        "Všechny soubory jsou spojeny a kontrolní součty souhlasí. Co teď?"}));
    EXPECT_EQ(ReadFile(dir / "out"), data);
}

// Five listed parts of 256 KiB, each beginning with a byte of its own, and
// their list; the whole file's bytes.
constexpr std::int64_t kAheadPart = 256 * 1024;
std::string ListedSeriesOfFive(const test::TempDir& dir) {
    std::string data = PatternBytes(5 * kAheadPart, 5);
    std::vector<Sha256Digest> sums;
    for (int i = 0; i < 5; ++i) {
        data[static_cast<std::size_t>(i * kAheadPart)] = static_cast<char>('A' + i);
        const std::string part = data.substr(static_cast<std::size_t>(i * kAheadPart), kAheadPart);
        sums.push_back(*DigestFromHex(Hex(part)));
        WriteFile(dir / ("p.00" + std::to_string(i + 1)), part);
    }
    EXPECT_EQ(WriteChecksumFile(dir / "p", dir / "p", sums, *DigestFromHex(Hex(data))), ChecksumStatus::Written);
    return data;
}

std::string PartOfFive(const test::TempDir& dir, int n) {
    return dir / ("p.00" + std::to_string(n));
}

// A join whose verdicts come as late as the copy allows, as behind a slow
// hasher: each next part is copied ahead whole before the check of the one
// before ends.
JoinJob HeldVerdictsJob(const std::string& target, bool deleting) {
    JoinJob job = test::JoinJobFor(target, deleting);
    job.hooks.tuning.holdVerdicts = true;
    return job;
}

// A part fails its check after the copy ran on into the parts behind it:
// the target is cut back to where the damaged part began, the bytes copied
// ahead with it; the parts after it are neither counted, nor shown, nor
// deleted, the percent never runs ahead of the parts shown, and the run
// asks about the damaged part as ever. First, middle and last.
TEST(ChecksumJoin, APartFailingItsCheckTakesTheBytesCopiedAheadBackWithIt) {
    for (const int damaged : {1, 3, 5}) {
        SCOPED_TRACE(damaged);
        test::TempDir dir;
        const std::string data = ListedSeriesOfFive(dir);
        const std::string name = "p.00" + std::to_string(damaged);
        std::string bad = ReadFile(PartOfFive(dir, damaged));
        bad[200000] ^= 1;
        WriteFile(PartOfFive(dir, damaged), bad);
        const std::string kept = data.substr(0, static_cast<std::size_t>((damaged - 1) * kAheadPart));

        JoinJob job = HeldVerdictsJob(dir / "out", true);
        std::int64_t shownParts = 0;
        job.hooks.progress = [&](std::int64_t done, std::int64_t planned) {
            EXPECT_EQ(planned, 5 * kAheadPart);
            EXPECT_LE(done, (shownParts + 1) * kAheadPart);
        };
        test::ScriptedUser user;
        user.picks = {dir / "p.001"};
        user.answers = {JoinUi::Choice::Finish};
        user.onJoined = [&](const JoinCounters& counters) { shownParts = counters.joined; };
        user.onAsk = [&](const std::string&) {
            EXPECT_TRUE(ReadFile(dir / "out") == kept);
            for (int n = 1; n <= 5; ++n) EXPECT_EQ(test::Exists(PartOfFive(dir, n)), n >= damaged) << n;
        };
        const JoinResult result = RunJoin(job, user);
        EXPECT_EQ(result.status, JoinStatus::Finished);
        EXPECT_EQ(result.counters.joined, damaged - 1);
        EXPECT_EQ(result.counters.total, (damaged - 1) * kAheadPart);
        EXPECT_EQ(shownParts, damaged - 1);
        EXPECT_EQ(user.questions, std::vector<std::string>{name + " je poškozený. Co teď?"});
        EXPECT_EQ(user.reasons, std::vector<AskReason>{AskReason::PartDamaged});
        EXPECT_EQ(user.told,
                  std::vector<std::string>{"Soubor " + name + " je poškozený (nesouhlasí kontrolní součet) -> nebyl připojen"});
        EXPECT_TRUE(ReadFile(dir / "out") == kept);
        for (int n = 1; n <= 5; ++n) EXPECT_EQ(test::Exists(PartOfFive(dir, n)), n >= damaged) << n;
    }
}

// A good series with the copy running ahead: as each part is shown joined,
// the next one's bytes are in the target past it (without deletion, where
// nothing is flushed between parts), yet no part is deleted before its own
// check passed; at the end the whole is verified, the target is the file to
// the byte, and with deletion every part is gone.
TEST(ChecksumJoin, TheCopyRunsAheadOfTheChecksOfAGoodSeries) {
    for (const bool deleting : {false, true}) {
        SCOPED_TRACE(deleting);
        test::TempDir dir;
        const std::string data = ListedSeriesOfFive(dir);
        JoinJob job = HeldVerdictsJob(dir / "out", deleting);
        test::ScriptedUser user;
        user.picks = {dir / "p.001"};
        user.answers = {JoinUi::Choice::Finish};
        int ranAhead = 0;
        user.onJoined = [&](const JoinCounters& counters) {
            const std::string target = ReadFile(dir / "out");
            ASSERT_GE(static_cast<std::int64_t>(target.size()), counters.total);
            EXPECT_TRUE(target == data.substr(0, target.size()));
            if (static_cast<std::int64_t>(target.size()) > counters.total) ++ranAhead;
            for (int n = static_cast<int>(counters.joined) + 1; n <= 5; ++n)
                EXPECT_TRUE(test::Exists(PartOfFive(dir, n))) << n;
        };
        user.onAsk = [&](const std::string&) { EXPECT_TRUE(ReadFile(dir / "out") == data); };
        const JoinResult result = RunJoin(job, user);
        EXPECT_EQ(result.status, JoinStatus::Verified);
        EXPECT_EQ(result.counters.joined, 5);
        EXPECT_EQ(user.reasons, std::vector<AskReason>{AskReason::SeriesComplete});
        EXPECT_TRUE(user.told.empty());
        if (!deleting) {
            EXPECT_EQ(ranAhead, 4);  // every part but the last had the next one behind it
        }
        EXPECT_TRUE(ReadFile(dir / "out") == data);
        for (int n = 1; n <= 5; ++n) EXPECT_EQ(test::Exists(PartOfFive(dir, n)), !deleting) << n;
    }
}

// A part written to in place after it was copied ahead, before its own
// copy took those bytes up, changed as it was read: it is not joined, the
// target is cut back to the parts before it, and the run asks for it.
TEST(ChecksumJoin, APartRewrittenAfterItWasCopiedAheadIsNotJoined) {
    test::TempDir dir;
    const std::string data = ListedSeriesOfFive(dir);
    JoinJob job = HeldVerdictsJob(dir / "out", true);
    test::ScriptedUser user;
    user.picks = {dir / "p.001"};
    user.answers = {JoinUi::Choice::Finish};
    user.onJoined = [&](const JoinCounters& counters) {
        if (counters.joined != 2) return;
        // p.003 is in the target already, past the two parts joined.
        EXPECT_EQ(FileSizeOf(dir / "out"), 3 * kAheadPart);
        std::fstream part(PartOfFive(dir, 3), std::ios::in | std::ios::out | std::ios::binary);
        part.seekp(10);
        part.put('G');
    };
    const JoinResult result = RunJoin(job, user);
    EXPECT_EQ(result.status, JoinStatus::Finished);
    EXPECT_EQ(result.counters.joined, 2);
    EXPECT_EQ(user.told, std::vector<std::string>{"Spojovaný soubor se během čtení změnil -> nebyl připojen"});
    EXPECT_EQ(user.questions, std::vector<std::string>{"p.003 nelze připojit. Co teď?"});
    EXPECT_TRUE(ReadFile(dir / "out") == data.substr(0, static_cast<std::size_t>(2 * kAheadPart)));
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(test::Exists(PartOfFive(dir, n)), n >= 3) << n;
}

// A stop asked for once a part's bytes were all copied ahead of it keeps
// that part out, as it would have kept it out before its first chunk.
TEST(ChecksumJoin, AStopKeepsOutThePartCopiedAhead) {
    test::TempDir dir;
    const std::string data = ListedSeriesOfFive(dir);
    JoinJob job = HeldVerdictsJob(dir / "out", true);
    bool stop = false;
    job.hooks.stopRequested = [&stop] { return stop; };
    test::ScriptedUser user;
    user.picks = {dir / "p.001"};
    user.onJoined = [&](const JoinCounters& counters) {
        if (counters.joined == 2) stop = true;
    };
    const JoinResult result = RunJoin(job, user);
    EXPECT_EQ(result.status, JoinStatus::Stopped);
    EXPECT_EQ(JoinEndMessage(result), "Spojování bylo přerušeno -> spojených souborů: 2");
    EXPECT_TRUE(ReadFile(dir / "out") == data.substr(0, static_cast<std::size_t>(2 * kAheadPart)));
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(test::Exists(PartOfFive(dir, n)), n >= 3) << n;
}

}  // namespace
}  // namespace quillet
