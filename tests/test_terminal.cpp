// SPDX-License-Identifier: GPL-3.0-or-later
// The program split, joining and checking from a script: the built program
// run as a process with no display anywhere in its environment, so that a
// run that made an application object would fail for want of one. The
// parts are held against the system's split, the lists against sha256sum.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/ScopeExit.h"
#include "recovery/RecoveryWriter.h"
#include "series/RunLock.h"
#include "split/BatFile.h"
#include "support/Limits.h"
#include "support/LoopFileSystem.h"
#include "support/Par2.h"
#include "support/Program.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"
#include "series/SeriesNames.h"

namespace quillet::test {
namespace {

class CommandLineRuns : public ::testing::Test {
protected:
    // The program, with settings of its own that it must leave alone.
    Finished Quillet(const std::vector<std::string>& args, ProgramRun::Options options = {}) {
        options.env.push_back("XDG_CONFIG_HOME=" + (dir / "config"));
        return RunProgram(QUILLET_PROGRAM, args, options);
    }
    ProgramRun::Options Holding() {
        ProgramRun::Options options;
        options.env.push_back("XDG_CONFIG_HOME=" + (dir / "config"));
        options.holdOutput = true;
        return options;
    }

    std::string Folder(const std::string& name) {
        const std::string folder = dir / name;
        std::filesystem::create_directories(folder);
        return folder;
    }

    // input split by the program into parts of partSize beside it, with a
    // list of sums; the path of the first part.
    std::string Series(const std::string& folder, std::size_t size, int partSize, const std::string& name = "x") {
        const std::string input = folder + "/" + name;
        WriteFile(input, PatternBytes(size, static_cast<unsigned>(size)));
        const Finished split = Quillet({"--split", input, "--size", std::to_string(partSize)});
        EXPECT_EQ(split.status, 0) << split.err;
        std::filesystem::remove(input);  // the whole is elsewhere: the list is checked part by part
        return input + ".001";
    }

    // The program as a script's pipeline runs it, under sh: `feeder |
    // quillet args`, where feeder's "$in" stands for in.
    Finished Piped(const std::string& feeder, const std::string& in, const std::vector<std::string>& args) {
        std::vector<std::string> shArgs = {"-c", "in=$1; shift; " + feeder + " | \"$0\" \"$@\"", QUILLET_PROGRAM, in};
        shArgs.insert(shArgs.end(), args.begin(), args.end());
        ProgramRun::Options options;
        options.env.push_back("XDG_CONFIG_HOME=" + (dir / "config"));
        return RunProgram("/bin/sh", shArgs, options);
    }

