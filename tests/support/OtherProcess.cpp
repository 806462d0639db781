#include "support/OtherProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace quillet::test {

int RunElsewhere(const std::function<int()>& work, int seconds) {
    const pid_t pid = ::fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        int code = 100;
        try {
            code = work();
        } catch (...) {
        }
        ::_exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

LockHolder::LockHolder(const std::string& settingsFile) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const int fd = ::open((settingsFile + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        pollfd wait{release[0], POLLIN, 0};
        ::poll(&wait, 1, 30000);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
}

LockHolder::~LockHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

Holder::Holder(const std::function<void(const Ready&)>& hold, bool ownNetwork) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        if (ownNetwork && ::unshare(CLONE_NEWNET) != 0) {
            const char state = 'n';
            [[maybe_unused]] const ssize_t told = ::write(ready[1], &state, 1);
            ::_exit(1);
        }
        hold([&](bool held) {
            const char state = held ? 'h' : 'b';
            if (::write(ready[1], &state, 1) != 1) ::_exit(1);
            pollfd wait{release[0], POLLIN, 0};
            ::poll(&wait, 1, 60000);
        });
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    if (pid_ > 0 && ::read(ready[0], &state_, 1) != 1) state_ = 0;
    ::close(ready[0]);
}

Holder::~Holder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

std::string Holder::Error() const {
    switch (state_) {
        case 'h':
            return {};
        case 'b':
            return "it could not take it";
        case 'n':
            return "no network namespace of its own (unshare)";
        default:
            return "it did not start";
    }
}

void Holder::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string LinkTarget(const std::string& path) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    return error ? std::string() : target.string();
}

}  // namespace quillet::test
