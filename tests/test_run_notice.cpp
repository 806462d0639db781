// SPDX-License-Identifier: GPL-3.0-or-later
// A long split or join that ends, or stops to ask, while the window is not
// active is told to the desktop's notification service; on a private session
// bus, a small listener stands in for that service.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "app/RunNotices.h"
#include "app/Startup.h"
#include "platform/Controls.h"
#include "platform/RunNotice.h"
#include "support/OwnHome.h"
#include "support/WindowFixture.h"

namespace quillet::test {
namespace {

// Clicks through splits and a join in Quillet's window and checks which Notify calls reach a
// listener on a D-Bus daemon started for this process. main() starts the daemon, puts its address
// into the environment and hands the daemon to the fixture through the global bus pointer. SetUp()
// opens a separate named connection on which the listener owns the service's name, while the
// program's own calls leave through the session bus connection. A test prepares its input, sets
// which window has the focus, clicks, and then reads the recorded calls through Heard(), which
// first makes a round trip on the program's connection so that no earlier call is still under way.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// A dbus-daemon of the test's own, with no services to start.
class PrivateBus {
public:
    // Returns true only once the daemon has printed its address, which it does on standard output
    // because of --print-address. The wait has two stages of up to ten seconds each: for the
    // process to start, then for a full line.
    bool Start() {
        if (!folder_.isValid()) return false;
        const QString config = folder_.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) return false;
        // The socket is created inside the temporary folder (%1), so it goes away with the folder.
        // The policy lets any client own any name; without that rule the listener could not take
        // the name of the notification service.
        file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                                  "<auth>EXTERNAL</auth><policy context=\"default\">"
                                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                  "<allow own=\"*\"/></policy></busconfig>\n")
                       .arg(folder_.path())
                       .toUtf8());
        file.close();
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                       QStringLiteral("--print-address")});
        if (!daemon_.waitForStarted(10000)) return false;
        QElapsedTimer clock;
        clock.start();
        while (!daemon_.canReadLine() && clock.elapsed() < 10000) daemon_.waitForReadyRead(100);
        // The line ends in a newline, which must not become part of the address. If nothing was
        // printed the result is empty and Start() fails.
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        return !address_.isEmpty();
    }
    // The daemon is stopped here in the body, before the members are destroyed, so it has ended or
    // had five seconds to do so when its folder is removed.
    ~PrivateBus() {
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }
    QString Address() const { return address_; }
    // Reading standard error consumes it, so a second call gives only what was written since the
    // first.
    QString Error() const { return daemon_.errorString() + QStringLiteral(" ") + QString::fromUtf8(daemon_.readAllStandardError()); }

private:
    QTemporaryDir folder_;
    // Mutable because Error() is const but reading from a QProcess is not.
    mutable QProcess daemon_;
    QString address_;
};

PrivateBus* bus = nullptr;

// The notification service as far as Quillet uses it: records each Notify.
class Listener final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    // Returning false leaves the message unhandled, and QtDBus then answers the caller with an
    // error.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != kService) return false;
        // Heard() uses this method for its round trip. It is answered but not recorded, so it does
        // not add to the counts the tests check.
        if (message.member() == QStringLiteral("GetServerInformation")) {
            connection.send(message.createReply({QStringLiteral("listener"), QStringLiteral("test"),
                                                 QStringLiteral("1"), QStringLiteral("1.2")}));
            return true;
        }
        if (message.member() != QStringLiteral("Notify")) return false;
        uint id = 0;
        {
            // The call is stored before the reply goes out, and its id is the new size of the
            // list: the first Notify gets 1, the second 2, never 0. The lock lets this run on
            // another thread than Calls().
            std::lock_guard lock(mutex_);
            calls_.push_back(message.arguments());
            id = static_cast<uint>(calls_.size());
        }
        connection.send(message.createReply(QVariant::fromValue(id)));
        return true;
    }
    std::vector<QVariantList> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<QVariantList> calls_;
};

struct Notification {
    QString app, icon, summary, body;
    // The defaults of 99 here and 0 for the timeout differ from the 0 and -1 the first test
    // expects, so a field left unread cannot pass for a right one.
    uint replaces = 99;
    QStringList actions;
    QString desktopEntry;
    int timeout = 0;
};

Notification Read(const QVariantList& args) {
    Notification n;
    // Stops before indexing past the end. The test is already marked as failed, and the caller
    // goes on with the defaults.
    if (args.size() != 8) {
        ADD_FAILURE() << "Notify takes 8 arguments, got " << args.size();
        return n;
    }
    n.app = args[0].toString();
    n.replaces = args[1].toUInt();
    n.icon = args[2].toString();
    n.summary = args[3].toString();
    n.body = args[4].toString();
    n.actions = args[5].toStringList();
    // The hints arrive as a D-Bus map still to be unpacked, hence the cast. A missing hint gives
    // an empty string.
    n.desktopEntry = qdbus_cast<QVariantMap>(args[6]).value(QStringLiteral("desktop-entry")).toString();
    n.timeout = args[7].toInt();
    return n;
}