    static int Shell(const std::string& command) {
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string Q(const std::string& path) { return "'" + path + "'"; }

    static std::vector<std::string> Names(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Every file of the folder with its bytes and its modification time.
    static std::map<std::string, std::pair<std::string, std::int64_t>> Snapshot(const std::string& folder) {
        std::map<std::string, std::pair<std::string, std::int64_t>> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            struct stat st {};
            ::lstat(entry.path().c_str(), &st);
            files[entry.path().filename()] = {entry.is_regular_file() ? ReadFile(entry.path()) : std::string(),
                                              st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
        }
        return files;
    }

    static void Damage(const std::string& path, std::size_t at) {
        std::string bytes = ReadFile(path);
        bytes.at(at) = static_cast<char>(bytes[at] ^ 0x5A);
        WriteFile(path, bytes);
    }

    TempDir dir;
};

// Split, then join: the parts are those of the system's split, the list
// and the batch file are there when asked for, and the join gives the
// input back (and deletes the parts when asked to).
TEST_F(CommandLineRuns, SplitThenJoinGivesTheInputBack) {
    struct Case {
        const char* what;
        std::size_t inputSize;
        std::string size;  // as given to --size
        int partSize;      // as it reads
        std::vector<std::string> options;
        bool list;
        bool bat;
        bool elsewhere;  // --output into a folder of its own
    };
    const Case cases[] = {
        {"a list and a batch file", 3 * 1000 + 17, "1000", 1000, {"--bat"}, true, true, false},
        {"no list", 2500, "1000", 1000, {"--no-checksums"}, false, false, false},
        {"K as a power of 1024", 3 * 4096, "4K", 4096, {}, true, false, true},
        {"KB as a power of 1000", 5001, "2KB", 2000, {"--bat", "--no-checksums"}, false, true, true},
        {"KiB as split writes it", 3 * 4096 + 1, "4KiB", 4096, {}, true, false, false},
        {"b as blocks of 512", 5 * 512 + 7, "b", 512, {"--no-checksums"}, false, false, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = Folder("case" + std::to_string(++round));
        const std::string input = folder + "/film.avi";
        const std::string bytes = PatternBytes(c.inputSize, static_cast<unsigned>(round));
        WriteFile(input, bytes);
        std::vector<std::string> args = {"--split", input, "--size", c.size};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string parts = c.elsewhere ? Folder("case" + std::to_string(round) + "-parts") : folder;
        if (c.elsewhere) args.insert(args.end(), {"--output", parts + "/film.avi"});
        const Finished split = Quillet(args);
        EXPECT_TRUE(split.exited);
        EXPECT_EQ(split.status, 0);
        EXPECT_EQ(split.err, "");
        EXPECT_EQ(split.out, "");

        const std::int64_t count = static_cast<std::int64_t>((c.inputSize + c.partSize - 1) / c.partSize);
        std::vector<std::string> expected;
        if (!c.elsewhere) expected.push_back("film.avi");
        for (std::int64_t n = 1; n <= count; ++n) expected.push_back("film.avi" + std::string(n < 10 ? ".00" : ".0") + std::to_string(n));
        if (c.bat) expected.push_back("film.avi.bat");
        if (c.list) expected.push_back("film.avi.sha256");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(parts), expected);
        const std::string reference = Folder("case" + std::to_string(round) + "-ref");
        ASSERT_EQ(Shell("split -b " + std::to_string(c.partSize) + " -d -a 3 --numeric-suffixes=1 " + Q(input) + " " +
                        Q(reference + "/film.avi.")),
                  0);
        EXPECT_EQ(static_cast<std::int64_t>(Names(reference).size()), count);
        for (const std::string& name : Names(reference)) {
            SCOPED_TRACE(name);
            EXPECT_EQ(Shell("cmp -s " + Q(reference + "/" + name) + " " + Q(parts + "/" + name)), 0);
        }
        if (c.list) {
            // Every part, and the whole where it lies beside the list.
            EXPECT_EQ(Shell("cd " + Q(parts) + " && sha256sum --quiet -c --ignore-missing film.avi.sha256"), 0);
        }
        if (c.bat) {
            EXPECT_EQ(ReadFile(parts + "/film.avi.bat"), *BatFileText(parts + "/film.avi", input, count));
        }

        const std::string joined = Folder("case" + std::to_string(round) + "-joined") + "/film.avi";
        const std::string said = c.list ? "Všechny soubory jsou spojeny, kontrolní součty souhlasí"
                                        : "Všechny soubory jsou spojeny, bez kontrolních součtů";
        const std::string verdict = "quillet: " + said + " -> spojených souborů: " + std::to_string(count) + "\n";
        const Finished join = Quillet({"--join", parts + "/film.avi.001", "--output", joined});
        EXPECT_EQ(join.status, 0) << join.err;
        EXPECT_EQ(join.err, verdict);
        EXPECT_EQ(ReadFile(joined), bytes);
        EXPECT_EQ(Names(parts), expected);  // nothing deleted unasked

        // Asked to, it deletes the parts it joined, and only those.
        const Finished deleting = Quillet({"--join", parts + "/film.avi.001", "--output", joined + "-2", "--delete"});
        EXPECT_EQ(deleting.status, 0) << deleting.err;
        EXPECT_EQ(deleting.err, verdict);
        EXPECT_EQ(ReadFile(joined + "-2"), bytes);
        std::vector<std::string> left;
        for (const std::string& name : expected)
            if (name == "film.avi" || name.ends_with(".bat") || name.ends_with(".sha256")) left.push_back(name);
        EXPECT_EQ(Names(parts), left);
    }
}

// Standard input split through a pipe: the parts are those of the system's
// split, with the list, recovery data and batch file of a file's split;
// cat rebuilds the input, sha256sum -c checks the parts and the rebuilt
// whole under the --output name, and par2 reads the recovery data.
class StandardInputSplit : public CommandLineRuns {
protected:
    void SplitAndCheck(const std::string& parts, std::size_t inputSize, std::int64_t partSize,
                       const std::function<void()>& afterTheEnd = {}) {
        const std::string input = Folder("inputs") + "/" + std::to_string(inputSize);
        const std::string bytes = PatternBytes(inputSize, static_cast<unsigned>(inputSize));
        WriteFile(input, bytes);
        const std::string base = parts + "/backup.tar";
        const Finished split = Piped("cat \"$in\"", input,
                                     {"--split", "-", "--size", std::to_string(partSize), "--output", base, "--recovery", "--bat"});
        EXPECT_TRUE(split.exited);
        EXPECT_EQ(split.status, 0);
        EXPECT_EQ(split.err, "");
        EXPECT_EQ(split.out, "");
        if (afterTheEnd) afterTheEnd();

        const std::int64_t count = (static_cast<std::int64_t>(inputSize) + partSize - 1) / partSize;
        std::vector<std::string> expected = {"backup.tar.bat", "backup.tar.par2", "backup.tar.sha256",
                                             "backup.tar.vol0+1.par2", "backup.tar.vol1+2.par2", "backup.tar.vol3+1.par2"};
        for (std::int64_t n = 1; n <= count; ++n)
            expected.push_back("backup.tar" + std::string(n < 10 ? ".00" : ".0") + std::to_string(n));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(parts), expected);
        const std::string reference = Folder("reference-" + std::to_string(inputSize));
        ASSERT_EQ(Shell("split -b " + std::to_string(partSize) + " -d -a 3 --numeric-suffixes=1 " + Q(input) + " " +
                        Q(reference + "/backup.tar.")),
                  0);
        EXPECT_EQ(static_cast<std::int64_t>(Names(reference).size()), count);
        for (const std::string& name : Names(reference)) {
            SCOPED_TRACE(name);
            EXPECT_EQ(Shell("cmp -s " + Q(reference + "/" + name) + " " + Q(parts + "/" + name)), 0);
        }
        EXPECT_EQ(Par2(parts, "verify backup.tar.par2"), 0);
        EXPECT_EQ(ReadFile(base + ".bat"), *BatFileText(base, base, count));
        ASSERT_EQ(Shell("cd " + Q(parts) + " && cat backup.tar.[0-9][0-9][0-9] > backup.tar"), 0);
        EXPECT_TRUE(ReadFile(base) == bytes);
        EXPECT_EQ(Shell("cd " + Q(parts) + " && sha256sum --quiet -c backup.tar.sha256"), 0);
        EXPECT_NE(ReadFile(base + ".sha256").find("  backup.tar\n"), std::string::npos);
    }
};

TEST_F(StandardInputSplit, APipeIsSplitAsAFileIs) {
    struct Case {
        const char* what;
        std::size_t inputSize;
        std::int64_t partSize;
    };
    const Case cases[] = {
        {"a short last part", 3 * 1000 + 17, 1000},
        {"parts that end with the input", 2 * 1000, 1000},
        {"a single part", 700, 1000},
        {"parts larger than the pipe holds", (3 << 20) + 5, 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SplitAndCheck(Folder("parts-" + std::to_string(c.inputSize)), c.inputSize, c.partSize);
    }
}

// Where the file system has no unnamed files, the parts are written under
// hidden names; and "done" means on the medium: all of it is there after
// the power goes right after the end.
TEST_F(StandardInputSplit, OnAStickWithoutUnnamedFiles) {
    LoopFileSystem stick(dir.path(), "vfat", 64 << 20);
    if (!stick.mounted()) GTEST_SKIP() << "no FAT image: " << stick.error();
    SplitAndCheck(stick.path(), 5 * 4096 + 1, 4096);
}

TEST_F(StandardInputSplit, AllOfItIsThereAfterAPowerCutRightAfterTheEnd) {
    LoopFileSystem disk(dir.path(), "xfs", std::int64_t{400} << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no XFS image to cut the power of: " << disk.error();
    SplitAndCheck(disk.path(), (6 << 20) + 3, 1 << 20, [&] { ASSERT_TRUE(disk.CutPower()); });
}

// The part count is known only at the end: a stream that goes on past the
// 999th part ends the run with a message, and no part keeps its name; 999
// parts are a series. An empty stream writes nothing.
TEST_F(StandardInputSplit, AThousandthPartEndsTheRunAndLeavesNothingNamed) {
    struct Case {
        const char* what;
        std::size_t inputSize;
        int status;
        std::string err;
        std::size_t files;  // in the folder afterwards
    };
    const Case cases[] = {
        {"999 parts", 999 * 10, 0, "", 999 + 1},
        {"a 1000th part", 999 * 10 + 1, 1,
         "quillet: Při této velikosti dílu by vzniklo víc než 999 souborů -> rozdělení nebylo dokončeno, díly byly "
         "smazány\n",
         0},
        {"an empty stream", 0, 1, "quillet: Standardní vstup je prázdný -> nebylo co rozdělit\n", 0},
    };
    // In memory: a thousand parts flushed cost no disk's time.
    SmallFileSystem memory(dir / "memory", 16 << 20);
    if (!memory.mounted()) GTEST_SKIP() << "no tmpfs: " << memory.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string parts = memory / std::to_string(c.inputSize);
        ASSERT_EQ(::mkdir(parts.c_str(), 0755), 0);
        const std::string input = Folder("inputs") + "/" + std::to_string(c.inputSize);
        WriteFile(input, PatternBytes(c.inputSize));
        const Finished split = Piped("cat \"$in\"", input, {"--split", "-", "--size", "10", "--output", parts + "/x"});
        EXPECT_EQ(split.status, c.status);
        EXPECT_EQ(split.err, c.err);
        EXPECT_EQ(Names(parts).size(), c.files);
    }
}

// A list without a line for the whole file speaks of the parts alone, and
// of those it names: the verdict claims no more.
TEST_F(CommandLineRuns, AListWithoutTheWholeClaimsOnlyItsParts) {
    struct Case {
        const char* what;
        const char* listed;  // the parts the list names
        const char* said;
    };
    const Case cases[] = {
        {"every part listed", "x.001 x.002 x.003", "kontrolní součty spojených souborů souhlasí"},
        {"a part past the list", "x.001 x.002", "kontrolní součty souborů ze seznamu souhlasí"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = Folder("unlisted" + std::to_string(++round));
        const std::string bytes = PatternBytes(2500, static_cast<unsigned>(round));
        WriteFile(folder + "/x.001", bytes.substr(0, 1000));
        WriteFile(folder + "/x.002", bytes.substr(1000, 1000));
        WriteFile(folder + "/x.003", bytes.substr(2000));
        ASSERT_EQ(Shell("cd " + Q(folder) + " && sha256sum " + c.listed + " > x.sha256"), 0);
        const Finished join = Quillet({"--join", folder + "/x.001", "--output", folder + "/joined"});
        EXPECT_EQ(join.status, 0) << join.err;
        EXPECT_EQ(join.err, std::string("quillet: Všechny soubory jsou spojeny, ") + c.said + " -> spojených souborů: 3\n");
        EXPECT_EQ(ReadFile(folder + "/joined"), bytes);
    }
}

// A folder given as the output holds the parts, or the joined file, under
// the input's name.
TEST_F(CommandLineRuns, AFolderGivenAsTheOutputHoldsTheFiles) {
    const std::string input = Folder("in") + "/film.avi";
    WriteFile(input, PatternBytes(2500));
    const std::string parts = Folder("parts");
    EXPECT_EQ(Quillet({"--split", input, "--size", "1000", "--output", parts}).status, 0);
    EXPECT_EQ(Names(parts), (std::vector<std::string>{"film.avi.001", "film.avi.002", "film.avi.003", "film.avi.sha256"}));
    const std::string joined = Folder("joined");
    EXPECT_EQ(Quillet({"--join", parts + "/film.avi.001", "--output", joined + "/"}).status, 0);
    EXPECT_EQ(ReadFile(joined + "/film.avi"), PatternBytes(2500));
}

// One line a part, as sha256sum -c prints them, then the whole's line
// when every part is there (their bytes in turn against it), then a count;
// nothing is written, and no file but the parts and the list is read.
// Damage without recovery data is not repairable: status 2, as par2 verify
// has it.
TEST_F(CommandLineRuns, CheckPrintsALineAPartAsSha256sumDoes) {
    struct Case {
        const char* what;
        std::string name;  // the series' base name
        std::function<void(const std::string& folder)> change;
        std::string out;
        std::string count;
        int status;
        bool asSha256sum;  // sha256sum -c prints the same lines, the parts joined beside them
    };
    const Case cases[] = {
        {"a good series", "x", [](const std::string&) {}, "x.001: OK\nx.002: OK\nx.003: OK\nx: OK\n",
         "v pořádku: 3, poškozených: 0, nenalezených: 0", 0, true},
        {"a damaged part", "x", [](const std::string& f) { Damage(f + "/x.002", 500); },
         "x.001: OK\nx.002: FAILED\nx.003: OK\nx: FAILED\n", "v pořádku: 2, poškozených: 1, nenalezených: 0", 2, true},
        {"a part longer than listed", "x", [](const std::string& f) { WriteFile(f + "/x.003", ReadFile(f + "/x.003") + "!"); },
         "x.001: OK\nx.002: OK\nx.003: FAILED\nx: FAILED\n", "v pořádku: 2, poškozených: 1, nenalezených: 0", 2, true},
        {"an incomplete series", "x", [](const std::string& f) { std::filesystem::remove(f + "/x.003"); },
         "x.001: OK\nx.002: OK\nx.003: MISSING\n", "v pořádku: 2, poškozených: 0, nenalezených: 1", 2, false},
        {"a part that is a folder", "x",
         [](const std::string& f) {
             std::filesystem::remove(f + "/x.002");
             std::filesystem::create_directory(f + "/x.002");
         },
         "x.001: OK\nx.002: FAILED open or read\nx.003: OK\n",
         "v pořádku: 2, poškozených: 0, nenalezených: 0, nečitelných: 1", 2, true},
        {"a name with a backslash", "back\\slash", [](const std::string& f) { Damage(f + "/back\\slash.003", 0); },
         "back\\slash.001: OK\nback\\slash.002: OK\nback\\slash.003: FAILED\nback\\slash: FAILED\n",
         "v pořádku: 2, poškozených: 1, nenalezených: 0", 2, true},
        {"a name that sha256sum escapes", "new\nline\\", [](const std::string&) {},
         "\\new\\nline\\\\.001: OK\n\\new\\nline\\\\.002: OK\n\\new\\nline\\\\.003: OK\n\\new\\nline\\\\: OK\n",
         "v pořádku: 3, poškozených: 0, nenalezených: 0", 0, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = Folder("check" + std::to_string(++round));
        const std::string first = Series(folder, 2 * 1000 + 300, 1000, c.name);
        c.change(folder);
        const auto before = Snapshot(folder);
        const Finished check = Quillet({"--check", first});
        EXPECT_TRUE(check.exited);
        EXPECT_EQ(check.status, c.status);
        EXPECT_EQ(check.out, c.out);
        EXPECT_EQ(check.err, "quillet: Zkontrolováno souborů: 3 -> " + c.count + "\n");
        EXPECT_EQ(Snapshot(folder), before);
        if (c.asSha256sum) {
            // The whole as cat makes it from the parts that are files.
            std::string joined;
            bool readable = true;
            for (int n = 1; n <= 3; ++n) {
                const std::string part = folder + "/" + c.name + ".00" + std::to_string(n);
                readable = readable && std::filesystem::is_regular_file(part);
                if (readable) joined += ReadFile(part);
            }
            if (readable) WriteFile(folder + "/" + c.name, joined);
            ProgramRun::Options inFolder;
            inFolder.folder = folder;
            const Finished sha256sum = RunProgram("/usr/bin/sha256sum", {"-c", "--ignore-missing", c.name + ".sha256"}, inFolder);
            EXPECT_EQ(check.out, sha256sum.out);
            EXPECT_EQ(check.status == 0, sha256sum.status == 0);
        }
    }
}

// Without a list, the recovery data's own descriptions of the parts serve;
// with neither, or with a list that cannot be read, nothing is checked.
TEST_F(CommandLineRuns, CheckWithoutAListOfSums) {
    const std::string folder = Folder("set");
    const std::string input = folder + "/x";
    WriteFile(input, PatternBytes(3 * 1000 + 10));
    ASSERT_EQ(Quillet({"--split", input, "--size", "1000", "--no-checksums"}).status, 0);
    std::filesystem::remove(input);
    const Finished none = Quillet({"--check", folder + "/x.001"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "quillet: Vedle řady není soubor kontrolních součtů x.sha256 -> díly nelze zkontrolovat\n");

    RecoveryEncoder encoder(folder, RecoveryNamesOf("x"), 1000);
    for (int n = 1; n <= 4; ++n) {
        const std::string name = "x.00" + std::to_string(n);
        const std::string bytes = ReadFile(folder + "/" + name);
        encoder.Add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        encoder.EndPart(name);
    }
    ASSERT_EQ(encoder.Write(), RecoveryWriteStatus::Written);
    Damage(folder + "/x.002", 7);
    std::filesystem::remove(folder + "/x.004");
    const Finished bySet = Quillet({"--check", folder + "/x.001"});
    EXPECT_EQ(bySet.status, 2);
    EXPECT_EQ(bySet.out, "x.001: OK\nx.002: FAILED\nx.003: OK\nx.004: MISSING\n");
    EXPECT_EQ(bySet.err, "quillet: Zkontrolováno souborů: 4 -> v pořádku: 2, poškozených: 1, nenalezených: 1\n"
                         "quillet: Obnovovací data x.par2: chybějících bloků: 2, obnovovacích bloků: 1 -> nestačí\n");

    // A list that cannot be read is not passed over for the recovery data.
    WriteFile(folder + "/x.sha256", "no list of sums\n");
    const Finished unusable = Quillet({"--check", folder + "/x.001"});
    EXPECT_EQ(unusable.status, 2);
    EXPECT_EQ(unusable.out, "");
    EXPECT_EQ(unusable.err, "quillet: Soubor kontrolních součtů x.sha256 nelze přečíst -> díly nelze zkontrolovat\n");
}

// A split with --recovery: a part lost is named by --check as one the data
// can rebuild (status 1, repairable), and the join rebuilds it and says
// so; two parts lost are more than the data holds (status 2) and no series
// to join.
TEST_F(CommandLineRuns, RecoveryDataRebuildsALostPart) {
    for (const bool list : {true, false}) {
        SCOPED_TRACE(list ? "with a list" : "without a list");
        const std::string folder = Folder(list ? "list" : "bare");
        const std::string input = folder + "/x";
        const std::string bytes = PatternBytes(3 * 1000 + 10, 5);
        WriteFile(input, bytes);
        std::vector<std::string> args{"--split", input, "--size", "1000", "--recovery"};
        if (!list) args.push_back("--no-checksums");
        ASSERT_EQ(Quillet(args).status, 0);
        ASSERT_TRUE(std::filesystem::exists(folder + "/x.vol0+1.par2"));
        std::filesystem::remove(input);
        std::filesystem::remove(folder + "/x.002");

        const Finished check = Quillet({"--check", folder + "/x.001"});
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.out, "x.001: OK\nx.002: MISSING\nx.003: OK\nx.004: OK\n");
        EXPECT_EQ(check.err,
                  "quillet: Zkontrolováno souborů: 4 -> v pořádku: 3, poškozených: 0, nenalezených: 1\n"
                  "quillet: Obnovovací data x.par2: chybějících bloků: 4, obnovovacích bloků: 4\n"
                  "quillet: Soubor x.002 lze obnovit z obnovovacích dat\n");
        EXPECT_FALSE(std::filesystem::exists(folder + "/x.002"));

        const Finished join = Quillet({"--join", folder + "/x.001", "--output", folder + "/joined"});
        EXPECT_EQ(join.status, 0);
        EXPECT_EQ(join.err, std::string("quillet: Všechny soubory jsou spojeny, ") +
                                (list ? "kontrolní součty souhlasí" : "bez kontrolních součtů") +
                                " -> spojených souborů: 4, obnovených souborů: 1\n");
        EXPECT_TRUE(ReadFile(folder + "/joined") == bytes);
        EXPECT_TRUE(ReadFile(folder + "/x.002") == bytes.substr(1000, 1000));

        std::filesystem::remove(folder + "/x.002");
        std::filesystem::remove(folder + "/x.003");
        const Finished twoChecked = Quillet({"--check", folder + "/x.001"});
        EXPECT_EQ(twoChecked.status, 2);
        EXPECT_EQ(twoChecked.err, "quillet: Zkontrolováno souborů: 4 -> v pořádku: 2, poškozených: 0, nenalezených: 2\n"
                                  "quillet: Obnovovací data x.par2: chybějících bloků: 8, obnovovacích bloků: 4 -> nestačí\n");
        const Finished two = Quillet({"--join", folder + "/x.001", "--output", folder + "/again"});
        EXPECT_EQ(two.status, 1);
        EXPECT_EQ(two.err, "quillet: Soubor x.002 nenalezen -> řada není úplná, nic nebylo spojeno\n");
        EXPECT_FALSE(std::filesystem::exists(folder + "/again"));
        EXPECT_FALSE(std::filesystem::exists(folder + "/x.002"));
    }
}

// The rebuilt part cannot be written beside the series: the message names
// it and says the cause the system gave, and the join ends unfinished.
TEST_F(CommandLineRuns, ARebuildNotWrittenNamesThePartAndTheCause) {
    struct Case {
        const char* what;
        // Makes the folder's file system refuse the rebuild, once the
        // series is in it; false when this machine cannot.
        std::function<bool(const std::string& folder, std::string& why)> refuse;
        std::string cause;
        rlim_t sizeLimit = RLIM_INFINITY;
    };
    std::optional<SmallFileSystem> full;
    std::vector<std::string> mounted;
    const ScopeExit unmount([&] {
        for (const std::string& folder : mounted) ::umount2(folder.c_str(), MNT_DETACH);
    });
    const Case cases[] = {
        {"a full tmpfs",
         [&](const std::string& folder, std::string&) {
             // Every page taken: what is left is less than a part.
             const int fd = ::open((folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
             const std::string page(4096, 'f');
             while (::write(fd, page.data(), page.size()) > 0) {
             }
             ::close(fd);
             return true;
         },
         "plný disk?"},
        {"a read-only bind",
         [&](const std::string& folder, std::string& why) {
             if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                 why = std::strerror(errno);
                 return false;
             }
             mounted.push_back(folder);
             if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) return true;
             why = std::strerror(errno);
             return false;
         },
         "disk je jen pro čtení"},
        {"a file larger than the file system holds", [](const std::string&, std::string&) { return true; },
         "disk neumí tak velký soubor", 500},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / ("fs" + std::to_string(++round));
        if (round == 1) {
            full.emplace(folder, 64 * 1024);
            if (!full->mounted()) {
                std::printf("skipped: %s (%s)\n", c.what, full->error().c_str());
                continue;
            }
        } else {
            Folder("fs" + std::to_string(round));
        }
        const std::string input = folder + "/x";
        WriteFile(input, PatternBytes(3 * 1000 + 10, 5));
        ASSERT_EQ(Quillet({"--split", input, "--size", "1000", "--recovery"}).status, 0);
        std::filesystem::remove(input);
        std::filesystem::remove(folder + "/x.002");
        std::string why;
        if (!c.refuse(folder, why)) {
            std::printf("skipped: %s (%s)\n", c.what, why.c_str());
            continue;
        }
        // Into standard output, which no size limit holds.
        const Finished join = [&] {
            const FileSizeLimit limit(c.sizeLimit);
            return Quillet({"--join", folder + "/x.001", "--output", "-"});
        }();
        EXPECT_EQ(join.status, 1);
        EXPECT_EQ(join.err, "quillet: Nemohu zapsat obnovený soubor " + folder + "/x.002 (" + c.cause +
                                ") -> nebyl obnoven\n"
                                "quillet: Soubor x.002 nenalezen -> řada není úplná\n"
                                "quillet: Spojení nebylo dokončeno -> spojených souborů: 1\n");
        EXPECT_TRUE(join.out == PatternBytes(3 * 1000 + 10, 5).substr(0, 1000));
        EXPECT_FALSE(std::filesystem::exists(folder + "/x.002"));
        full.reset();
    }
}

// Every failure the terminal tells names the file it concerns, also where
// the system gave no error; the window's texts stay as the design has them.
TEST_F(CommandLineRuns, EveryFailureNamesItsFile) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
        // Held by the test while the program runs: another run's.
        std::function<RunLock()> held = [] { return RunLock(); };
        bool writes = false;  // the parts, the companions failing
    };
    const std::string f = Folder("f");
    for (int n = 1; n <= 3; ++n) WriteFile(f + "/x.00" + std::to_string(n), PatternBytes(1000, n));
    WriteFile(f + "/y", PatternBytes(3000));
    // Folders under the names of z's batch file and list of sums.
    WriteFile(f + "/z", PatternBytes(3000));
    Folder("f/z.bat");
    Folder("f/z.sha256");
    const Case cases[] = {
        {"a split over its own input",
         {"--split", f + "/x.002", "--size", "500", "--output", f + "/x"},
         "Rozdělený soubor by přepsal vstupní soubor " + f + "/x.002 -> zvol jiné jméno"},
        {"a split into a series another split writes",
         {"--split", f + "/y", "--size", "1000"},
         "Rozdělený soubor " + f + "/y tohoto jména právě vytváří jiné rozdělení -> zvol jiné jméno",
         [&] { return RunLock::ForSeries(f + "/y"); }},
        {"a join into one of its parts",
         {"--join", f + "/x.001", "--output", f + "/x.002"},
         "Výsledný soubor " + f + "/x.002 je jedním ze spojovaných souborů -> zvol jiné jméno"},
        {"a join into its first part",
         {"--join", f + "/x.001", "--output", f + "/x.001", "--force"},
         "Výsledný soubor " + f + "/x.001 nelze připojit sám k sobě"},
        {"a join into a file another join writes",
         {"--join", f + "/x.001", "--output", f + "/joined"},
         "Do výsledného souboru " + f + "/joined právě zapisuje jiné spojování -> zvol jiné jméno",
         [&] { return RunLock::ForTarget(f + "/joined"); }},
        {"companions that cannot be made",
         {"--split", f + "/z", "--size", "1000", "--bat"},
         "Nemohu založit BAT soubor " + f + "/z.bat - čti informace\n"
         "quillet: Nemohu založit soubor kontrolních součtů " + f + "/z.sha256",
         [] { return RunLock(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunLock held = c.held();
        ASSERT_FALSE(held.Busy());
        const auto before = Snapshot(f);
        const Finished run = Quillet(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "quillet: " + c.err + "\n");
        if (!c.writes) EXPECT_EQ(Snapshot(f), before);
    }
}

// --recovery=3: three parts lost are rebuilt by the join, each counted,
// and par2 finds the files whole; a fourth lost is more than the data holds.
TEST_F(CommandLineRuns, RecoveryForSeveralPartsRebuildsThemAll) {
    const std::string folder = Folder("three");
    const std::string input = folder + "/x";
    const std::string bytes = PatternBytes(6 * 1000 + 10, 8);
    WriteFile(input, bytes);
    ASSERT_EQ(Quillet({"--split", input, "--size", "1000", "--recovery=3"}).status, 0);
    ASSERT_TRUE(std::filesystem::exists(folder + "/x.vol07+5.par2"));
    ASSERT_EQ(test::Par2(folder, "verify x.par2"), 0);
    std::filesystem::remove(input);
    for (const char* part : {"/x.002", "/x.004", "/x.007"}) std::filesystem::remove(folder + part);
    const Finished join = Quillet({"--join", folder + "/x.001", "--output", folder + "/joined"});
    EXPECT_EQ(join.status, 0);
    EXPECT_EQ(join.err, "quillet: Všechny soubory jsou spojeny, kontrolní součty souhlasí -> spojených souborů: 7, "
                        "obnovených souborů: 3\n");
    EXPECT_TRUE(ReadFile(folder + "/joined") == bytes);
    for (const char* part : {"/x.002", "/x.003", "/x.004", "/x.005"}) std::filesystem::remove(folder + part);
    const Finished four = Quillet({"--join", folder + "/x.001", "--output", folder + "/again"});
    EXPECT_EQ(four.status, 1);
    EXPECT_FALSE(std::filesystem::exists(folder + "/x.002"));
}

// The damage a user meets, done to a series of eight parts of 1000 bytes
// (x.001 … x.008), and how many files of the series it leaves bad.
struct Harm {
    const char* what;
    std::function<void(const std::string& folder)> harm;
    std::vector<std::string> bad;
};

void Flip(const std::string& path, std::size_t at) {
    std::string bytes = ReadFile(path);
    bytes.at(at) = static_cast<char>(bytes[at] ^ 0x5A);
    WriteFile(path, bytes);
}

const std::vector<Harm>& Harms() {
    static const std::vector<Harm> harms = {
        {"nothing", [](const std::string&) {}, {}},
        {"a part deleted", [](const std::string& f) { std::filesystem::remove(f + "/x.003"); }, {"x.003"}},
        {"a byte flipped in three parts",
         [](const std::string& f) {
             Flip(f + "/x.002", 10);
             Flip(f + "/x.005", 500);
             Flip(f + "/x.008", 999);
         },
         {"x.002", "x.005", "x.008"}},
        {"a part cut short", [](const std::string& f) { std::filesystem::resize_file(f + "/x.004", 300); }, {"x.004"}},
        {"two parts deleted and one flipped",
         [](const std::string& f) {
             std::filesystem::remove(f + "/x.002");
             std::filesystem::remove(f + "/x.006");
             Flip(f + "/x.007", 3);
         },
         {"x.002", "x.006", "x.007"}},
        {"600 bytes zeroed",
         [](const std::string& f) {
             std::string bytes = ReadFile(f + "/x.008");
             std::fill(bytes.begin() + 100, bytes.begin() + 700, '\0');
             WriteFile(f + "/x.008", bytes);
         },
         {"x.008"}},
    };
    return harms;
}

// Recovery data of the shapes people make: the program's own (slices of a
// quarter part, for one or two parts), and par2's with a slice a part or
// smaller, one block or several, in volumes.
struct RecoveryShape {
    const char* what;
    std::vector<std::string> split;  // --split's options past --size 1000
    const char* par2;                // par2 create's options over the parts; nullptr for none
    std::array<int, 6> statuses;     // --check's for each harm, in order
    bool list = true;                // a list of sums beside the parts
};
const RecoveryShape kShapes[] = {
    {"the program's set", {"--recovery"}, nullptr, {0, 1, 1, 1, 2, 1}},
    {"the program's set without a list", {"--recovery", "--no-checksums"}, nullptr, {0, 1, 1, 1, 2, 1}, false},
    {"the program's set for two parts", {"--recovery=2"}, nullptr, {0, 1, 1, 1, 2, 1}},
    {"par2 -s1000 -c1", {}, "-s1000 -c1", {0, 1, 2, 1, 2, 1}},
    {"par2 -s252 -r10 -n3", {}, "-s252 -r10 -n3", {0, 2, 1, 1, 2, 1}},
    {"par2 -s1000 -c3 -n3", {}, "-s1000 -c3 -n3", {0, 1, 1, 1, 1, 1}},
};

class RecoveryRuns : public CommandLineRuns {
protected:
    // The series of bytes in a folder of its own, with the shape's recovery
    // data (and a list of sums unless it says otherwise).
    std::string Pristine(const RecoveryShape& shape, const std::string& bytes) {
        const std::string folder = Folder("pristine" + std::to_string(&shape - kShapes));
        WriteFile(folder + "/x", bytes);
        std::vector<std::string> args{"--split", folder + "/x", "--size", "1000"};
        args.insert(args.end(), shape.split.begin(), shape.split.end());
        const Finished split = Quillet(args);
        EXPECT_EQ(split.status, 0) << split.err;
        std::filesystem::remove(folder + "/x");
        if (shape.par2) {
            std::string parts;
            for (int n = 1; n <= 8; ++n) parts += " x.00" + std::to_string(n);
            EXPECT_EQ(Par2(folder, std::string("create -q -q ") + shape.par2 + " x.par2" + parts), 0);
        }
        return folder;
    }
    std::string CopyOf(const std::string& pristine, const std::string& name) {
        const std::string folder = dir / name;
        std::filesystem::copy(pristine, folder);
        return folder;
    }
};

// --check's status is par2 verify's on the same files: 0 whole, 1 damaged
// or missing but repairable, 2 not; the parts the data rebuilds are named
// (all of them, or none where it is not enough), after the blocks missing
// and those it has. Nothing is written.
TEST_F(RecoveryRuns, CheckExitsAsPar2VerifyDoes) {
    const std::string bytes = PatternBytes(8 * 1000, 21);
    int round = 0;
    for (const RecoveryShape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        const std::string pristine = Pristine(shape, bytes);
        for (std::size_t h = 0; h < Harms().size(); ++h) {
            const Harm& harm = Harms()[h];
            SCOPED_TRACE(harm.what);
            const std::string folder = CopyOf(pristine, "check" + std::to_string(++round));
            harm.harm(folder);
            const auto before = Snapshot(folder);
            const Finished check = Quillet({"--check", folder + "/x.001"});
            EXPECT_TRUE(check.exited);
            EXPECT_EQ(check.status, shape.statuses[h]) << check.err;
            EXPECT_EQ(check.status, Par2(folder, "verify -q x.par2"));
            EXPECT_EQ(Snapshot(folder), before);
            for (const std::string& part : harm.bad)
                EXPECT_EQ(check.err.find("quillet: Soubor " + part + " lze obnovit z obnovovacích dat\n") != std::string::npos,
                          check.status == 1)
                    << part << "\n" << check.err;
            const bool counted = check.err.find("quillet: Obnovovací data x.par2: chybějících bloků: ") != std::string::npos;
            EXPECT_EQ(counted, !harm.bad.empty()) << check.err;
            if (harm.bad.empty())
                EXPECT_TRUE(check.out.ends_with(shape.list ? "x.008: OK\nx: OK\n" : "x.008: OK\n")) << check.out;
        }
    }
}

// The blocks counted as par2 counts them: a part lost is all of its
// slices, a damaged one only those that do not match where they lie.
TEST_F(RecoveryRuns, CheckCountsTheBlocksAsPar2Does) {
    const std::string bytes = PatternBytes(8 * 1000, 22);
    const std::string pristine = Pristine(kShapes[4], bytes);  // 32 slices of 252 bytes, 3 blocks
    struct Case {
        std::size_t harm;
        std::string said;
    };
    const Case cases[] = {
        {1, "chybějících bloků: 4, obnovovacích bloků: 3 -> nestačí"},
        {2, "chybějících bloků: 3, obnovovacích bloků: 3"},
        {3, "chybějících bloků: 3, obnovovacích bloků: 3"},
        {5, "chybějících bloků: 3, obnovovacích bloků: 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Harms()[c.harm].what);
        const std::string folder = CopyOf(pristine, "count" + std::to_string(c.harm));
        Harms()[c.harm].harm(folder);
        const Finished check = Quillet({"--check", folder + "/x.001", "-q"});
        EXPECT_NE(check.err.find("quillet: Obnovovací data x.par2: " + c.said + "\n"), std::string::npos) << check.err;
        ProgramRun::Options inFolder;
        inFolder.folder = folder;
        const Finished par2 = RunProgram("/bin/sh", {"-c", "par2 verify -t1 x.par2 | grep 'data blocks available'"}, inFolder);
        const std::size_t lost = std::stoul(c.said.substr(c.said.find(": ") + 2));
        EXPECT_EQ(par2.out, "You have " + std::to_string(32 - lost) + " out of 32 data blocks available.\n");
    }
}

// The whole's line: its sum over the parts' bytes, said as sha256sum -c
// says it of the joined file; a whole that does not match though every
// part does is not repairable.
TEST_F(CommandLineRuns, CheckHoldsTheWholeAgainstItsLine) {
    const std::string folder = Folder("whole");
    const std::string first = Series(folder, 2500, 1000);
    const Finished good = Quillet({"--check", first});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, "x.001: OK\nx.002: OK\nx.003: OK\nx: OK\n");
    // The whole's line of another file.
    std::string list = ReadFile(folder + "/x.sha256");
    const std::size_t line = list.rfind("  x\n");
    ASSERT_NE(line, std::string::npos) << list;
    list[line - 1] = list[line - 1] == '0' ? '1' : '0';
    WriteFile(folder + "/x.sha256", list);
    const auto before = Snapshot(folder);
    const Finished check = Quillet({"--check", first});
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.out, "x.001: OK\nx.002: OK\nx.003: OK\nx: FAILED\n");
    EXPECT_EQ(check.err,
              "quillet: Zkontrolováno souborů: 3 -> v pořádku: 3, poškozených: 0, nenalezených: 0\n"
              "quillet: Soubor x ze spojených dílů nesouhlasí s kontrolním součtem\n");
    EXPECT_EQ(Snapshot(folder), before);
    const Finished quiet = Quillet({"--check", first, "-q"});
    EXPECT_EQ(quiet.status, 2);
    EXPECT_EQ(quiet.out, "x: FAILED\n");
    // sha256sum -c says the same of the parts joined.
    ASSERT_EQ(Shell("cd " + Q(folder) + " && cat x.001 x.002 x.003 > x"), 0);
    ProgramRun::Options inFolder;
    inFolder.folder = folder;
    const Finished sha256sum = RunProgram("/usr/bin/sha256sum", {"-c", "x.sha256"}, inFolder);
    EXPECT_EQ(sha256sum.out, check.out);
    // A list without the whole's line has no such line to print.
    WriteFile(folder + "/x.sha256", list.substr(0, list.rfind('\n', line) + 1));
    std::filesystem::remove(folder + "/x");
    const Finished parts = Quillet({"--check", first});
    EXPECT_EQ(parts.status, 0);
    EXPECT_EQ(parts.out, "x.001: OK\nx.002: OK\nx.003: OK\n");
}

// --repair rebuilds several lost and damaged parts at once under their own
// names, the damaged files kept beside them, nothing joined; par2 then
// finds the series whole, and so does --check. A whole series is left as
// it is.
TEST_F(RecoveryRuns, RepairRebuildsEveryPartTheDataCan) {
    const std::string bytes = PatternBytes(8 * 1000, 23);
    // Data for one part rebuilds no part lost beside others: x.002 is then
    // flipped instead.
    const std::pair<std::size_t, bool> shapes[] = {{0, false}, {1, false}, {2, true}, {4, false}, {5, true}};
    for (const auto& [s, lose] : shapes) {
        const RecoveryShape& shape = kShapes[s];
        SCOPED_TRACE(shape.what);
        const std::string pristine = Pristine(shape, bytes);
        const auto whole = Snapshot(pristine);
        const Finished nothing = Quillet({"--repair", pristine + "/x.001"});
        EXPECT_EQ(nothing.status, 0);
        EXPECT_EQ(nothing.out, "");
        EXPECT_EQ(nothing.err, "quillet: Všechny díly jsou v pořádku -> není co obnovit\n");
        EXPECT_EQ(Snapshot(pristine), whole);

        const std::string folder = CopyOf(pristine, "repair" + std::to_string(s));
        // A part lost (or flipped), one flipped, one cut short: three at once.
        if (lose) std::filesystem::remove(folder + "/x.002");
        else Flip(folder + "/x.002", 20);
        const std::string second = lose ? std::string() : ReadFile(folder + "/x.002");
        Flip(folder + "/x.005", 700);
        std::filesystem::resize_file(folder + "/x.007", 900);
        const std::string flipped = ReadFile(folder + "/x.005");
        const std::string cut = ReadFile(folder + "/x.007");
        const Finished repair = Quillet({"--repair", folder + "/x.001"});
        EXPECT_EQ(repair.status, 0) << repair.err;
        EXPECT_EQ(repair.out, "");
        if (lose) EXPECT_TRUE(repair.err.starts_with("quillet: Soubor x.002 byl obnoven z obnovovacích dat\n")) << repair.err;
        else EXPECT_NE(repair.err.find("x.002.quillet-kept"), std::string::npos) << repair.err;
        EXPECT_NE(repair.err.find("x.005.quillet-kept"), std::string::npos) << repair.err;
        EXPECT_NE(repair.err.find("x.007.quillet-kept"), std::string::npos) << repair.err;
        EXPECT_TRUE(repair.err.ends_with("quillet: Všechny díly jsou v pořádku -> obnovených souborů: 3\n")) << repair.err;
        for (int n = 1; n <= 8; ++n)
            EXPECT_TRUE(ReadFile(folder + "/x.00" + std::to_string(n)) == bytes.substr((n - 1) * 1000, 1000)) << n;
        EXPECT_TRUE(ReadFile(folder + "/x.005.quillet-kept") == flipped);
        EXPECT_TRUE(ReadFile(folder + "/x.007.quillet-kept") == cut);
        EXPECT_FALSE(std::filesystem::exists(folder + "/x"));  // nothing joined
        if (lose) EXPECT_FALSE(std::filesystem::exists(folder + "/x.002.quillet-kept"));
        else EXPECT_TRUE(ReadFile(folder + "/x.002.quillet-kept") == second);
        EXPECT_EQ(Par2(folder, "verify -q x.par2"), 0);
        EXPECT_EQ(Quillet({"--check", folder + "/x.001", "--status"}).status, 0);
    }
    // -q tells only where the damaged files went; --status nothing at all.
    const std::string pristine = Pristine(kShapes[2], bytes);
    for (const char* quiet : {"-q", "--status"}) {
        SCOPED_TRACE(quiet);
        const std::string folder = CopyOf(pristine, std::string("quiet") + quiet);
        std::filesystem::remove(folder + "/x.003");
        Flip(folder + "/x.006", 1);
        const Finished repair = Quillet({"--repair", folder + "/x.001", quiet});
        EXPECT_EQ(repair.status, 0);
        EXPECT_EQ(repair.out, "");
        if (std::string(quiet) == "-q") {
            // One line, the join's own of a file kept.
            EXPECT_TRUE(repair.err.starts_with("quillet: Soubor x.006 ")) << repair.err;
            EXPECT_TRUE(repair.err.ends_with(" x.006.quillet-kept\n")) << repair.err;
            EXPECT_EQ(std::count(repair.err.begin(), repair.err.end(), '\n'), 1) << repair.err;
        } else {
            EXPECT_EQ(repair.err, "");
        }
        EXPECT_EQ(Par2(folder, "verify -q x.par2"), 0);
    }
}

// Where the data cannot rebuild what is lost, --repair ends with 1 and
// names each part it could not rebuild, and changes nothing; without
// recovery data too. -q says the same, --status nothing.
TEST_F(RecoveryRuns, RepairSaysWhatItCouldNotRebuild) {
    const std::string bytes = PatternBytes(8 * 1000, 24);
    {
        const std::string folder = CopyOf(Pristine(kShapes[0], bytes), "too much");
        Harms()[4].harm(folder);  // two parts lost, one flipped: 9 blocks of 4
        const auto before = Snapshot(folder);
        for (const char* quiet : {"", "-q"}) {
            SCOPED_TRACE(quiet);
            std::vector<std::string> args{"--repair", folder + "/x.001"};
            if (*quiet) args.push_back(quiet);
            const Finished repair = Quillet(args);
            EXPECT_EQ(repair.status, 1);
            EXPECT_EQ(repair.out, "");
            EXPECT_EQ(repair.err,
                      "quillet: Obnovovací data x.par2: chybějících bloků: 9, obnovovacích bloků: 4 -> nestačí\n"
                      "quillet: Soubor x.002 nelze obnovit z obnovovacích dat\n"
                      "quillet: Soubor x.006 nelze obnovit z obnovovacích dat\n"
                      "quillet: Soubor x.007 nelze obnovit z obnovovacích dat\n"
                      "quillet: Řada není celá -> obnovených souborů: 0\n");
            EXPECT_EQ(Snapshot(folder), before);
        }
        const Finished silent = Quillet({"--repair", folder + "/x.001", "--status"});
        EXPECT_EQ(silent.status, 1);
        EXPECT_EQ(silent.out + silent.err, "");
        EXPECT_EQ(Par2(folder, "repair -q x.par2"), 2);  // par2 cannot either
    }
    {
        const std::string folder = Folder("no data");
        const std::string first = Series(folder, 2500, 1000);
        Flip(folder + "/x.002", 1);
        const auto before = Snapshot(folder);
        const Finished repair = Quillet({"--repair", first});
        EXPECT_EQ(repair.status, 1);
        EXPECT_EQ(repair.err,
                  "quillet: Vedle řady nejsou obnovovací data x.par2, která by k ní patřila\n"
                  "quillet: Soubor x.002 nelze obnovit z obnovovacích dat\n"
                  "quillet: Řada není celá -> obnovených souborů: 0\n");
        EXPECT_EQ(Snapshot(folder), before);
    }
}

// Where the window would ask, the join ends as a careful user would end
// it, with an error: never a short target reported as done.
TEST_F(CommandLineRuns, JoinEndsWithAnErrorWhereAPartIsMissingOrDamaged) {
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> change;
        std::string err;
        std::int64_t left;  // bytes of the target afterwards; -1 for none made
    };
    const Case cases[] = {
        {"a gap before a later part, without a list",
         [](const std::string& f) {
             std::filesystem::remove(f + "/x.sha256");
             std::filesystem::remove(f + "/x.002");
         },
         "quillet: Soubor x.002 nenalezen -> řada není úplná, nic nebylo spojeno\n", -1},
        {"the last part the list names",
         [](const std::string& f) { std::filesystem::remove(f + "/x.003"); },
         "quillet: Soubor x.003 nenalezen -> řada není úplná, nic nebylo spojeno\n", -1},
        {"a damaged part",
         [](const std::string& f) { Damage(f + "/x.002", 10); },
         "quillet: Soubor x.002 je poškozený (nesouhlasí kontrolní součet) -> nebyl připojen\n"
         "quillet: Spojení nebylo dokončeno -> spojených souborů: 1\n",
         1000},
        {"a part that does not join",
         [](const std::string& f) {
             std::filesystem::remove(f + "/x.002");
             std::filesystem::create_directory(f + "/x.002");
         },
         "quillet: Soubor x.002 nelze připojit\nquillet: Spojení nebylo dokončeno -> spojených souborů: 1\n", 1000},
        {"a list that cannot be read",
         [](const std::string& f) { WriteFile(f + "/x.sha256", "0123  x.001\n"); },
         "quillet: Soubor kontrolních součtů x.sha256 nelze přečíst -> soubory nebyly spojeny\n", -1},
        {"the first part",
         [](const std::string& f) { std::filesystem::remove(f + "/x.001"); },
         "quillet: Soubor x.001 nenalezen, nic nebylo spojeno\n", -1},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = Folder("join" + std::to_string(++round));
        const std::string first = Series(folder, 3 * 1000, 1000);
        c.change(folder);
        const std::string target = Folder("joined" + std::to_string(round)) + "/x";
        const auto before = Snapshot(folder);
        const Finished join = Quillet({"--join", first, "--output", target, "--delete"});
        EXPECT_TRUE(join.exited);
        EXPECT_EQ(join.status, 1);
        EXPECT_EQ(join.err, c.err);
        EXPECT_EQ(join.out, "");
        if (c.left < 0) {
            // Seen before anything was written: nothing made, nothing deleted.
            EXPECT_FALSE(Exists(target));
            EXPECT_EQ(Snapshot(folder), before);
            continue;
        }
        // The parts before the one that failed, and only those: they went
        // once the target held them; the rest stay.
        EXPECT_EQ(ReadFile(target), PatternBytes(3 * 1000, 3 * 1000).substr(0, static_cast<std::size_t>(c.left)));
        EXPECT_FALSE(Exists(folder + "/x.001"));
        for (const char* kept : {"x.002", "x.003", "x.sha256"}) EXPECT_EQ(Snapshot(folder)[kept], before.at(kept)) << kept;
    }
}

// Without --output, the join's target is the series' name beside its first
// part, as the window proposes it; one that holds data is replaced only
// with --force.
TEST_F(CommandLineRuns, JoinWithoutOutputJoinsIntoTheSeriesName) {
    const std::string folder = Folder("series");
    const std::string first = Series(folder, 2500, 1000, "x.bin");
    const Finished join = Quillet({"--join", first});
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(join.err, "quillet: Všechny soubory jsou spojeny, kontrolní součty souhlasí -> spojených souborů: 3\n");
    EXPECT_TRUE(ReadFile(folder + "/x.bin") == PatternBytes(2500, 2500));

    // From the parts' own folder, by a name without one.
    WriteFile(folder + "/x.bin", "older data");
    ProgramRun::Options inFolder;
    inFolder.folder = folder;
    const Finished refused = Quillet({"--join", "x.bin.001"}, inFolder);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "quillet: Výsledný soubor x.bin už existuje a není prázdný -> nebyl přepsán (přepíše ho volba --force)\n");
    EXPECT_EQ(ReadFile(folder + "/x.bin"), "older data");
    const Finished forced = Quillet({"--join", "x.bin.001", "--force"}, inFolder);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(ReadFile(folder + "/x.bin") == PatternBytes(2500, 2500));
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"x.bin", "x.bin.001", "x.bin.002", "x.bin.003", "x.bin.sha256"}));
}

// -q prints only what failed, as sha256sum -c --quiet does; --status prints
// nothing; the exit status is the same either way.
TEST_F(CommandLineRuns, QuietPrintsOnlyFailuresAndStatusNothing) {
    const std::string good = Series(Folder("good"), 2500, 1000);
    const std::string bad = Series(Folder("bad"), 2500, 1000);
    Damage(Folder("bad") + "/x.002", 3);
    const std::string input = Folder("in") + "/x";
    WriteFile(input, PatternBytes(2500));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out;  // with -q
        std::string err;  // with -q
    };
    const Case cases[] = {
        {"a good check", {"--check", good}, 0, "", ""},
        {"a check that fails", {"--check", bad}, 2, "x.002: FAILED\nx: FAILED\n",
         "quillet: Zkontrolováno souborů: 3 -> v pořádku: 2, poškozených: 1, nenalezených: 0\n"},
        {"a join that goes well", {"--join", good, "--output", dir / "joined-good", "--force"}, 0, "", ""},
        {"a join that fails", {"--join", bad, "--output", dir / "joined-bad", "--force"}, 1, "",
         "quillet: Soubor x.002 je poškozený (nesouhlasí kontrolní součet) -> nebyl připojen\n"
         "quillet: Spojení nebylo dokončeno -> spojených souborů: 1\n"},
        {"a split", {"--split", input, "--size", "1000"}, 0, "", ""},
        {"a split that fails", {"--split", input, "--size", "5000"}, 1, "",
         "quillet: Při této velikosti dílu by vzniklo souborů: 1 (lze 2 až 999) -> zvol jinou velikost\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* quiet : {"-q", "--quiet"}) {
            std::vector<std::string> args = c.args;
            args.push_back(quiet);
            const Finished run = Quillet(args);
            EXPECT_EQ(run.status, c.status) << quiet;
            EXPECT_EQ(run.out, c.out) << quiet;
            EXPECT_EQ(run.err, c.err) << quiet;
        }
        std::vector<std::string> args = c.args;
        args.push_back("--status");
        const Finished silent = Quillet(args);
        EXPECT_EQ(silent.status, c.status);
        EXPECT_EQ(silent.out, "");
        EXPECT_EQ(silent.err, "");
    }
    // As sha256sum's own options do.
    ProgramRun::Options inFolder;
    inFolder.folder = Folder("bad");
    const Finished sha256sum = RunProgram("/usr/bin/sha256sum", {"-c", "--quiet", "--ignore-missing", "x.sha256"}, inFolder);
    EXPECT_EQ(sha256sum.out, "x.002: FAILED\n");
}

