// SPDX-License-Identifier: GPL-3.0-or-later
// "&Rozdělit" on the real window: the parts against the system's split,
// the batch file, and every way a split can fail.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "files/ChunkedCopy.h"
#include "files/FileIo.h"
#include "files/ScopeExit.h"
#include "platform/Controls.h"
#include "support/Limits.h"
#include "support/LoopFileSystem.h"
#include "support/Program.h"
#include "support/SmallFileSystem.h"
#include "support/WindowFixture.h"

namespace quillet::test {
namespace {

class SplitRun : public WindowTest {
protected:
    // Plans the split of input into parts of partSize under baseName (beside
    // the input when empty), with the given buffer size.
    void Plan(const std::string& input, const std::string& partSize, const std::string& buffer = "102400",
              const std::string& baseName = "") {
        SetTextOf(Find<QLineEdit>("EditBufferSize"), buffer);
        TypeInto(Find<QComboBox>("ComboSplitSize"), QString::fromStdString(partSize));
        dialogs.Choose(input);
        Click(Find<QPushButton>("ButtonOBrowse"));
        if (!baseName.empty()) {
            dialogs.Choose(baseName);
            Click(Find<QPushButton>("ButtonSBrowse"));
        }
    }

    void PressSplit() {
        auto* button = Find<QPushButton>("ButtonSplit");
        ASSERT_TRUE(button->isEnabled());
        Click(button);
    }

