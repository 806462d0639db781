// SPDX-License-Identifier: GPL-3.0-or-later
// Path helpers, the size probe and the number rule.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "files/Numbers.h"
#include "files/PathHelpers.h"
#include "support/TempDir.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

struct PathCase {
    std::string path;
    std::string name;
    std::string folder;
};

TEST(PathHelpers, NameAndFolder) {
    const PathCase cases[] = {
        // Only the slash separates: a backslash is part of a name.
        {"C:\\data\\film.avi", "C:\\data\\film.avi", ""},
        {"film.avi", "film.avi", ""},
        {"C:data.bin", "C:data.bin", ""},
        {"C:\\data\\", "C:\\data\\", ""},
        {"", "", ""},
        {"\\\\server\\share\\a.001", "\\\\server\\share\\a.001", ""},
        {"/data/a\\b.avi", "a\\b.avi", "/data/"},
        {"/home/u/video/film.avi", "film.avi", "/home/u/video/"},
        {"/film.avi", "film.avi", "/"},
        {"/home/u/", "", "/home/u/"},
        {"relative/dir\\mixed.bin", "dir\\mixed.bin", "relative/"},
        {"a\\b/c", "c", "a\\b/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileNameOf(c.path), c.name);
        EXPECT_EQ(FilePathOf(c.path), c.folder);
        EXPECT_EQ(FilePathOf(c.path) + FileNameOf(c.path), c.path);
    }
}

TEST(PathHelpers, EndsWith) {
    struct Case {
        std::string text;
        std::string suffix;
        bool expected;
    };
    const Case cases[] = {
        {"D:\\x\\part.001", ".001", true},   {"D:\\x\\part.0011", ".001", false},
        {"a.001.001", ".001", true},         {"", ".001", false},
        {"001", ".001", false},              {".001", ".001", true},
        {"part.ABC", ".abc", false},         {"anything", "", true},
        {std::string("x\0.001", 6), ".001", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.suffix);
        EXPECT_EQ(EndsWith(c.text, c.suffix), c.expected);
    }
}

TEST(PathHelpers, PartSuffix) {
    EXPECT_EQ(PartSuffix(1), ".001");
    EXPECT_EQ(PartSuffix(12), ".012");
    EXPECT_EQ(PartSuffix(999), ".999");
    EXPECT_EQ(PartSuffix(1000), ".1000");
    EXPECT_EQ(PartSuffix(12345), ".12345");
}

TEST(FileSizeOf, RegularFilesAndEverythingElse) {
    test::TempDir dir;
    test::WriteFile(dir / "empty", "");
    test::WriteFile(dir / "five", "12345");
    test::MakeSparseFile(dir / "big", (std::int64_t{3} << 30) + 7);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir / "five").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);

    struct Case {
        std::string path;
        std::int64_t size;
    };
    const Case cases[] = {
        {dir / "empty", 0},
        {dir / "five", 5},
        {dir / "big", (std::int64_t{3} << 30) + 7},  // true size past 2 GiB
        {dir / "link", 5},
        {dir / "missing", -1},
        {dir / "dangling", -1},
        {dir.path(), -1},  // a folder is no file to split
        {dir / "fifo", -1},  // must not block waiting for a writer
        {"/dev/null", -1},
        {"", -1},
        {dir / "five/inside", -1},  // a file used as a folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileSizeOf(c.path), c.size);
    }
}

TEST(ReadNumber, LeadingNumberWithWrapAround) {
    struct Case {
        std::string text;
        std::int32_t value;
    };
    const Case cases[] = {
        {"1457664 (3.5 HD)", 1457664},
        {"737280 (3. 5 DD)", 737280},
        {"1447428 (3.5 HD -10 Kb ->oprava ScanDiskem možná )", 1447428},
        {"1457664abc", 1457664},
        {"", 0},
        {"abc", 0},
        {"  \t\n 42", 42},
        {"+17", 17},
        {"-500", -500},
        {"- 5", 0},
        {"--5", 0},
        {"0x10", 0},
        {"2147483647", 2147483647},
        {"2147483648", INT32_MIN},
        {"4294967295", -1},
        {"4294967297", 1},
        {"-4294967297", -1},
        {"99999999999999999999", 1661992959},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReadNumber(c.text), c.value);
    }
}

TEST(ReadNumber, SixtyFourBitTotals) {
    EXPECT_EQ(ReadNumber64("3221225477"), 3221225477);
    EXPECT_EQ(ReadNumber64("2147483648 bytes"), 2147483648);
    EXPECT_EQ(ReadNumber64("x"), 0);
    EXPECT_EQ(ReadNumber64("-1"), -1);
    EXPECT_EQ(ReadNumber64("18446744073709551617"), 1);
}

TEST(ShowNumber, PlainDecimal) {
    EXPECT_EQ(ShowNumber(0), "0");
    EXPECT_EQ(ShowNumber(-1), "-1");
    EXPECT_EQ(ShowNumber(3221225477), "3221225477");
}

}  // namespace
}  // namespace quillet
