// The desktop around long transfers, in a private desktop session the test starts (Xvfb, its
// own D-Bus session bus, the dunst notification daemon): the sleep inhibitor takes and gives
// back an inhibitor, and the main
// window keeps the computer awake while tasks run and tells about a connection's finished
// queue or failed task in a notification that raises the window at that tab. Skipped when a
// piece of the session is not installed.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "explorers/ExplorerTab.h"
#include "shell/Controller.h"
#include "shell/DesktopNotifier.h"
#include "shell/MainWindow.h"
#include "shell/MyException.h"
#include "shell/SleepInhibitor.h"
#include "shell/Translator.h"
#include "shell/tests/PyFtpd.h"
#include "shell/tests/TestHome.h"

namespace {

constexpr int kWaitMs = 20000;
const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kPowerManagement = QStringLiteral("org.freedesktop.PowerManagement");

// Reads one line a child prints when it is ready, bounded.
QByteArray firstLine(QProcess& process) {
    process.waitForStarted(kWaitMs);
    QDeadlineTimer deadline(kWaitMs);
    while (!process.canReadLine() && process.state() == QProcess::Running && !deadline.hasExpired())
        process.waitForReadyRead(200);
    return process.readLine().trimmed();
}

// org.freedesktop.PowerManagement's inhibitor interface, served by the test on its own bus
// connection. xfce4-power-manager serves it headless too, but aborts on the second UnInhibit
// a connection sends, so the test keeps the service to this: who holds what.
class PowerManagement : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PowerManagement.Inhibit")

  public:
    QHash<uint, QString> held;  // cookie → reason
    uint last = 0;

  public slots:
    uint Inhibit(const QString&, const QString& reason) {
        held.insert(++last, reason);
        return last;
    }
    void UnInhibit(uint cookie) { held.remove(cookie); }
    bool HasInhibit() { return !held.isEmpty(); }
};

// Xvfb, a session bus, dunst and the power manager's interface, for this test process only. The
// test's own session and system buses are both the private bus, so nothing of the machine's is
// asked.
class DesktopSession {
  public:
    DesktopSession() {
        for (const char* tool :
             {"Xvfb", "dbus-daemon", "dbus-monitor", "stdbuf", "dunst", "dunstctl"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                problem = QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
                return;
            }
        }
        _x.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
        const QByteArray display = firstLine(_x);
        _bus.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
        address = QString::fromUtf8(firstLine(_bus));
        if (display.isEmpty() || address.isEmpty()) {
            problem = QStringLiteral("Xvfb or dbus-daemon did not start");
            return;
        }
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromUtf8(display));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        probe = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address, QStringLiteral("probe")));

        _monitor.setProcessEnvironment(env);
        _monitor.start(
            QStringLiteral("stdbuf"),
            {QStringLiteral("-oL"), QStringLiteral("dbus-monitor"), QStringLiteral("--session"),
             QStringLiteral("type='method_call',member='Inhibit'"),
             QStringLiteral("type='method_call',member='Notify'")});
        _dunst.setProcessEnvironment(env);
        _dunst.start(QStringLiteral("dunst"), {});
        _service = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address, QStringLiteral("service")));
        _service->registerObject(QStringLiteral("/org/freedesktop/PowerManagement/Inhibit"),
                                 &powerManagement, QDBusConnection::ExportAllSlots);
        _service->registerService(kPowerManagement);
        QDeadlineTimer deadline(kWaitMs);
        while (!(registered(kNotifications) && registered(kPowerManagement)) &&
               !deadline.hasExpired())
            QTest::qWait(100);
        if (!registered(kNotifications) || !registered(kPowerManagement))
            problem = QStringLiteral("dunst did not come up");
    }

    ~DesktopSession() {
        if (_service)
            _service->unregisterService(kPowerManagement);
        for (QProcess* p : {&_dunst, &_monitor, &_bus, &_x}) {
            p->terminate();
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    bool registered(const QString& name) const {
        return probe && probe->interface()->isServiceRegistered(name).value();
    }

    // Whether the power manager holds an inhibitor of anyone's now.
    bool powerManagerInhibits() const { return !powerManagement.held.isEmpty(); }

    // What the bus carried of Inhibit and Notify calls so far.
    QString monitored() {
        _seen += QString::fromUtf8(_monitor.readAllStandardOutput());
        return _seen;
    }

    // Runs dunstctl in the session and returns what it printed.
    QString dunstctl(const QStringList& args) const {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("dunstctl"), args);
        p.waitForFinished(kWaitMs);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    QString problem;
    QString address;
    QProcessEnvironment env;
    std::unique_ptr<QDBusConnection> probe;
    PowerManagement powerManagement;

  private:
    QProcess _x, _bus, _monitor, _dunst;
    std::unique_ptr<QDBusConnection> _service;
    QString _seen;
};

TaskInfo report(const QString& session, const QString& id, TaskState state,
                const QString& error = QString(), const QString& category = QString()) {
    TaskInfo ti;
    ti.sessionName = session;
    ti.taskId = id;
    ti.type = TaskKind::DownloadFile;
    ti.remotePath = QStringLiteral("/pub/") + id + QStringLiteral(".bin");
    ti.localPath = QStringLiteral("/tmp/") + id + QStringLiteral(".bin");
    ti.state = state;
    ti.error = error;
    if (!category.isEmpty())
        ti.errorCause =
            QStringLiteral(R"({"category":"%1","code":0,"cause":"%1","step":"","address":"",)"
                           R"("proxy":"","reply":"","transcript":[]})")
                .arg(category);
    return ti;
}

}  // namespace

class DesktopServicesTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<DesktopSession> _session;

  private slots:
    void initTestCase() {
        qRegisterMetaType<TaskInfo>("TaskInfo");
        qRegisterMetaType<SleepInhibitor::Service>("SleepInhibitor::Service");
        Translator::instance().setLanguage(0);
        _session = std::make_unique<DesktopSession>();
        if (!_session->problem.isEmpty())
            QSKIP(qPrintable(_session->problem));
    }

    void cleanupTestCase() { _session.reset(); }

    // logind and the portal are asked first (neither is on this bus), then the power manager,
    // which holds the inhibitor until it is given back; one given back before its answer came
    // is given back as the answer comes.
    void inhibitorTakesAndGivesBack() {
        SleepInhibitor inhibitor;
        QSignalSpy changes(&inhibitor, &SleepInhibitor::heldChanged);
        inhibitor.setActive(true, QStringLiteral("2 transfers running"));
        QTRY_COMPARE_WITH_TIMEOUT(inhibitor.held(), SleepInhibitor::Service::PowerManagement,
                                  kWaitMs);
        QVERIFY(_session->powerManagerInhibits());
        const QString calls = _session->monitored();
        const qsizetype logind =
            calls.indexOf(QStringLiteral("destination=org.freedesktop.login1"));
        const qsizetype portal = calls.indexOf(QStringLiteral("org.freedesktop.portal.Desktop"));
        const qsizetype power = calls.indexOf(QStringLiteral("org.freedesktop.PowerManagement"));
        QVERIFY2(logind >= 0 && logind < portal && portal < power, qPrintable(calls));
        for (const char* argument : {"\"sleep:idle\"", "\"block\"", "\"2 transfers running\""})
            QVERIFY2(calls.contains(QLatin1String(argument)), argument);

        inhibitor.setActive(false);
        QCOMPARE(inhibitor.held(), SleepInhibitor::Service::None);
        QTRY_VERIFY2_WITH_TIMEOUT(!_session->powerManagerInhibits(),
                                  qPrintable(_session->monitored()), kWaitMs);

        // Switched off and on again while the services are being asked: the asking goes on.
        changes.clear();
        inhibitor.setActive(true, QStringLiteral("1 transfers running"));
        inhibitor.setActive(false);
        inhibitor.setActive(true, QStringLiteral("1 transfers running"));
        QTRY_COMPARE_WITH_TIMEOUT(inhibitor.held(), SleepInhibitor::Service::PowerManagement,
                                  kWaitMs);
        QVERIFY(_session->powerManagerInhibits());
        inhibitor.setActive(false);
        QCOMPARE(changes.size(), 2);
        QTRY_VERIFY2_WITH_TIMEOUT(!_session->powerManagerInhibits(),
                                  qPrintable(_session->monitored().right(3000)), kWaitMs);
    }

    // No bus at all: nothing is held, nothing fails.
    void inhibitorWithoutServices() {
        const QDBusConnection none = QDBusConnection::connectToBus(
            QStringLiteral("unix:path=/nonexistent/tarnwick-test-bus"), QStringLiteral("none"));
        SleepInhibitor inhibitor(none, none);
        inhibitor.setActive(true, QStringLiteral("1 transfers running"));
        QCOMPARE(inhibitor.held(), SleepInhibitor::Service::None);
        inhibitor.setActive(false);
        QCOMPARE(inhibitor.held(), SleepInhibitor::Service::None);
    }

    // While the window is in the background: a failed task, then the end of that connection's
    // queue, each in one notification that replaces the connection's previous one; a task the
    // user cancelled is no failure; clicking raises the window at the connection's tab. The
    // computer is kept awake from the first task to the end of the last.
    void windowNotifiesAndKeepsAwake() {
        MainWindow window;
        window.resize(800, 500);
        window.show();
        auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("tabs"));
        for (const char* name : {"s1", "s2"})
            tabs->addTab(new ExplorerTab(ServerSetting(), QString::fromLatin1(name), tabs),
                         QString::fromLatin1(name));
        tabs->setCurrentIndex(0);
        // The user works in another window.
        QWidget elsewhere;
        elsewhere.show();
        elsewhere.activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(elsewhere.isActiveWindow() && !window.isActiveWindow(), kWaitMs);
        DesktopNotifier* notifier = window.notifier();

        for (const char* id : {"a", "b", "d"})
            window.trackTransfer(report("s1", QString::fromLatin1(id), TaskState::Running));
        window.trackTransfer(report("s2", "c", TaskState::Running));
        window.trackTransfer(report("s2", "x", TaskState::Running));
        QTRY_COMPARE_WITH_TIMEOUT(window.sleepInhibitor()->held(),
                                  SleepInhibitor::Service::PowerManagement, kWaitMs);
        QVERIFY(_session->monitored().contains(QStringLiteral("\"Transfers running: 5\"")));

        window.trackTransfer(report("s1", "a", TaskState::Ended));
        window.trackTransfer(report("s1", "b", TaskState::Ended, "ftp: 550 no", "reply"));
        QTRY_VERIFY2_WITH_TIMEOUT(notifier->notificationId("s1") != 0,
                                  qPrintable(_session->monitored()), kWaitMs);
        const uint first = notifier->notificationId("s1");
        window.trackTransfer(report("s2", "x", TaskState::Ended, "ftp: aborted", "cancelled"));
        window.trackTransfer(report("s1", "d", TaskState::Ended));
        QTRY_VERIFY_WITH_TIMEOUT(
            _session->monitored().contains(QStringLiteral("\"s1: 2 done, 1 failed\"")), kWaitMs);
        QCOMPARE(notifier->notificationId("s1"), first);  // replaced, not added
        QCOMPARE(notifier->notificationId("s2"), 0u);     // the cancel told nobody
        QCOMPARE(window.sleepInhibitor()->held(), SleepInhibitor::Service::PowerManagement);

        window.trackTransfer(report("s2", "c", TaskState::Ended));
        QTRY_VERIFY_WITH_TIMEOUT(notifier->notificationId("s2") != 0, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(window.sleepInhibitor()->held(), SleepInhibitor::Service::None,
                                  kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!_session->powerManagerInhibits(), kWaitMs);

        const QString sent = _session->monitored();
        for (const char* expected :
             {"\"Tarnwick FTP\"", "\"A transfer failed\"", "\"b.bin on s1\"",
              "\"Transfers finished\"", "\"s2: 1 done\"", "\"desktop-entry\"",
              "\"org.example.tarnwick.Tarnwick\"", "\"default\"", "\"Show\""})
            QVERIFY2(sent.contains(QLatin1String(expected)), expected);
        QVERIFY(!sent.contains(QStringLiteral("x.bin")));
        QCOMPARE(_session->dunstctl({QStringLiteral("count"), QStringLiteral("displayed")}),
                 QStringLiteral("2"));

        // The first notification on screen (s1's) is clicked.
        tabs->setCurrentIndex(1);
        QSignalSpy activated(notifier, &DesktopNotifier::activated);
        _session->dunstctl({QStringLiteral("action"), QStringLiteral("0")});
        QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, kWaitMs);
        QCOMPARE(activated[0][0].toString(), QStringLiteral("s1"));
        QCOMPARE(tabs->currentIndex(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(window.isActiveWindow(), kWaitMs);
        _session->dunstctl({QStringLiteral("close-all")});

        // Someone at the window sees the lists for themselves: no notification.
        const qsizetype sentBefore = _session->monitored().count(QStringLiteral("member=Notify"));
        window.trackTransfer(report("s1", "e", TaskState::Running));
        window.trackTransfer(report("s1", "e", TaskState::Ended, "ftp: 550 no", "reply"));
        QTRY_COMPARE_WITH_TIMEOUT(window.sleepInhibitor()->held(), SleepInhibitor::Service::None,
                                  kWaitMs);
        QCOMPARE(_session->monitored().count(QStringLiteral("member=Notify")), sentBefore);
    }

    // A real download through the engine: the inhibitor is held while it runs and given back
    // when it ends, and the window in the background says the queue finished.
    void realTransferHoldsSleepAndNotifies() {
        try {
            realTransfer();
        } catch (const MyException& e) {
            QFAIL(qPrintable(e.errorText));
        }
    }

  private:
    void realTransfer() {
        QTemporaryDir home;
        QFile file(home.path() + QStringLiteral("/data.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1 << 20, 'x'));
        file.close();
        PyFtpd server(home.path());
        QVERIFY(server.port() > 0);
        QTemporaryDir downloads;
        Controller* controller = Controller::instance();
        Setting setting = controller->loadSetting();
        ServerSetting entry;
        entry.name = QStringLiteral("local");
        entry.user = QStringLiteral("tester");
        entry.password = QStringLiteral("secret");
        entry.remoteHost = QStringLiteral("127.0.0.1");
        entry.remotePort = server.port();
        entry.sslMode = 0;
        entry.downloadFolder = downloads.path();
        setting.servers.insert(entry.name, entry);
        controller->saveSetting(setting);

        // Logged on before the window is there: its connection flow would log off a logon
        // it did not ask for.
        QSignalSpy logons(controller, &Controller::logonEvent);
        controller->logon(entry.name);
        QTRY_VERIFY_WITH_TIMEOUT(!logons.isEmpty(), kWaitMs);
        const QString session = logons[0][0].toString();
        QVERIFY2(!session.isEmpty(), qPrintable(logons[0][1].toString()));
        MainWindow window;
        window.show();
        QWidget elsewhere;  // where the user works meanwhile
        elsewhere.show();
        elsewhere.activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(elsewhere.isActiveWindow() && !window.isActiveWindow(), kWaitMs);
        QSignalSpy held(window.sleepInhibitor(), &SleepInhibitor::heldChanged);
        controller->queueDownload(session, false, downloads.path() + QStringLiteral("/data.bin"),
                                  QStringLiteral("/data.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(window.notifier()->notificationId(session) != 0, kWaitMs);
        // A short transfer may end before any service answered: then nothing is taken at
        // all. Either way nothing is held once it ended, and the services were asked.
        QTRY_COMPARE_WITH_TIMEOUT(window.sleepInhibitor()->held(), SleepInhibitor::Service::None,
                                  kWaitMs);
        QVERIFY(!_session->powerManagerInhibits());
        QVERIFY(held.size() % 2 == 0);
        QVERIFY(_session->monitored().contains(QStringLiteral("\"Transfers running: 1\"")));
        QVERIFY(_session->monitored().contains(QStringLiteral("\"%1: 1 done\"").arg(session)));
        controller->logoff(session);
        _session->dunstctl({QStringLiteral("close-all")});
    }
};

int main(int argc, char** argv) {
    TestHome home;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick FTP"));
    // As the program's start does: notifications name the program's desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.tarnwick.Tarnwick"));
    DesktopServicesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "DesktopServicesTest.moc"
