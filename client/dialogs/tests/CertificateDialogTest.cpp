// The certificate prompt: the dialog's answers, and the main window trusting a real FTPS
// server's certificate once or always.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QtTest>
#include <memory>

#include "dialogs/CertificateDialog.h"
#include "explorers/ExplorerTab.h"
#include "shell/Controller.h"
#include "shell/MainWindow.h"
#include "shell/Translator.h"
#include "shell/tests/CertificateErrors.h"
#include "shell/tests/ModalAnswer.h"
#include "shell/tests/TestHome.h"

namespace {

// Milliseconds that each wait below gives a logon, a dialog or a tab change before the check
// fails.
constexpr int kWait = 30000;

// How the engine's certificate errors begin; the wrapper's test reads every form of them.
constexpr char kNotTrusted[] = "certificate not trusted: ";
// Passed to certError along with a certificate object to build the logon error text that
// CertificateProblem::fromLogonError parses.
constexpr char kChanged[] = "certificate changed: ";

using testcerts::certError;
using testcerts::certificate;
using testcerts::kOtherSha;
using testcerts::kSha;

QString labelText(QWidget* dialog, const char* name) {
    auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<none>");
}

// The engine tests' FTP server fixture in explicit-TLS mode, with a certificate from a CA
// made for this run that no trust store knows.
class TlsServer {
  public:
    // Starts the fixture script and reads its first output line, a JSON object with port, user and
    // password. The wait ends when a line arrives, when the process exits or after sixty seconds;
    // without a line the reply is empty and port stays 0, which the tests turn into a skip.
    TlsServer() {
        _process.setProgram(QStringLiteral("/usr/bin/python3"));
        _process.setArguments({QStringLiteral(TARNWICK_FTP_FIXTURES_DIR "/ftpserver.py"),
                               QStringLiteral("start"), QStringLiteral("pyftpdlib"),
                               QStringLiteral("--mode"), QStringLiteral("explicit")});
        // The script's error output is forwarded, so its failures appear in the test log.
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start();
        QDeadlineTimer deadline(60000);
        while (!_process.canReadLine() && _process.state() != QProcess::NotRunning &&
               !deadline.hasExpired())
            _process.waitForReadyRead(1000);
        const QJsonObject reply = QJsonDocument::fromJson(_process.readLine()).object();
        port = reply.value(QStringLiteral("port")).toInt();
        user = reply.value(QStringLiteral("user")).toString();
        password = reply.value(QStringLiteral("password")).toString();
    }
    // Closes the script's input and gives it ten seconds to exit; only if it is still running is
    // it terminated, with five more seconds to finish.
    ~TlsServer() {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(10000)) {
            _process.terminate();
            _process.waitForFinished(5000);
        }
    }
    // Not copyable, since each instance owns its own server process.
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int port = 0;
    QString user;
    QString password;

  private:
    QProcess _process;
};

}  // namespace

class CertificateDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TlsServer> _server;
    // Reset in cleanup and made anew for each phase, so each logon starts in a fresh window.
    std::unique_ptr<MainWindow> _window;

    QTabWidget* tabs() { return _window->findChild<QTabWidget*>(QStringLiteral("tabs")); }

    // Reads the saved settings file and finds the first TrustedCertSha256 string by a text search
    // over the re-serialized JSON, wherever the key sits in the tree. Returns "<unreadable>" when
    // the file can't be opened and "<missing>" without the key; an empty pin yields an empty
    // string.
    QString storedPin() {
        QFile file(Controller::settingsFilePath());
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("<unreadable>");
        const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        const QByteArray json = QJsonDocument(root).toJson();
        const qsizetype at = json.indexOf("\"TrustedCertSha256\"");
        if (at < 0)
            return QStringLiteral("<missing>");
        // For "TrustedCertSha256": "ab" it finds the colon after the key, then the quote after
        // that, and takes the text up to the next quote, giving "ab".
        const qsizetype start = json.indexOf('"', json.indexOf(':', at)) + 1;
        return QString::fromUtf8(json.mid(start, json.indexOf('"', start) - start));
    }

    // Saves settings holding only this one entry, nas, aimed at the fixture server; an empty pin
    // means no certificate is trusted yet.
    void addServer(const QString& pin = QString()) {
        Setting setting;
        ServerSetting s;
        s.name = QStringLiteral("nas");
        s.remoteHost = QStringLiteral("127.0.0.1");
        s.remotePort = _server->port;
        s.user = _server->user;
        s.password = _server->password;
        s.sslMode = 2;  // explicit TLS required
        s.downloadFolder = QDir::tempPath();
        s.trustedCertSha256 = pin;
        setting.servers.insert(s.name, s);
        Controller::instance()->saveSetting(setting);
    }

    // Opens the server, answers the certificate dialog with the button named button and
    // returns what the dialog showed (its fingerprint, or "<no dialog>").
    QString openAndAnswer(const char* button, QString* trustedBefore = nullptr) {
        // Sentinel kept when no certificate dialog is answered.
        QString shown = QStringLiteral("<no dialog>");
        // The queued answer captures shown and trustedBefore by reference and clicks the named
        // button.
        const QPointer<QTimer> answering =
            answerNextDialog<CertificateDialog>([&](CertificateDialog* dialog) {
                shown = labelText(dialog, "fingerprintValue");
                if (trustedBefore)
                    *trustedBefore = labelText(dialog, "trustedFingerprintValue");
                dialog->findChild<QPushButton*>(QString::fromLatin1(button))->click();
            });
        _window->openServer(QStringLiteral("nas"));
        // A logon that asks nothing ends with the tab logged on.
        (void)QTest::qWaitFor(
            [&] {
                // widget(0) is null until the tab exists, hence the cast check before the session
                // name is read.
                auto* tab = qobject_cast<ExplorerTab*>(tabs()->widget(0));
                return shown != QStringLiteral("<no dialog>") ||
                       (tab && !tab->sessionName().isEmpty() &&
                        tab->sessionName() != QStringLiteral("Connecting"));
            },
            kWait);
        // Its answer refers to this call's locals: it must not wait for a later dialog.
        if (answering)
            delete answering.data();
        return shown;
    }

    // Whether the one tab is logged on and shows the server's listing.
    bool loggedOn() {
        // Needs exactly one tab, an ExplorerTab, whose session name is non-empty and no longer
        // Connecting, within kWait.
        return QTest::qWaitFor(
            [this] {
                auto* tab = qobject_cast<ExplorerTab*>(tabs()->widget(0));
                return tabs()->count() == 1 && tab &&
                       tab->sessionName() != QStringLiteral("Connecting") &&
                       !tab->sessionName().isEmpty();
            },
            kWait);
    }

  private slots:
    // Sets one fixed language for every test, so the compared titles and labels don't depend on
    // the machine.
    void initTestCase() { Translator::instance().setLanguage(0); }

    // Destroys the window, then asks the controller to log off "*", ignoring any exception so
    // cleanup never fails a test.
    void cleanup() {
        _window.reset();
        try {
            Controller::instance()->logoff(QStringLiteral("*"));
        } catch (...) {
        }
    }

    void fingerprintInGroups() {
        // Pairs are upper-cased and joined by colons: a 64-character hex SHA-256 gives 32 pairs
        // and 31 colons, 95 characters.
        QCOMPARE(groupedFingerprint(QStringLiteral("0a1b2c")), QStringLiteral("0A:1B:2C"));
        QCOMPARE(groupedFingerprint(kSha).size(), 64 + 31);
    }

    void untrustedDialogShowsTheCertificate() {
        const auto problem =
            CertificateProblem::fromLogonError(certError(kNotTrusted, certificate()));
        CertificateDialog dialog(nullptr, *problem);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Unknown certificate"));
        QCOMPARE(labelText(&dialog, "fingerprintValue"), groupedFingerprint(kSha));
        QCOMPARE(labelText(&dialog, "subjectValue"), QStringLiteral("CN=nas.local,O=Home"));
        QCOMPARE(labelText(&dialog, "hostValue"), QStringLiteral("127.0.0.1"));
        QCOMPARE(labelText(&dialog, "validityValue"),
                 QStringLiteral("from 2026-01-02 03:04:05 UTC to 2027-01-02 03:04:05 UTC"));
        QVERIFY(labelText(&dialog, "reasonValue").contains(QStringLiteral("self-signed")));
        QCOMPARE(labelText(&dialog, "trustedFingerprintValue"), QStringLiteral("<none>"));
        QVERIFY(dialog.findChild<QPushButton*>("trustOnce")->isDefault());

        // A cause without its own text keeps the TLS layer's words; subjects stay plain text.
        QJsonObject odd = certificate();
        // A code and reason the dialog has no text of its own for; the subject carries markup that
        // must show literally.
        odd["code"] = 26;
        odd["reason"] = "unsupported certificate purpose";
        odd["subject"] = "CN=<b>x</b>";
        CertificateDialog other(nullptr,
                                *CertificateProblem::fromLogonError(certError(kNotTrusted, odd)));
        QCOMPARE(labelText(&other, "reasonValue"),
                 QStringLiteral("unsupported certificate purpose"));
        QCOMPARE(other.findChild<QLabel*>("subjectValue")->textFormat(), Qt::PlainText);
    }

    // Each row pairs a button's object name with the Answer that click must leave in the dialog.
    void theThreeAnswers_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("answer");
        QTest::newRow("once") << "trustOnce" << int(CertificateDialog::Answer::TrustOnce);
        QTest::newRow("always") << "trustAlways" << int(CertificateDialog::Answer::TrustAlways);
        QTest::newRow("cancel") << "cancel" << int(CertificateDialog::Answer::Cancel);
    }

    void theThreeAnswers() {
        QFETCH(QString, button);
        QFETCH(int, answer);
        const auto problem =
            CertificateProblem::fromLogonError(certError(kNotTrusted, certificate()));
        CertificateDialog dialog(nullptr, *problem);
        answerNextDialog<CertificateDialog>(
            [&](CertificateDialog* shown) { shown->findChild<QPushButton*>(button)->click(); });
        // exec runs its own event loop, and the queued answer clicks the button from inside it.
        const int result = dialog.exec();
        QCOMPARE(int(dialog.answer()), answer);
        // Only Cancel rejects; both trust answers accept.
        QCOMPARE(result, answer == int(CertificateDialog::Answer::Cancel) ? int(QDialog::Rejected)
                                                                          : int(QDialog::Accepted));
    }

    void changedCertificateWarnsAndDefaultsToCancel() {
        QJsonObject changed = certificate();
        // A trustedSha256 with another hash turns the problem into a changed certificate, so the
        // dialog shows both fingerprints.
        changed["trustedSha256"] = kOtherSha;
        const auto problem = CertificateProblem::fromLogonError(certError(kChanged, changed));
        CertificateDialog dialog(nullptr, *problem);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Certificate changed"));
        QVERIFY(labelText(&dialog, "headline").contains(QStringLiteral("has changed")));
        QCOMPARE(labelText(&dialog, "fingerprintValue"), groupedFingerprint(kSha));
        QCOMPARE(labelText(&dialog, "trustedFingerprintValue"), groupedFingerprint(kOtherSha));
        // A changed certificate offers no trust-once button.
        QVERIFY(!dialog.findChild<QPushButton*>("trustOnce"));
        QVERIFY(dialog.findChild<QPushButton*>("cancel")->isDefault());

        // Enter takes the default: the changed certificate stays untrusted.
        answerNextDialog<CertificateDialog>(
            [](CertificateDialog* shown) { QTest::keyClick(shown, Qt::Key_Return); });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        QCOMPARE(dialog.answer(), CertificateDialog::Answer::Cancel);

        // The same dialog is run again: trust always is still offered and accepts.
        answerNextDialog<CertificateDialog>([](CertificateDialog* shown) {
            shown->findChild<QPushButton*>("trustAlways")->click();
        });
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QCOMPARE(dialog.answer(), CertificateDialog::Answer::TrustAlways);
    }

    // The fingerprint trusted once goes with the logon alone: saves while that logon runs
    // write the entry as it is (no pin), and nothing is put back afterwards.
    void savesDuringATrustedOnceLogonKeepNoPin() {
        _server = std::make_unique<TlsServer>();
        if (_server->port == 0)
            QSKIP("the FTPS fixture server could not be started");
        addServer();
        Controller* controller = Controller::instance();
        // In each logonEvent, argument 1 is the error text and argument 2 the logon's id, as the
        // checks below read them.
        QSignalSpy logons(controller, &Controller::logonEvent);
        controller->logon(QStringLiteral("nas"));
        QTRY_COMPARE_WITH_TIMEOUT(logons.size(), 1, kWait);
        const auto problem = CertificateProblem::fromLogonError(logons[0][1].toString());
        QVERIFY2(problem, qPrintable(logons[0][1].toString()));

        // Logs on again with the fingerprint as a one-time answer; the returned id names its
        // logonEvent.
        const quint64 once = controller->logon(QStringLiteral("nas"), problem->sha256);
        int saves = 0;
        QDeadlineTimer deadline(kWait);
        // Saves the loaded settings every 5 ms until the second logon ends, so saves happen while
        // the trusted-once logon runs.
        while (logons.size() < 2 && !deadline.hasExpired()) {
            controller->saveSetting(controller->loadSetting());
            ++saves;
            QTest::qWait(5);
        }
        QCOMPARE(logons.size(), 2);
        // The second event belongs to the trusted-once logon and carries no error.
        QCOMPARE(logons[1][2].toULongLong(), once);
        QCOMPARE(logons[1][1].toString(), QString());
        QVERIFY(saves > 0);
        QCOMPARE(storedPin(), QString());
        QCOMPARE(controller->serverSetting("nas").trustedCertSha256, QString());

        // The next logon without the answer is refused again.
        controller->logon(QStringLiteral("nas"));
        QTRY_COMPARE_WITH_TIMEOUT(logons.size(), 3, kWait);
        QVERIFY(CertificateProblem::fromLogonError(logons[2][1].toString()));
    }

    // One fixture run, four phases on fresh windows: cancel, trust once, trust always, then a
    // stored pin that doesn't match.
    void realServerTrustedOnceAlwaysOrNot() {
        _server = std::make_unique<TlsServer>();
        if (_server->port == 0)
            QSKIP("the FTPS fixture server could not be started");
        _window = std::make_unique<MainWindow>();
        _window->show();

        // Cancel: the tab goes and nothing is stored.
        addServer();
        const QString fingerprint = openAndAnswer("cancel");
        // The grouped form of a 64-character hash, as in fingerprintInGroups.
        QCOMPARE(fingerprint.size(), 64 + 31);
        QTRY_COMPARE_WITH_TIMEOUT(tabs()->count(), 0, kWait);
        QCOMPARE(storedPin(), QString());

        // Once: logged on, but neither the file nor the settings keep the fingerprint.
        QCOMPARE(openAndAnswer("trustOnce"), fingerprint);
        QVERIFY(loggedOn());
        QCOMPARE(storedPin(), QString());
        QCOMPARE(Controller::instance()->serverSetting("nas").trustedCertSha256, QString());
        // Drops the window and sessions between phases; the settings file stays as it is.
        cleanup();

        // Always: stored, and the next logon asks nothing.
        _window = std::make_unique<MainWindow>();
        _window->show();
        QCOMPARE(openAndAnswer("trustAlways"), fingerprint);
        QVERIFY(loggedOn());
        const QString stored = storedPin();
        // The stored pin is ungrouped hex; grouping it must give what the dialog showed.
        QCOMPARE(groupedFingerprint(stored), fingerprint);
        QCOMPARE(Controller::instance()->serverSetting("nas").trustedCertSha256, stored);
        cleanup();
        _window = std::make_unique<MainWindow>();
        _window->show();
        // With the pin stored no dialog appears, so the cancel answer is never used and the
        // sentinel comes back.
        QCOMPARE(openAndAnswer("cancel"), QStringLiteral("<no dialog>"));
        QVERIFY(loggedOn());
        cleanup();

        // Another pin: the warning shows both; accepting it stores the server's one.
        addServer(kOtherSha);
        _window = std::make_unique<MainWindow>();
        _window->show();
        QString before;
        QCOMPARE(openAndAnswer("trustAlways", &before), fingerprint);
        QCOMPARE(before, groupedFingerprint(kOtherSha));
        QVERIFY(loggedOn());
        // Trust always replaces the stale pin with the same value the always phase saved.
        QCOMPARE(storedPin(), stored);
    }
};

TARNWICK_TEST_MAIN(CertificateDialogTest)
#include "CertificateDialogTest.moc"