// A target that holds data is replaced only with --force; without it,
// nothing is written.
TEST_F(CommandLineRuns, ATargetThatHoldsDataIsReplacedOnlyWhenForced) {
    const std::string first = Series(Folder("series"), 2500, 1000);
    const std::string target = Folder("out") + "/x";
    WriteFile(target, "older data");
    const Finished refused = Quillet({"--join", first, "--output", target});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "quillet: Výsledný soubor " + target +
                               " už existuje a není prázdný -> nebyl přepsán (přepíše ho volba --force)\n");
    EXPECT_EQ(ReadFile(target), "older data");
    const Finished forced = Quillet({"--join", first, "--output", target, "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(ReadFile(target), PatternBytes(2500, 2500));
}

// --output - writes into standard output; a reader that quits early gets a
// message and status 1, not a program killed by SIGPIPE.
TEST_F(CommandLineRuns, JoinIntoStandardOutput) {
    const std::size_t size = 3 * 300000 + 5;
    const std::string folder = Folder("series");
    const std::string first = Series(folder, size, 300000);
    const Finished piped = Quillet({"--join", first, "--output", "-"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, PatternBytes(size, size));
    EXPECT_EQ(piped.err, "quillet: Všechny soubory jsou spojeny, kontrolní součty souhlasí -> spojených souborů: 4\n");

    ProgramRun run(QUILLET_PROGRAM, {"--join", first, "--output", "-"}, Holding());
    ASSERT_TRUE(run.Started());
    char some[1000];
    ASSERT_EQ(::read(run.OutputFd(), some, sizeof some), static_cast<ssize_t>(sizeof some));
    run.CloseOutput();
    const Finished quit = run.Wait(60);
    EXPECT_FALSE(quit.timedOut);
    EXPECT_TRUE(quit.exited) << "signal " << quit.signal;
    EXPECT_EQ(quit.status, 1);
    EXPECT_EQ(quit.err, "quillet: Nemohu zapsat výsledný soubor (čtoucí program skončil) -> soubor nebyl připojen\n");
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"x.001", "x.002", "x.003", "x.004", "x.sha256"}));
}

