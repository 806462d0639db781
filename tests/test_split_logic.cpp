// The chunked copy and the batch file text, without a window.
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/ChunkedCopy.h"
#include "files/PathHelpers.h"
#include "split/BatFile.h"

namespace quillet {
namespace {

// A destination that records the length of every write it receives.
struct Recorder {
    std::vector<std::size_t> writes;
    std::string bytes;
    std::size_t failAfter = static_cast<std::size_t>(-1);  // bytes it takes before refusing
};

std::FILE* RecordingFile(Recorder& recorder) {
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
        auto* r = static_cast<Recorder*>(cookie);
        if (r->bytes.size() + size > r->failAfter) return -1;
        r->writes.push_back(size);
        r->bytes.append(data, size);
        return static_cast<ssize_t>(size);
    };
    std::FILE* file = fopencookie(&recorder, "wb", io);
    std::setvbuf(file, nullptr, _IONBF, 0);  // every fwrite reaches the cookie as it is
    return file;
}

std::FILE* SourceOf(const std::string& bytes) {
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    return file;
}

TEST(ChunkedCopy, ChunksAreTheBufferSizeAndTheLastIsTheRest) {
    struct Case {
        std::int64_t bytes;
        std::int32_t chunk;
        std::vector<std::size_t> writes;
    };
    const Case cases[] = {
        {0, 1024, {}},
        {1, 1024, {1}},
        {1024, 1024, {1024}},
        {1025, 1024, {1024, 1}},
        {3072, 1024, {1024, 1024, 1024}},
        {5000, 65536, {5000}},
        {10000, 4096, {4096, 4096, 1808}},
    };
    std::string source(20000, '\0');
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7 + 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " by " + std::to_string(c.chunk));
        Recorder recorder;
        std::FILE* in = SourceOf(source);
        std::FILE* out = RecordingFile(recorder);
        std::vector<char> buffer(static_cast<std::size_t>(c.chunk));
        EXPECT_EQ(CopyChunks(in, out, c.bytes, buffer.data(), c.chunk), CopyResult::Done);
        EXPECT_EQ(recorder.writes, c.writes);
        EXPECT_EQ(recorder.bytes, source.substr(0, static_cast<std::size_t>(c.bytes)));
        std::fclose(in);
        std::fclose(out);
    }
}

TEST(ChunkedCopy, NeverWritesWhatWasNotRead) {
    Recorder recorder;
    std::FILE* in = SourceOf(std::string(2500, 'x'));
    std::FILE* out = RecordingFile(recorder);
    std::vector<char> buffer(1024);
    EXPECT_EQ(CopyChunks(in, out, 4096, buffer.data(), 1024), CopyResult::ShortRead);
    EXPECT_EQ(recorder.bytes.size(), 2048u);  // the two whole chunks, not the torn third
    std::fclose(in);
    std::fclose(out);
}

TEST(ChunkedCopy, ReportsAWriteThatFails) {
    Recorder recorder;
    recorder.failAfter = 1500;
    std::FILE* in = SourceOf(std::string(4096, 'y'));
    std::FILE* out = RecordingFile(recorder);
    std::vector<char> buffer(1024);
    EXPECT_EQ(CopyChunks(in, out, 4096, buffer.data(), 1024), CopyResult::WriteFailed);
    std::fclose(in);
    std::fclose(out);
}

