// SPDX-License-Identifier: GPL-3.0-or-later
// Tells a user who is elsewhere that a long run has ended or waits for an
// answer: a desktop notification through the freedesktop notification
// service on the session bus, and the window asking for attention. Quiet
// after a short run, while the window is active, and, as for the
// notification, when nothing on the bus serves it.
#pragma once

#include <chrono>
#include <string>

class QWidget;

namespace quillet {

class RunNotice {
public:
    using Clock = std::chrono::steady_clock;

    // How long a run must have taken, by default, to be told about.
    static constexpr Clock::duration kLongRun = std::chrono::seconds(5);

    // The clock starts now; a run shorter than longRun is not told about.
    explicit RunNotice(QWidget* window, Clock::duration longRun = kLongRun);

    // The user has just answered: the clock starts again.
    void Restart() { start_ = Clock::now(); }

    // On the window thread. Tells when the time since the start is long and
    // the window is not active; true when it told.
    bool Tell(const std::string& summary, const std::string& body);

private:
    QWidget* window_;
    Clock::duration longRun_;
    Clock::time_point start_;
};

}  // namespace quillet