class RunNoticeTest : public WindowTest {
protected:
    void SetUp() override {
        // With a limit of zero even the tiny runs of these tests count as long.
        tuning.noticeAfter = std::chrono::seconds(0);
        WindowTest::SetUp();
        connection_.emplace(QDBusConnection::connectToBus(bus->Address(), QStringLiteral("listener")));
        ASSERT_TRUE(connection_->isConnected()) << connection_->lastError().message().toStdString();
        // The object is registered before the name is taken, so whoever finds the service finds
        // its object too.
        ASSERT_TRUE(connection_->registerVirtualObject(kPath, &listener));
        ASSERT_TRUE(connection_->registerService(kService));
    }
    // Takes the listener off the bus while it still exists, as members are destroyed only after
    // TearDown(). Resetting the optional drops just a handle; disconnectFromBus() closes the named
    // connection, so the next SetUp() opens a new one under the same name.
    void TearDown() override {
        connection_->unregisterService(kService);
        connection_->unregisterObject(kPath);
        connection_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("listener"));
        WindowTest::TearDown();
    }

    // Another window takes the focus, as when the user works elsewhere.
    void LookElsewhere() {
        other_.setWindowTitle(QStringLiteral("elsewhere"));
        other_.show();
        other_.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&other_));
        ASSERT_FALSE(window->isActiveWindow());
    }
    void LookHere() {
        other_.hide();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // 3000 bytes at 1000 a part make exactly three parts, so a file ending in .003 shows that the
    // split got to its last part.
    void PlanSplit(const std::string& input) {
        WriteFile(input, std::string(3000, 'x'));
        TypeInto(Find<QComboBox>("ComboSplitSize"), QStringLiteral("1000"));
        window->OpenFile(input);
        ASSERT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());
    }

    // All the listener heard of what the program sent so far: a call sent
    // after it through the program's own connection arrives after it, and
    // its answer (or the bus's error, with no service) comes after that.
    std::vector<QVariantList> Heard() {
        QDBusPendingCall answer = QDBusConnection::sessionBus().asyncCall(
            QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("GetServerInformation")));
        // An error reply also finishes the call, so this wait ends even when nobody owns the
        // service's name. qWaitFor keeps the event loop running meanwhile.
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer.isFinished(); }, 60000)) << "the bus never answered";
        return listener.Calls();
    }

    Listener listener;
    std::optional<QDBusConnection> connection_;
    QWidget other_;
};

