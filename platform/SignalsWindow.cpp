// The window's part of the signals: its message loop ends when one comes.
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "platform/Signals.h"

namespace quillet {

void InstallTerminationHandlers() {
    CatchTerminationSignals();
    const int wake = TerminationWakeFd();
    if (wake < 0 || QCoreApplication::instance()->findChild<QSocketNotifier*>(QStringLiteral("termination"))) return;
    auto* notifier = new QSocketNotifier(wake, QSocketNotifier::Read, QCoreApplication::instance());
    notifier->setObjectName(QStringLiteral("termination"));
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [wake] {
        char drain[16];
        while (::read(wake, drain, sizeof drain) > 0) {
        }
        // Not quit(): that would ask the windows first, and the one that is
        // working would ask the user; a signal ends the program as it is.
        QCoreApplication::exit(0);
    });
}

}  // namespace quillet
