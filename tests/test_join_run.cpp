// SPDX-License-Identifier: GPL-3.0-or-later
// The join page on the real window, with the real join prompt answered by
// real clicks.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "files/ChunkedCopy.h"
#include "files/ScopeExit.h"
#include "platform/Controls.h"
#include "support/Limits.h"
#include "support/LoopFileSystem.h"
#include "support/OtherProcess.h"
#include "support/Program.h"
#include "support/PromptScript.h"
#include "support/SmallFileSystem.h"
#include "support/WindowFixture.h"

namespace quillet::test {
namespace {

class JoinRun : public PromptedWindowTest {
public:
    void ChooseTarget(const std::string& path) {
        dialogs.Choose(path);
        Click(Find<QPushButton>("ButtonMBrowse"));
    }

    // Runs a join starting from the given first part; the picks queued
    // before come after it.
    void Join(const std::string& firstPart, std::initializer_list<Answer> answers) {
        script->answers.insert(script->answers.end(), answers.begin(), answers.end());
        dialogs.ChooseFirst(firstPart);
        auto* button = Find<QPushButton>("ButtonAdd");
        ASSERT_TRUE(button->isEnabled());
        Click(button);
    }

    // Parts of input written by the system's split under base.
    void SystemSplit(const std::string& input, int partSize, const std::string& base) {
        const std::string command = "split -b " + std::to_string(partSize) + " -d -a 3 --numeric-suffixes=1 '" +
                                    input + "' '" + base + ".'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    static std::string Same(const std::string& a, const std::string& b) {
        return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0 ? "same" : "different";
    }

};

TEST_F(JoinRun, CompleteSeriesJoinsByItselfThenAsksForTheNext) {
    const std::string input = dir / "film.avi";
    WriteFile(input, PatternBytes(2 * 1000 + 500));
    ::mkdir((dir / "parts").c_str(), 0755);
    SystemSplit(input, 1000, dir / "parts/film.avi");
    ChooseTarget(dir / "joined.avi");
    EXPECT_EQ(Text("EditSaveMerge"), dir / "joined.avi");
    ASSERT_TRUE(Find<QPushButton>("ButtonAdd")->isEnabled());
    EXPECT_EQ(dialogs.dialogs.back().title, "Zadej jméno a vyber cestu pro výsledný soubor");
    EXPECT_TRUE(dialogs.dialogs.back().options.OverwritePrompt);

    Join(dir / "parts/film.avi.001", {Answer::Finish});
    EXPECT_EQ(script->questions, std::vector<std::string>{"film.avi.004 nenalezen. Co teď?"});
    EXPECT_EQ(Same(dir / "joined.avi", input), "same");
    EXPECT_EQ(Text("EditMerged"), "3");
    EXPECT_EQ(Text("EditSizeMerge"), "2500");
    EXPECT_EQ(Text("EditLastFileMerge"), dir / "parts/film.avi.003");
    EXPECT_EQ(dialogs.dialogs.back().title, "Vyberte první soubor (*.001)");
    EXPECT_EQ(window->OpenDialogMerge.FileName, "");
    EXPECT_EQ(window->OpenDialogMerge.InitialDir, "");
    EXPECT_EQ(Find<QPushButton>("ButtonAdd")->text(), QStringLiteral("&Vybrat první soubor"));
    EXPECT_TRUE(Find<QPushButton>("ButtonAdd")->isEnabled());
    // Without the delete option every part stays.
    EXPECT_TRUE(Exists(dir / "parts/film.avi.001") && Exists(dir / "parts/film.avi.003"));
    EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(JoinRun, SeriesSpreadOverTwoFoldersContinuesFromThePickedPart) {
    const std::string input = dir / "big.iso";
    WriteFile(input, PatternBytes(6 * 700 - 1));
    ::mkdir((dir / "floppy").c_str(), 0755);
    ::mkdir((dir / "disk").c_str(), 0755);
    SystemSplit(input, 700, dir / "floppy/big.iso");
    for (int i = 4; i <= 6; ++i) {
        const std::string name = "/big.iso.00" + std::to_string(i);
        ::rename((dir / "floppy" + name).c_str(), (dir / "disk" + name).c_str());
    }
    ChooseTarget(dir / "big-joined.iso");
    dialogs.ChooseWith([&](const TFileDialog& d) {
        EXPECT_EQ(d.Title, "Vyberte další soubor");
        EXPECT_EQ(d.FileName, "");  // emptied before each pick
        return std::optional<std::string>(dir / "disk/big.iso.004");
    });
    Join(dir / "floppy/big.iso.001", {Answer::Add, Answer::Finish});
    EXPECT_EQ(script->questions, (std::vector<std::string>{"big.iso.004 nenalezen. Co teď?", "big.iso.007 nenalezen. Co teď?"}));
    EXPECT_EQ(Same(dir / "big-joined.iso", input), "same");
    EXPECT_EQ(Text("EditMerged"), "6");
    EXPECT_EQ(Text("EditSizeMerge"), std::to_string(6 * 700 - 1));
    EXPECT_EQ(Text("EditLastFileMerge"), dir / "disk/big.iso.006");
}

TEST_F(JoinRun, PartPickedWithAnotherNumberKeepsTheSeriesWhereItWas) {
    for (int i : {1, 2, 3, 5, 6}) WriteFile(dir / ("p.00" + std::to_string(i)), std::string(3, char('0' + i)));
    for (bool deleting : {false, true}) {
        SCOPED_TRACE(deleting ? "deleting" : "keeping");
        for (int i : {1, 2, 3, 5, 6}) WriteFile(dir / ("p.00" + std::to_string(i)), std::string(3, char('0' + i)));
        Find<QCheckBox>("CheckBoxDelete")->setChecked(deleting);
        script->questions.clear();
        ChooseTarget(dir / "out");
        dialogs.Choose(dir / "p.005");
        if (deleting) {
            // .005 was deleted when it was joined by hand: the series asks for it.
            Join(dir / "p.001", {Answer::Add, Answer::Finish});
            EXPECT_EQ(script->questions,
                      (std::vector<std::string>{"p.004 nenalezen. Co teď?", "p.005 nenalezen. Co teď?"}));
            EXPECT_EQ(ReadFile(dir / "out"), "111222333555");
            EXPECT_EQ(Text("EditMerged"), "4");
            EXPECT_TRUE(Exists(dir / "p.006"));
        } else {
            // .005 is joined by hand, then again by number, then .006.
            Join(dir / "p.001", {Answer::Add, Answer::Finish});
            EXPECT_EQ(script->questions,
                      (std::vector<std::string>{"p.004 nenalezen. Co teď?", "p.007 nenalezen. Co teď?"}));
            EXPECT_EQ(ReadFile(dir / "out"), "111222333555555666");
            EXPECT_EQ(Text("EditMerged"), "6");
        }
    }
}

TEST_F(JoinRun, UnnumberedPartsAreAddedByHand) {
    WriteFile(dir / "part.txt", "first ");
    WriteFile(dir / "other.bin", "second ");
    WriteFile(dir / "last", "third");
    ChooseTarget(dir / "all.txt");
    dialogs.Choose(dir / "other.bin");
    dialogs.Cancel();  // a cancelled pick is skipped: the prompt comes again
    dialogs.Choose(dir / "last");
    Join(dir / "part.txt", {Answer::Add, Answer::Add, Answer::Add, Answer::Finish});
    EXPECT_EQ(script->questions, std::vector<std::string>(4, "Co chcete nyní udělat?"));
    EXPECT_EQ(ReadFile(dir / "all.txt"), "first second third");
    EXPECT_EQ(Text("EditMerged"), "3");
    EXPECT_EQ(Text("EditSizeMerge"), "18");
    EXPECT_EQ(Text("EditLastFileMerge"), dir / "last");
}

TEST_F(JoinRun, SplitOfAFirstPartIsFollowedByItsOwnNumbers) {
    WriteFile(dir / "a.001.001", "A");
    WriteFile(dir / "a.001.002", "B");
    WriteFile(dir / "a.002", "not this");
    ChooseTarget(dir / "a.001");
    Join(dir / "a.001.001", {Answer::Finish});
    EXPECT_EQ(script->questions, std::vector<std::string>{"a.001.003 nenalezen. Co teď?"});
    EXPECT_EQ(ReadFile(dir / "a.001"), "AB");
}

TEST_F(JoinRun, ClosingThePromptEndsTheRunLikeFinishing) {
    WriteFile(dir / "x.001", "1");
    ChooseTarget(dir / "x");
    Join(dir / "x.001", {Answer::CloseBox});
    EXPECT_EQ(script->questions.size(), 1u);
    EXPECT_EQ(ReadFile(dir / "x"), "1");
    EXPECT_EQ(Find<QPushButton>("ButtonAdd")->text(), QStringLiteral("&Vybrat první soubor"));
}

TEST_F(JoinRun, SeriesGoesOnPastPart999) {
    ::mkdir((dir / "many").c_str(), 0755);
    std::string expected;
    for (int i = 1; i <= 1001; ++i) {
        const std::string suffix = i < 1000 ? (i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i) : std::to_string(i);
        WriteFile(dir / ("many/m." + suffix), std::string(1, char('a' + i % 26)));
        expected += char('a' + i % 26);
    }
    ChooseTarget(dir / "m");
    Join(dir / "many/m.001", {Answer::Finish});
    EXPECT_EQ(script->questions, std::vector<std::string>{"m.1002 nenalezen. Co teď?"});
    EXPECT_EQ(ReadFile(dir / "m"), expected);
    EXPECT_EQ(Text("EditMerged"), "1001");

    // A part picked by hand past 999 moves the series by its whole suffix.
    ::mkdir((dir / "more").c_str(), 0755);
    WriteFile(dir / "more/m.1002", "Y");
    WriteFile(dir / "more/m.1003", "Z");
    dialogs.Choose(dir / "more/m.1002");
    script->questions.clear();
    // Every part of the joined file is still there: it is replaced without asking.
    Join(dir / "many/m.001", {Answer::Add, Answer::Finish});
    EXPECT_EQ(script->questions, (std::vector<std::string>{"m.1002 nenalezen. Co teď?", "m.1004 nenalezen. Co teď?"}));
    EXPECT_EQ(ReadFile(dir / "m"), expected + "YZ");
}

TEST_F(JoinRun, DeleteOptionRemovesEveryJoinedPartAndNoOther) {
    WriteFile(dir / "d.001", "1");
    WriteFile(dir / "d.002", "2");
    WriteFile(dir / "elsewhere.004", "4");
    ::mkdir((dir / "locked").c_str(), 0755);
    ChooseTarget(dir / "d");
    Find<QCheckBox>("CheckBoxDelete")->setChecked(true);
    // Asked for .003: a part from elsewhere is picked; asked for .004: the
    // target itself, which is refused and skipped; then finished.
    dialogs.Choose(dir / "elsewhere.004");
    dialogs.Choose(dir / "d");
    Join(dir / "d.001", {Answer::Add, Answer::Add, Answer::Finish});
    EXPECT_EQ(script->questions, (std::vector<std::string>{"d.003 nenalezen. Co teď?", "d.004 nenalezen. Co teď?",
                                                           "d.004 nenalezen. Co teď?"}));
    EXPECT_EQ(dialogs.MessageTexts(), std::vector<std::string>{"Pozor!|Výsledný soubor nelze připojit sám k sobě"});
    EXPECT_EQ(ReadFile(dir / "d"), "124");
    EXPECT_FALSE(Exists(dir / "d.001"));
    EXPECT_FALSE(Exists(dir / "d.002"));
    EXPECT_FALSE(Exists(dir / "elsewhere.004"));
    EXPECT_EQ(Text("EditMerged"), "3");
}

TEST_F(JoinRun, TypedCountersAreReplaced) {
    TypeInto(Find<QLineEdit>("EditSizeMerge"), QStringLiteral("12345abc"));
    TypeInto(Find<QLineEdit>("EditLastFileMerge"), QStringLiteral("typed"));
    ChooseTarget(dir / "t");
    // A first part that does not join: counters at 0, the last name as typed.
    Join(dir / "missing.001", {});
    EXPECT_EQ(Text("EditMerged"), "0");
    EXPECT_EQ(Text("EditSizeMerge"), "0");
    EXPECT_EQ(Text("EditLastFileMerge"), "typed");
    EXPECT_TRUE(script->questions.empty());

    TypeInto(Find<QLineEdit>("EditSizeMerge"), QStringLiteral("999"));
    WriteFile(dir / "t.001", "12345");
    Join(dir / "t.001", {Answer::Finish});
    EXPECT_EQ(Text("EditSizeMerge"), "5");
    EXPECT_EQ(Text("EditLastFileMerge"), dir / "t.001");
}

TEST_F(JoinRun, FirstPartThatDoesNotJoinEndsTheRunAndSparesTheTarget) {
    struct Case {
        const char* what;
        std::function<void()> pick;
        std::string target;
        std::vector<std::string> messages;
    };
    WriteFile(dir / "ok.001", "data");
    const Case cases[] = {
        {"cancelled dialog", [&] { dialogs.Cancel(); }, dir / "keep", {}},
        {"missing part", [&] { dialogs.Choose(dir / "gone.001"); }, dir / "keep", {}},
        {"target picked as the first part", [&] { dialogs.Choose(dir / "keep"); }, dir / "keep",
         {"Pozor!|Výsledný soubor nelze připojit sám k sobě"}},
        {"target that cannot be opened", [&] { dialogs.Choose(dir / "ok.001"); }, dir / "no-folder/keep",
         {"Pozor!|Nemohu otevřít výstupní soubor"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "keep", "precious");
        ChooseTarget(c.target);
        dialogs.messages.clear();
        dialogs.dialogs.clear();
        c.pick();
        Click(Find<QPushButton>("ButtonAdd"));
        ASSERT_EQ(dialogs.dialogs.size(), 1u);
        EXPECT_EQ(dialogs.dialogs[0].title, "Vyberte první soubor (*.001)");
        EXPECT_EQ(dialogs.MessageTexts(), c.messages);
        EXPECT_EQ(ReadFile(dir / "keep"), "precious");
        EXPECT_EQ(Text("EditMerged"), "0");
        EXPECT_TRUE(script->questions.empty());
        EXPECT_EQ(Find<QPushButton>("ButtonAdd")->text(), QStringLiteral("&Vybrat první soubor"));
    }
}

// A file size limit fails the write as vfat does past 4 GiB (EFBIG).
TEST_F(JoinRun, TargetTooLargeForItsFileSystemKeepsThePartAndTheTargetWhole) {
    WriteFile(dir / "f.001", PatternBytes(3000, 1));
    WriteFile(dir / "f.002", PatternBytes(3000, 2));
    ChooseTarget(dir / "f");
    Find<QCheckBox>("CheckBoxDelete")->setChecked(true);
    {
        FileSizeLimit limit(4000);  // room for part 1, not for part 2
        Join(dir / "f.001", {});
    }
    EXPECT_EQ(dialogs.MessageTexts(),
              std::vector<std::string>{
                  "Pozor!|Nemohu zapsat výsledný soubor (disk neumí tak velký soubor) -> soubor nebyl připojen"});
    // The part is there: no question whether it is missing, the run has ended.
    EXPECT_TRUE(script->questions.empty());
    EXPECT_EQ(ReadFile(dir / "f"), PatternBytes(3000, 1));  // no torn part 2 in it
    EXPECT_FALSE(Exists(dir / "f.001"));                   // joined, so deleted
    EXPECT_EQ(ReadFile(dir / "f.002"), PatternBytes(3000, 2));  // failed, so kept
    EXPECT_EQ(Text("EditMerged"), "1");
}

// The target chosen over a part that the series will read later (that part
// would be emptied before its turn), or named like the next part (the
// series would come to the target's name): refused before anything is
// written, and nothing is deleted.
TEST_F(JoinRun, TargetThatIsALaterPartIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        bool thirdPart;      // s.003 is there
        std::string target;  // in the folder
    };
    const Case cases[] = {
        {"named like the next part", false, "s.003"},
        {"a later part", true, "s.003"},
        {"a link to a later part", true, "link"},
    };
    Find<QCheckBox>("CheckBoxDelete")->setChecked(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        WriteFile(folder / "s.001", "1");
        WriteFile(folder / "s.002", "2");
        if (c.thirdPart) {
            WriteFile(folder / "s.003", "3");
            EXPECT_EQ(::symlink((folder / "s.003").c_str(), (folder / "link").c_str()), 0);
        }
        dialogs.messages.clear();
        ChooseTarget(folder / c.target);
        Join(folder / "s.001", {});
        EXPECT_EQ(dialogs.MessageTexts(),
                  std::vector<std::string>{"Pozor!|Výsledný soubor je jedním ze spojovaných souborů -> zvol jiné jméno"});
        EXPECT_TRUE(script->questions.empty());
        if (c.thirdPart) {
            EXPECT_EQ(ReadFile(folder / "s.003"), "3");
        } else {
            EXPECT_FALSE(Exists(folder / "s.003"));
        }
        EXPECT_TRUE(Exists(folder / "s.001") && Exists(folder / "s.002"));
        EXPECT_EQ(Text("EditMerged"), "0");
    }
}

// With delete on, a run ended early leaves the joined parts' only copy in
// the target; a second run must not empty it without asking.
TEST_F(JoinRun, ASecondRunAsksBeforeEmptyingTheTarget) {
    WriteFile(dir / "v.001", "1");
    WriteFile(dir / "v.002", "2");
    ChooseTarget(dir / "v");
    Find<QCheckBox>("CheckBoxDelete")->setChecked(true);
    Join(dir / "v.001", {Answer::Finish});
    ASSERT_EQ(ReadFile(dir / "v"), "12");
    WriteFile(dir / "w.001", "new");

    dialogs.AnswerQuestion(false);
    Join(dir / "w.001", {});
    EXPECT_EQ(dialogs.questions,
              std::vector<std::string>{"Pozor!|Výsledný soubor už existuje a není prázdný -> přepsat ho?"});
    EXPECT_EQ(ReadFile(dir / "v"), "12");
    EXPECT_TRUE(Exists(dir / "w.001"));
    EXPECT_TRUE(dialogs.messages.empty());

    // Choosing the target again in its dialog is consent for the next run.
    ChooseTarget(dir / "v");
    Join(dir / "w.001", {Answer::Finish});
    EXPECT_EQ(dialogs.questions.size(), 1u);
    EXPECT_EQ(ReadFile(dir / "v"), "new");
}

TEST_F(JoinRun, BufferFieldThatReadsBelowOneIsRefused) {
    WriteFile(dir / "b.001", "1");
    ChooseTarget(dir / "b");
    SetTextOf(Find<QLineEdit>("EditBufferSize"), "");
    Join(dir / "b.001", {});
    EXPECT_EQ(dialogs.MessageTexts(),
              std::vector<std::string>{"Pozor!|Neplatná velikost bufferu -> je nutné ji nastavit v konfiguraci"});
    EXPECT_FALSE(Exists(dir / "b"));
}

// Each error a file system gives here for the joined file, as the window
// and the terminal tell it: the window keeps its texts and says the known
// cause where a text had room for one; the terminal names the file and the
// cause in every message.
TEST_F(JoinRun, EachFileSystemErrorIsToldWithItsCause) {
    struct Case {
        const char* what;
        // The joined file's name, its folder made; empty when this machine cannot.
        std::function<std::string(const std::string& folder, std::string& why)> make;
        std::string window;
        std::string terminal;  // after "quillet: ", before the target's path
        std::string cause;
        std::string outcome;
        rlim_t sizeLimit = RLIM_INFINITY;  // as a file system that holds no larger file
    };
    std::optional<SmallFileSystem> full;
    std::optional<LoopFileSystem> xfs;
    std::vector<std::string> readOnly;
    const ScopeExit unmount([&] {
        for (const std::string& folder : readOnly) ::umount2(folder.c_str(), MNT_DETACH);
    });
    const std::string cannotWrite = "Nemohu zapsat výsledný soubor";
    const std::string notJoined = " -> soubor nebyl připojen";
    const Case cases[] = {
        {"a full tmpfs",
         [&](const std::string& folder, std::string& why) {
             full.emplace(folder, 64 * 1024);
             why = full->error();
             return full->mounted() ? *full / "joined" : "";
         },
         cannotWrite + " (plný disk?)" + notJoined, cannotWrite, "plný disk?", notJoined},
        {"/dev/full",
         [](const std::string& folder, std::string& why) {
             // A node of the test's own: one run at a time writes a target.
             ::mkdir(folder.c_str(), 0755);
             const std::string node = folder + "/full";
             if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 7)) == 0) return node;
             why = std::strerror(errno);
             return std::string();
         },
         cannotWrite + " (plný disk?)" + notJoined, cannotWrite, "plný disk?", notJoined},
        {"a read-only mount",
         [&](const std::string& folder, std::string& why) {
             ::mkdir(folder.c_str(), 0755);
             if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
                 why = std::strerror(errno);
                 return std::string();
             }
             readOnly.push_back(folder);
             return folder + "/joined";
         },
         kCannotOpenOutputMessage, kCannotOpenOutputMessage, "disk je jen pro čtení", ""},
        {"an XFS shut down for a failing device",
         [&](const std::string& folder, std::string& why) {
             ::mkdir(folder.c_str(), 0755);
             xfs.emplace(folder, "xfs", std::int64_t{400} << 20);
             why = xfs->error();
             if (!xfs->mounted() || std::system(("xfs_io -x -c shutdown '" + xfs->path() + "'").c_str()) != 0)
                 return std::string();
             return *xfs / "joined";
         },
         kCannotOpenOutputMessage, kCannotOpenOutputMessage, "chyba čtení/zápisu zařízení", ""},
        {"a file larger than the file system holds",
         [](const std::string& folder, std::string&) {
             ::mkdir(folder.c_str(), 0755);
             return folder + "/joined";
         },
         cannotWrite + " (disk neumí tak velký soubor)" + notJoined, cannotWrite, "disk neumí tak velký soubor",
         notJoined, 30000},
        {"a missing folder", [](const std::string& folder, std::string&) { return folder + "/joined"; },
         kCannotOpenOutputMessage, kCannotOpenOutputMessage, "soubor nebo složka neexistuje", ""},
    };
    ::mkdir((dir / "parts").c_str(), 0755);
    for (int n = 1; n <= 3; ++n) WriteFile(dir / ("parts/p.00" + std::to_string(n)), PatternBytes(50000, n));
    const std::string first = dir / "parts/p.001";
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / ("fs" + std::to_string(++round));
        std::string why;
        const std::string target = c.make(folder, why);
        if (target.empty()) {
            std::printf("skipped: %s (%s)\n", c.what, why.c_str());
            continue;
        }
        dialogs.messages.clear();
        ChooseTarget(target);
        {
            const FileSizeLimit limit(c.sizeLimit);
            Join(first, {});
        }
        EXPECT_EQ(dialogs.MessageTexts(), std::vector<std::string>{"Pozor!|" + c.window});
        // What the window joined would fill the disk sooner.
        if (full) ::unlink(target.c_str());

        const Finished join = [&] {
            const FileSizeLimit limit(c.sizeLimit);
            return RunProgram(QUILLET_PROGRAM, {"--join", first, "--output", target});
        }();
        EXPECT_EQ(join.status, 1);
        EXPECT_EQ(join.err, "quillet: " + c.terminal + " " + target + " (" + c.cause + ")" + c.outcome + "\n");
        full.reset();
    }
}