// SIGTERM, SIGINT and SIGHUP stop a join that is held up writing, at its
// next chunk; the program says how far it got and then ends by the signal.
TEST_F(CommandLineRuns, ASignalStopsAJoinMidway) {
    const std::size_t size = 2 * 400000;
    const std::string folder = Folder("series");
    const std::string first = Series(folder, size, 400000);
    const auto before = Snapshot(folder);
    for (const bool fifo : {false, true}) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(fifo ? "a FIFO as the target, " : "standard output, ") + strsignal(signal));
            // A reader that takes nothing: the join waits to write its first part.
            const std::string named = dir / "fifo";
            int reader = -1;
            std::unique_ptr<ProgramRun> run;
            if (fifo) {
                std::filesystem::remove(named);
                ASSERT_EQ(::mkfifo(named.c_str(), 0644), 0);
                reader = ::open(named.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader, 0);
                ProgramRun::Options options = Holding();
                options.outputFile = dir / "stdout";
                run = std::make_unique<ProgramRun>(QUILLET_PROGRAM, std::vector<std::string>{"--join", first, "--output", named},
                                                   options);
            } else {
                run = std::make_unique<ProgramRun>(QUILLET_PROGRAM, std::vector<std::string>{"--join", first, "--output", "-"},
                                                   Holding());
                reader = run->OutputFd();
            }
            ASSERT_TRUE(run->Started());
            ASSERT_TRUE(WaitUntilPipeFull(reader, 30));
            run->Signal(signal);
            const Finished stopped = run->Wait(30);
            EXPECT_FALSE(stopped.timedOut);
            EXPECT_FALSE(stopped.exited) << "status " << stopped.status;
            EXPECT_EQ(stopped.signal, signal);
            EXPECT_EQ(stopped.err, "quillet: Spojování bylo přerušeno -> spojených souborů: 0\n");
            EXPECT_EQ(Snapshot(folder), before);
            if (fifo) ::close(reader);
        }
    }
}

