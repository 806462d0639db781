// SPDX-License-Identifier: GPL-3.0-or-later
// The built program run as a script runs it: a process of its own, no
// display anywhere in its environment, standard input empty, its output
// and messages taken in by the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillet::test {

struct Finished {
    bool exited = false;  // it ended by itself, not by a signal
    int status = -1;      // its exit status, when it exited
    int signal = 0;       // the signal that ended it otherwise
    bool timedOut = false;  // killed by the test after the time allowed
    std::string out;      // standard output (not kept when the test holds it)
    std::string err;      // standard error
};

class ProgramRun {
public:
    struct Options {
        std::string folder;             // its working folder; the test's own when empty
        std::vector<std::string> env;   // NAME=value, added to the test's environment
        bool holdOutput = false;        // standard output is a pipe the test reads itself (OutputFd)
        std::string outputFile;         // standard output goes into this file instead
        bool errorOnTerminal = false;   // standard error is a terminal (a pseudo-terminal)
    };

    ProgramRun(const std::string& program, const std::vector<std::string>& args, const Options& options);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // The read end of its standard output, with holdOutput.
    int OutputFd() const { return out_; }
    // The reader of its standard output quits.
    void CloseOutput();
    void Signal(int signal);
    // Takes in what it writes and waits for its end; kills it after the
    // seconds.
    Finished Wait(int seconds = 120);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool holdOutput_ = false;
};

// Waits until the pipe or FIFO read at fd is full, so that its writer is
// held up; false when that did not happen within the seconds.
bool WaitUntilPipeFull(int fd, int seconds);

// Waits until the process pid catches signal with a handler of its own;
// false when that did not happen within the seconds.
bool WaitUntilCaught(pid_t pid, int signal, int seconds);

// A signal mask of the process pid as /proc shows it (field "SigIgn:",
// "SigCgt:", ...): bit n - 1 for signal n.
std::uint64_t SignalMask(pid_t pid, const std::string& field);

// The one process pid has started, once it is there; -1 after the seconds.
pid_t ChildOf(pid_t pid, int seconds);

// Whether the process pid has the file at path mapped (a library loaded).
bool HasMapped(pid_t pid, const std::string& path);

// The program started as from a desktop (on the offscreen display, with
// args and env added) and, once its window's signal handlers are in place,
// stopped with SIGTERM.
struct WindowStart {
    bool handling = false;      // its handlers came in time
    bool moduleMapped = false;  // the module at the path given was loaded then
    Finished end;
};
WindowStart StartWindowAndStop(const std::string& program, const std::vector<std::string>& args,
                               const std::string& module, std::vector<std::string> env = {});

// The shared libraries a file names in its dynamic section (readelf's
// "Shared library: [name]").
std::vector<std::string> NeededLibraries(const std::string& path);

// Runs the program to its end.
Finished RunProgram(const std::string& program, const std::vector<std::string>& args,
                    const ProgramRun::Options& options = {});

}  // namespace quillet::test
