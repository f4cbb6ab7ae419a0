// Failures explained in words, through the real engine against real pyftpdlib servers: the
// log-on box with the transcript under Details, a refused port, a failed task's row, the
// connection test dialog, the port 22 hint, and every cause the engine names having both
// languages' texts.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>
#include <memory>
#include <set>

#include "dialogs/FtpConfigWidget.h"
#include "dialogs/TestConnectionDialog.h"
#include "explorers/TaskTableModel.h"
#include "shell/Controller.h"
#include "shell/Explanations.h"
#include "shell/FailureCause.h"
#include "shell/MainWindow.h"
#include "shell/Translator.h"
#include "shell/tests/ModalAnswer.h"
#include "shell/tests/PyFtpd.h"
#include "shell/tests/TestHome.h"

namespace {

// Drives real log-ons, downloads and connection tests against a pyftpdlib server, started once in
// initTestCase, and checks the words each failure produces. The Controller singleton is shared by
// all tests. init resets it to English with empty settings, and cleanup logs every session off, so
// entries and sessions do not carry from one test to the next. logOnAndReadBox opens a saved entry
// in a throw-away main window, answers the error box it raises and copies that box's texts into a
// Shown record. everyCauseHasBothLanguages works without a server: it reads cause names out of the
// engine's header comment and checks each against explanationKeys() and both language tables.
constexpr int kWait = 30000;

// A loopback port nothing listens on: bound, then released.
int closedPort() {
    // Listening on port 0 lets the system pick a free loopback port, and closing the server frees
    // it again, so a connection to that port is refused. It returns 0 when listening fails, and
    // refusedPortNamesTheAddress checks for that.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const int port = probe.serverPort();
    probe.close();
    return port;
}

Translator::Table languageTable(int index) {
    // Index 0 selects the English resource and any other index the Chinese one. An unreadable
    // resource yields an empty table, which everyCauseHasBothLanguages rejects.
    QFile file(index == 0 ? QStringLiteral(":/lang/resources/lang/lang_us_en")
                          : QStringLiteral(":/lang/resources/lang/lang_zh_cn"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The whole file goes to Translator::parse split at line feeds. LocalisationTest shows that
    // parse trims a trailing carriage return from each line, so files with CRLF endings read the
    // same.
    return Translator::parse(QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')));
}

// The cause names the engine's interface lists after "The causes:".
QStringList causeNamesOfInterface() {
    // The header's path comes from a build macro. If the file cannot be opened, the list is empty
    // and the size check in everyCauseHasBothLanguages fails with an empty message.
    QFile header(QStringLiteral(TARNWICK_RAVLIN_H));
    if (!header.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(header.readAll());
    const qsizetype start = text.indexOf(QStringLiteral("The causes:"));
    // The block runs from the marker to the first comment closer after it. A missing marker or
    // closer yields an empty list rather than names from elsewhere in the header.
    const qsizetype end = text.indexOf(QStringLiteral("*/"), start);
    if (start < 0 || end < 0)
        return {};
    // Each match is a comment row that begins with a space, an asterisk and blanks, followed by a
    // quoted name of lower-case letters and hyphens. MultilineOption makes ^ match at every line
    // start, and group 1 is the name without its quotes.
    static const QRegularExpression row(QStringLiteral("^ \\*\\s+\"([a-z-]+)\""),
                                        QRegularExpression::MultilineOption);
    QStringList names;
    auto it = row.globalMatch(text.mid(start, end - start));
    while (it.hasNext())
        names << it.next().captured(1);
    return names;
}

}  // namespace

class FailureExplanationsTest : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    // _downloads is the download folder of every entry that entry() builds. _home is the folder
    // the shared server serves.
    QTemporaryDir _downloads;
    // Owns the shared server for the whole class. A port of 0 from it makes initTestCase skip
    // every test.
    std::unique_ptr<PyFtpd> _server;

    // Builds a plain entry for the loopback server with user tester. The default password is the
    // one the shared server accepts: failedTaskRowShowsTheExplanation logs on with it. Passing any
    // other password makes the log-on fail. dontPromptInsecureConnection is set, and every entry
    // downloads into _downloads.
    ServerSetting entry(const QString& name, int port,
                        const QString& password = QStringLiteral("secret")) {
        ServerSetting s;
        s.name = name;
        s.remoteHost = QStringLiteral("127.0.0.1");
        s.remotePort = port;
        s.user = QStringLiteral("tester");
        s.password = password;
        s.sslMode = 0;
        s.dontPromptInsecureConnection = true;
        s.downloadFolder = _downloads.path();
        return s;
    }

    // Holds what the single error box showed. boxes counts the boxes answered, so the wait in
    // logOnAndReadBox can end on the first one and fail if a second one arrives.
    struct Shown {
        int boxes = 0;
        QString title, text, informative, details;
    };

    // Opens the saved server in a main window and reads the error box its log-on brings.
    void logOnAndReadBox(const QString& name, Shown& shown) {
        // The window is local and is destroyed when this returns. The box must therefore be read,
        // and the tab closed, before the function ends.
        MainWindow window;
        window.show();
        // The answer is registered before openServer so that it is in place when the modal box
        // appears during the log-on.
        answerNextMessageBox([&shown](QMessageBox* box) {
            ++shown.boxes;
            shown.title = box->windowTitle();
            shown.text = box->text();
            shown.informative = box->informativeText();
            shown.details = box->detailedText();
            press(box, QMessageBox::Ok);
        });
        window.openServer(name);
        // QTRY_COMPARE_WITH_TIMEOUT polls until exactly one box has been counted, for up to kWait
        // (30 s). If two boxes come before the check, the count reads 2 and the comparison fails.
        QTRY_COMPARE_WITH_TIMEOUT(shown.boxes, 1, kWait);
        auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("tabs"));
        // A failed log-on closes its tab. Waiting for zero tabs ensures the window has finished
        // handling the failure before it is destroyed.
        QTRY_COMPARE(tabs->count(), 0);
    }

    // Whether any step reported: an engine without connection tests reports none.
    static bool stepsReported(QTreeWidget* steps) {
        // Column 1 holds each step's result text. Steps that never ran leave it empty, so a list
        // that is empty throughout means nothing was reported.
        for (int i = 0; i < steps->topLevelItemCount(); ++i) {
            if (!steps->topLevelItem(i)->text(1).isEmpty())
                return true;
        }
        return false;
    }

  private slots:
    void initTestCase() {
        // Gives the served folder one real file. The download test asks for /missing.txt, which is
        // not there.
        QFile file(_home.filePath(QStringLiteral("hello.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("hello\n");
        file.close();
        // The server serves _home. A QSKIP in initTestCase skips every test function of the class.
        _server = std::make_unique<PyFtpd>(_home.path());
        if (_server->port() == 0)
            QSKIP("pyftpdlib could not be started");
    }

    void init() {
        // Every test starts in English with default settings, so server entries saved by an
        // earlier test are gone.
        Translator::instance().setLanguage(0);
        Controller::instance()->saveSetting(Setting());
    }

    void cleanup() {
        try {
            // Logs off with the pattern "*". Any exception is swallowed, so cleanup cannot fail a
            // test that opened no session.
            Controller::instance()->logoff(QStringLiteral("*"));
        } catch (...) {
        }
    }

    // A cause the interface lists without words here would show as a bare failure.
    void everyCauseHasBothLanguages() {
        const QStringList names = causeNamesOfInterface();
        // 26 is the smallest count accepted. On failure, the message lists the names that were
        // found; an empty list means the header was not read.
        QVERIFY2(names.size() >= 26, qPrintable(names.join(QLatin1Char(' '))));
        // Index 0 is English and index 1 is Chinese, as languageTable maps them.
        const Translator::Table tables[] = {languageTable(0), languageTable(1)};
        for (const Translator::Table& table : tables)
            QVERIFY(!table.isEmpty());
        std::set<FailureCause::Cause> seen;
        for (const QString& name : names) {
            const FailureCause::Cause cause = FailureCause::causeFromName(name);
            // This round trip makes the name and the cause agree in both directions: the cause
            // found for the name must report that same name.
            QCOMPARE(FailureCause::causeName(cause), name);
            seen.insert(cause);
            const ExplanationKeys* keys = nullptr;
            // This is a linear search for the row of this cause. If no row matches, keys stays
            // null and the QVERIFY2 below fails with the cause's name.
            for (const ExplanationKeys& row : explanationKeys()) {
                if (row.cause == cause)
                    keys = &row;
            }
            QVERIFY2(keys, qPrintable(name));
            for (const Translator::Table& table : tables) {
                // Title, text and fix must all have non-blank text in both tables. A blank entry
                // would leave the failure shown without words.
                for (const char* key : {keys->titleKey, keys->textKey, keys->fixKey}) {
                    const QString text = table.value(QString::fromLatin1(key));
                    QVERIFY2(!text.trimmed().isEmpty(), key);
                    // Only the explanation names the address, proxy or code.
                    const bool placeholder =
                        key == keys->textKey && keys->argument != ExplanationKeys::Argument::None;
                    // Comparing contains() against placeholder checks both directions. A stray %1
                    // in a title, a fix or an argument-less text fails just as a missing %1 does.
                    QVERIFY2(text.contains(QStringLiteral("%1")) == placeholder, key);
                }
            }
        }
        // The program knows no cause the interface does not list.
        QCOMPARE(seen.size(), explanationKeys().size());
    }

    void wrongPasswordExplainedWithTranscript() {
        const QString wrong = QStringLiteral("Wr0ngPa55");
        Controller::instance()->addServerSetting(
            entry(QStringLiteral("wrong"), _server->port(), wrong));
        Shown shown;
        logOnAndReadBox(QStringLiteral("wrong"), shown);
        // pyftpdlib answers a wrong password after a pause, and the FEAT and TYPE sent behind
        // PASS before it: the refusal still reads as the refused password.
        QCOMPARE(shown.text, QStringLiteral("The server refused the user name or password."));
        QCOMPARE(shown.informative, QStringLiteral("Check them in the connection editor."));
        // The Details transcript marks commands with > and replies with <. USER, the masked PASS
        // and the 530 reply must all be there.
        QVERIFY2(shown.details.contains(QStringLiteral("> USER tester")),
                 qPrintable(shown.details));
        QVERIFY2(shown.details.contains(QStringLiteral("> PASS ****")), qPrintable(shown.details));
        QVERIFY2(shown.details.contains(QStringLiteral("< 530")), qPrintable(shown.details));
        // The literal wrong password must not appear anywhere in the transcript, only its mask.
        QVERIFY(!shown.details.contains(wrong));
    }

    void refusedPortNamesTheAddress_data() {
        QTest::addColumn<int>("language");
        // Each row's text carries %1, which is filled with the refused port after the port is
        // known.
        QTest::addColumn<QString>("expected");  // %1 the port
        QTest::newRow("English") << 0 << QStringLiteral("Nothing answers at 127.0.0.1:%1.");
        QTest::newRow("Chinese") << 1 << QStringLiteral("127.0.0.1:%1 上没有服务应答。");
    }

    void refusedPortNamesTheAddress() {
        QFETCH(int, language);
        QFETCH(QString, expected);
        const int port = closedPort();
        QVERIFY(port != 0);
        // The main window takes its language from the settings.
        Setting setting;
        setting.language = language;
        // The language is saved into the settings before the window is created, because
        // logOnAndReadBox builds its window afterwards and that window reads the language from
        // them.
        Controller::instance()->saveSetting(setting);
        Controller::instance()->addServerSetting(entry(QStringLiteral("closed"), port));
        Shown shown;
        logOnAndReadBox(QStringLiteral("closed"), shown);
        QCOMPARE(shown.text, expected.arg(port));
        // Only the explanation is compared word for word. The fix and the transcript need only be
        // present.
        QVERIFY(!shown.informative.isEmpty());
        QVERIFY(!shown.details.isEmpty());
    }

    void failedTaskRowShowsTheExplanation() {
        Controller* controller = Controller::instance();
        controller->addServerSetting(entry(QStringLiteral("srv"), _server->port()));
        // The spy exists before logon() so the event cannot be missed. The first argument of
        // logonEvent is the session name, which is empty on failure; the second is printed when
        // that happens.
        QSignalSpy logons(controller, &Controller::logonEvent);
        controller->logon(QStringLiteral("srv"));
        QTRY_COMPARE_WITH_TIMEOUT(logons.size(), 1, kWait);
        const QString session = logons.at(0).at(0).toString();
        QVERIFY2(!session.isEmpty(), qPrintable(logons.at(0).at(1).toString()));

        QSignalSpy updates(controller, &Controller::taskUpdateEvent);
        // The returned id picks this task's updates out of all taskUpdateEvent emissions.
        const QString id = controller->queueDownload(session, false, _downloads.path(),
                                                     QStringLiteral("/missing.txt"));
        TaskInfo last;
        // Each poll rescans every update seen so far and keeps the last finished one with this id.
        // The wait ends as soon as one exists, or fails after kWait.
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (const QList<QVariant>& update : updates) {
                    const auto ti = update.at(0).value<TaskInfo>();
                    if (ti.taskId == id && ti.finished())
                        last = ti;
                }
                return last.finished();
            },
            kWait));
        // A download of a file the server does not have must finish with an error text.
        QVERIFY(!last.error.isEmpty());

        // A Finished model with no parent is fed only this task, so the task lands in row 0.
        TaskTableModel finished(TaskTableModel::Finished, nullptr);
        finished.update(last);
        const QModelIndex result = finished.index(0, TaskTableModel::ResultColumn);
        // The result column shows the explanation of the engine's error, here a 550 reply. The
        // tooltip keeps the engine's own error text unchanged.
        QCOMPARE(finished.data(result, Qt::DisplayRole).toString(),
                 QStringLiteral("The server refused the request (reply 550)."));
        QCOMPARE(finished.data(result, Qt::ToolTipRole).toString(), last.error);
    }

    void testDialogPassesEveryStep() {
        // No start call is made: the test runs from the dialog's construction, and the spy waits
        // up to kWait for testEnded.
        TestConnectionDialog dialog(entry(QStringLiteral("srv"), _server->port()));
        QSignalSpy ended(&dialog, &TestConnectionDialog::testEnded);
        QVERIFY(ended.wait(kWait));
        auto* steps = dialog.findChild<QTreeWidget*>(QStringLiteral("steps"));
        if (!stepsReported(steps))
            QSKIP("the engine runs no connection tests");
        // There are 8 steps, and each must end with a result other than the empty string or the
        // in-progress "Running...".
        QCOMPARE(steps->topLevelItemCount(), 8);
        for (int i = 0; i < steps->topLevelItemCount(); ++i) {
            const QString result = steps->topLevelItem(i)->text(1);
            // Plain FTP skips TLS; every other step reports what it found.
            QVERIFY2(!result.isEmpty() && result != QStringLiteral("Running..."),
                     qPrintable(QStringLiteral("%1: %2").arg(i).arg(result)));
        }
        // Step 3 is the one that must report Skipped for this entry.
        QVERIFY(steps->topLevelItem(3)->text(1).startsWith(QStringLiteral("Skipped")));
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("resultTitle"))->text(),
                 QStringLiteral("All steps passed. This server entry works."));
        // Once the test has ended, Cancel is disabled.
        QVERIFY(!dialog.findChild<QPushButton*>(QStringLiteral("cancel"))->isEnabled());
    }

