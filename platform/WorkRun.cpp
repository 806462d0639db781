#include "platform/WorkRun.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

#include "platform/Signals.h"
#include "platform/Ui.h"

namespace quillet {
namespace {

// How long the work may take to stop after a signal before the program ends without it.
constexpr auto kSignalGrace = std::chrono::seconds(kTerminationGraceSeconds);

}  // namespace

// Holds back every input event meant for the window while the work runs;
// the few that mean "stop" become the stop question.
class WorkRun::Gate final : public QObject {
public:
    explicit Gate(WorkRun& run) : run_(run) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || widget->window() != run_.window_) return false;
        switch (event->type()) {
            case QEvent::Close:
                if (watched != run_.window_) return false;
                event->ignore();
                run_.Interrupt(true);
                return true;
            case QEvent::KeyPress: {
                const auto* key = static_cast<QKeyEvent*>(event);
                if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) run_.Interrupt(false);
                return true;
            }
            case QEvent::Shortcut:
                if (watched == run_.exitButton_) run_.Interrupt(true);
                return true;
            case QEvent::MouseButtonRelease: {
                const auto* mouse = static_cast<QMouseEvent*>(event);
                if (watched == run_.exitButton_ && mouse->button() == Qt::LeftButton &&
                    widget->rect().contains(mouse->position().toPoint()))
                    run_.Interrupt(true);
                return true;
            }
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::KeyRelease:
            case QEvent::Wheel:
            case QEvent::ContextMenu:
            case QEvent::InputMethod:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TabletPress:
            case QEvent::TabletRelease:
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
                return true;
            default:
                return false;
        }
    }

private:
    WorkRun& run_;
};

WorkRun::WorkRun(QWidget* window, QAbstractButton* exitButton, std::string stopQuestion)
    : window_(window), exitButton_(exitButton), stopQuestion_(std::move(stopQuestion)), receiver_(new QObject) {}

WorkRun::~WorkRun() {
    delete receiver_;
}

bool WorkRun::StopRequested() const {
    return stop_ || TerminationRequested();
}

void WorkRun::Interrupt(bool closing) {
    if (closing) pendingClose_ = true;
    // Asked from the event loop, not from inside the filter that saw it.
    QMetaObject::invokeMethod(
        receiver_,
        [this, closing] {
            if (asking_ || workDone_) return;
            asking_ = true;
            const bool stop = AskYesNo(window_, stopQuestion_);
            asking_ = false;
            if (closing) pendingClose_ = false;
            if (!stop) return;
            stop_ = true;
            if (closing) closeRequested_ = true;
        },
        Qt::QueuedConnection);
}

void WorkRun::RunPendingTask(std::unique_lock<std::mutex>& lock) {
    if (!task_) return;
    // Taken before it runs: a task may spin an event loop that sees the post again.
    const std::function<void()>* task = std::exchange(task_, nullptr);
    lock.unlock();
    std::exception_ptr failure;
    try {
        (*task)();
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    taskFailure_ = failure;
    taskDone_ = true;
    changed_.notify_all();
}

void WorkRun::OnWindowThread(const std::function<void()>& fn) {
    std::unique_lock lock(mutex_);
    task_ = &fn;
    taskDone_ = false;
    taskFailure_ = nullptr;
    // Either the event loop runs it, or, when the loop has already been told
    // to end, Run's own wait does.
    changed_.notify_all();
    PostTask();
    changed_.wait(lock, [this] { return taskDone_; });
    if (taskFailure_) std::rethrow_exception(std::exchange(taskFailure_, nullptr));
}

void WorkRun::PostTask() {
    QMetaObject::invokeMethod(
        receiver_,
        [this] {
            // Not on top of the stop question: after it.
            if (asking_) {
                QTimer::singleShot(20, receiver_, [this] { PostTask(); });
                return;
            }
            std::unique_lock lock(mutex_);
            RunPendingTask(lock);
        },
        Qt::QueuedConnection);
}

void WorkRun::Post(std::function<void()> fn) {
    QMetaObject::invokeMethod(receiver_, std::move(fn), Qt::QueuedConnection);
}

RunHooks WorkRun::Hooks(std::function<void(std::int64_t, std::int64_t)> progress) {
    RunHooks hooks;
    hooks.stopRequested = [this] { return StopRequested(); };
    if (progress) {
        hooks.progress = [this, progress = std::move(progress)](std::int64_t done, std::int64_t planned) {
            Post([progress, done, planned] { progress(done, planned); });
        };
    }
    return hooks;
}

void WorkRun::Run(const std::function<void()>& work) {
    Gate gate(*this);
    qApp->installEventFilter(&gate);
    QEventLoop loop;
    std::thread worker([&] {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        failure_ = failure;
        workDone_ = true;
        changed_.notify_all();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    {
        // The program is ending: every event loop returns at once then. The
        // work stops at its next chunk; what it still asks is answered here.
        std::unique_lock lock(mutex_);
        if (!workDone_) stop_ = true;
        // After a signal the program ends within a few seconds, also when the
        // work hangs in the kernel where no stop request reaches it.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        const auto woken = [this] { return workDone_ || task_ != nullptr; };
        while (!workDone_) {
            if (!deadline && TerminationRequested()) deadline = std::chrono::steady_clock::now() + kSignalGrace;
            if (!deadline) {
                changed_.wait(lock, woken);
            } else if (!changed_.wait_until(lock, *deadline, woken)) {
                std::_Exit(ExitStatus(0));
            }
            RunPendingTask(lock);
        }
    }
    worker.join();
    qApp->removeEventFilter(&gate);
    // What the work posted last is shown before the handler restores its
    // captions; a stop question that comes after the end asks nothing.
    QCoreApplication::sendPostedEvents(receiver_, 0);
    // A close that came too late to be asked about: the work is done, so close.
    if (pendingClose_) closeRequested_ = true;
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace quillet
