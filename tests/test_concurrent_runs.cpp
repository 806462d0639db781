// SPDX-License-Identifier: GPL-3.0-or-later
// The real window beside another copy of the program that is working, and
// stops that a target which takes nothing more cannot hold up.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "series/RunLock.h"
#include "platform/Controls.h"
#include "support/KernelCopy.h"
#include "support/Limits.h"
#include "support/WindowFixture.h"

namespace quillet::test {
namespace {

// A window of the program in a process of its own, its messages in a log.
class Child {
public:
    Child(const std::string& log, std::vector<std::string> args) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, 1);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ~Child() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    void Signal(int signal) const { ::kill(pid_, signal); }
    // Its wait status, or nothing when it has not ended within the time.
    std::optional<int> WaitEnd(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes waiting in the pipe for its reader.
int Waiting(int reader) {
    int bytes = 0;
    return ::ioctl(reader, FIONREAD, &bytes) == 0 ? bytes : -1;
}

int PipeCapacity(int fd) {
    return ::fcntl(fd, F_GETPIPE_SZ);
}

using ConcurrentRuns = WindowTest;

TEST_F(ConcurrentRuns, ASplitIntoTheSeriesAnotherCopyIsWritingIsRefusedAndTheOtherGoesOn) {
    const std::string out = dir / "out";
    ::mkdir(out.c_str(), 0755);
    MakeSparseFile(dir / "big.iso", std::int64_t{3} << 30);
    const std::string partSize = "1000000000";
    Child other(dir / "other.log", {QUILLET_SPLIT_CHILD, dir / "big.iso", partSize, out + "/big.iso", "1024"});
    ASSERT_TRUE(other.Started());
    ASSERT_TRUE(WaitFor([&] { return RunLock::ForSeries(out + "/big.iso").Busy(); }))
        << "the other split never began";

    WriteFile(dir / "small.bin", PatternBytes(2500));
    SetTextOf(Find<QLineEdit>("EditBufferSize"), "1024");
    TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("1000"));
    dialogs.Choose(dir / "small.bin");
    Click(Find<QPushButton>("ButtonOBrowse"));
    dialogs.Choose(out + "/big.iso");
    Click(Find<QPushButton>("ButtonSBrowse"));
    Click(Find<QPushButton>("ButtonSplit"));
    EXPECT_EQ(dialogs.MessageTexts(), std::vector<std::string>{"Pozor!|Rozdělený soubor tohoto jména právě vytváří "
                                                               "jiné rozdělení -> zvol jiné jméno"});
    EXPECT_TRUE(dialogs.questions.empty());
    // Only the other's files: its part being written, whole parts, nothing of ours.
    for (const auto& name : FilesIn(out)) {
        const std::string path = out + "/" + name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) continue;
        EXPECT_EQ(std::filesystem::file_size(path), 1000000000u) << name;
    }

    // The other goes on until it is asked to end, and then says how far it got.
    other.Signal(SIGTERM);
    const std::optional<int> status = other.WaitEnd(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    const std::string log = ReadFile(dir / "other.log");
    EXPECT_EQ(log.rfind("Rozdělení bylo přerušeno -> hotových souborů: ", 0), 0u) << log;
}

TEST_F(ConcurrentRuns, AJoinIntoTheTargetAnotherCopyIsWritingIsRefusedBeforeItAsksForAPart) {
    const std::string out = dir / "out";
    ::mkdir(out.c_str(), 0755);
    MakeSparseFile(dir / "big.001", std::int64_t{4} << 30);
    const std::string target = out + "/joined";
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
    Child other(dir / "other.log", {QUILLET_JOIN_CHILD, target, dir / "big.001", "1024"});
    ASSERT_TRUE(other.Started());
    ASSERT_TRUE(WaitFor([&] { return Exists(target) && std::filesystem::file_size(target) > 0; }))
        << "the other join never began";

    // Ours deletes what it joined: had it gone on, its parts would be gone.
    WriteFile(dir / "x.001", "ours, one");
    WriteFile(dir / "x.002", "ours, two");
    Find<QCheckBox>("CheckBoxDelete")->setChecked(true);
    for (const std::string& name : {target, dir / "link"}) {
        SCOPED_TRACE(name);
        dialogs.messages.clear();
        dialogs.dialogs.clear();
        dialogs.Choose(name);
        Click(Find<QPushButton>("ButtonMBrowse"));
        Click(Find<QPushButton>("ButtonAdd"));
        EXPECT_EQ(dialogs.MessageTexts(), std::vector<std::string>{"Pozor!|Do výsledného souboru právě zapisuje "
                                                                   "jiné spojování -> zvol jiné jméno"});
        EXPECT_EQ(dialogs.dialogs.size(), 1u);  // the target's, no pick of a part
        EXPECT_TRUE(Exists(dir / "x.001"));
        EXPECT_TRUE(Exists(dir / "x.002"));
        EXPECT_EQ(Text("EditMerged"), "0");
    }

    // The other goes on: it is still copying, into the same file.
    const auto before = std::filesystem::file_size(target);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::file_size(target) > before; }));
    other.Signal(SIGTERM);
    const std::optional<int> status = other.WaitEnd(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    EXPECT_EQ(ReadFile(dir / "other.log"), "Spojování bylo přerušeno -> spojených souborů: 0\n");
    EXPECT_EQ(std::filesystem::file_size(target), 0u);  // the torn part taken back
}