    std::vector<std::string> FilesIn(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    static int Run(const std::string& command) { return std::system(command.c_str()); }
    static std::string Q(const std::string& path) { return "'" + path + "'"; }
};

TEST_F(SplitRun, PartsAreByteForByteThoseOfTheSystemSplit) {
    struct Case {
        const char* what;
        std::size_t inputSize;
        int partSize;
        int buffer;
    };
    const Case cases[] = {
        {"every part exactly full", 3 * 40000, 40000, 4096},
        {"one-byte last part", 2 * 40000 + 1, 40000, 40000},
        {"part size a multiple of the buffer", 5 * 12288 + 77, 12288, 4096},
        {"part size not a multiple of the buffer", 4 * 10000 + 999, 10000, 4096},
        {"buffer larger than a part", 7 * 5000 + 3, 5000, 65536},
        {"floppy parts", 2 * 1457664 + 100, 1457664, 102400},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / ("case" + std::to_string(++round));
        ::mkdir(folder.c_str(), 0755);
        ::mkdir((folder + "/ours").c_str(), 0755);
        ::mkdir((folder + "/ref").c_str(), 0755);
        const std::string input = folder + "/input.bin";
        WriteFile(input, PatternBytes(c.inputSize, round));
        Find<QCheckBox>("CheckBoxBat")->setChecked(false);
        Find<QCheckBox>("CheckBoxChecksums")->setChecked(false);  // the parts alone, as the system's split
        Plan(input, std::to_string(c.partSize), std::to_string(c.buffer), folder + "/ours/input.bin");
        PressSplit();
        EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().text;

        ASSERT_EQ(Run("split -b " + std::to_string(c.partSize) + " -d -a 3 --numeric-suffixes=1 " + Q(input) +
                      " " + Q(folder + "/ref/input.bin.")),
                  0);
        const auto ours = FilesIn(folder + "/ours");
        EXPECT_EQ(ours, FilesIn(folder + "/ref"));
        for (const auto& name : ours) {
            SCOPED_TRACE(name);
            EXPECT_EQ(Run("cmp -s " + Q(folder + "/ours/" + name) + " " + Q(folder + "/ref/" + name)), 0);
        }
        EXPECT_EQ(Run("cat " + Q(folder) + "/ours/input.bin.* | cmp -s - " + Q(input)), 0);
        // The plan is shown again after the run, the button back as it was.
        EXPECT_EQ(Find<QPushButton>("ButtonSplit")->text(), QStringLiteral("&Rozdělit"));
        EXPECT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());
        EXPECT_EQ(ReadFile(input), PatternBytes(c.inputSize, round));  // the input is untouched
    }
}

TEST_F(SplitRun, BatchFileRebuildsTheInputByName) {
    const std::string input = dir / "film.avi";
    WriteFile(input, PatternBytes(2 * 1000 + 5));
    Plan(input, "1000");
    PressSplit();
    EXPECT_EQ(ReadFile(dir / "film.avi.bat"),
              "@Echo Off\r\nEcho Created with Quillet v2.0 by Tulvane Interactive\r\n"
              "copy /b \"film.avi.001\" + \"film.avi.002\" + \"film.avi.003\" \"film.avi\"\r\n");

    // A base name of its own: parts after it, the output after the input.
    ::mkdir((dir / "disk").c_str(), 0755);
    Plan(input, "1000", "102400", dir / "disk/x");
    PressSplit();
    EXPECT_EQ(ReadFile(dir / "disk/x.bat"),
              "@Echo Off\r\nEcho Created with Quillet v2.0 by Tulvane Interactive\r\n"
              "copy /b \"x.001\" + \"x.002\" + \"x.003\" \"film.avi\"\r\n");
    EXPECT_EQ(FilesIn(dir / "disk"), (std::vector<std::string>{"x.001", "x.002", "x.003", "x.bat", "x.sha256"}));

    // A percent sign stays a percent sign for the command interpreter.
    const std::string percent = dir / "50% off.txt";
    WriteFile(percent, PatternBytes(1500));
    Plan(percent, "1000", "102400", dir / "50% off.txt");
    PressSplit();
    EXPECT_EQ(ReadFile(dir / "50% off.txt.bat"),
              "@Echo Off\r\nEcho Created with Quillet v2.0 by Tulvane Interactive\r\n"
              "copy /b \"50%% off.txt.001\" + \"50%% off.txt.002\" \"50%% off.txt\"\r\n");
    EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(SplitRun, NameTheInterpreterCannotTakeGetsAMessageAndThePartsStay) {
    const std::string input = dir / "say \"hi\".txt";
    WriteFile(input, PatternBytes(2500));
    Plan(input, "1000");
    PressSplit();
    EXPECT_EQ(dialogs.MessageTexts(),
              std::vector<std::string>{"Pozor!|Jména souborů nelze zapsat do BAT souboru -> BAT soubor nebyl vytvořen"});
    EXPECT_TRUE(Exists(input + ".003"));
    EXPECT_FALSE(Exists(input + ".bat"));
}

TEST_F(SplitRun, ExistingPartsAreReplacedWithoutAsking) {
    const std::string input = dir / "a.bin";
    WriteFile(input, PatternBytes(2048, 5));
    WriteFile(input + ".001", std::string(5000, 'o'));
    WriteFile(input + ".bat", "old");
    Plan(input, "1024");
    PressSplit();
    EXPECT_EQ(ReadFile(input + ".001"), PatternBytes(2048, 5).substr(0, 1024));
    EXPECT_NE(ReadFile(input + ".bat"), "old");
    EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(SplitRun, TheButtonSaysItIsWorkingDuringTheRun) {
    const std::string input = dir / "a.bin";
    WriteFile(input, PatternBytes(3000));
    Plan(input, "1000", "102400", dir / "missing-folder/a.bin");
    QString caption;
    bool enabled = true;
    dialogs.OnMessage([&](const MessageCall&) {
        caption = Find<QPushButton>("ButtonSplit")->text();
        enabled = Find<QPushButton>("ButtonSplit")->isEnabled();
    });
    PressSplit();
    EXPECT_EQ(caption, QStringLiteral("Pracuji..."));
    EXPECT_FALSE(enabled);
    // Afterwards the plan follows the part size as it reads now.
    TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("5000"));
    EXPECT_FALSE(Find<QPushButton>("ButtonSplit")->isEnabled());
    EXPECT_EQ(Find<QPushButton>("ButtonSplit")->text(), QStringLiteral("&Rozdělit"));
}

TEST_F(SplitRun, PartThatCannotBeCreatedKeepsTheEarlierPartsAndTheBatchFile) {
    const std::string input = dir / "a.bin";
    WriteFile(input, PatternBytes(3500));
    ::mkdir((input + ".003").c_str(), 0755);  // a folder where part 3 should go
    Plan(input, "1000");
    PressSplit();
    EXPECT_EQ(dialogs.MessageTexts(), std::vector<std::string>{"Pozor!|Nemohu otevřít výstupní soubor"});
    EXPECT_EQ(ReadFile(input + ".001"), PatternBytes(3500).substr(0, 1000));
    EXPECT_EQ(ReadFile(input + ".002"), PatternBytes(3500).substr(1000, 1000));
    EXPECT_FALSE(Exists(input + ".004"));
    // The batch file is written all the same, for the whole plan.
    EXPECT_NE(ReadFile(input + ".bat").find("\"a.bin.004\" \"a.bin\""), std::string::npos);
}

// Each error a file system gives here, as the window and the terminal tell
// it: the window keeps its texts and says the known cause where a text had
// room for one; the terminal names the file and the cause in every message.
TEST_F(SplitRun, EachFileSystemErrorIsToldWithItsCause) {
    struct Case {
        const char* what;
        // Makes the folder the parts go into (at folder, or elsewhere: it
        // says where); false when this machine cannot.
        std::function<bool(std::string& folder, std::string& why)> make;
        const char* part;  // the part that fails
        std::string window;
        std::string terminal;  // after "quillet: ", before the part's path and after it
        std::string cause;
        std::string outcome;
    };
    std::optional<SmallFileSystem> full;
    std::optional<LoopFileSystem> xfs;
    std::vector<std::string> readOnly;
    const ScopeExit unmount([&] {
        for (const std::string& folder : readOnly) ::umount2(folder.c_str(), MNT_DETACH);
    });
    const std::string cannotWrite = "Nemohu zapsat výstupní soubor";
    const std::string notDone = " -> rozdělení nebylo dokončeno";
    const Case cases[] = {
        {"a full tmpfs",
         [&](std::string& folder, std::string& why) {
             full.emplace(folder, 64 * 1024);
             why = full->error();
             return full->mounted();
         },
         "x.002", cannotWrite + " (plný disk?)" + notDone, cannotWrite, "plný disk?", notDone},
        {"a read-only mount",
         [&](std::string& folder, std::string& why) {
             ::mkdir(folder.c_str(), 0755);
             if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
                 why = std::strerror(errno);
                 return false;
             }
             readOnly.push_back(folder);
             return true;
         },
         "x.001", kCannotOpenOutputMessage, kCannotOpenOutputMessage, "disk je jen pro čtení", ""},
        {"an XFS shut down for a failing device",
         [&](std::string& folder, std::string& why) {
             ::mkdir(folder.c_str(), 0755);
             xfs.emplace(folder, "xfs", std::int64_t{400} << 20);
             why = xfs->error();
             folder = xfs->path();
             return xfs->mounted() && std::system(("xfs_io -x -c shutdown '" + folder + "'").c_str()) == 0;
         },
         "x.001", kCannotOpenOutputMessage, kCannotOpenOutputMessage, "chyba čtení/zápisu zařízení", ""},
        // A part larger than the file system or ulimit -f holds is refused
        // before anything is written (APartPastTheFileSizeLimitIsRefused…):
        // the split never meets EFBIG half way; the join's table has it.
        {"a missing folder", [](std::string&, std::string&) { return true; }, "x.001", kCannotOpenOutputMessage,
         kCannotOpenOutputMessage, "soubor nebo složka neexistuje", ""},
    };
    const std::string input = dir / "input.bin";
    WriteFile(input, PatternBytes(200000));
    Find<QCheckBox>("CheckBoxBat")->setChecked(false);
    Find<QCheckBox>("CheckBoxChecksums")->setChecked(false);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string folder = dir / ("fs" + std::to_string(++round));
        std::string why;
        if (!c.make(folder, why)) {
            std::printf("skipped: %s (%s)\n", c.what, why.c_str());
            continue;
        }
        const std::string base = folder + "/x";
        dialogs.messages.clear();
        Plan(input, "50000", "102400", base);
        PressSplit();
        EXPECT_EQ(dialogs.MessageTexts(), std::vector<std::string>{"Pozor!|" + c.window});
        // What the window kept (whole parts) would fill the disk sooner.
        std::error_code ignored;
        for (const auto& e : std::filesystem::directory_iterator(folder, ignored)) std::filesystem::remove(e.path(), ignored);

        const Finished split = RunProgram(QUILLET_PROGRAM, {"--split", input, "--size", "50000", "--output", base});
        EXPECT_EQ(split.status, 1);
        EXPECT_EQ(split.err, "quillet: " + c.terminal + " " + folder + "/" + c.part + " (" + c.cause + ")" + c.outcome + "\n");
    }
}

TEST_F(SplitRun, DiskFullInTheMiddleOfAPartLeavesNoPartThatLooksWhole) {
    const std::string input = dir / "a.bin";
    WriteFile(input, PatternBytes(3 * 8192 + 10));
    ::mkdir((dir / "out").c_str(), 0755);
    const SmallFileSystem disk(dir / "out", 4096);  // one page: the first part fails midway
    if (!disk.mounted()) GTEST_SKIP() << "no small file system here: " << disk.error();
    Find<QCheckBox>("CheckBoxBat")->setChecked(false);
    Plan(input, "8192", "1024", dir / "out/a.bin");
    PressSplit();
    EXPECT_EQ(dialogs.MessageTexts(),
              std::vector<std::string>{"Pozor!|Nemohu zapsat výstupní soubor (plný disk?) -> rozdělení nebylo dokončeno"});
    EXPECT_EQ(FilesIn(dir / "out"), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(input), PatternBytes(3 * 8192 + 10));
}

// A part larger than the process may write (ulimit -f) is refused before
// anything is written, with the limit named, not found as a full disk half
// way through; a part of the limit's size is made.
TEST_F(SplitRun, APartPastTheFileSizeLimitIsRefusedBeforeAnythingIsWritten) {
    const std::string input = dir / "a.bin";
    WriteFile(input, PatternBytes(3 * 8192 + 10));
    ::mkdir((dir / "out").c_str(), 0755);
    Find<QCheckBox>("CheckBoxBat")->setChecked(true);
    Find<QCheckBox>("CheckBoxChecksums")->setChecked(true);
    Plan(input, "8193", "1024", dir / "out/a.bin");
    {
        FileSizeLimit limit(8192);
        PressSplit();
    }
    EXPECT_EQ(dialogs.MessageTexts(),
              std::vector<std::string>{"Pozor!|Limit velikosti souboru (ulimit -f) je 8192 B, díl by měl 8193 B -> "
                                       "zvol menší velikost dílu"});
    EXPECT_EQ(FilesIn(dir / "out"), std::vector<std::string>{});
    EXPECT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());