TEST_F(RunNoticeTest, ALongSplitIsToldOnlyWhenTheWindowIsNotActive) {
    ApplicationSetup setup;
    struct Case {
        const char* what;
        bool elsewhere;
        std::chrono::seconds longRun;
        bool told;
    };
    // The one that is told comes last: nothing may arrive late from the others.
    const Case cases[] = {
        {"the window is active", false, std::chrono::seconds(0), false},
        {"a short run", true, std::chrono::seconds(3600), false},
        {"a long run, the user elsewhere", true, std::chrono::seconds(0), true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round has its own input name, so the parts of an earlier round cannot satisfy the
        // check for .003.
        const std::string input = dir / ("in" + std::to_string(++round) + ".bin");
        PlanSplit(input);
        if (c.elsewhere) LookElsewhere();
        else LookHere();
        // The window exists already, so the limit is changed on the window itself and not on the
        // fixture's tuning.
        window->Tuned.noticeAfter = c.longRun;
        Click(Find<QPushButton>("ButtonSplit"));
        ASSERT_TRUE(Exists(input + ".003"));
        const auto calls = Heard();
        // The listener keeps its calls across the rounds, so this is a running total: 0, 0, then
        // 1, and calls[0] is the call of the last round.
        ASSERT_EQ(calls.size(), c.told ? 1u : 0u);
        if (!c.told) continue;
        const Notification n = Read(calls[0]);
        EXPECT_EQ(n.app, QStringLiteral("Quillet"));
        EXPECT_EQ(n.replaces, 0u);
        EXPECT_EQ(n.icon, QStringLiteral("cz.tulvane.Quillet"));
        EXPECT_EQ(n.summary, QStringLiteral("Rozdělení je hotové"));
        // Told in round 3, so the text is "in3.bin -> vytvořených souborů: 3", where the last
        // number counts the parts.
        EXPECT_EQ(n.body, QStringLiteral("in%1.bin -> vytvořených souborů: 3").arg(round));
        EXPECT_TRUE(n.actions.isEmpty());
        EXPECT_EQ(n.desktopEntry, QStringLiteral("cz.tulvane.Quillet"));
        EXPECT_EQ(n.timeout, -1);
    }
    EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(RunNoticeTest, AFailedSplitIsToldWithItsMessage) {
    const std::string input = dir / "in.bin";
    PlanSplit(input);
    WriteFile(input, std::string(2000, 'x'));  // changed since it was picked
    LookElsewhere();
    Click(Find<QPushButton>("ButtonSplit"));
    const auto calls = Heard();
    ASSERT_EQ(calls.size(), 1u);
    const Notification n = Read(calls[0]);
    EXPECT_EQ(n.summary, QStringLiteral("Pozor!"));
    EXPECT_EQ(n.body, QStringLiteral("Vstupní soubor se od výběru změnil -> vyber ho prosím znovu"));
    // The dialog still appears as well. Its title and text, joined here by "|", are the summary
    // and body of the notification.
    EXPECT_EQ(dialogs.MessageTexts(),
              std::vector<std::string>{"Pozor!|Vstupní soubor se od výběru změnil -> vyber ho prosím znovu"});
}

// A split whose parts are written but whose list of sums is not says so,
// not that it is done, as the window does.
TEST_F(RunNoticeTest, ASplitWithoutItsListIsToldWithTheListsMessage) {
    // A whole file named "-" would be sha256sum's standard input: no list.
    const std::string input = dir / "-";
    Find<QCheckBox>("CheckBoxBat")->setChecked(false);  // the batch file has its own rules for names
    Find<QCheckBox>("CheckBoxChecksums")->setChecked(true);
    PlanSplit(input);
    LookElsewhere();
    Click(Find<QPushButton>("ButtonSplit"));
    // The parts are there, so the message below concerns the list alone.
    ASSERT_TRUE(Exists(input + ".003"));
    const auto calls = Heard();
    ASSERT_EQ(calls.size(), 1u);
    const Notification n = Read(calls[0]);
    const char* message = "Jména souborů nelze zapsat do souboru kontrolních součtů -> soubor nebyl vytvořen";
    EXPECT_EQ(n.summary, QStringLiteral("Pozor!"));
    EXPECT_EQ(n.body, QString::fromUtf8(message));
    EXPECT_EQ(dialogs.MessageTexts(), std::vector<std::string>{std::string("Pozor!|") + message});
}

// A join of a series ends only through its question: that is when the user
// is needed. The answer given, the end of the run is no news.
TEST_F(RunNoticeTest, AJoinThatStopsToAskIsToldWithItsQuestion) {
    WriteFile(dir / "film.avi.001", "one,");
    WriteFile(dir / "film.avi.002", "two");
    window->OpenFile(dir / "film.avi.001");
    LookElsewhere();
    // Accepts the file name the save dialog proposes, which is film.avi as the check below shows.
    dialogs.ChooseWith([](const TFileDialog& d) { return std::optional<std::string>(d.FileName); });
    // Set up before the click, because the question comes up while the click is still being
    // handled. The second button ends the join with the two parts it has.
    WhenShown(prompt, [&] { prompt->Button2->click(); });
    Click(Find<QPushButton>("ButtonAdd"));
    EXPECT_EQ(ReadFile(dir / "film.avi"), "one,two");
    const auto calls = Heard();
    ASSERT_EQ(calls.size(), 1u);
    const Notification n = Read(calls[0]);
    EXPECT_EQ(n.summary, QStringLiteral("Spojení čeká na odpověď"));
    // Parts 1 and 2 are joined, so the question names number 3.
    EXPECT_EQ(n.body, QStringLiteral("film.avi.003 nenalezen. Co teď?"));
}

TEST_F(RunNoticeTest, WithoutTheServiceTheRunEndsAsAlways) {
    // The listener's connection stays open but gives up the name, so calls to the service reach
    // nobody and the bus answers with an error.
    connection_->unregisterService(kService);
    const std::string input = dir / "in.bin";
    PlanSplit(input);
    LookElsewhere();
    Click(Find<QPushButton>("ButtonSplit"));
    EXPECT_TRUE(Exists(input + ".003"));
    EXPECT_TRUE(Heard().empty());
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(Find<QPushButton>("ButtonSplit")->text(), QStringLiteral("&Rozdělit"));
}

}  // namespace
}  // namespace quillet::test

// The private bus is the session bus of this whole process: it is named
// before anything connects to one.
int main(int argc, char** argv) {
    const quillet::test::OwnHome home;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    // Qt picks its platform when this object is made, so the variable above has to be set by now;
    // offscreen needs no display.
    QApplication app(argc, argv);
    quillet::SetupApplicationLook();
    const QString config = QString::fromStdString(quillet::test::OwnHome::ConfigFolder());
    // Both formats are redirected before the tests run, since setPath() does not affect QSettings
    // objects that already exist.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
    // Declared after the application, so the daemon is stopped before the application object goes.
    quillet::test::PrivateBus privateBus;
    if (!privateBus.Start()) {
        std::fprintf(stderr, "cannot start a private dbus-daemon: %s\n", privateBus.Error().toLocal8Bit().constData());
        return 1;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", privateBus.Address().toLocal8Bit().constData(), 1);
    quillet::test::bus = &privateBus;
    const int status = RUN_ALL_TESTS();
    // The daemon is a local of main() and ends on return, so the pointer must not outlive it.
    quillet::test::bus = nullptr;
    return status;
}
