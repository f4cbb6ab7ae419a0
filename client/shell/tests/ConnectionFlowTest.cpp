// Opening connections from the main window against real pyftpdlib servers: the plain-FTP
// warning, the already-open choice, logon failures, and logons running at once.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "dialogs/InsecureConnectionDialog.h"
#include "dialogs/RadioButtonDialog.h"
#include "dialogs/ReconnectDialog.h"
#include "explorers/ExplorerTab.h"
#include "shell/Controller.h"
#include "shell/MainWindow.h"
#include "shell/Translator.h"
#include "shell/tests/ModalAnswer.h"
#include "shell/tests/PyFtpd.h"
#include "shell/tests/TestHome.h"

namespace {

// Thirty seconds in milliseconds; each QTRY and qWaitFor below that waits on a server or a logon
// uses it, except the last test's five-second wait.
constexpr int kWait = 30000;

}  // namespace

// Drives the main window against a pyftpdlib server started once per run; init and cleanup give
// each test a fresh window over a reset setting, and answerNextDialog handlers settle the modal
// dialogs that openServer raises.
class ConnectionFlowTest : public QObject {
    Q_OBJECT

    QTemporaryDir _home;       // what the servers serve
    QTemporaryDir _downloads;  // every server's download folder
    // Started in initTestCase and shared by every test; a port of 0 means the server did not
    // start.
    std::unique_ptr<PyFtpd> _server;
    // Made and shown in init, reset in cleanup, so each test sees only the tabs it opened.
    std::unique_ptr<MainWindow> _window;

    // Looked up by object name on every call rather than cached, because _window is replaced for
    // each test.
    QTabWidget* tabs() { return _window->findChild<QTabWidget*>(QStringLiteral("tabs")); }
    // Yields null if the widget at index i is not an ExplorerTab, so callers index only tabs they
    // know are open.
    ExplorerTab* tab(int i) { return qobject_cast<ExplorerTab*>(tabs()->widget(i)); }
    // Names in tab order; a tab whose logon is still running reports "Connecting", which is what
    // logonsDone and twoLogonsReachTheirOwnTabs look for.
    QStringList sessionNames() {
        QStringList names;
        for (int i = 0; i < tabs()->count(); ++i)
            names << tab(i)->sessionName();
        return names;
    }

    // dontPrompt stores dontPromptInsecureConnection, which skips the plain-FTP warning;
    // failedLogonLeavesNoTabAndOneBox passes "nope" instead of the default password so the logon
    // fails.
    void addServer(const QString& name, int port, int sslMode, bool dontPrompt,
                   const QString& password = QStringLiteral("secret")) {
        ServerSetting s;
        s.name = name;
        s.remoteHost = QStringLiteral("127.0.0.1");
        s.remotePort = port;
        s.user = QStringLiteral("tester");
        s.password = password;
        s.sslMode = sslMode;
        s.dontPromptInsecureConnection = dontPrompt;
        s.downloadFolder = _downloads.path();
        Controller::instance()->addServerSetting(s);
    }

    // Waits until no tab is logging on any more.
    bool logonsDone() {
        // qWaitFor keeps the event loop running while it polls and gives false on timeout, which
        // callers turn into a failed QVERIFY.
        return QTest::qWaitFor([this] { return !sessionNames().contains("Connecting"); }, kWait);
    }