    dialogs.messages.clear();
    TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("8K"));
    {
        FileSizeLimit limit(8192);
        PressSplit();
    }
    EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().text;
    EXPECT_EQ(FilesIn(dir / "out"),
              (std::vector<std::string>{"a.bin.001", "a.bin.002", "a.bin.003", "a.bin.004", "a.bin.bat", "a.bin.sha256"}));
}

// Onto a FAT stick, no part may pass 4 GiB - 1 byte: a split of a large
// file (sparse, it costs nothing) into DVD-sized parts is refused before a
// byte is written, and so is one whose recovery data would pass it.
TEST_F(SplitRun, PartsLargerThanFatHoldsAreRefusedBeforeAnythingIsWritten) {
    LoopFileSystem stick(dir.path(), "fat32", 64 << 20);
    if (!stick.mounted()) GTEST_SKIP() << "no FAT32: " << stick.error();
    const std::string input = dir / "big.iso";
    MakeSparseFile(input, std::int64_t{10} << 30);
    struct Case {
        const char* what;
        const char* typed;
        int preset;  // chosen from the list after typing, where not -1
        bool recovery;
        std::string message;
    };
    const Case cases[] = {
        {"the DVD preset", "", 5, false,
         "Pozor!|Systém souborů FAT v cílové složce unese soubor nejvýše 4294967295 B, díl by měl 4699324416 B -> "
         "zvol menší velikost dílu"},
        {"one byte past", "4G", -1, false,
         "Pozor!|Systém souborů FAT v cílové složce unese soubor nejvýše 4294967295 B, díl by měl 4294967296 B -> "
         "zvol menší velikost dílu"},
        {"the largest part FAT holds, with its recovery data", "", 4, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs.messages.clear();
        Find<QCheckBox>("CheckBoxRecovery")->setChecked(c.recovery);
        Plan(input, c.typed, "102400", stick / "big.iso");
        if (c.preset >= 0) ChooseItem(Find<QComboBox>("ComboSplitSize"), c.preset);
        PressSplit();
        ASSERT_EQ(dialogs.messages.size(), 1u);
        if (c.recovery) {
            EXPECT_EQ(dialogs.messages[0].text.rfind("Systém souborů FAT v cílové složce unese soubor nejvýše 4294967295 B, "
                                                     "obnovovací data by měla ", 0), 0u) << dialogs.messages[0].text;
            EXPECT_NE(dialogs.messages[0].text.find(" B -> zvol menší velikost dílu nebo vypni obnovovací data"),
                      std::string::npos) << dialogs.messages[0].text;
        } else {
            EXPECT_EQ(dialogs.MessageTexts(), std::vector<std::string>{c.message});
        }
        EXPECT_EQ(FilesIn(stick.path()), std::vector<std::string>{});
    }
}

TEST_F(SplitRun, ADiskThatFillsUpKeepsTheWholePartsAndNothingTorn) {
    const std::string input = dir / "a.bin";
    WriteFile(input, PatternBytes(10000));
    ::mkdir((dir / "out").c_str(), 0755);
    const SmallFileSystem disk(dir / "out", 8192);  // two parts of one page each, not the third
    if (!disk.mounted()) GTEST_SKIP() << "no small file system here: " << disk.error();
    Plan(input, "4096", "1024", dir / "out/a.bin");
    PressSplit();
    EXPECT_EQ(dialogs.MessageTexts(),
              std::vector<std::string>{"Pozor!|Nemohu zapsat výstupní soubor (plný disk?) -> rozdělení nebylo dokončeno"});
    EXPECT_EQ(FilesIn(dir / "out"), (std::vector<std::string>{"a.bin.001", "a.bin.002"}));
    EXPECT_EQ(ReadFile(dir / "out/a.bin.001"), PatternBytes(10000).substr(0, 4096));
    EXPECT_EQ(ReadFile(dir / "out/a.bin.002"), PatternBytes(10000).substr(4096, 4096));
}

// The files a process holds open in folder without a name (O_TMPFILE).
int UnnamedFilesOf(pid_t process, const std::string& folder) {
    int count = 0;
    std::error_code error;
    const std::string prefix = folder + "/#";
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        count += !error && target.rfind(prefix, 0) == 0 && target.find(" (deleted)") != std::string::npos;
    }
    return count;
}