// A reader that opened the pipe and never reads: the copy waits for ever in
// its write unless the wait itself hears the stop.
class StalledPipe {
public:
    explicit StalledPipe(const std::string& path) : path_(path) {
        if (::mkfifo(path.c_str(), 0600) == 0) reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~StalledPipe() {
        if (reader_ >= 0) ::close(reader_);
    }
    StalledPipe(const StalledPipe&) = delete;
    StalledPipe& operator=(const StalledPipe&) = delete;

    bool Open() const { return reader_ >= 0; }
    // The writer has filled the pipe and waits.
    bool Full() const { return Waiting(reader_) >= PipeCapacity(reader_); }
    void ReadWaiting() const {
        char bytes[65536];
        while (::read(reader_, bytes, sizeof bytes) > 0) {
        }
    }
    // Reads everything until the writer has ended: a test that failed still ends.
    void Drain(const std::function<bool()>& ended) const {
        while (!ended()) {
            ReadWaiting();
            pollfd ready{reader_, POLLIN, 0};
            ::poll(&ready, 1, 10);
        }
    }

private:
    std::string path_;
    int reader_ = -1;
};

TEST_F(ConcurrentRuns, ASignalEndsAJoinIntoAPipeThatIsNotReadWithTheShellsStatus) {
    WriteFile(dir / "part.001", PatternBytes(4 << 20));
    struct Case {
        int signal;
        const char* name;
    };
    for (const Case& c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}, Case{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(c.name);
        const std::string fifo = dir / (std::string("fifo-") + c.name);
        const StalledPipe pipe(fifo);
        ASSERT_TRUE(pipe.Open());
        const std::string log = dir / (std::string(c.name) + ".log");
        Child child(log, {QUILLET_JOIN_CHILD, fifo, dir / "part.001", "1048576"});
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(WaitFor([&] { return pipe.Full(); })) << "the join never filled the pipe";
        // The pipe full, its write waits now or at its next step: either way
        // the signal must end it.
        child.Signal(c.signal);
        // A bound for a program that never ends, far past its few seconds.
        std::optional<int> status = child.WaitEnd(std::chrono::seconds(30));
        EXPECT_TRUE(status.has_value()) << "still waiting 30 s after the signal";
        if (!status) {
            pipe.Drain([&] { return (status = child.WaitEnd(std::chrono::seconds(0))).has_value(); });
            continue;
        }
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
        EXPECT_EQ(ReadFile(log), "Spojování bylo přerušeno -> spojených souborů: 0\n");
    }
}

TEST_F(ConcurrentRuns, AJoinIntoAPipeWhoseReaderQuitsSaysSoInsteadOfDyingOfSigpipe) {
    WriteFile(dir / "part.001", PatternBytes(4 << 20));
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Child child(dir / "child.log", {QUILLET_JOIN_CHILD, fifo, dir / "part.001", "65536"});
    ASSERT_TRUE(child.Started());
    // The reader takes a little and quits.
    ASSERT_TRUE(WaitFor([&] { return Waiting(reader) > 0; })) << "nothing came through the pipe";
    char some[4096];
    EXPECT_GT(::read(reader, some, sizeof some), 0);
    ::close(reader);
    const std::optional<int> status = child.WaitEnd(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "still running 30 s after its reader quit";
    EXPECT_FALSE(WIFSIGNALED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(ReadFile(dir / "child.log"),
              "Nemohu zapsat výsledný soubor (čtoucí program skončil) -> soubor nebyl připojen\n");
    EXPECT_EQ(ReadFile(dir / "part.001"), PatternBytes(4 << 20));
}

// What a pipe took is kept nowhere the program can vouch for: with delete
// on, the user is told so once, and no part is deleted, whether its reader
// quits after the parts went in (their bytes still waiting in the pipe) or
// in the middle of one. A reader that quits is said, and the program lives.
TEST_F(ConcurrentRuns, NoPartIsDeletedIntoAPipe) {
    const test::BrokenPipesFail failing;
    struct Case {
        const char* what;
        std::size_t partSize;
        bool quitsInAPart;  // else at the prompt, the parts in the pipe
        std::vector<std::string> messages;
    };
    constexpr const char* kSaid = "Pozor!|Výsledný soubor je roura nebo zařízení -> spojené soubory nebudou smazány";
    const Case cases[] = {
        {"the reader quits with the parts waiting in the pipe", 4096, false, {kSaid}},
        {"the reader quits in the middle of a part", 1 << 20, true,
         {kSaid, "Pozor!|Nemohu zapsat výsledný soubor (čtoucí program skončil) -> soubor nebyl připojen"}},
    };
    SetTextOf(Find<QLineEdit>("EditBufferSize"), "65536");
    Find<QCheckBox>("CheckBoxDelete")->setChecked(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs.messages.clear();
        const std::string fifo = dir / (c.quitsInAPart ? "fifo-part" : "fifo-prompt");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const auto quit = [&reader] {
            char some[1024];
            EXPECT_GT(::read(reader, some, sizeof some), 0);
            ::close(std::exchange(reader, -1));
        };
        for (int n = 1; n <= 3; ++n) WriteFile(dir / ("p.00" + std::to_string(n)), PatternBytes(c.partSize, n));
        dialogs.Choose(fifo);
        Click(Find<QPushButton>("ButtonMBrowse"));

        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [&, poll] {
            if (c.quitsInAPart && reader >= 0 && Waiting(reader) > 0) quit();
            if (prompt->isVisible()) {
                if (reader >= 0) quit();
                prompt->Button2->click();
            }
        });
        poll->start(5);
        dialogs.Choose(dir / "p.001");
        Click(Find<QPushButton>("ButtonAdd"));
        delete poll;
        if (reader >= 0) ::close(reader);
        EXPECT_EQ(dialogs.MessageTexts(), c.messages);
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(ReadFile(dir / ("p.00" + std::to_string(n))), PatternBytes(c.partSize, n)) << n;
        EXPECT_TRUE(window->isVisible());
    }
}

TEST_F(ConcurrentRuns, EscapeStopsAJoinIntoAPipeThatIsNotRead) {
    const StalledPipe pipe(dir / "fifo");
    ASSERT_TRUE(pipe.Open());
    WriteFile(dir / "part.001", PatternBytes(4 << 20));
    SetTextOf(Find<QLineEdit>("EditBufferSize"), "1048576");
    dialogs.Choose(dir / "fifo");
    Click(Find<QPushButton>("ButtonMBrowse"));
    auto* add = Find<QPushButton>("ButtonAdd");

    // Once the pipe is full, Escape and yes; should that not end the run, the
    // pipe is read after 20 s so that the test ends and fails.
    bool escaped = false;
    bool drained = false;
    auto* poll = new QTimer;
    const auto started = std::chrono::steady_clock::now();
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
        if (!escaped && pipe.Full()) {
            escaped = true;
            dialogs.AnswerQuestion(true);
            QTest::keyClick(add, Qt::Key_Escape);
        }
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) {
            drained = true;
            pipe.ReadWaiting();
            if (prompt->isVisible()) prompt->close();
        }
    });
    poll->start(20);
    dialogs.Choose(dir / "part.001");
    Click(add);
    delete poll;
    EXPECT_TRUE(escaped);
    EXPECT_FALSE(drained);
    EXPECT_EQ(dialogs.questions, std::vector<std::string>{"Pozor!|Práce ještě není hotová -> přerušit ji?"});
    EXPECT_EQ(dialogs.MessageTexts(),
              std::vector<std::string>{"Pozor!|Spojování bylo přerušeno -> spojených souborů: 0"});
    EXPECT_TRUE(Exists(dir / "part.001"));
    EXPECT_EQ(add->text(), QStringLiteral("&Vybrat první soubor"));
    EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace quillet::test