  private slots:
    // The file and the folder exist before the server starts, so the first listing already shows
    // hello.txt; if the server cannot start, QSKIP skips the whole class.
    void initTestCase() {
        QFile file(_home.filePath(QStringLiteral("hello.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("hello\n");
        file.close();
        QVERIFY(QDir(_home.path()).mkdir(QStringLiteral("sub")));
        _server = std::make_unique<PyFtpd>(_home.path());
        if (_server->port() == 0)
            QSKIP("pyftpdlib could not be started");
    }

    // Resetting to a default Setting keeps entries from earlier tests out, such as a
    // dontPromptInsecureConnection that an "always allowed" row stored.
    void init() {
        Controller::instance()->saveSetting(Setting());
        _window = std::make_unique<MainWindow>();
        _window->show();
    }

    // Waits for pending logons before the window is destroyed, then logs off every session by "*";
    // an exception from logoff is swallowed so cleanup still finishes.
    void cleanup() {
        if (_window)
            QVERIFY(logonsDone());
        _window.reset();
        try {
            Controller::instance()->logoff(QStringLiteral("*"));
        } catch (...) {
        }
    }

    void plainFtpWarning_data() {
        // Rows name the expected tab count after the warning and whether "always" was stored in
        // the entry.
        QTest::addColumn<int>("answer");  // 0 reject, 1 accept once, 2 accept and always allow
        QTest::addColumn<int>("tabsAfter");
        QTest::addColumn<bool>("storedAllow");
        QTest::newRow("rejected") << 0 << 0 << false;
        QTest::newRow("accepted once") << 1 << 1 << false;
        QTest::newRow("always allowed") << 2 << 1 << true;
    }

    void plainFtpWarning() {
        QFETCH(int, answer);
        QFETCH(int, tabsAfter);
        QFETCH(bool, storedAllow);
        addServer(QStringLiteral("plain"), _server->port(), 0, false);
        QString port;
        // The handler runs when the modal dialog appears; with plain mode the tlsNotOffered label
        // must not exist.
        answerNextDialog<InsecureConnectionDialog>([&](InsecureConnectionDialog* dialog) {
            QVERIFY(!dialog->findChild<QLabel*>(QStringLiteral("tlsNotOffered")));
            port = dialog->findChild<QLabel*>(QStringLiteral("portValue"))->text();
            if (answer == 2)
                dialog->findChild<QRadioButton*>(QStringLiteral("allowAlways"))->click();
            // Rejecting the warning is expected to remove the placeholder tab, giving tabsAfter 0.
            answer == 0 ? dialog->reject() : dialog->accept();
        });
        // For plain FTP the warning comes inside this call, so port is already filled in at the
        // next line; the TLS test must poll for it instead.
        _window->openServer(QStringLiteral("plain"));
        QCOMPARE(port, QString::number(_server->port()));
        QCOMPARE(tabs()->count(), tabsAfter);
        QVERIFY(logonsDone());
        QCOMPARE(sessionNames(), tabsAfter ? QStringList{"plain"} : QStringList{});
        QCOMPARE(Controller::instance()->serverSetting("plain").dontPromptInsecureConnection,
                 storedAllow);

        // The next opening asks again unless "always" was chosen.
        bool asked = false;
        // Both answers are set up because the dialogs seen depend on the row: with "always" stored
        // the warning is skipped and only the already-open choice (rejected) appears; otherwise
        // the warning appears and is rejected.
        QPointer<QTimer> waiting =
            answerNextDialog<InsecureConnectionDialog>([&](InsecureConnectionDialog* dialog) {
                asked = true;
                dialog->reject();
            });
        QPointer<QTimer> choice = answerNextDialog<RadioButtonDialog>(
            [](RadioButtonDialog* dialog) { dialog->reject(); });
        _window->openServer(QStringLiteral("plain"));
        // Deleting the timers drops any answer that was never used, so it cannot act on a later
        // test's dialog.
        delete waiting.data();
        delete choice.data();
        QCOMPARE(asked, !storedAllow);
    }

    // Same three rows as the plain-FTP test, since the answers must behave alike.
    void tlsFallbackWarnsAsPlainFtp_data() { plainFtpWarning_data(); }

    // "Explicit TLS if available" meeting a server without TLS: the plain-FTP warning comes
    // after AUTH TLS is refused and before the password goes out; its answers work as for
    // plain FTP, "always" remembered in the entry.
    void tlsFallbackWarnsAsPlainFtp() {
        QFETCH(int, answer);
        QFETCH(int, tabsAfter);
        QFETCH(bool, storedAllow);
        // Mode 3 is the one the comment above this test calls explicit TLS if available; with
        // _server lacking TLS, AUTH TLS is refused.
        addServer(QStringLiteral("tls"), _server->port(), 3, false);
        QString port;
        answerNextDialog<InsecureConnectionDialog>([&](InsecureConnectionDialog* dialog) {
            QVERIFY(dialog->findChild<QLabel*>(QStringLiteral("tlsNotOffered")));
            port = dialog->findChild<QLabel*>(QStringLiteral("portValue"))->text();
            if (answer == 2)
                dialog->findChild<QRadioButton*>(QStringLiteral("allowAlways"))->click();
            answer == 0 ? dialog->reject() : dialog->accept();
        });
        QSignalSpy listings(Controller::instance(), &Controller::listDirEvent);
        _window->openServer(QStringLiteral("tls"));
        // The placeholder tab exists before the warning, which only comes once the server has
        // refused TLS.
        QCOMPARE(tabs()->count(), 1);
        // Polled because the warning appears later, while the event loop runs.
        QTRY_COMPARE_WITH_TIMEOUT(port, QString::number(_server->port()), kWait);
        QVERIFY(logonsDone());
        // A rejected warning removes the placeholder, so the count drops to tabsAfter only after
        // the logon ends.
        QTRY_COMPARE_WITH_TIMEOUT(tabs()->count(), tabsAfter, kWait);
        QCOMPARE(sessionNames(), tabsAfter ? QStringList{"tls"} : QStringList{});
        QCOMPARE(Controller::instance()->serverSetting("tls").dontPromptInsecureConnection,
                 storedAllow);
        if (tabsAfter) {
            // The files take most of the tab's height, the log the rest.
            const QList<int> sizes = tab(0)->findChild<QSplitter*>()->sizes();
            QVERIFY2(sizes.size() == 2 && sizes[0] > sizes[1],
                     qPrintable(QStringLiteral("%1 / %2").arg(sizes.value(0)).arg(sizes.value(1))));
            // Logged on without TLS: the tab lists the root folder.
            QTRY_VERIFY_WITH_TIMEOUT(!listings.isEmpty(), kWait);
            // Argument 0 of listDirEvent is the session name and argument 2 holds the listing
            // text; argument 3 is expected empty, as in twoLogonsReachTheirOwnTabs.
            QCOMPARE(listings[0][0].toString(), QStringLiteral("tls"));
            QVERIFY(listings[0][2].toString().contains("hello.txt"));
            QCOMPARE(listings[0][3].toString(), QString());
        }

        // The next opening asks again unless "always" was chosen.
        bool asked = false;
        QPointer<QTimer> waiting =
            answerNextDialog<InsecureConnectionDialog>([&](InsecureConnectionDialog* dialog) {
                asked = true;
                dialog->reject();
            });
        // Accepting the already-open choice opens a second tab, so logonsDone below waits for that
        // logon too.
        QPointer<QTimer> choice = answerNextDialog<RadioButtonDialog>(
            [](RadioButtonDialog* dialog) { dialog->accept(); });
        _window->openServer(QStringLiteral("tls"));
        QVERIFY(logonsDone());
        // Without "always" the warning arrives only after TLS is refused, so asked is polled.
        QTRY_VERIFY_WITH_TIMEOUT(asked || storedAllow, kWait);
        delete waiting.data();
        delete choice.data();
        QCOMPARE(asked, !storedAllow);
    }

    // A tab whose logon the user declines never had a session: closing it must not log off
    // another tab's session that bears the same name as its placeholder.
    void decliningLogsOffNoOtherSession() {
        // The entry is named like the placeholder text a logging-on tab shows; with no prompt it
        // logs on at once and its listing arrives under that name.
        addServer(QStringLiteral("Connecting"), _server->port(), 0, true);
        addServer(QStringLiteral("tls"), _server->port(), 3, false);
        QSignalSpy listings(Controller::instance(), &Controller::listDirEvent);
        _window->openServer(QStringLiteral("Connecting"));
        QTRY_VERIFY_WITH_TIMEOUT(!listings.isEmpty(), kWait);
        QCOMPARE(listings[0][0].toString(), QStringLiteral("Connecting"));

        bool asked = false;
        answerNextDialog<InsecureConnectionDialog>([&](InsecureConnectionDialog* dialog) {
            asked = true;
            dialog->reject();
        });
        // This tab's placeholder also reads "Connecting"; declining its warning closes it, and the
        // test then checks the first session was left alone.
        _window->openServer(QStringLiteral("tls"));
        QCOMPARE(tabs()->count(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(asked, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(tabs()->count(), 1, kWait);
        // An idle session reports idle; one the engine does not know any more does not.
        QVERIFY(Controller::instance()->isIdle(QStringLiteral("Connecting")));
        // Closes the remaining tab so cleanup finds nothing logging on.
        _window->closeTab(0);
    }

    void alreadyOpenChoices() {
        addServer(QStringLiteral("srv"), _server->port(), 0, true);
        _window->openServer(QStringLiteral("srv"));
        QVERIFY(logonsDone());
        // A QPointer so the restart step can see the first tab destroyed.
        QPointer<ExplorerTab> first = tab(0);

        // Rejected: nothing changes.
        answerNextDialog<RadioButtonDialog>([](RadioButtonDialog* dialog) { dialog->reject(); });
        _window->openServer(QStringLiteral("srv"));
        QCOMPARE(sessionNames(), QStringList{"srv"});

        // A new tab beside the open one; the engine numbers the second session.
        QString title;
        answerNextDialog<RadioButtonDialog>([&](RadioButtonDialog* dialog) {
            title = dialog->windowTitle();
            dialog->accept();
        });
        _window->openServer(QStringLiteral("srv"));
        QCOMPARE(title, QStringLiteral("Already connected"));
        QVERIFY(logonsDone());
        QCOMPARE(tabs()->count(), 2);
        QCOMPARE(sessionNames().at(0), QStringLiteral("srv"));
        // The engine names the second session on the same entry "srv (" plus something; only the
        // prefix is checked.
        QVERIFY(sessionNames().at(1).startsWith(QStringLiteral("srv (")));

        // Restart: the first matching tab closes and a new one opens at the end.
        answerNextDialog<RadioButtonDialog>([](RadioButtonDialog* dialog) {
            // The second radio button is the restart choice, per the comment above.
            dialog->findChildren<QRadioButton*>().at(1)->click();
            dialog->accept();
        });
        const QString second = sessionNames().at(1);
        _window->openServer(QStringLiteral("srv"));
        QVERIFY(logonsDone());
        // Polled because the first tab is destroyed later in the event loop, not inside
        // openServer.
        QTRY_VERIFY(!first);
        QCOMPARE(tabs()->count(), 2);
        // The surviving second tab moves to index 0 and the restarted session is appended after
        // it.
        QCOMPARE(sessionNames().at(0), second);
        QVERIFY(sessionNames().at(1).startsWith(QStringLiteral("srv")));
        QVERIFY(sessionNames().at(1) != second);
    }

    // A wrong password must show exactly one message box, remove the placeholder tab and leave no
    // modal dialog open.
    void failedLogonLeavesNoTabAndOneBox() {
        addServer(QStringLiteral("wrong"), _server->port(), 0, true, QStringLiteral("nope"));
        int boxes = 0;
        QString shown;
        answerNextMessageBox([&](QMessageBox* box) {
            ++boxes;
            shown = box->text();
            press(box, QMessageBox::Ok);
        });
        _window->openServer(QStringLiteral("wrong"));
        QCOMPARE(tabs()->count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(boxes, 1, kWait);
        QTRY_COMPARE(tabs()->count(), 0);
        QVERIFY(!shown.isEmpty());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        // With no tab left, the window shows its hint label again.
        QVERIFY(_window->findChild<QLabel*>(QStringLiteral("hint"))->isVisible());
    }

    void twoLogonsReachTheirOwnTabs() {
        QTemporaryDir slowHome;
        // The second argument makes this server answer later than _server, as the "fast one
        // answers first" comment below relies on.
        PyFtpd slow(slowHome.path(), 2.0);
        QVERIFY(slow.port() != 0);
        addServer(QStringLiteral("slow"), slow.port(), 0, true);
        addServer(QStringLiteral("fast"), _server->port(), 0, true);
        QSignalSpy listings(Controller::instance(), &Controller::listDirEvent);
        _window->openServer(QStringLiteral("slow"));
        _window->openServer(QStringLiteral("fast"));
        // Both tabs are placeholders right after opening, in the order they were opened.
        QCOMPARE(sessionNames(), (QStringList{"Connecting", "Connecting"}));
        // The fast one answers first, and must not take the slow one's tab.
        QTRY_VERIFY_WITH_TIMEOUT(sessionNames().contains("fast"), kWait);
        // The fast answer renames only its own tab, index 1, while the slow one still reads
        // "Connecting".
        QCOMPARE(sessionNames(), (QStringList{"Connecting", "fast"}));
        QVERIFY(logonsDone());
        QCOMPARE(sessionNames(), (QStringList{"slow", "fast"}));
        QCOMPARE(tab(0)->serverSetting().name, QStringLiteral("slow"));
        QCOMPARE(tabs()->tabText(1), QStringLiteral("fast"));
        // One listing per session, none with a non-empty fourth argument.
        QTRY_COMPARE_WITH_TIMEOUT(listings.size(), 2, kWait);
        QSet<QString> listed;
        for (const QList<QVariant>& listing : listings) {
            QCOMPARE(listing[3].toString(), QString());
            listed << listing[0].toString();
        }
        QCOMPARE(listed, (QSet<QString>{"slow", "fast"}));
    }

    void closingATabWhileItLogsOnLogsTheSessionOff() {
        QTemporaryDir slowHome;
        // A delayed server so the tab can be closed before the logon answers.
        PyFtpd slow(slowHome.path(), 1.0);
        addServer(QStringLiteral("slow"), slow.port(), 0, true);
        QSignalSpy logons(Controller::instance(), &Controller::logonEvent);
        _window->openServer(QStringLiteral("slow"));
        // Closed while still a placeholder; the tab goes at once but the logon keeps running.
        _window->closeTab(0);
        QCOMPARE(tabs()->count(), 0);
        // The logon answer still arrives for "slow" even though its tab is gone.
        QTRY_COMPARE_WITH_TIMEOUT(logons.size(), 1, kWait);
        QCOMPARE(logons[0][0].toString(), QStringLiteral("slow"));
        // The answer found no tab; the session it made must not stay logged on. An idle
        // session reports idle, one the engine does not know does not.
        QTRY_VERIFY_WITH_TIMEOUT(!Controller::instance()->isIdle(QStringLiteral("slow")), 5000);
    }
};

TARNWICK_TEST_MAIN(ConnectionFlowTest)
#include "ConnectionFlowTest.moc"
