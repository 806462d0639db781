// SPDX-License-Identifier: GPL-3.0-or-later
// What the file system under a path does, asked of real mounts: names that
// differ only in case on exFAT, a RAM disk behind an overlay; and a removal
// that removes only the file it checked, while a second process renames
// files over the name.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/FileIo.h"
#include "files/FileSystems.h"
#include "support/LoopFileSystem.h"
#include "support/OtherProcess.h"
#include "support/Overlay.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"

namespace quillet {
namespace {

using test::Exists;
using test::PatternBytes;
using test::ReadFile;
using test::RunElsewhere;
using test::WriteFile;

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileSystems, BytesInMemoryOnlyAlsoBehindAnOverlay) {
    test::TempDir dir;
    test::SmallFileSystem ram(dir / "ram", 16 << 20);
    if (!ram.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << ram.error();
    // A container's /tmp: the lower layer on the disk, the upper one, where
    // every write goes, on a RAM disk; the upper folder's name as awkward
    // as a mount table can make it.
    test::Overlay container(dir / "lower", ram / "up per,dir", ram / "work", dir / "container");
    if (!container.mounted()) GTEST_SKIP() << "cannot mount an overlay: " << container.error();
    test::Overlay onDisk(dir / "lower2", dir / "upper", dir / "work", dir / "ondisk");
    ASSERT_TRUE(onDisk.mounted()) << onDisk.error();
    // Mounted as a script in the folder would mount them: the layers given
    // relative to it, a folder the program does not start in.
    const std::string here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    test::Overlay relative("lower3", "ram/upper3", "ram/work3", "relative");
    test::Overlay relativeOnDisk("lower4", "upper4", "work4", "relative-ondisk");
    std::filesystem::current_path(here);
    ASSERT_TRUE(relative.mounted()) << relative.error();
    ASSERT_TRUE(relativeOnDisk.mounted()) << relativeOnDisk.error();
    // A disk's file system in an image file that lies in memory, and one on the disk.
    test::LoopFileSystem imageInMemory(ram.path(), "ext4", 8 << 20);
    if (!imageInMemory.mounted()) GTEST_SKIP() << "cannot mount ext4: " << imageInMemory.error();
    test::LoopFileSystem imageOnDisk(dir.path(), "ext4", 8 << 20);
    ASSERT_TRUE(imageOnDisk.mounted()) << imageOnDisk.error();
    WriteFile(dir / "lower/from-the-image", "bytes on the disk");
    WriteFile(container / "written", "bytes in memory");
    WriteFile(onDisk / "written", "bytes on the disk");
    WriteFile(dir / "file", "on the disk");
    WriteFile(ram / "file", "in memory");

    struct Case {
        const char* what;
        std::string path;
        bool inMemory;
    };
    const Case cases[] = {
        {"a file on the disk", dir / "file", false},
        {"a new file on the disk", dir / "new", false},
        {"a file on a tmpfs", ram / "file", true},
        {"a new file on a tmpfs", ram / "new", true},
        {"a file written into an overlay on a tmpfs", container / "written", true},
        {"a new file in an overlay on a tmpfs", container / "new", true},
        // Written to, it would be copied up into memory.
        {"a file of the lower layer of an overlay on a tmpfs", container / "from-the-image", true},
        {"a file in an overlay on the disk", onDisk / "written", false},
        {"a new file in an overlay on the disk", onDisk / "new", false},
        {"a new file in an overlay of relative layers on a tmpfs", dir / "relative/new", true},
        {"a new file in an overlay of relative layers on the disk", dir / "relative-ondisk/new", false},
        {"a new file on an ext4 image in a tmpfs", imageInMemory / "new", true},
        {"a new file on an ext4 image on the disk", imageOnDisk / "new", false},
        {"nothing there, nor a folder", dir / "missing/new", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(InMemoryOnly(c.path), c.inMemory);
    }
}

TEST(FileSystems, NamesAreFoldedAsFatAndExfatFoldThem) {
    struct Case {
        std::string name;
        std::string folded;
    };
    const Case cases[] = {
        {"film.avi.001", "FILM.AVI.001"},
        {"Žluťoučký kůň úpěl ďábelské ódy.část", "ŽLUŤOUČKÝ KŮŇ ÚPĚL ĎÁBELSKÉ ÓDY.ČÁST"},
        {"ΣΊΣΥΦΟΣ σίσυφος", "ΣΊΣΥΦΟΣ ΣΊΣΥΦΟΣ"},
        {"straße", "STRAßE"},  // no single upper-case letter: exFAT keeps it
        {"ａｂｃ", "ＡＢＣ"},      // full width
        {"\xff\xfe" "ab", "\xff\xfe" "AB"},      // no UTF-8: the bytes stay
        {"\xc0\xaf" "a", "\xc0\xaf" "A"},        // an overlong slash stays what it is
        {"\xed\xa0\x80" "a", "\xed\xa0\x80" "A"},  // a lone surrogate
        {"a\xc3", "A\xc3"},                      // cut short
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FoldedName(c.name), c.folded);
    }
}

// The folders of one test on the file systems that fold case and on those
// that do not; what cannot be mounted here is left out, and said so.
struct Stick {
    std::unique_ptr<test::LoopFileSystem> fs;
    std::string type;
};

std::vector<Stick> SticksIn(const test::TempDir& dir, std::string& missing) {
    std::vector<Stick> sticks;
    for (const char* type : {"exfat", "vfat"}) {
        auto fs = std::make_unique<test::LoopFileSystem>(dir.path(), type, 64 << 20);
        if (fs->mounted()) {
            sticks.push_back({std::move(fs), type});
        } else {
            missing += std::string(type) + ": " + fs->error() + "; ";
        }
    }
    return sticks;
}

TEST(FileSystems, CaseFoldsOnTheFileSystemsOfSticksOnly) {
    test::TempDir dir;
    // Others may look in: the test's folder is the way to the mounts.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::string missing;
    const std::vector<Stick> sticks = SticksIn(dir, missing);
    if (sticks.empty()) GTEST_SKIP() << "no stick file system to mount: " << missing;
    test::SmallFileSystem ram(dir / "ram", 1 << 20);
    test::LoopFileSystem xfs(dir.path(), "xfs", std::int64_t{300} << 20);
    ::mkdir((dir / "disk").c_str(), 0755);
    WriteFile(dir / "disk/Film.avi", "x");

    struct Case {
        std::string what;
        std::string folder;
        bool folds;
    };
    std::vector<Case> cases = {{"the disk", dir / "disk", false}};
    if (ram.mounted()) cases.push_back({"a tmpfs", ram / "", false});
    if (xfs.mounted()) cases.push_back({"XFS", xfs.path(), false});
    for (const Stick& stick : sticks) {
        const std::string& root = stick.fs->path();
        ::mkdir((*stick.fs / "Filmy").c_str(), 0777);
        ::mkdir((*stick.fs / "prázdná").c_str(), 0777);
        WriteFile(*stick.fs / "Filmy/Film.avi.001", "x");
        cases.push_back({stick.type + (stick.fs->fuse() ? " through FUSE" : ""), root, true});
        cases.push_back({stick.type + ", a folder in it", *stick.fs / "Filmy", true});
        cases.push_back({stick.type + ", an empty folder in it", *stick.fs / "prázdná", true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FoldsCase(c.folder), c.folds);
        // A user who may not read the device learns it all the same.
        const int asUser = RunElsewhere(
            [&] {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
                return FoldsCase(c.folder) ? 1 : 0;
            },
            30);
        EXPECT_EQ(asUser, c.folds ? 1 : 0);
    }
    EXPECT_FALSE(FoldsCase(dir / "missing"));
}

// A join closes a duplicate of its target after each part, to see an error
// that closing reports, only where closing may report one: everywhere but
// on the local file systems that do nothing as a file is closed.
TEST(FileSystems, CloseMayFailEverywhereButOnLocalDisks) {
    test::TempDir dir;
    test::SmallFileSystem ram(dir / "ram", 1 << 20);
    test::LoopFileSystem xfs(dir.path(), "xfs", std::int64_t{300} << 20);
    test::LoopFileSystem ext4(dir.path(), "ext4", 64 << 20);
    test::LoopFileSystem exfat(dir.path(), "exfat", 64 << 20);
    struct Case {
        std::string what;
        std::string file;
        bool mayFail;
    };
    std::vector<Case> cases = {{"procfs", "/proc/self/status", true}};
    if (ram.mounted()) cases.push_back({"a tmpfs", ram / "f", false});
    if (xfs.mounted()) cases.push_back({"XFS", xfs / "f", false});
    if (ext4.mounted()) cases.push_back({"ext4", ext4 / "f", false});
    if (exfat.mounted()) cases.push_back({"exFAT, a stick", exfat / "f", true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file.rfind("/proc/", 0) != 0) WriteFile(c.file, "x");
        const int fd = ::open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(CloseMayFail(fd), c.mayFail);
        ::close(fd);
    }
    // Nothing known of a descriptor that is not open: it is checked.
    EXPECT_TRUE(CloseMayFail(-1));
}

TEST(FileSystems, SameNameIsTheSameEntryAsTheFileSystemComparesNames) {
    test::TempDir dir;
    std::string missing;
    const std::vector<Stick> sticks = SticksIn(dir, missing);
    if (sticks.empty()) GTEST_SKIP() << "no stick file system to mount: " << missing;
    ::mkdir((dir / "disk").c_str(), 0755);
    WriteFile(dir / "disk/OUT.004", "a part");
    WriteFile(dir / "disk/out.004", "another part");
    ASSERT_EQ(::link((dir / "disk/OUT.004").c_str(), (dir / "disk/hard").c_str()), 0);
    ASSERT_EQ(::symlink("OUT.004", (dir / "disk/link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "disk").c_str(), (dir / "linked").c_str()), 0);

    struct Case {
        std::string what;
        std::string a;
        std::string b;
        bool same;
    };
    std::vector<Case> cases = {
        {"disk: names that differ in case", dir / "disk/OUT.004", dir / "disk/out.004", false},
        {"disk: new names that differ in case", dir / "disk/NEW", dir / "disk/new", false},
        {"disk: a hard link", dir / "disk/OUT.004", dir / "disk/hard", true},
        {"disk: a link", dir / "disk/link", dir / "disk/OUT.004", true},
        {"disk: a link to a new name", dir / "disk/link", dir / "linked/OUT.004", true},
        {"disk: through a linked folder and a detour", dir / "linked/../disk/./NEW", dir / "disk/NEW", true},
        {"disk: another name", dir / "disk/OUT.004", dir / "disk/OUT.005", false},
    };
    for (const Stick& stick : sticks) {
        const test::LoopFileSystem& fs = *stick.fs;
        ::mkdir((fs / "Dir").c_str(), 0777);
        WriteFile(fs / "Dir/OUT.004", "a part");
        ASSERT_EQ(::symlink((fs / "dIr").c_str(), (dir / (stick.type + "-link")).c_str()), 0);
        const std::vector<Case> more = {
            {"names that differ in case", fs / "Dir/OUT.004", fs / "Dir/out.004", true},
            {"so do their folders'", fs / "Dir/OUT.004", fs / "DIR/Out.004", true},
            {"a new name", fs / "dir/Nový", fs / "DIR/NOVÝ", true},
            {"from a link on the disk", dir / (stick.type + "-link/oUT.004"), fs / "Dir/OUT.004", true},
            {"another name", fs / "Dir/OUT.004", fs / "Dir/OUT.005", false},
            {"another folder", fs / "Dir/OUT.004", fs / "OUT.004", false},
        };
        for (const Case& c : more) cases.push_back({stick.type + ": " + c.what, c.a, c.b, c.same});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SameName(c.a, c.b), c.same);
        EXPECT_EQ(SameName(c.b, c.a), c.same);
    }
}

// What the second process does at a step of the removal.
using Intrusion = std::function<void()>;

TEST(FileSystems, ARemovalRemovesOnlyTheFileItChecked) {
    test::TempDir dir;
    std::vector<std::pair<std::string, std::string>> folders = {{"disk", dir / "disk"}};
    ::mkdir((dir / "disk").c_str(), 0755);
    test::LoopFileSystem exfat(dir.path(), "exfat", 64 << 20);
    if (exfat.mounted()) folders.emplace_back(exfat.fuse() ? "exFAT through FUSE" : "exFAT", exfat.path());

    const std::string part = PatternBytes(3000, 1);
    const std::string other = PatternBytes(2000, 2);
    const std::string newcomer = PatternBytes(1000, 3);
    for (const auto& [fsName, folder] : folders) {
        const std::string name = folder + "/film.avi.003";
        // A second process moves another file over the name, takes the name
        // away or puts a new file there.
        const auto elsewhere = [](std::function<void()> work) {
            return [work] {
                EXPECT_EQ(RunElsewhere(
                              [&] {
                                  work();
                                  return 0;
                              },
                              30),
                          0);
            };
        };
        const Intrusion renameOver = elsewhere([&] {
            WriteFile(folder + "/other", other);
            if (::rename((folder + "/other").c_str(), name.c_str()) != 0) ::_exit(1);
        });
        const Intrusion takeAway = elsewhere([&] {
            if (::rename(name.c_str(), (folder + "/moved").c_str()) != 0) ::_exit(1);
        });
        const Intrusion newFile = elsewhere([&] {
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || ::write(fd, newcomer.data(), newcomer.size()) != static_cast<ssize_t>(newcomer.size()))
                ::_exit(1);
            ::close(fd);
        });
        struct Case {
            const char* what;
            bool changed;       // the part was written to after it was looked at
            bool missing;       // there is no part
            Intrusion checked;  // between the check and the removal
            Intrusion hidden;   // once the name was moved out of reach
            Removal outcome;
            std::optional<std::string> atName;  // what the name holds afterwards
            std::optional<std::string> kept;    // what the kept name holds
            std::vector<std::string> files;     // all that is left in the folder
        };
        const std::string leaf = "film.avi.003";
        const std::string keptLeaf = leaf + ".quillet-kept";
        const Case cases[] = {
            {"the part, unchanged", false, false, {}, {}, Removal::Removed, std::nullopt, std::nullopt, {}},
            {"the part, written to since", true, false, {}, {}, Removal::Other, part + "more", std::nullopt, {leaf}},
            {"no part", false, true, {}, {}, Removal::Missing, std::nullopt, std::nullopt, {}},
            {"another file renamed over the part after the check", false, false, renameOver, {}, Removal::Other,
             other, std::nullopt, {leaf}},
            {"the part renamed away after the check", false, false, takeAway, {}, Removal::Missing, std::nullopt,
             std::nullopt, {"moved"}},
            {"a new file under the name once the part left it", false, false, {}, newFile, Removal::Removed,
             newcomer, std::nullopt, {leaf}},
            {"another file renamed over, and a new one where it was", false, false, renameOver, newFile,
             Removal::KeptAside, newcomer, other, {leaf, keptLeaf}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(fsName + ": " + c.what);
            for (const auto& entry : FilesIn(folder)) std::filesystem::remove_all(folder + "/" + entry);
            FileFacts looked;
            if (!c.missing) {
                WriteFile(name, part);
                looked = FactsOf(name);
                if (c.changed) WriteFile(name, part + "more");
            } else {
                WriteFile(dir / "elsewhere", part);
                looked = FactsOf(dir / "elsewhere");
            }
            const RemovalResult removal = RemoveIfUnchanged(name, looked, [&c](RemovalStep step) {
                if (step == RemovalStep::Checked && c.checked) c.checked();
                if (step == RemovalStep::Hidden && c.hidden) c.hidden();
            });
            EXPECT_EQ(removal.outcome, c.outcome);
            if (c.atName) {
                EXPECT_EQ(ReadFile(name), *c.atName);
            } else {
                EXPECT_FALSE(Exists(name));
            }
            if (c.kept) {
                EXPECT_EQ(removal.keptAs, folder + "/" + keptLeaf);
                EXPECT_EQ(ReadFile(folder + "/" + keptLeaf), *c.kept);
            } else {
                EXPECT_EQ(removal.keptAs, "");
            }
            // Nothing else was removed, and nothing is left under a hidden name.
            EXPECT_EQ(FilesIn(folder), c.files);
        }
    }
    if (!exfat.mounted()) GTEST_SKIP() << "the disk only: no exFAT here (" << exfat.error() << ")";
}

TEST(FileSystems, WhatACrashedRemovalLeftIsNeverTakenForALeftoverOfASplit) {
    test::TempDir dir;
    const std::string series = "film.avi";
    const std::string prefix = LeftoverPrefix(series);
    // A part a crashed split left, and a file a crashed removal hid; names
    // made to look as alike as they can.
    WriteFile(dir / (prefix + "AbCdEf.tmp"), "torn part");
    const std::vector<std::string> hidden = {".quillet-AbCdEf-film.avi.003", ".quillet-AbCdEf.del",
                                             ".quillet-AbCdEf-" + prefix.substr(9) + "AbCdEf.tmp"};
    for (const std::string& name : hidden) WriteFile(dir / name, "a file that may not be ours");
    RemoveLeftovers(dir.path(), series);
    std::vector<std::string> expected = hidden;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(dir.path()), expected);
}

}  // namespace
}  // namespace quillet