TEST(BatFile, ThreeLinesEndingInCrLf) {
    struct Case {
        const char* what;
        std::string base;
        std::string input;
        std::int64_t parts;
        std::string third;
    };
    const Case cases[] = {
        {"same name", "/out/film.avi", "/video/film.avi", 3,
         "copy /b \"film.avi.001\" + \"film.avi.002\" + \"film.avi.003\" \"film.avi\""},
        {"base chosen apart", "/media/floppy/x", "/home/u/film.avi", 2, "copy /b \"x.001\" + \"x.002\" \"film.avi\""},
        {"percent signs", "/tmp/100% done", "/tmp/a%PATH%b.iso", 2,
         "copy /b \"100%% done.001\" + \"100%% done.002\" \"a%%PATH%%b.iso\""},
        {"special characters are literal in quotes", "/tmp/a & b (1)^!", "/tmp/c|d<e>.bin", 2,
         "copy /b \"a & b (1)^!.001\" + \"a & b (1)^!.002\" \"c|d<e>.bin\""},
        {"utf-8 name", "/tmp/Příliš žluťoučký", "/tmp/kůň.avi", 2,
         "copy /b \"Příliš žluťoučký.001\" + \"Příliš žluťoučký.002\" \"kůň.avi\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto text = BatFileText(c.base, c.input, c.parts);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, "@Echo Off\r\nEcho Created with Quillet v2.0 by Tulvane Interactive\r\n" + c.third + "\r\n");
    }
}

TEST(BatFile, NamesTheInterpreterCannotTakeGetNoBatchFile) {
    // A backslash is part of a name here but a folder to the interpreter.
    for (const std::string& bad : {std::string("a\"b"), std::string("line\nbreak"), std::string("tab\there"),
                                   std::string("cr\r"), std::string("del\x7f"), std::string("C:\\out\\film.avi")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(BatFileText("/tmp/" + bad, "/tmp/ok", 2).has_value());
        EXPECT_FALSE(BatFileText("/tmp/ok", "/tmp/" + bad, 2).has_value());
    }
    // Only the names without their folders go into the file.
    EXPECT_TRUE(BatFileText("/tmp/we\"ird/ok", "/x\ny/ok", 2).has_value());
}

// What the command interpreter makes of the copy lines: quoted names joined
// by " + ", the last one the output; an output that is also the first
// source is appended to.
std::string RunCopyLines(const std::string& bat, const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> folder = files;
    std::istringstream lines(bat);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.back(), '\r');
        line.pop_back();
        EXPECT_LE(line.size(), kMaxBatLine);
        if (line.rfind("copy /b ", 0) != 0) continue;
        std::vector<std::string> names;
        for (std::size_t at = line.find('"'); at != std::string::npos; at = line.find('"', line.find('"', at + 1) + 1))
            names.push_back(line.substr(at + 1, line.find('"', at + 1) - at - 1));
        const std::string output = names.back();
        names.pop_back();
        std::string joined = names.front() == output ? folder[output] : std::string();
        for (std::size_t i = names.front() == output ? 1 : 0; i < names.size(); ++i) {
            EXPECT_TRUE(folder.count(names[i])) << names[i];
            joined += folder[names[i]];
        }
        folder[output] = joined;
    }
    return folder["out.bin"];
}

TEST(BatFile, ALongSeriesIsCopiedInLinesTheInterpreterCanRead) {
    struct Case {
        std::size_t nameLength;
        std::int64_t parts;
        bool oneLine;
    };
    const Case cases[] = {
        {8, 999, false},  // 999 short names: about 17,000 characters
        {200, 999, false},
        {8, 400, true},  // fits: one line, as always
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.parts) + " parts of a " + std::to_string(c.nameLength) + "-character name");
        const std::string base(c.nameLength, 'p');
        std::map<std::string, std::string> files;
        std::string expected;
        for (std::int64_t i = 1; i <= c.parts; ++i) {
            files[base + PartSuffix(i)] = std::to_string(i) + ",";
            expected += std::to_string(i) + ",";
        }
        const auto text = BatFileText("/x/" + base, "/y/out.bin", c.parts);
        ASSERT_TRUE(text.has_value());
        std::size_t copies = 0;
        for (std::size_t at = text->find("copy /b "); at != std::string::npos; at = text->find("copy /b ", at + 1))
            ++copies;
        EXPECT_EQ(copies == 1, c.oneLine) << copies;
        EXPECT_EQ(RunCopyLines(*text, files), expected);
    }
}

TEST(BatFile, MakerNoticeHoldsNothingTheInterpreterWouldRead) {
    EXPECT_EQ(std::strpbrk(kBatMakerNotice, "%&|<>^\"()!"), nullptr);
}

}  // namespace
}  // namespace quillet