    void testDialogExplainsTheFirstFailure() {
        const QString wrong = QStringLiteral("Wr0ngPa55");
        TestConnectionDialog dialog(entry(QStringLiteral("srv"), _server->port(), wrong));
        QSignalSpy ended(&dialog, &TestConnectionDialog::testEnded);
        QVERIFY(ended.wait(kWait));
        if (!stepsReported(dialog.findChild<QTreeWidget*>(QStringLiteral("steps"))))
            QSKIP("the engine runs no connection tests");
        // The result label joins the explanation and the fix with a line feed.
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("result"))->text(),
                 QStringLiteral("The server refused the user name or password.\n"
                                "Check them in the connection editor."));
        auto* steps = dialog.findChild<QTreeWidget*>(QStringLiteral("steps"));
        // Step 4 is the log-on, the step the wrong password fails. Step 6 must be empty or
        // skipped.
        QCOMPARE(steps->topLevelItem(4)->text(1), QStringLiteral("Log-on refused"));
        // The steps after the failure did not run.
        QVERIFY(steps->topLevelItem(6)->text(1).isEmpty() ||
                steps->topLevelItem(6)->text(1).startsWith(QStringLiteral("Skipped")));
        auto* details = dialog.findChild<QPlainTextEdit*>(QStringLiteral("details"));
        // The transcript stays hidden until detailsButton is clicked. It then shows the masked
        // PASS line and never the password itself.
        QVERIFY(details->isHidden());
        dialog.findChild<QPushButton*>(QStringLiteral("detailsButton"))->click();
        QVERIFY(!details->isHidden());
        QVERIFY(details->toPlainText().contains(QStringLiteral("> PASS ****")));
        QVERIFY(!details->toPlainText().contains(wrong));
    }

    void testDialogCancelEndsPromptly() {
        // Every log-on waits 20 s: the test is in the log-on step when it is cancelled.
        QTemporaryDir slowHome;
        // The second argument gives the log-on delay. slowHome is declared first, so it outlives
        // the server that serves it.
        PyFtpd slow(slowHome.path(), 20.0);
        QVERIFY(slow.port() != 0);
        TestConnectionDialog dialog(entry(QStringLiteral("slow"), slow.port()));
        dialog.show();
        auto* steps = dialog.findChild<QTreeWidget*>(QStringLiteral("steps"));
        QSignalSpy done(&dialog, &TestConnectionDialog::testEnded);
        // The wait ends when step 4 shows Running..., or earlier if the whole test ended, as it
        // does with an engine that runs no connection tests.
        QTRY_VERIFY_WITH_TIMEOUT(
            steps->topLevelItem(4)->text(1) == QStringLiteral("Running...") || done.size() > 0,
            kWait);
        if (done.size() > 0 && !stepsReported(steps))
            QSKIP("the engine runs no connection tests");
        // If the test ended early while steps were reported, step 4 is not running and this
        // comparison fails.
        QCOMPARE(steps->topLevelItem(4)->text(1), QStringLiteral("Running..."));
        // A fresh spy counts only the testEnded emission that follows the cancel.
        QSignalSpy ended(&dialog, &TestConnectionDialog::testEnded);
        QElapsedTimer clock;
        clock.start();
        dialog.findChild<QPushButton*>(QStringLiteral("cancel"))->click();
        QVERIFY(ended.wait(kWait));
        // Well before the server would have answered.
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
        // After a cancel, the title reports the cancellation rather than a failed step.
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("resultTitle"))->text(),
                 QStringLiteral("The test was cancelled."));
    }

    void port22Hint() {
        FtpConfigWidget form;
        form.show();
        auto* port = form.findChild<QSpinBox*>(QStringLiteral("port"));
        auto* hint = form.findChild<QLabel*>(QStringLiteral("portHint"));
        QVERIFY(!hint->isVisible());
        // The hint follows the spin box at once: each check comes right after setValue, with no
        // event processing in between.
        port->setValue(22);
        QVERIFY(hint->isVisible());
        QVERIFY(hint->text().startsWith(QStringLiteral("Port 22 is usually SFTP (SSH).")));
        port->setValue(21);
        QVERIFY(!hint->isVisible());
        ServerSetting ssh = entry(QStringLiteral("ssh"), 22);
        // Loading an entry whose port is 22 shows the hint as well, so loading an entry runs the
        // same check as typing the port.
        form.showServerSetting(ssh, true);
        QVERIFY(hint->isVisible());
    }
};

TARNWICK_TEST_MAIN(FailureExplanationsTest)
#include "FailureExplanationsTest.moc"