// A split of standard input that waits for more, stopped by a signal: it
// keeps its whole part, and then the program ends by the signal, so the
// shell that started it sees 128 + its number, as after split or cat. A
// signal the shell set to be ignored (as for a background job) stays
// ignored: only the next one ends the run.
TEST_F(CommandLineRuns, AfterTheStopTheProgramEndsByTheSignal) {
    struct Case {
        const char* what;
        int signal;
        bool ignored;  // by the shell, before it starts the program
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"SIGHUP", SIGHUP, false},
        {"SIGINT ignored", SIGINT, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string parts = Folder("parts" + std::to_string(++round));
        const std::string fifo = dir / ("in" + std::to_string(round));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Open for both ends: the program never sees the input end.
        const int feed = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(feed, 0);
        const std::string bytes = PatternBytes(1500);
        ASSERT_EQ(::write(feed, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ProgramRun::Options options;
        options.env.push_back("XDG_CONFIG_HOME=" + (dir / "config"));
        const std::string script = std::string(c.ignored ? "trap '' INT; " : "") +
                                   "\"$0\" --split - --size 1000 --output \"$1\"/x < \"$2\"; echo \"status $?\" >&2";
        ProgramRun shell("/bin/sh", {"-c", script, QUILLET_PROGRAM, parts, fifo}, options);
        ASSERT_TRUE(shell.Started());
        const pid_t program = ChildOf(shell.Pid(), 60);
        ASSERT_GT(program, 0);
        ASSERT_TRUE(WaitUntilCaught(program, SIGTERM, 60));
        // Every byte was taken in: the first part is whole, the second waits for more.
        bool drained = false;
        for (int i = 0; i < 12000 && !drained; ++i) {
            int queued = -1;
            drained = ::ioctl(feed, FIONREAD, &queued) == 0 && queued == 0;
            if (!drained) ::usleep(5000);
        }
        ASSERT_TRUE(drained);
        const std::uint64_t bit = 1ULL << (c.signal - 1);
        int ending = c.signal;
        if (c.ignored) {
            EXPECT_NE(SignalMask(program, "SigIgn:") & bit, 0u);
            EXPECT_EQ(SignalMask(program, "SigCgt:") & bit, 0u);
            ::kill(program, c.signal);  // dropped by the kernel: nothing to wait for
            ending = SIGTERM;
        }
        ::kill(program, ending);
        const Finished ended = shell.Wait(60);
        ::close(feed);
        EXPECT_FALSE(ended.timedOut);
        EXPECT_EQ(ended.status, 0);
        // Between the two the shell may name the signal ("Terminated").
        EXPECT_TRUE(ended.err.starts_with("quillet: Rozdělení bylo přerušeno -> hotových souborů: 1\n")) << ended.err;
        EXPECT_TRUE(ended.err.ends_with("\nstatus " + std::to_string(128 + ending) + "\n")) << ended.err;
        EXPECT_EQ(Names(parts), std::vector<std::string>{"x.001"});
        EXPECT_EQ(ReadFile(parts + "/x.001"), bytes.substr(0, 1000));
    }
}

// While standard error is a terminal, a line there shows the percent and
// the speed, rewritten in place and cleared before a message; into a pipe,
// nothing but the messages.
TEST_F(CommandLineRuns, AProgressLineOnlyWhereStandardErrorIsATerminal) {
    // Parts long enough to take a while, without a byte written or read
    // from a disk (holes on a tmpfs): every one of them fails its line.
    SmallFileSystem memory(dir / "long", 1 << 20);
    if (!memory.mounted()) GTEST_SKIP() << "no tmpfs: " << memory.error();
    const std::string folder = dir / "long";
    std::string list;
    for (const char* name : {"x.001", "x.002", "x.003"}) {
        MakeSparseFile(folder + "/" + name, 256LL << 20);
        list += std::string(64, '0') + "  " + name + "\n";
    }
    WriteFile(folder + "/x.sha256", list);
    const std::string count = "quillet: Zkontrolováno souborů: 3 -> v pořádku: 0, poškozených: 3, nenalezených: 0";
    ProgramRun::Options terminal;
    terminal.errorOnTerminal = true;
    const Finished shown = Quillet({"--check", folder + "/x.001"}, terminal);
    EXPECT_EQ(shown.status, 2);
    EXPECT_EQ(shown.out, "x.001: FAILED\nx.002: FAILED\nx.003: FAILED\n");
    EXPECT_NE(shown.err.find("\rPracuji... "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" %, "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" MB/s\033[K"), std::string::npos) << shown.err;
    // Cleared before the count, a line the terminal ends with CR LF.
    EXPECT_TRUE(shown.err.ends_with("\r\033[K" + count + "\r\n")) << shown.err;

    const Finished piped = Quillet({"--check", folder + "/x.001"});
    EXPECT_EQ(piped.status, 2);
    EXPECT_EQ(piped.out, shown.out);
    EXPECT_EQ(piped.err, count + "\n");

    // -q shows what failed and no progress, on a terminal too.
    const Finished quiet = Quillet({"--check", folder + "/x.001", "-q"}, terminal);
    EXPECT_EQ(quiet.status, 2);
    EXPECT_EQ(quiet.out, shown.out);
    EXPECT_EQ(quiet.err, count + "\r\n");
}

// A full disk ends a split or a join with the runs' own message.
TEST_F(CommandLineRuns, AFullDiskEndsTheRunWithItsMessage) {
    SmallFileSystem small(dir / "small", 64 * 1024);
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs: " << small.error();
    const std::string input = Folder("in") + "/x";
    WriteFile(input, PatternBytes(200000));
    const Finished split = Quillet({"--split", input, "--size", "50000", "--output", small / "x"});
    EXPECT_EQ(split.status, 1);
    EXPECT_EQ(split.err, "quillet: Nemohu zapsat výstupní soubor " + small / "x.002" +
                             " (plný disk?) -> rozdělení nebylo dokončeno\n");

    const std::string first = Series(Folder("series"), 200000, 50000);
    const Finished join = Quillet({"--join", first, "--output", small / "joined"});
    EXPECT_EQ(join.status, 1);
    EXPECT_EQ(join.err, "quillet: Nemohu zapsat výsledný soubor " + small / "joined" +
                            " (plný disk?) -> soubor nebyl připojen\n");
}

// A split the plan does not allow, or of an input that does not open,
// writes nothing.
TEST_F(CommandLineRuns, ASplitThatCannotBeMadeWritesNothing) {
    const std::string folder = Folder("in");
    WriteFile(folder + "/x", PatternBytes(5000));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--split", folder + "/x", "--size", "5000"},
         "quillet: Při této velikosti dílu by vzniklo souborů: 1 (lze 2 až 999) -> zvol jinou velikost\n"},
        {{"--split", folder + "/x", "--size", "5"},
         "quillet: Při této velikosti dílu by vzniklo souborů: 1000 (lze 2 až 999) -> zvol jinou velikost\n"},
        {{"--split", folder + "/none", "--size", "5"},
         "quillet: Nemohu otevřít vstupní soubor " + folder + "/none (soubor nebo složka neexistuje)\n"},
        {{"--split", folder, "--size", "5"}, "quillet: Nemohu otevřít vstupní soubor " + folder + " (je to složka)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[3]);
        const Finished split = Quillet(c.args);
        EXPECT_EQ(split.status, 1);
        EXPECT_EQ(split.err, c.err);
        EXPECT_EQ(Names(folder), std::vector<std::string>{"x"});
    }
}

// Parts of 4 GiB and more are planned in 64 bits; where the parts' folder
// (FAT) or the shell's ulimit -f cannot hold one, the split ends before it
// writes anything, with the limit named.
TEST_F(CommandLineRuns, APartTheTargetCannotHoldIsRefusedBeforeAnythingIsWritten) {
    const std::string folder = Folder("in");
    MakeSparseFile(folder + "/big.iso", std::int64_t{9} << 30);
    WriteFile(folder + "/x", PatternBytes(5 * 8192));
    const std::string command = "ulimit -f 8 && exec \"$0\" --split \"$1\" --size \"$2\" --output \"$3\"";
    const std::string out = Folder("out");
    const Finished limited = RunProgram("/bin/bash", {"-c", command, QUILLET_PROGRAM, folder + "/x", "8193", out + "/x"});
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.err,
              "quillet: Limit velikosti souboru (ulimit -f) je 8192 B, díl by měl 8193 B -> zvol menší velikost dílu\n");
    EXPECT_EQ(Names(out), std::vector<std::string>{});
    const Finished fits = RunProgram("/bin/bash", {"-c", command, QUILLET_PROGRAM, folder + "/x", "8k", out + "/x"});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(Names(out), (std::vector<std::string>{"x.001", "x.002", "x.003", "x.004", "x.005", "x.sha256"}));

    LoopFileSystem stick(dir.path(), "fat32", 64 << 20);
    if (!stick.mounted()) GTEST_SKIP() << "no FAT32 to split onto: " << stick.error();
    const Finished split = Quillet({"--split", folder + "/big.iso", "--size", "4G", "--output", stick.path()});
    EXPECT_EQ(split.status, 1);
    EXPECT_EQ(split.err,
              "quillet: Systém souborů FAT v cílové složce unese soubor nejvýše 4294967295 B, díl by měl "
              "4294967296 B -> zvol menší velikost dílu\n");
    EXPECT_EQ(Names(stick.path()), std::vector<std::string>{});
}

