// SPDX-License-Identifier: GPL-3.0-or-later
// The program split, joining and checking from a script: the built program
// run as a process with no display anywhere in its environment, so that a
// run that made an application object would fail for want of one. The
// parts are held against the system's split, the lists against sha256sum.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery/RecoveryWriter.h"
#include "split/BatFile.h"
#include "support/Program.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"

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
        {"a preset as the window lists it", 1457664 + 10, "1457664 (3.5 HD)", 1457664, {}, true, false, false},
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

// One line a part, as sha256sum -c prints them, then a count; nothing is
// written, and no file but the parts and the list is read.
TEST_F(CommandLineRuns, CheckPrintsALineAPartAsSha256sumDoes) {
    struct Case {
        const char* what;
        std::string name;  // the series' base name
        std::function<void(const std::string& folder)> change;
        std::string out;
        std::string count;
        int status;
        bool asSha256sum;  // sha256sum -c --ignore-missing prints the same lines
    };
    const Case cases[] = {
        {"a good series", "x", [](const std::string&) {}, "x.001: OK\nx.002: OK\nx.003: OK\n",
         "v pořádku: 3, poškozených: 0, nenalezených: 0", 0, true},
        {"a damaged part", "x", [](const std::string& f) { Damage(f + "/x.002", 500); },
         "x.001: OK\nx.002: FAILED\nx.003: OK\n", "v pořádku: 2, poškozených: 1, nenalezených: 0", 1, true},
        {"a part longer than listed", "x", [](const std::string& f) { WriteFile(f + "/x.003", ReadFile(f + "/x.003") + "!"); },
         "x.001: OK\nx.002: OK\nx.003: FAILED\n", "v pořádku: 2, poškozených: 1, nenalezených: 0", 1, true},
        {"an incomplete series", "x", [](const std::string& f) { std::filesystem::remove(f + "/x.003"); },
         "x.001: OK\nx.002: OK\nx.003: MISSING\n", "v pořádku: 2, poškozených: 0, nenalezených: 1", 1, false},
        {"a part that is a folder", "x",
         [](const std::string& f) {
             std::filesystem::remove(f + "/x.002");
             std::filesystem::create_directory(f + "/x.002");
         },
         "x.001: OK\nx.002: FAILED open or read\nx.003: OK\n",
         "v pořádku: 2, poškozených: 0, nenalezených: 0, nečitelných: 1", 1, true},
        {"a name with a backslash", "back\\slash", [](const std::string& f) { Damage(f + "/back\\slash.003", 0); },
         "back\\slash.001: OK\nback\\slash.002: OK\nback\\slash.003: FAILED\n",
         "v pořádku: 2, poškozených: 1, nenalezených: 0", 1, true},
        {"a name that sha256sum escapes", "new\nline\\", [](const std::string&) {},
         "\\new\\nline\\\\.001: OK\n\\new\\nline\\\\.002: OK\n\\new\\nline\\\\.003: OK\n",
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
            ProgramRun::Options inFolder;
            inFolder.folder = folder;
            const Finished sha256sum = RunProgram("/usr/bin/sha256sum", {"-c", "--ignore-missing", c.name + ".sha256"}, inFolder);
            EXPECT_EQ(check.out, sha256sum.out);
            EXPECT_EQ(check.status, sha256sum.status);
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
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "quillet: Vedle řady není soubor kontrolních součtů x.sha256 -> díly nelze zkontrolovat\n");

    RecoveryEncoder encoder(folder, "x", 1000);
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
    EXPECT_EQ(bySet.status, 1);
    EXPECT_EQ(bySet.out, "x.001: OK\nx.002: FAILED\nx.003: OK\nx.004: MISSING\n");
    EXPECT_EQ(bySet.err, "quillet: Zkontrolováno souborů: 4 -> v pořádku: 2, poškozených: 1, nenalezených: 1\n");

    // A list that cannot be read is not passed over for the recovery data.
    WriteFile(folder + "/x.sha256", "no list of sums\n");
    const Finished unusable = Quillet({"--check", folder + "/x.001"});
    EXPECT_EQ(unusable.status, 1);
    EXPECT_EQ(unusable.out, "");
    EXPECT_EQ(unusable.err, "quillet: Soubor kontrolních součtů x.sha256 nelze přečíst -> díly nelze zkontrolovat\n");
}

// A split with --recovery: a part lost is named by --check as one the data
// can rebuild (the check still fails), and the join rebuilds it and says
// so; two parts lost are no series to join.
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
        EXPECT_EQ(twoChecked.status, 1);
        EXPECT_EQ(twoChecked.err, "quillet: Zkontrolováno souborů: 4 -> v pořádku: 2, poškozených: 0, nenalezených: 2\n");
        const Finished two = Quillet({"--join", folder + "/x.001", "--output", folder + "/again"});
        EXPECT_EQ(two.status, 1);
        EXPECT_EQ(two.err, "quillet: Soubor x.002 nenalezen -> řada není úplná, nic nebylo spojeno\n");
        EXPECT_FALSE(std::filesystem::exists(folder + "/again"));
        EXPECT_FALSE(std::filesystem::exists(folder + "/x.002"));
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

// A target that holds data is replaced only with --force; without it,
// nothing is written.
TEST_F(CommandLineRuns, ATargetThatHoldsDataIsReplacedOnlyWhenForced) {
    const std::string first = Series(Folder("series"), 2500, 1000);
    const std::string target = Folder("out") + "/x";
    WriteFile(target, "older data");
    const Finished refused = Quillet({"--join", first, "--output", target});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "quillet: Výsledný soubor už existuje a není prázdný -> nebyl přepsán (přepíše ho volba --force)\n");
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
// next chunk, and the program ends with status 1 and says how far it got.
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
            EXPECT_TRUE(stopped.exited) << "signal " << stopped.signal;
            EXPECT_EQ(stopped.status, 1);
            EXPECT_EQ(stopped.err, "quillet: Spojování bylo přerušeno -> spojených souborů: 0\n");
            EXPECT_EQ(Snapshot(folder), before);
            if (fifo) ::close(reader);
        }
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
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.out, "x.001: FAILED\nx.002: FAILED\nx.003: FAILED\n");
    EXPECT_NE(shown.err.find("\rPracuji... "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" %, "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" MB/s\033[K"), std::string::npos) << shown.err;
    // Cleared before the count, a line the terminal ends with CR LF.
    EXPECT_TRUE(shown.err.ends_with("\r\033[K" + count + "\r\n")) << shown.err;

    const Finished piped = Quillet({"--check", folder + "/x.001"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out, shown.out);
    EXPECT_EQ(piped.err, count + "\n");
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
        {{"--join", "a.001"}, "quillet: --join potřebuje --output"},
        {{"--join", "a.001", "--output="}, "quillet: volba „--output“ potřebuje hodnotu"},
        {{"--split", "a", "--size", "1", "--join", "a.001"}, "quillet: lze zvolit jen jeden z režimů --split, --join a --check"},
        {{"--check", "a.001", "--check", "b.001"}, "quillet: lze zvolit jen jeden z režimů --split, --join a --check"},
        {{"--split", "a", "--size", "0"}, "quillet: neplatná velikost dílu „0“"},
        {{"--split", "a", "--size", "-5"}, "quillet: neplatná velikost dílu „-5“"},
        {{"--split", "a", "--size", "10k"}, "quillet: neplatná velikost dílu „10k“"},
        {{"--split", "a", "--size", "2G"}, "quillet: neplatná velikost dílu „2G“"},
        {{"--split", "a", "--size", "1", "--force"}, "quillet: volba „--force“ nepatří k --split"},
        {{"--check", "a.001", "--output", "b"}, "quillet: volba „--output“ nepatří k --check"},
        {{"--join", "a.001", "--output", "b", "--recovery"}, "quillet: volba „--recovery“ nepatří k --join"},
        {{"--join", "a", "--output", "b"}, "quillet: „a“ není první díl řady (*.001)"},
        {{"--check", "dir/.001"}, "quillet: „dir/.001“ není první díl řady (*.001)"},
        {{"--join", "a.001", "--output", "-", "--delete"}, "quillet: volba „--delete“ nepatří k --output -"},
        {{"--check", "a.001", "b.001"}, "quillet: nadbytečný argument „b.001“"},
        {{"--check", "a.001", "-style", "fusion"}, "quillet: volba „-style“ nepatří k --check"},
        {{"--bat"}, "quillet: volba „--bat“ patří jen k --split"},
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

}  // namespace
}  // namespace quillet::test
