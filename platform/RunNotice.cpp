#include "platform/RunNotice.h"

#include <atomic>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#include <QWidget>

#include "platform/Ui.h"

namespace quillet {
namespace {

std::atomic<RunNotice::Clock::rep> longRun{std::chrono::duration_cast<RunNotice::Clock::duration>(
                                               std::chrono::seconds(5))
                                               .count()};

// Fire and forget: a missing service is answered with an error no one waits for.
void SendNotification(const std::string& summary, const std::string& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const QString entry = QGuiApplication::desktopFileName();
    QVariantMap hints;
    if (!entry.isEmpty()) hints.insert(QStringLiteral("desktop-entry"), entry);
    call << QStringLiteral("Quillet") << 0u << entry << ToQ(summary) << ToQ(body) << QStringList() << hints
         << -1;
    bus.send(call);
}

}  // namespace

RunNotice::RunNotice(QWidget* window) : window_(window), start_(Clock::now()) {}

RunNotice::Clock::duration RunNotice::LongRun() {
    return Clock::duration(longRun.load());
}

void RunNotice::SetLongRun(Clock::duration duration) {
    longRun = duration.count();
}

bool RunNotice::Tell(const std::string& summary, const std::string& body) {
    if (Clock::now() - start_ < LongRun()) return false;
    if (!window_ || window_->isActiveWindow()) return false;
    SendNotification(summary, body);
    QApplication::alert(window_);
    return true;
}

}  // namespace quillet