// Older parts beyond the new series are not deleted unasked: the program
// says so and leaves them.
TEST_F(CommandLineRuns, OlderPartsAreLeftAndToldOf) {
    const std::string folder = Folder("in");
    WriteFile(folder + "/x", PatternBytes(4000));
    ASSERT_EQ(Quillet({"--split", folder + "/x", "--size", "1000"}).status, 0);
    const Finished fewer = Quillet({"--split", folder + "/x", "--size", "2000"});
    EXPECT_EQ(fewer.status, 0);
    EXPECT_EQ(fewer.err,
              "quillet: Ve složce zůstaly starší soubory x.003 až x.004 z dřívějšího rozdělení -> nebyly smazány\n");
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"x", "x.001", "x.002", "x.003", "x.004", "x.sha256"}));
    // The new list ends the series where the new split ended it.
    const Finished join = Quillet({"--join", folder + "/x.001", "--output", folder + "/joined"});
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(ReadFile(folder + "/joined"), PatternBytes(4000));
}

// Stored settings neither steer these runs nor are written by them.
TEST_F(CommandLineRuns, SettingsAreNeitherReadNorWritten) {
    const std::string settings = Folder("config/quillet") + "/registry.reg";
    const std::string stored =
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tulvane Interactive\\Quillet2.0]\n"
        "\"create bat\"=dword:00000001\n\"delete files\"=dword:00000001\n\"buffer size\"=\"1024\"\n"
        "\"split size\"=\"700\"\n\"create checksums\"=dword:00000000\n";
    WriteFile(settings, stored);
    const std::string folder = Folder("in");
    WriteFile(folder + "/x", PatternBytes(2500));
    ASSERT_EQ(Quillet({"--split", folder + "/x", "--size", "1000"}).status, 0);
    ASSERT_EQ(Quillet({"--join", folder + "/x.001", "--output", folder + "/joined"}).status, 0);
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"joined", "x", "x.001", "x.002", "x.003", "x.sha256"}));
    EXPECT_EQ(ReadFile(settings), stored);
    EXPECT_EQ(Names(dir / "config/quillet"), std::vector<std::string>{"registry.reg"});
}