TEST_F(JoinRun, TotalsPastTwoGigabytesAreShownExactly) {
    const std::int64_t gib = std::int64_t{1} << 30;
    for (int i = 1; i <= 3; ++i) MakeSparseFile(dir / ("g.00" + std::to_string(i)), gib + i);
    // A null device of the test's own: /dev/null is the target of every other
    // join into it on this machine, and one run at a time writes a target.
    ASSERT_EQ(::mknod((dir / "sink").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << std::strerror(errno);
    ChooseTarget(dir / "sink");
    Join(dir / "g.001", {Answer::Finish});
    EXPECT_EQ(Text("EditSizeMerge"), std::to_string(3 * gib + 6));
    EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().text;
}

// The program told to end while the prompt or a file dialog is up: the run
// ends as with finishing and asks nothing more.
TEST_F(JoinRun, EndingTheProgramEndsTheRun) {
    WriteFile(dir / "q.001", "1");
    WriteFile(dir / "q.002", "2");
    WriteFile(dir / "other", "o");
    ChooseTarget(dir / "q");
    for (bool inDialog : {false, true}) {
        SCOPED_TRACE(inDialog ? "file dialog up" : "prompt up");
        script->questions.clear();
        if (inDialog) {
            script->answers.push_back(Answer::Add);
            dialogs.ChooseWith([](const TFileDialog&) {
                QCoreApplication::exit(0);
                return std::optional<std::string>();
            });
        } else {
            script->answers.push_back(Answer::Quit);
        }
        dialogs.ChooseFirst(dir / "q.001");
        QTimer::singleShot(0, [&] { Click(Find<QPushButton>("ButtonAdd")); });
        EXPECT_EQ(RunEventLoop(10000), 0);
        EXPECT_EQ(script->questions, std::vector<std::string>{"q.003 nenalezen. Co teď?"});
        EXPECT_EQ(ReadFile(dir / "q"), "12");
        EXPECT_EQ(Find<QPushButton>("ButtonAdd")->text(), QStringLiteral("&Vybrat první soubor"));
        EXPECT_FALSE(prompt->isVisible());
        window->show();
    }
}

// With delete on, the parts joined are gone before the prompt shows; what
// another program puts under their names while the prompt waits (a split
// into the same folder) is not the run's and stays.
TEST_F(JoinRun, PartsGoBeforeThePromptAndWhatComesUnderTheirNamesStays) {
    for (int n = 1; n <= 3; ++n) WriteFile(dir / ("r.00" + std::to_string(n)), std::string(500, char('0' + n)));
    ChooseTarget(dir / "r");
    Find<QCheckBox>("CheckBoxDelete")->setChecked(true);
    std::vector<std::string> thereWhenAsked;
    script->onQuestion = [&](const std::string&) {
        for (int n = 1; n <= 3; ++n)
            if (Exists(dir / ("r.00" + std::to_string(n)))) thereWhenAsked.push_back("r.00" + std::to_string(n));
        // Another process splits a new file into the same folder.
        const int code = RunElsewhere(
            [&] {
                for (int n = 1; n <= 3; ++n) {
                    const std::string name = dir / ("r.00" + std::to_string(n));
                    WriteFile(name + ".new", "new");
                    if (::rename((name + ".new").c_str(), name.c_str()) != 0) return 1;
                }
                return 0;
            },
            10);
        EXPECT_EQ(code, 0);
    };
    Join(dir / "r.001", {Answer::Finish});
    EXPECT_EQ(script->questions, std::vector<std::string>{"r.004 nenalezen. Co teď?"});
    EXPECT_TRUE(thereWhenAsked.empty()) << thereWhenAsked.front();
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(ReadFile(dir / ("r.00" + std::to_string(n))), "new") << n;
    EXPECT_EQ(ReadFile(dir / "r"), std::string(500, '1') + std::string(500, '2') + std::string(500, '3'));
    EXPECT_TRUE(dialogs.messages.empty());
}

// Another program moves a file over the joined file while the prompt
// waits: the run goes no further, deletes nothing more, leaves that file
// alone and says that the joined bytes are not under the name.
TEST_F(JoinRun, AFileMovedOverTheTargetAtThePromptEndsTheRunThere) {
    WriteFile(dir / "r.001", "1");
    WriteFile(dir / "r.002", "2");
    WriteFile(dir / "loose", "loose");
    ChooseTarget(dir / "r");
    Find<QCheckBox>("CheckBoxDelete")->setChecked(true);
    script->onQuestion = [&](const std::string&) {
        const int code = RunElsewhere(
            [&] {
                WriteFile(dir / "other", "another program's");
                return ::rename((dir / "other").c_str(), (dir / "r").c_str());
            },
            10);
        EXPECT_EQ(code, 0);
    };
    dialogs.Choose(dir / "loose");
    Join(dir / "r.001", {Answer::Add});
    EXPECT_EQ(script->questions, std::vector<std::string>{"r.003 nenalezen. Co teď?"});
    EXPECT_EQ(dialogs.MessageTexts(),
              std::vector<std::string>{"Pozor!|Výsledný soubor byl mezitím nahrazen nebo přesunut -> spojená data "
                                       "pod jeho jménem nejsou, spojené soubory nebyly smazány"});
    EXPECT_EQ(ReadFile(dir / "r"), "another program's");
    EXPECT_EQ(ReadFile(dir / "loose"), "loose");
    EXPECT_EQ(Text("EditMerged"), "2");
}

// The question before emptying the joined file comes only where its bytes
// exist nowhere else; the consent from the save dialog lasts until a run
// has emptied the file.
TEST_F(JoinRun, ASecondRunAsksOnlyWhenSomethingWouldBeLost) {
    constexpr const char* kAsked = "Pozor!|Výsledný soubor už existuje a není prázdný -> přepsat ho?";
    WriteFile(dir / "n.001", "1");
    WriteFile(dir / "n.002", "2");
    WriteFile(dir / "m.001", "new");
    WriteFile(dir / "kept", "precious");

    // Delete off: the parts are all still there, so nothing is asked.
    ChooseTarget(dir / "out");
    Join(dir / "n.001", {Answer::Finish});
    Join(dir / "m.001", {Answer::Finish});
    EXPECT_TRUE(dialogs.questions.empty());
    EXPECT_EQ(ReadFile(dir / "out"), "new");

    // Someone else wrote to it since: asked, and no keeps it.
    RunElsewhere([&] { WriteFile(dir / "out", "someone else's"); return 0; }, 10);
    dialogs.AnswerQuestion(false);
    Join(dir / "n.001", {});
    EXPECT_EQ(dialogs.questions, std::vector<std::string>{kAsked});
    EXPECT_EQ(ReadFile(dir / "out"), "someone else's");

    // Chosen in the save dialog, then a first pick cancelled: the consent stays.
    dialogs.questions.clear();
    ChooseTarget(dir / "kept");
    dialogs.Cancel();
    Click(Find<QPushButton>("ButtonAdd"));
    Join(dir / "m.001", {Answer::Finish});
    EXPECT_TRUE(dialogs.questions.empty());
    EXPECT_EQ(ReadFile(dir / "kept"), "new");
}

// The percent shown is of the whole series, also for parts too small for a
// report of their own, and does not fall back to "Pracuji..." between parts.
TEST_F(JoinRun, PercentOfTheWholeSeriesIsShownToItsEnd) {
    for (int n = 1; n <= 9; ++n) WriteFile(dir / ("c.00" + std::to_string(n)), std::string(1000, char('0' + n)));
    ChooseTarget(dir / "c");
    // Every title the window shows, in order: the percent lives there too.
    struct TitleLog : QObject {
        QStringList titles;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::WindowTitleChange) titles << static_cast<QWidget*>(watched)->windowTitle();
            return false;
        }
    } log;
    window->installEventFilter(&log);
    QString caption;
    QStringList titlesBefore;
    script->onQuestion = [&](const std::string&) {
        caption = Find<QPushButton>("ButtonAdd")->text();
        titlesBefore = log.titles;
    };
    Join(dir / "c.001", {Answer::Finish});
    window->removeEventFilter(&log);
    // All of it before the question; while it waits, no percent at all.
    ASSERT_GE(titlesBefore.size(), 2);
    EXPECT_TRUE(titlesBefore[titlesBefore.size() - 2].startsWith(QStringLiteral("100 % - "))) << titlesBefore.join('|').toStdString();
    EXPECT_FALSE(titlesBefore.back().contains(QLatin1Char('%')));
    for (const QString& title : titlesBefore.mid(0, titlesBefore.size() - 1))
        EXPECT_TRUE(title.contains(QLatin1Char('%'))) << title.toStdString();
    EXPECT_EQ(caption, QStringLiteral("Pracuji..."));
    EXPECT_EQ(Find<QPushButton>("ButtonAdd")->text(), QStringLiteral("&Vybrat první soubor"));
}

}  // namespace
}  // namespace quillet::test