bool HiddenName(const std::string& name) {
    return name.rfind(".quillet-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// A split in another process, ended from outside while it works: killed
// outright, or asked to end by a signal as a desktop that logs out does;
// with parts written unnamed, and under hidden names as where the file
// system has no unnamed files. Nothing is left to clean by hand: an unnamed
// file goes with the process, a hidden one with the next split of the series.
TEST_F(SplitRun, EndedFromOutsideItNeverLeavesATornPartUnderAPartsName) {
    const std::int64_t size = std::int64_t{3} << 30;
    const std::int64_t partSize = 100000000;
    MakeSparseFile(dir / "big.iso", size);
    struct Case {
        int signal;
        const char* name;
        bool hidden;
    };
    for (const Case& c : {Case{SIGKILL, "SIGKILL", false}, Case{SIGKILL, "SIGKILL-hidden", true},
                          Case{SIGTERM, "SIGTERM", false}, Case{SIGINT, "SIGINT", true},
                          Case{SIGHUP, "SIGHUP", false}}) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / (std::string("out-") + c.name);
        ::mkdir(out.c_str(), 0755);
        const std::string log = out + ".log";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::execl(QUILLET_SPLIT_CHILD, QUILLET_SPLIT_CHILD, (dir / "big.iso").c_str(),
                    std::to_string(partSize).c_str(), (out + "/big.iso").c_str(), "1024", c.hidden ? "hidden" : "",
                    nullptr);
            ::_exit(127);
        }
        // Wait until the first part has its name and a later one is being
        // written, then end it.
        bool working = false;
        for (int i = 0; i < 6000 && !working; ++i) {
            int inProgress = UnnamedFilesOf(child, out);
            for (const auto& name : FilesIn(out)) inProgress += HiddenName(name);
            working = Exists(out + "/big.iso.001") && inProgress > 0;
            if (!working) ::usleep(10000);
        }
        EXPECT_TRUE(working) << "the split never got past its first part";
        ::kill(child, c.signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        int parts = 0;
        std::vector<std::string> leftovers;
        for (const auto& name : FilesIn(out)) {
            const bool part = name.size() == std::string("big.iso.001").size();
            if (part) {
                ++parts;
                EXPECT_EQ(std::filesystem::file_size(out + "/" + name), static_cast<std::uintmax_t>(partSize)) << name;
            } else {
                // What a killed run leaves is hidden, says what it is, and is no part's name.
                EXPECT_TRUE(HiddenName(name)) << name;
                leftovers.push_back(name);
            }
        }
        EXPECT_GE(parts, 1);
        EXPECT_FALSE(Exists(out + "/big.iso.bat"));
        if (c.signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status));
            // Whole parts that waited for their names, and the torn one.
            if (c.hidden) {
                EXPECT_GE(leftovers.size(), 1u);
            } else {
                EXPECT_TRUE(leftovers.empty());
            }
        } else {
            // Asked to end: the run stops cleanly, and then the program
            // ends by the signal itself, as a shell expects.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
            EXPECT_TRUE(leftovers.empty());
            EXPECT_EQ(ReadFile(log), "Rozdělení bylo přerušeno -> hotových souborů: " + std::to_string(parts) + "\n");
        }
        if (!leftovers.empty()) {
            // The next split of the series takes the leftover away; another
            // series' leftover stays.
            const std::string other = out + "/" + LeftoverPrefix("other.iso") + "abcdef.tmp";
            WriteFile(other, "x");
            WriteFile(dir / "small.iso", PatternBytes(3000));
            Plan(dir / "small.iso", "1000", "1024", out + "/big.iso");
            PressSplit();
            for (const auto& name : leftovers) EXPECT_FALSE(Exists(out + "/" + name)) << name;
            EXPECT_TRUE(Exists(other));
            EXPECT_EQ(ReadFile(out + "/big.iso.003"), PatternBytes(3000).substr(2000));
        }
    }
}