// Wrong use ends with status 2 and a Czech message before anything is read.
TEST_F(CommandLineRuns, WrongUseEndsWithStatusTwo) {
    const std::string more = "\nVíce informací: quillet --help\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--split"}, "quillet: volba „--split“ potřebuje hodnotu"},
        {{"--split=", "--size", "1"}, "quillet: volba „--split“ potřebuje hodnotu"},
        {{"--split", "a", "--size"}, "quillet: volba „--size“ potřebuje hodnotu"},
        {{"--split", "a"}, "quillet: --split potřebuje --size"},
        {{"--split", "-", "--size", "1"}, "quillet: --split - potřebuje --output"},
        {{"--split", "-", "--size", "1", "--output", "."},
         "quillet: volba „--output“ u --split - potřebuje jméno dílů, ne složku „.“"},
        {{"--join", "a.001", "--output="}, "quillet: volba „--output“ potřebuje hodnotu"},
        {{"--split", "a", "--size", "1", "--join", "a.001"}, "quillet: lze zvolit jen jeden z režimů --split, --join, --check a --repair"},
        {{"--check", "a.001", "--check", "b.001"}, "quillet: lze zvolit jen jeden z režimů --split, --join, --check a --repair"},
        {{"--split", "a", "--size", "0"}, "quillet: neplatná velikost dílu „0“"},
        {{"--split", "a", "--size", "-5"}, "quillet: neplatná velikost dílu „-5“"},
        {{"--split", "a", "--size", "10 K"}, "quillet: neplatná velikost dílu „10 K“"},
        {{"--split", "a", "--size", "1457664 (3.5 HD)"}, "quillet: neplatná velikost dílu „1457664 (3.5 HD)“"},
        {{"--split", "a", "--size", "8E"}, "quillet: neplatná velikost dílu „8E“ (příliš velká)"},
        {{"--split", "a", "--size", "1", "--force"}, "quillet: volba „--force“ nepatří k --split"},
        {{"--check", "a.001", "--output", "b"}, "quillet: volba „--output“ nepatří k --check"},
        {{"--join", "a.001", "--output", "b", "--recovery"}, "quillet: volba „--recovery“ nepatří k --join"},
        {{"--split", "a", "--size", "1", "--recovery="}, "quillet: volba „--recovery“ potřebuje hodnotu"},
        {{"--split", "a", "--size", "1", "--recovery=0"}, "quillet: neplatný počet obnovitelných dílů „0“"},
        {{"--split", "a", "--size", "1", "--recovery=100"}, "quillet: neplatný počet obnovitelných dílů „100“"},
        {{"--split", "a", "--size", "1", "--recovery=two"}, "quillet: neplatný počet obnovitelných dílů „two“"},
        {{"--join", "a", "--output", "b"}, "quillet: „a“ není první díl řady (*.001)"},
        {{"--check", "dir/.001"}, "quillet: „dir/.001“ není první díl řady (*.001)"},
        {{"--join", "a.001", "--output", "-", "--delete"}, "quillet: volba „--delete“ nepatří k --output -"},
        {{"--check", "a.001", "b.001"}, "quillet: nadbytečný argument „b.001“"},
        {{"--check", "a.001", "-style", "fusion"}, "quillet: volba „-style“ nepatří k --check"},
        {{"--bat"}, "quillet: volba „--bat“ patří jen k --split"},
        {{"-q", "film.avi"}, "quillet: volba „-q“ patří jen k --split, --join, --check a --repair"},
        {{"--status"}, "quillet: volba „--status“ patří jen k --split, --join, --check a --repair"},
        {{"--check", "a.001", "--quiet=yes"}, "quillet: neznámá volba „--quiet=yes“"},
        {{"--delete", "film.avi"}, "quillet: volba „--delete“ patří jen k --join"},
        {{"--bat=yes", "--split", "a", "--size", "1"}, "quillet: neznámá volba „--bat=yes“"},
        {{"--split", "a", "--size", "1", "--sizes", "2"}, "quillet: neznámá volba „--sizes“"},
    };
    const std::string folder = Folder("cwd");
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        ProgramRun::Options inFolder;
        inFolder.folder = folder;
        const Finished wrong = Quillet(c.args, inFolder);
        EXPECT_TRUE(wrong.exited);
        EXPECT_EQ(wrong.status, 2);
        EXPECT_EQ(wrong.out, "");
        EXPECT_EQ(wrong.err, c.err + more);
        EXPECT_TRUE(Names(folder).empty());
    }
}

// The runs without a window start without Qt: the program names no Qt
// library, nor does anything it loads; the window's module names them.
TEST_F(CommandLineRuns, TheProgramNamesNoQtLibraryWhileItsWindowModuleDoes) {
    const auto program = NeededLibraries(QUILLET_PROGRAM);
    ASSERT_FALSE(program.empty());
    for (const std::string& name : program) EXPECT_EQ(name.find("Qt"), std::string::npos) << name;
    const std::string loaded = dir / "loaded";
    ASSERT_EQ(Shell("ldd " + Q(QUILLET_PROGRAM) + " > " + Q(loaded)), 0);
    EXPECT_NE(ReadFile(loaded).find("libcrypto"), std::string::npos);
    EXPECT_EQ(ReadFile(loaded).find("Qt"), std::string::npos) << ReadFile(loaded);

    const auto module = NeededLibraries(QUILLET_WINDOW_MODULE);
    for (const char* qt : {"libQt6Widgets.so.6", "libQt6Gui.so.6", "libQt6Core.so.6", "libQt6DBus.so.6"})
        EXPECT_NE(std::find(module.begin(), module.end(), qt), module.end()) << qt;
}

// A copy of the program without its window module: --version and the runs
// without a window go on; a window says the module cannot be loaded, and
// why, and ends with status 1. So does a module that is none.
TEST_F(CommandLineRuns, WithoutItsWindowModuleOnlyTheWindowFails) {
    const std::string bin = Folder("copy/bin");
    const std::string program = bin + "/quillet";
    std::filesystem::copy_file(QUILLET_PROGRAM, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const std::string input = Folder("in") + "/x";
    WriteFile(input, PatternBytes(2500));
    ProgramRun::Options offscreen;
    offscreen.env = {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + (dir / "config")};
    const std::string cannot = "Quillet nemůže otevřít okno, jeho modul nelze načíst (";
    const std::string installed = bin + "/" QUILLET_WINDOW_MODULE_FROM_BINDIR "/quillet-window.so";

    const Finished version = RunProgram(program, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("Quillet 2.0\n")) << version.out;
    const Finished split = RunProgram(program, {"--split", input, "--size", "1000"}, offscreen);
    EXPECT_EQ(split.status, 0) << split.err;
    EXPECT_TRUE(Exists(input + ".003"));
    // Without a display that comes first, as ever.
    const Finished noDisplay = RunProgram(program, {});
    EXPECT_EQ(noDisplay.status, 1);
    EXPECT_TRUE(noDisplay.err.starts_with("Quillet needs a graphical display")) << noDisplay.err;

    const struct {
        const char* what;
        std::string beside;  // what lies beside the copy as its module; nothing when empty
        std::string err;
    } cases[] = {
        {"missing", "", cannot + installed + ": cannot open shared object file: No such file or directory).\n"},
        {"not a shared object", std::string(4096, 'x'), cannot + bin + "/quillet-window.so: invalid ELF header).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.beside.empty()) WriteFile(bin + "/quillet-window.so", c.beside);
        const Finished window = RunProgram(program, {input}, offscreen);
        EXPECT_TRUE(window.exited);
        EXPECT_EQ(window.status, 1);
        EXPECT_EQ(window.out, "");
        EXPECT_EQ(window.err, c.err);
    }
}

// A split owns the names it writes under: an older split's batch file
// beside the new parts would rebuild the older file from some of them. It
// is deleted, and said so, beside the older parts past the new ones; one
// that rebuilds exactly these parts is this split's own and stays.
TEST_F(CommandLineRuns, AnOlderBatchFileGoesWithTheSplitThatReplacesItsParts) {
    struct Case {
        const char* what;
        const char* first;   // the size of the split with --bat
        const char* second;  // the size of the split without
        std::string told;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"fewer parts before", "2000", "1000",
         "quillet: Ve složce zůstal starší BAT soubor x.bat z dřívějšího rozdělení -> byl smazán\n",
         {"x", "x.001", "x.002", "x.003", "x.004", "x.005", "x.sha256"}},
        {"more parts before", "1000", "2000",
         "quillet: Ve složce zůstal starší BAT soubor x.bat z dřívějšího rozdělení -> byl smazán\n"
         "quillet: Ve složce zůstaly starší soubory x.004 až x.005 z dřívějšího rozdělení -> nebyly smazány\n",
         {"x", "x.001", "x.002", "x.003", "x.004", "x.005", "x.sha256"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = Folder(c.first);
        WriteFile(folder + "/x", PatternBytes(5000, 7));
        ASSERT_EQ(Quillet({"--split", folder + "/x", "--size", c.first, "--bat"}).status, 0);
        ASSERT_TRUE(std::filesystem::exists(folder + "/x.bat"));
        const Finished again = Quillet({"--split", folder + "/x", "--size", c.second});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, c.told);
        EXPECT_EQ(Names(folder), c.left);
    }
    // The same split with --bat again: its batch file is its own.
    const std::string folder = Folder("same");
    WriteFile(folder + "/x", PatternBytes(5000, 7));
    ASSERT_EQ(Quillet({"--split", folder + "/x", "--size", "2000", "--bat"}).status, 0);
    const std::string bat = ReadFile(folder + "/x.bat");
    const Finished same = Quillet({"--split", folder + "/x", "--size", "2000"});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.err, "");
    EXPECT_EQ(ReadFile(folder + "/x.bat"), bat);
}

// An older list of sums and older recovery data beside new parts of the
// same sizes: left there, the join would "repair" a new part back to the
// older bytes and say the sums match. The new split deletes them; the join
// then gives the new file back, deleting its parts.
TEST_F(CommandLineRuns, OlderSumsAndRecoveryDataNeverRepairNewPartsBackToOld) {
    const std::string folder = Folder("in");
    const std::string input = folder + "/x";
    const std::string older = PatternBytes(5000, 1);
    std::string newer = older;
    newer[1500] ^= 0x40;  // only part 2 differs
    WriteFile(input, older);
    ASSERT_EQ(Quillet({"--split", input, "--size", "1000", "--recovery"}).status, 0);
    WriteFile(input, newer);
    const Finished again = Quillet({"--split", input, "--size", "1000", "--no-checksums"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err,
              "quillet: Ve složce zůstaly starší soubor kontrolních součtů x.sha256 a obnovovací data x.par2, "
              "x.vol0+1.par2, x.vol1+2.par2, x.vol3+1.par2 z dřívějšího rozdělení -> byly smazány\n");
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"x", "x.001", "x.002", "x.003", "x.004", "x.005"}));
    std::filesystem::remove(input);
    const Finished join = Quillet({"--join", folder + "/x.001", "--output", input, "--delete"});
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(join.err, "quillet: Všechny soubory jsou spojeny, bez kontrolních součtů -> spojených souborů: 5\n");
    EXPECT_TRUE(ReadFile(input) == newer);
    EXPECT_EQ(Names(folder), std::vector<std::string>{"x"});
}

