#include "platform/Signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace quillet {
namespace {

std::atomic<int> requested{0};  // the signal's number
int wakeFds[2] = {-1, -1};

// Caught rather than ignored: a program started from here begins with the
// default again.
extern "C" void OnBrokenPipe(int) {}

extern "C" void OnTerminationSignal(int signal) {
    requested = signal;
    const char byte = 1;
    // Only async-signal-safe calls here; the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(wakeFds[1], &byte, 1);
}

}  // namespace

void InstallTerminationHandlers() {
    static_assert(std::atomic<int>::is_always_lock_free);
    // A pipe whose reader quits fails the write (EPIPE), and the run says
    // so, instead of ending the program without a word.
    struct sigaction pipeAction {};
    pipeAction.sa_handler = OnBrokenPipe;
    sigemptyset(&pipeAction.sa_mask);
    pipeAction.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &pipeAction, nullptr);
    if (wakeFds[0] >= 0 || ::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char drain[16];
        while (::read(wakeFds[0], drain, sizeof drain) > 0) {
        }
        // Not quit(): that would ask the windows first, and the one that is
        // working would ask the user; a signal ends the program as it is.
        QCoreApplication::exit(ExitStatus(0));
    });
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

bool TerminationRequested() {
    return requested != 0;
}

int ExitStatus(int code) {
    const int signal = requested;
    return signal != 0 ? 128 + signal : code;
}

}  // namespace quillet
