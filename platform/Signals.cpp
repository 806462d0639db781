#include "platform/Signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace quillet {
namespace {

std::atomic<int> requested{0};  // the signal's number
int wakeFds[2] = {-1, -1};

// Ends the program by the signal: the default action, with the signal let
// through. Only async-signal-safe calls, for the grace's end.
void EndBy(int signal) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(signal, &standard, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
}

// Caught rather than ignored: a program started from here begins with the
// default again.
extern "C" void OnBrokenPipe(int) {}

extern "C" void OnTerminationSignal(int signal) {
    int none = 0;
    if (!requested.compare_exchange_strong(none, signal)) return;
    ::alarm(kTerminationGraceSeconds);
    const char byte = 1;
    // Only async-signal-safe calls here; the run and the message loop do the rest.
    [[maybe_unused]] const ssize_t written = ::write(wakeFds[1], &byte, 1);
}

// The grace is over: the run did not stop in time.
extern "C" void OnGraceOver(int) {
    const int signal = requested;
    if (signal != 0) EndBy(signal);
}

void Catch(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

void CatchTerminationSignals() {
    static_assert(std::atomic<int>::is_always_lock_free);
    // A pipe whose reader quits fails the write (EPIPE), and the run says
    // so, instead of ending the program without a word.
    Catch(SIGPIPE, OnBrokenPipe);
    if (wakeFds[0] < 0 && ::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) wakeFds[0] = wakeFds[1] = -1;
    Catch(SIGALRM, OnGraceOver);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction before {};
        // Ignored by whoever started the program: it stays so.
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        Catch(signal, OnTerminationSignal);
    }
}

bool TerminationRequested() {
    return requested != 0;
}

int TerminationWakeFd() {
    return wakeFds[0];
}

int ExitStatus(int code) {
    const int signal = requested;
    if (signal == 0) return code;
    EndBy(signal);
    return 128 + signal;  // not reached: the signal ends the program
}

}  // namespace quillet