// The input written to, grown or replaced by this process while a split in
// another one reads it (held still there, with parts not yet named): the
// split fails with its message and takes back every file it wrote, and the
// input stays as it now is. Left alone, the same split writes everything.
TEST_F(SplitRun, InputThatChangesDuringTheSplitLeavesNothingBehind) {
    const std::int64_t size = std::int64_t{32} << 20;
    struct Case {
        const char* what;
        std::function<void(const std::string& input)> change;
        bool changed;
    };
    const Case cases[] = {
        {"left alone", [](const std::string&) {}, false},
        {"bytes written into it",
         [](const std::string& input) {
             const int fd = ::open(input.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(::pwrite(fd, "changed", 7, 123456), 7);
             ::close(fd);
         },
         true},
        {"grown at its end",
         [](const std::string& input) {
             const int fd = ::open(input.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(::write(fd, "more", 4), 4);
             ::close(fd);
         },
         true},
        {"another file of its size put in its place",
         [size](const std::string& input) {
             MakeSparseFile(input + ".new", size);
             ASSERT_EQ(::rename((input + ".new").c_str(), input.c_str()), 0);
         },
         true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string input = dir / ("input" + std::to_string(++round));
        MakeSparseFile(input, size);
        const std::string out = dir / ("out" + std::to_string(round));
        ::mkdir(out.c_str(), 0755);
        const std::string log = out + ".log";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::execl(QUILLET_SPLIT_CHILD, QUILLET_SPLIT_CHILD, input.c_str(), "1048576", (out + "/film").c_str(), "4096",
                    nullptr);
            ::_exit(127);
        }
        // Held still while it writes a part: it has opened the input and
        // not yet looked at it again.
        bool caught = false;
        int status = 0;
        for (int i = 0; i < 20000 && !caught; ++i) {
            ASSERT_EQ(::kill(child, SIGSTOP), 0);
            ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
            ASSERT_TRUE(WIFSTOPPED(status)) << "the split ended before it was caught writing a part";
            caught = UnnamedFilesOf(child, out) > 0;
            if (!caught) {
                ::kill(child, SIGCONT);
                ::usleep(500);
            }
        }
        ASSERT_TRUE(caught) << "the split was never caught writing a part";
        c.change(input);
        ::kill(child, SIGCONT);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        EXPECT_TRUE(Exists(input));
        if (c.changed) {
            EXPECT_EQ(ReadFile(log), "Vstupní soubor se během rozdělování změnil -> rozdělení nebylo dokončeno\n");
            EXPECT_EQ(FilesIn(out), std::vector<std::string>{});
        } else {
            EXPECT_EQ(ReadFile(log), "");
            EXPECT_EQ(FilesIn(out).size(), 32u + 2);  // the parts, the batch file and the list
            EXPECT_EQ(Run("cd " + Q(out) + " && sha256sum --quiet --strict -c --ignore-missing film.sha256"), 0);
        }
    }
}

// Parts left from an earlier split of another file follow the new ones'
// numbers, and a join would take them; nothing goes without the user's word.
TEST_F(SplitRun, PartsLeftFromAnEarlierSplitAreOfferedForDeletion) {
    for (bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "yes" : "no");
        const std::string folder = dir / (yes ? "yes" : "no");
        ::mkdir(folder.c_str(), 0755);
        const std::string input = folder + "/a.bin";
        WriteFile(input, PatternBytes(2500));
        for (int n : {4, 5, 7}) WriteFile(input + ".00" + std::to_string(n), "old");
        Find<QCheckBox>("CheckBoxBat")->setChecked(true);
        Plan(input, "1000", "102400", input);
        dialogs.questions.clear();
        dialogs.AnswerQuestion(yes);
        // While the question waits, nothing claims work is going on.
        QString caption, title;
        dialogs.OnQuestion([&](const std::string&) {
            caption = Find<QPushButton>("ButtonSplit")->text();
            title = window->windowTitle();
        });
        PressSplit();
        dialogs.OnQuestion(nullptr);
        EXPECT_EQ(dialogs.questions, std::vector<std::string>{"Pozor!|Ve složce zůstaly starší soubory a.bin.004 až "
                                                              "a.bin.005 z dřívějšího rozdělení -> smazat je?"});
        EXPECT_EQ(caption, QStringLiteral("Pracuji..."));
        EXPECT_TRUE(title.startsWith(QStringLiteral("Quillet 2.0 - "))) << title.toStdString();
        EXPECT_EQ(Exists(input + ".004"), !yes);
        EXPECT_EQ(Exists(input + ".005"), !yes);
        EXPECT_TRUE(Exists(input + ".007"));  // not in the series: never touched
        // The batch file names the new parts only.
        EXPECT_NE(ReadFile(input + ".bat").find("\"a.bin.003\" \"a.bin\""), std::string::npos);
        EXPECT_TRUE(dialogs.messages.empty());
    }
    // Without leftovers nothing is asked.
    dialogs.questions.clear();
    PressSplit();
    EXPECT_TRUE(dialogs.questions.empty());
}

struct RefusalCase {
    const char* what;
    std::function<void(SplitRun&, const std::string& input)> after;  // after the plan, before the click
    const char* message;
};

TEST_F(SplitRun, RefusalsWriteNothing) {
    const RefusalCase cases[] = {
        {"input gone", [](SplitRun&, const std::string& input) { ::unlink(input.c_str()); },
         "Nemohu otevřít vstupní soubor"},
        {"input grew since the plan",
         [](SplitRun&, const std::string& input) { WriteFile(input, PatternBytes(3001)); },
         "Vstupní soubor se od výběru změnil -> vyber ho prosím znovu"},
        {"input shrank since the plan",
         [](SplitRun&, const std::string& input) { WriteFile(input, PatternBytes(2999)); },
         "Vstupní soubor se od výběru změnil -> vyber ho prosím znovu"},
        {"buffer field empty",
         [](SplitRun& t, const std::string&) { SetTextOf(t.Find<QLineEdit>("EditBufferSize"), ""); },
         "Neplatná velikost bufferu -> je nutné ji nastavit v konfiguraci"},
        {"another file picked that did not open",
         [](SplitRun& t, const std::string& input) {
             ::mkfifo((input + "-fifo").c_str(), 0600);
             t.dialogs.Choose(input + "-fifo");
             t.Click(t.Find<QPushButton>("ButtonOBrowse"));
             WriteFile(input + "-fifo-file", PatternBytes(3000));
             // The failed pick is now a regular file of the same size.
             ::unlink((input + "-fifo").c_str());
             ::rename((input + "-fifo-file").c_str(), (input + "-fifo").c_str());
         },
         "Vstupní soubor se od výběru změnil -> vyber ho prosím znovu"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / ("r" + std::to_string(++round));
        ::mkdir(folder.c_str(), 0755);
        const std::string input = folder + "/in.bin";
        WriteFile(input, PatternBytes(3000));
        Plan(input, "1000");
        dialogs.messages.clear();
        c.after(*this, input);
        PressSplit();
        EXPECT_EQ(dialogs.MessageTexts(), std::vector<std::string>{std::string("Pozor!|") + c.message});
        for (const auto& name : FilesIn(folder))
            EXPECT_TRUE(name == "in.bin" || name == "in.bin-fifo") << name;
    }
}

TEST_F(SplitRun, NothingIsEverWrittenOverTheInput) {
    struct Case {
        const char* what;
        std::string inputName;
        std::string baseName;  // relative to the folder
        std::function<void(const std::string& folder)> prepare;
        bool recovery = false;  // "Vytvářet PAR2" checked
    };
    const Case cases[] = {
        {"part 1 named like the input", "x.001", "x", nullptr},
        {"part 2 named like the input", "x.002", "x", nullptr},
        {"batch file named like the input", "x.bat", "x", nullptr},
        {"list of checksums named like the input", "x.sha256", "x", nullptr},
        {"index of the recovery data named like the input", "x.par2", "x", nullptr, true},
        {"recovery file named like the input", "x.vol0+1.par2", "x", nullptr, true},
        {"recovery file reached through a link to the input", "in.bin", "w",
         [](const std::string& folder) {
             EXPECT_EQ(::symlink((folder + "/in.bin").c_str(), (folder + "/w.vol0+1.par2").c_str()), 0);
         },
         true},
        {"part reached through a link to the input", "in.bin", "y",
         [](const std::string& folder) { EXPECT_EQ(::symlink((folder + "/in.bin").c_str(), (folder + "/y.002").c_str()), 0); }},
        {"part that is a hard link to the input", "in.bin", "z",
         [](const std::string& folder) { EXPECT_EQ(::link((folder + "/in.bin").c_str(), (folder + "/z.001").c_str()), 0); }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / ("o" + std::to_string(++round));
        ::mkdir(folder.c_str(), 0755);
        const std::string input = folder + "/" + c.inputName;
        WriteFile(input, PatternBytes(2500, round));
        if (c.prepare) c.prepare(folder);
        const auto before = FilesIn(folder);
        Find<QCheckBox>("CheckBoxBat")->setChecked(true);
        Find<QCheckBox>("CheckBoxRecovery")->setChecked(c.recovery);
        Plan(input, "1000", "102400", folder + "/" + c.baseName);
        dialogs.messages.clear();
        PressSplit();
        EXPECT_EQ(dialogs.MessageTexts(),
                  std::vector<std::string>{"Pozor!|Rozdělený soubor by přepsal vstupní soubor -> zvol jiné jméno"});
        EXPECT_EQ(ReadFile(input), PatternBytes(2500, round));
        EXPECT_EQ(FilesIn(folder), before);
    }
}

// Started from the keyboard, a split leaves the focus on its button, not on
// "&Konec", where the next Space would end the program.
TEST_F(SplitRun, TheFocusStaysOffTheExitButtonAfterARun) {
    const std::string input = dir / "k.bin";
    WriteFile(input, PatternBytes(2500));
    Plan(input, "1000");
    auto* split = Find<QPushButton>("ButtonSplit");
    split->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), split);
    PressKey(split, Qt::Key_Space);
    ASSERT_TRUE(Exists(input + ".003"));
    EXPECT_NE(QApplication::focusWidget(), Find<QPushButton>("ButtonExit"));
    EXPECT_EQ(QApplication::focusWidget(), split);
}

// The command line writes the parts, batch file and list the window writes
// with the same settings: the same names, the same bytes.
TEST_F(SplitRun, TheCommandLineWritesWhatTheWindowWrites) {
    struct Case {
        const char* what;
        std::size_t inputSize;
        std::string field;  // the window's part-size field
        std::string size;   // --size
        bool bat;
        bool checksums;
        std::size_t parts;
    };
    const Case cases[] = {
        {"a floppy preset, a batch file and a list", 2 * 1457664 + 100, "1457664 (3.5 HD)", "1457664", true, true, 3},
        {"a size typed, neither", 3 * 1000 + 1, "1000", "1000", false, false, 4},
        {"a list alone, the size with a suffix", 10 * 4096, "4K (typed)", "4KiB", false, true, 10},
        {"a size in powers of 1000", 5 * 2000 + 3, "2KB", "2kB", false, true, 6},
        {"a batch file alone, 999 parts", 999 * 7, "7", "7", true, false, 999},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / ("same" + std::to_string(++round));
        for (const char* sub : {"", "/window", "/terminal"}) ::mkdir((folder + sub).c_str(), 0755);
        const std::string input = folder + "/film.avi";
        WriteFile(input, PatternBytes(c.inputSize, round));
        Find<QCheckBox>("CheckBoxBat")->setChecked(c.bat);
        Find<QCheckBox>("CheckBoxChecksums")->setChecked(c.checksums);
        Plan(input, c.field, "102400", folder + "/window/film.avi");
        PressSplit();
        EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().text;

        std::vector<std::string> args = {"--split", input, "--size", c.size, "--output", folder + "/terminal/film.avi"};
        if (c.bat) args.push_back("--bat");
        if (!c.checksums) args.push_back("--no-checksums");
        const Finished split = RunProgram(QUILLET_PROGRAM, args);
        EXPECT_EQ(split.status, 0) << split.err;
        const auto names = FilesIn(folder + "/window");
        EXPECT_EQ(names.size(), c.parts + (c.bat ? 1 : 0) + (c.checksums ? 1 : 0));
        EXPECT_EQ(FilesIn(folder + "/terminal"), names);
        EXPECT_EQ(std::count(names.begin(), names.end(), "film.avi.bat"), c.bat ? 1 : 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "film.avi.sha256"), c.checksums ? 1 : 0);
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(ReadFile(folder + "/terminal/" + name), ReadFile(folder + "/window/" + name));
        }
    }
}

}  // namespace
}  // namespace quillet::test
