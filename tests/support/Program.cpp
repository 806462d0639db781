#include "support/Program.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace quillet::test {
namespace {

// The test's environment without a display: the program must need none.
std::vector<std::string> Environment(const std::vector<std::string>& added) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM") continue;
        bool replaced = false;
        for (const std::string& a : added) replaced = replaced || a.substr(0, a.find('=')) == name;
        if (!replaced) env.push_back(text);
    }
    env.insert(env.end(), added.begin(), added.end());
    return env;
}

void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ProgramRun::ProgramRun(const std::string& program, const std::vector<std::string>& args, const Options& options)
    : holdOutput_(options.holdOutput) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::string terminal;  // the pseudo-terminal's side for the program
    if (options.errorOnTerminal) {
        err[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[0] < 0 || ::grantpt(err[0]) != 0 || ::unlockpt(err[0]) != 0 || !::ptsname(err[0])) return;
        terminal = ::ptsname(err[0]);
        err[1] = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[1] < 0) return;
    } else if (::pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    int outFile = -1;
    if (!options.outputFile.empty()) {
        outFile = ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (outFile < 0) return;
    }
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = Environment(options.env);
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* folder = options.folder.empty() ? nullptr : options.folder.c_str();

    pid_ = ::fork();
    if (pid_ == 0) {
        // Signals as a shell starts a program: none ignored, none blocked.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (const int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGALRM}) ::sigaction(s, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(outFile >= 0 ? outFile : out[1], 1) < 0 || ::dup2(err[1], 2) < 0)
            ::_exit(127);
        if (folder && ::chdir(folder) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (outFile >= 0) ::close(outFile);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) {
        Close(out_);
        Close(err_);
    }
}

ProgramRun::~ProgramRun() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Close(out_);
    Close(err_);
}

void ProgramRun::CloseOutput() {
    Close(out_);
}

bool WaitUntilPipeFull(int fd, int seconds) {
    if (fd < 0) return false;
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) != 0) return false;
        if (capacity > 0 && queued >= capacity) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool WaitUntilCaught(pid_t pid, int signal, int seconds) {
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(status);
        if (!in) return false;  // gone
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("State:") && line.find('Z') != std::string::npos) return false;  // ended
            if (line.starts_with("SigCgt:") && (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (signal - 1))))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::uint64_t SignalMask(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, 16);
    return 0;
}

pid_t ChildOf(pid_t pid, int seconds) {
    const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(children);
        pid_t child = -1;
        if (in >> child) return child;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

bool HasMapped(pid_t pid, const std::string& path) {
    // The kernel names a mapped file by its path without links or "..".
    std::error_code error;
    const std::string file = std::filesystem::canonical(path, error).string();
    if (error) return false;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.ends_with(" " + file)) return true;
    return false;
}

WindowStart StartWindowAndStop(const std::string& program, const std::vector<std::string>& args,
                               const std::string& module, std::vector<std::string> env) {
    env.push_back("QT_QPA_PLATFORM=offscreen");
    ProgramRun::Options options;
    options.env = env;
    ProgramRun run(program, args, options);
    WindowStart start;
    // Installed once the application is made, just before the window: the
    // signal is taken in by the window's message loop.
    start.handling = WaitUntilCaught(run.Pid(), SIGTERM, 60);
    start.moduleMapped = HasMapped(run.Pid(), module);
    run.Signal(SIGTERM);
    start.end = run.Wait();
    return start;
}

std::vector<std::string> NeededLibraries(const std::string& path) {
    std::vector<std::string> names;
    FILE* readelf = ::popen(("readelf -dW '" + path + "'").c_str(), "r");
    if (readelf == nullptr) return names;
    char line[4096];
    const std::string mark = "Shared library: [";
    while (std::fgets(line, sizeof line, readelf)) {
        const std::string text = line;
        const std::size_t at = text.find(mark);
        if (at != std::string::npos) names.push_back(text.substr(at + mark.size(), text.find(']', at) - at - mark.size()));
    }
    ::pclose(readelf);
    return names;
}

void ProgramRun::Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

Finished ProgramRun::Wait(int seconds) {
    Finished finished;
    if (pid_ <= 0) return finished;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Held output stays unread: the test reads it, or lets it fill.
    int out = holdOutput_ ? -1 : out_;
    while (out >= 0 || err_ >= 0) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err_, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            finished.timedOut = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? finished.out : finished.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (i == 0) {
                Close(out_);
                out = -1;
            } else {
                Close(err_);
            }
        }
    }
    if (finished.timedOut) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    finished.exited = WIFEXITED(status);
    finished.status = finished.exited ? WEXITSTATUS(status) : -1;
    finished.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return finished;
}

Finished RunProgram(const std::string& program, const std::vector<std::string>& args,
                    const ProgramRun::Options& options) {
    ProgramRun run(program, args, options);
    return run.Wait();
}

}  // namespace quillet::test
