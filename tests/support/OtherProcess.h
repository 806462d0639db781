// SPDX-License-Identifier: GPL-3.0-or-later
// Other processes for tests: a second copy of the program, a copy that
// holds the settings file's lock.
#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

namespace quillet::test {

// Runs work in a second process, as another copy of the program would: its
// exit code, or -1 when it had not ended after the given seconds.
int RunElsewhere(const std::function<int()>& work, int seconds);

// Another process that takes the settings file's lock and keeps it, as a
// copy of the program that hangs would: until destroyed, at most 30 s.
class LockHolder {
public:
    explicit LockHolder(const std::string& settingsFile);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool Held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// A second process that takes something and keeps it, as another copy of
// the program would, in a network namespace of its own when asked (as a
// sandboxed or containerised copy runs). hold runs there: it takes what it
// is to keep, calls ready(true) once it has it (false when it could not),
// and keeps it until ready returns, when this is destroyed (at most 60 s).
class Holder {
public:
    using Ready = std::function<void(bool)>;
    Holder(const std::function<void(const Ready&)>& hold, bool ownNetwork);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // It runs and holds what it took.
    bool Holding() const { return state_ == 'h'; }
    // Why it holds nothing: empty when it does.
    std::string Error() const;
    // Ends it with SIGKILL, as a crash or the OOM killer would.
    void Kill();

private:
    pid_t pid_ = -1;
    int release_ = -1;
    char state_ = 0;
};

// What the link at path holds; empty when it is not a link (any more).
std::string LinkTarget(const std::string& path);

}  // namespace quillet::test