// Companions left by another series are not trusted by a join that finds
// them: a list with a gap in its parts, recovery data of parts of other
// lengths. Each is said not to belong, and the join goes on without it.
TEST_F(CommandLineRuns, ACompanionOfOtherPartsIsToldOfAndNotUsed) {
    const std::string folder = Folder("in");
    const std::string input = folder + "/x";
    WriteFile(input, PatternBytes(6000, 2));
    // Recovery data of a split into parts of 2000, beside parts of 1000.
    ASSERT_EQ(Quillet({"--split", input, "--size", "2000", "--recovery", "--no-checksums"}).status, 0);
    for (const char* name : {"x.001", "x.002", "x.003"}) std::filesystem::remove(folder + "/" + name);
    for (int n = 1; n <= 6; ++n)
        WriteFile(folder + "/x.00" + std::to_string(n), PatternBytes(6000, 2).substr((n - 1) * 1000, 1000));
    WriteFile(folder + "/x.sha256", std::string(64, '0') + "  x.002\n");
    std::filesystem::remove(input);
    const Finished check = Quillet({"--check", folder + "/x.001"});
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.err,
              "quillet: Soubor kontrolních součtů x.sha256 neuvádí díl x.001 -> nebyl použit\n"
              "quillet: Obnovovací data x.par2 patří k jiným souborům -> nebyla použita\n"
              "quillet: Soubor kontrolních součtů x.sha256 nelze použít -> díly nelze zkontrolovat\n");
    const Finished join = Quillet({"--join", folder + "/x.001", "--output", input});
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(join.err,
              "quillet: Soubor kontrolních součtů x.sha256 neuvádí díl x.001 -> nebyl použit\n"
              "quillet: Obnovovací data x.par2 patří k jiným souborům -> nebyla použita\n"
              "quillet: Všechny soubory jsou spojeny, bez kontrolních součtů -> spojených souborů: 6\n");
    EXPECT_TRUE(ReadFile(input) == PatternBytes(6000, 2));
}

// A list made by hand with sha256sum over the series' files vouches for
// its parts; the same list with one part's line taken out is told of by
// that part, not as another series' list, and the join goes on without it.
TEST_F(CommandLineRuns, AListMadeBySha256sumIsUsedWhileItListsEveryPart) {
    const std::string folder = Folder("in");
    const std::string input = folder + "/x";
    WriteFile(input, PatternBytes(5000, 7));
    ASSERT_EQ(Quillet({"--split", input, "--size", "1000", "--no-checksums", "--bat"}).status, 0);
    ASSERT_EQ(Shell("cd " + Q(folder) + " && sha256sum x.* x > all && mv all x.sha256"), 0);
    std::filesystem::remove(input);
    const Finished whole = Quillet({"--check", folder + "/x.001"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err, "quillet: Zkontrolováno souborů: 5 -> v pořádku: 5, poškozených: 0, nenalezených: 0\n");
    ASSERT_EQ(Shell("cd " + Q(folder) + " && grep -v ' x.003$' x.sha256 > less && mv less x.sha256"), 0);
    const Finished check = Quillet({"--check", folder + "/x.001"});
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.err,
              "quillet: Soubor kontrolních součtů x.sha256 neuvádí díl x.003 -> nebyl použit\n"
              "quillet: Soubor kontrolních součtů x.sha256 nelze použít -> díly nelze zkontrolovat\n");
    const Finished join = Quillet({"--join", folder + "/x.001", "--output", input, "--delete"});
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(join.err,
              "quillet: Soubor kontrolních součtů x.sha256 neuvádí díl x.003 -> nebyl použit\n"
              "quillet: Všechny soubory jsou spojeny, bez kontrolních součtů -> spojených souborů: 5\n");
    EXPECT_TRUE(ReadFile(input) == PatternBytes(5000, 7));
}

// A split that writes its own recovery data, run in the folder by a bare
// name: the volumes of an older split's set (par2 over its parts) go, its
// own new files stay; a set par2 made for the input itself is no split's
// and stays, unsaid.
TEST_F(CommandLineRuns, ASplitWithRecoveryRemovesOnlyAnOlderSplitsVolumes) {
    const auto splitHere = [this](const std::string& folder) {
        ProgramRun::Options options;
        options.env.push_back("XDG_CONFIG_HOME=" + (dir / "config"));
        return RunProgram("/bin/sh",
                          {"-c", "cd \"$1\" && exec \"$0\" --split film.avi --size 1000 --recovery", QUILLET_PROGRAM,
                           folder},
                          options);
    };
    {
        const std::string folder = Folder("older split");
        WriteFile(folder + "/film.avi", PatternBytes(4000, 9));
        ASSERT_EQ(Quillet({"--split", folder + "/film.avi", "--size", "1000", "--no-checksums"}).status, 0);
        ASSERT_EQ(Par2(folder, "create -q -q -s100 -r20 film.avi.par2 film.avi.001 film.avi.002 film.avi.003 "
                               "film.avi.004"),
                  0);
        const Finished split = splitHere(folder);
        EXPECT_EQ(split.status, 0) << split.err;
        EXPECT_EQ(split.err,
                  "quillet: Ve složce zůstala starší obnovovací data film.avi.vol3+4.par2, "
                  "film.avi.vol7+1.par2 z dřívějšího rozdělení -> byla smazána\n");
        EXPECT_EQ(Names(folder), (std::vector<std::string>{"film.avi", "film.avi.001", "film.avi.002", "film.avi.003",
                                                           "film.avi.004", "film.avi.par2", "film.avi.sha256",
                                                           "film.avi.vol0+1.par2", "film.avi.vol1+2.par2",
                                                           "film.avi.vol3+1.par2"}));
        EXPECT_EQ(Par2(folder, "verify -q film.avi.par2"), 0);
    }
    {
        const std::string folder = Folder("input set");
        WriteFile(folder + "/film.avi", PatternBytes(4000, 9));
        ASSERT_EQ(Par2(folder, "create -q -q -s100 -r20 film.avi.par2 film.avi"), 0);
        std::vector<std::string> volumes;
        for (const std::string& name : Names(folder))
            if (name.starts_with("film.avi.vol")) volumes.push_back(name);
        ASSERT_FALSE(volumes.empty());
        const Finished split = splitHere(folder);
        EXPECT_EQ(split.status, 0) << split.err;
        EXPECT_EQ(split.err, "");
        for (const std::string& volume : volumes) EXPECT_TRUE(std::filesystem::exists(folder + "/" + volume)) << volume;
        EXPECT_TRUE(std::filesystem::exists(folder + "/film.avi.vol0+1.par2"));
    }
}

// Recovery data that names five parts makes the series five parts long:
// with the fifth gone and not rebuildable, the join ends with an error
// naming it and writes nothing, never "all joined" with four. Sets made by
// par2 itself, and the program's own set with its volume gone.
TEST_F(CommandLineRuns, APartTheRecoveryDataNamesIsMissingNotTheEnd) {
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> make;
    };
    const Case cases[] = {
        {"par2 create -r10 over five parts",
         [](const std::string& folder) { ASSERT_EQ(Par2(folder, "create -q -q -s100 -r10 x.par2 x.001 x.002 x.003 x.004 x.005"), 0); }},
        {"the program's own set, its volumes gone",
         [this](const std::string& folder) {
             ASSERT_EQ(Quillet({"--split", folder + "/x", "--size", "1000", "--recovery", "--no-checksums"}).status, 0);
             for (const char* volume : {"/x.vol0+1.par2", "/x.vol1+2.par2", "/x.vol3+1.par2"})
                 ASSERT_TRUE(std::filesystem::remove(folder + volume)) << volume;
         }},
        // par2 over every file of the series: its batch file too.
        {"par2 create over x.*",
         [this](const std::string& folder) {
             ASSERT_EQ(Quillet({"--split", folder + "/x", "--size", "1000", "--bat", "--no-checksums"}).status, 0);
             ASSERT_EQ(Shell("cd " + Q(folder) + " && par2 create -q -q -s100 -r10 x.par2 x.* >/dev/null"), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = Folder(c.what);
        const std::string bytes = PatternBytes(5000, 3);
        WriteFile(folder + "/x", bytes);
        for (int n = 1; n <= 5; ++n)
            WriteFile(folder + "/x.00" + std::to_string(n), bytes.substr((n - 1) * 1000, 1000));
        c.make(folder);
        std::filesystem::remove(folder + "/x");
        std::filesystem::remove(folder + "/x.005");
        const Finished check = Quillet({"--check", folder + "/x.001"});
        EXPECT_EQ(check.status, 2);
        EXPECT_NE(check.out.find("x.005: MISSING\n"), std::string::npos) << check.out;
        const Finished join = Quillet({"--join", folder + "/x.001", "--output", folder + "/x"});
        EXPECT_EQ(join.status, 1);
        EXPECT_EQ(join.err, "quillet: Soubor x.005 nenalezen -> řada není úplná, nic nebylo spojeno\n");
        EXPECT_FALSE(std::filesystem::exists(folder + "/x"));
    }
}

}  // namespace
}  // namespace quillet::test
