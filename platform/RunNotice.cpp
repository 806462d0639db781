#include "platform/RunNotice.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#include <QWidget>

#include "platform/Ui.h"

namespace quillet {
namespace {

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

RunNotice::RunNotice(QWidget* window, Clock::duration longRun)
    : window_(window), longRun_(longRun), start_(Clock::now()) {}

bool RunNotice::Tell(const std::string& summary, const std::string& body) {
    if (Clock::now() - start_ < longRun_) return false;
    if (!window_ || window_->isActiveWindow()) return false;
    SendNotification(summary, body);
    QApplication::alert(window_);
    return true;
}

}  // namespace quillet
