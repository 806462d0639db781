// SPDX-License-Identifier: GPL-3.0-or-later
// Long work on a worker thread while the window keeps painting and takes no
// input: the run ends before the handler that started it does, as if the
// window had slept, but the desktop sees a live window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "files/Progress.h"

class QAbstractButton;
class QObject;
class QWidget;

namespace quillet {

class WorkRun {
public:
    // Input to window is held back while the work runs. Closing it, Escape,
    // or the exit button ask stopQuestion first; yes stops the work at its
    // next chunk (and, when it was a close, the program after the run).
    WorkRun(QWidget* window, QAbstractButton* exitButton, std::string stopQuestion);
    ~WorkRun();
    WorkRun(const WorkRun&) = delete;
    WorkRun& operator=(const WorkRun&) = delete;

    // Runs work on a worker thread and returns when it has ended; rethrows
    // what it threw.
    void Run(const std::function<void()>& work);

    // From the worker: runs fn on the window thread and waits for it.
    void OnWindowThread(const std::function<void()>& fn);
    // From the worker: runs fn on the window thread, in order, without
    // waiting; whatever is still pending runs before Run returns.
    void Post(std::function<void()> fn);

    // Hooks for a run of the core: stop requests from here, progress passed
    // to the window thread.
    RunHooks Hooks(std::function<void(std::int64_t done, std::int64_t planned)> progress);

    void RequestStop() { stop_ = true; }
    bool StopRequested() const;
    // The user closed the window during the run and agreed to stop.
    bool CloseRequested() const { return closeRequested_; }

private:
    class Gate;
    void Interrupt(bool closing);
    void PostTask();
    void RunPendingTask(std::unique_lock<std::mutex>& lock);

    QWidget* window_;
    QAbstractButton* exitButton_;
    std::string stopQuestion_;
    QObject* receiver_ = nullptr;
    std::atomic<bool> stop_{false};
    bool closeRequested_ = false;
    bool asking_ = false;
    bool pendingClose_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* task_ = nullptr;
    bool taskDone_ = false;
    std::exception_ptr taskFailure_;
    std::atomic<bool> workDone_{false};
    std::exception_ptr failure_;
};

}  // namespace quillet
