// SPDX-License-Identifier: GPL-3.0-or-later
// Path helpers, the size probe and the number rule.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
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

// The part-size field: the design's leading number, a unit only where it
// stands right after the digits as a word, 64 bits, never wrapped.
TEST(ReadPartSizeText, TheFieldReadsTheLeadingNumberAndItsUnit) {
    using Kind = PartSizeText::Kind;
    constexpr std::int64_t kKi = 1024, kMi = kKi * kKi, kGi = kMi * kKi, kTi = kGi * kKi;
    struct Case {
        std::string text;
        Kind kind;
        std::int64_t bytes;
    };
    const Case cases[] = {
        // The design's examples and presets.
        {"1457664 (3.5 HD)", Kind::Size, 1457664},
        {"737280 (3. 5 DD)", Kind::Size, 737280},
        {"1447428 (3.5 HD -10 Kb ->oprava ScanDiskem možná )", Kind::Size, 1447428},
        {"1457664abc", Kind::Size, 1457664},
        {"  \t 42", Kind::Size, 42},
        {"+17", Kind::Size, 17},
        {"700 MB", Kind::Size, 700},  // the unit is not right after the number
        {"10b", Kind::Size, 10},      // no blocks of 512 in the field
        {"5Kabc", Kind::Size, 5},     // a word that is no unit
        {"4Gi", Kind::Size, 4},
        {"4G5", Kind::Size, 4},
        // Every unit.
        {"4K", Kind::Size, 4 * kKi},
        {"4k", Kind::Size, 4 * kKi},
        {"4KiB", Kind::Size, 4 * kKi},
        {"4KB", Kind::Size, 4000},
        {"4kB", Kind::Size, 4000},
        {"700M", Kind::Size, 700 * kMi},
        {"700MiB", Kind::Size, 700 * kMi},
        {"700MB", Kind::Size, 700000000},
        {"4G", Kind::Size, 4 * kGi},
        {"4GiB", Kind::Size, 4 * kGi},
        {"4GB", Kind::Size, 4000000000},
        {"2T", Kind::Size, 2 * kTi},
        {"2TiB", Kind::Size, 2 * kTi},
        {"2TB", Kind::Size, 2000000000000},
        {"3P", Kind::Size, 3 * kTi * kKi},
        {"7E", Kind::Size, 7 * kTi * kMi},
        {"4G (DVD)", Kind::Size, 4 * kGi},
        {"25GB, Blu-ray", Kind::Size, 25000000000},
        // 64 bits without wrap-around.
        {"2147483648", Kind::Size, 2147483648},
        {"4294967295 (FAT32)", Kind::Size, 4294967295},
        {"4294967296", Kind::Size, 4294967296},
        {"4295967296", Kind::Size, 4295967296},
        {"25024266240 (Blu-ray 25 GB)", Kind::Size, 25024266240},
        {"9223372036854775807", Kind::Size, std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", Kind::TooLarge, 0},
        {"18446744073709551617", Kind::TooLarge, 0},
        {"99999999999999999999 (3.5 HD)", Kind::TooLarge, 0},
        {"9223372036854775807K", Kind::TooLarge, 0},
        {"8E", Kind::TooLarge, 0},
        {"8589934592G", Kind::TooLarge, 0},
        {"1Z", Kind::TooLarge, 0},
        {"1YB", Kind::TooLarge, 0},
        // No size.
        {"", Kind::NoSize, 0},
        {"abc", Kind::NoSize, 0},
        {"K", Kind::NoSize, 0},
        {"0", Kind::NoSize, 0},
        {"0K", Kind::NoSize, 0},
        {"-5", Kind::NoSize, 0},
        {"-5K", Kind::NoSize, 0},
        {"-99999999999999999999", Kind::NoSize, 0},
        {"- 5", Kind::NoSize, 0},
        {"0x10", Kind::NoSize, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const PartSizeText read = ReadPartSizeText(c.text, SizeRule::Field);
        EXPECT_EQ(read.kind, c.kind);
        EXPECT_EQ(read.bytes, c.bytes);
    }
}

TEST(ShowNumber, PlainDecimal) {
    EXPECT_EQ(ShowNumber(0), "0");
    EXPECT_EQ(ShowNumber(-1), "-1");
    EXPECT_EQ(ShowNumber(3221225477), "3221225477");
}

}  // namespace
}  // namespace quillet
