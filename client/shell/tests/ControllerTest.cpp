// The Controller against the real engine, with its settings file in a temporary home.
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include "shell/Controller.h"
#include "shell/MyException.h"
#include "shell/tests/TestHome.h"

namespace {

// Builds a server record with every field set away from what `serverSetting` returns for an
// unknown name (port 21, SSL mode 3, five connections, keep-alive 60). A wrong or dropped field
// therefore shows up in the equality checks. The password holds a colon, a space and escaped
// bytes, so the round trip also covers such characters.
ServerSetting server(const QString& name) {
    ServerSetting s;
    s.name = name;
    s.user = QStringLiteral("user");
    s.password = QStringLiteral("pa:ss \xe2\x9c\x93");
    s.remoteHost = QStringLiteral("127.0.0.1");
    s.remotePort = 2121;
    s.sslMode = 0;
    s.downloadFolder = QStringLiteral("/tmp/down");
    s.dontPromptInsecureConnection = true;
    s.activeMode = true;
    s.preserveFileTime = true;
    s.maxConnCnt = 3;
    s.keepAlive = 30;
    s.useProxy = true;
    s.proxyHost = QStringLiteral("127.0.0.2");
    s.proxyPort = 1080;
    s.proxyUser = QStringLiteral("proxy");
    s.proxyPassword = QStringLiteral("proxy secret");
    return s;
}

// Runs `call` and passes only if it throws a `MyException` with code -1 and exactly `text`.
// `QFAIL` returns from this helper, not from the calling test, so statements after an
// `expectThrows` still run even when nothing was thrown.
template <typename F>
void expectThrows(F&& call, const QString& text) {
    try {
        call();
        QFAIL("no MyException");
    } catch (const MyException& e) {
        QCOMPARE(e.errorCode, -1);
        QCOMPARE(e.errorText, text);
    }
}

}  // namespace

class ControllerTest : public QObject {
    Q_OBJECT

  private slots:
    // Every test uses this one shared `Controller`, so settings and signals carry over from test
    // to test. This is why the tests below reset the settings with an empty `Setting` when they
    // finish.
    void initTestCase() { QVERIFY(Controller::instance() != nullptr); }

    void settingsFileIsCreatedInTheConfigFolder() {
        const QString path = Controller::settingsFilePath();
        // The path must lie under the current HOME and end in the application folder.
        // `configFolderThatCannotBeCreated` relies on this when it points HOME somewhere else.
        QVERIFY(path.startsWith(qEnvironmentVariable("HOME")));
        QVERIFY(path.endsWith(QStringLiteral("/Tarnwick FTP/FtpClient.json")));
        QVERIFY(QFile::exists(path));
    }

    // HOME is pointed at an ordinary file, so no config folder can be created beneath it and
    // `settingsFilePath` must throw. The old HOME is put back afterwards, so later tests find
    // their settings again.
    void configFolderThatCannotBeCreated() {
        const QByteArray home = qgetenv("HOME");
        QTemporaryFile notAFolder;
        QVERIFY(notAFolder.open());
        qputenv("HOME", notAFolder.fileName().toUtf8());
        expectThrows([] { Controller::settingsFilePath(); },
                     QStringLiteral("Failed to create AppConfigLocation"));
        qputenv("HOME", home);
    }

    void settingsRoundTripThroughEngineAndFile() {
        Controller* controller = Controller::instance();
        Setting setting;
        setting.servers.insert(QStringLiteral("alpha"), server(QStringLiteral("alpha")));
        setting.servers.insert(QStringLiteral("\xe6\x9c\x8d\xe5\x8a\xa1"),
                               server(QStringLiteral("\xe6\x9c\x8d\xe5\x8a\xa1")));
        setting.language = 7;
        setting.logLevel = 3;
        setting.logFolder = QStringLiteral("/tmp/tarnwick-logs");
        setting.connectTimeout = 11;
        setting.readTimeout = 12;
        setting.fileSizeFormat = 1;
        setting.fileSizePrecision = 3;
        controller->saveSetting(setting);

        // Language 7 comes back as 1; the file check below shows it was written as "Chinese".
        // Setting the expected value to 1 then lets one `==` compare every other field and both
        // servers.
        Setting loaded = controller->loadSetting();
        QCOMPARE(loaded.language, 1);
        setting.language = 1;
        QVERIFY(loaded == setting);
        // Checked on its own because `ServerSetting`'s `==` ignores this flag (see
        // `recordEquality`), so the comparison above would not catch its loss.
        QCOMPARE(loaded.servers.value("alpha").dontPromptInsecureConnection, true);

        // What reached the file: any other language is written as "Chinese"; no password in
        // clear; and a fresh engine reads the same servers back.
        QFile file(Controller::settingsFilePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray json = file.readAll();
        QCOMPARE(QJsonDocument::fromJson(json).object().value("Language").toString(),
                 QStringLiteral("Chinese"));
        // The raw JSON bytes must not contain the proxy password as typed.
        QVERIFY(!json.contains("proxy secret"));
        // A separate engine reading the same file shows that what was written can be parsed on its
        // own. A return of 0 is taken as success, and both servers plus the log folder must be
        // present.
        api::CRavlin fresh(nullptr);
        QCOMPARE(fresh.doLoadSetting(Controller::settingsFilePath().toStdString()), 0);
        QCOMPARE(fresh.ftpConfigs().count(), 2);
        QCOMPARE(fresh.logConfigs().logFolder(), std::string("/tmp/tarnwick-logs"));

        // Language 0 is saved back so that later tests and any reload see the default;
        // `languageIndex` must reflect the save at once.
        setting.language = 0;
        controller->saveSetting(setting);
        QCOMPARE(controller->languageIndex(), 0);
    }

    void serverOperations() {
        Controller* controller = Controller::instance();
        controller->saveSetting(Setting());
        QVERIFY(controller->serverSettings().isEmpty());

        // Asking for a name that is not stored yields a default record rather than an error.
        const ServerSetting missing = controller->serverSetting(QStringLiteral("nope"));
        QCOMPARE(missing.remotePort, 21);
        QCOMPARE(missing.sslMode, 3);
        QCOMPARE(missing.maxConnCnt, 5);
        QCOMPARE(missing.keepAlive, 60);

        controller->addServerSetting(server(QStringLiteral("one")));
        ServerSetting changed = server(QStringLiteral("one"));
        changed.remotePort = 990;
        // Adding under an existing name replaces that entry. After "one", "one" again and "two"
        // there are 2 entries, and "one" has port 990.
        controller->addServerSetting(changed);
        controller->addServerSetting(server(QStringLiteral("two")));
        QCOMPARE(controller->serverSettings().size(), 2);
        QCOMPARE(controller->serverSetting(QStringLiteral("one")).remotePort, 990);
        controller->deleteServerSetting(QStringLiteral("one"));
        // Deleting a name that is not stored is expected to be a silent no-op.
        controller->deleteServerSetting(QStringLiteral("not there"));
        QCOMPARE(controller->serverSettings().keys(), QStringList{QStringLiteral("two")});
        controller->saveSetting(Setting());
    }

    void recordEquality() {
        ServerSetting a = server(QStringLiteral("a"));
        ServerSetting b = a;
        // Toggling `dontPromptInsecureConnection` leaves the records equal, so `==` skips that
        // field. The proxy password and the name (compared case-sensitively, "a" against "A") do
        // count.
        b.dontPromptInsecureConnection = !a.dontPromptInsecureConnection;
        QVERIFY(a == b);
        b.proxyPassword = QStringLiteral("other");
        QVERIFY(!(a == b));
        b = a;
        b.name = QStringLiteral("A");
        QVERIFY(!(a == b));

        Setting x;
        Setting y;
        x.servers.insert("a", a);
        y.servers.insert("a", a);
        QVERIFY(x == y);
        // `Setting`'s `==` compares the server map, so one extra entry makes the two differ.
        // Likewise `fileSizePrecision` counts on its own.
        y.servers.insert("b", a);
        QVERIFY(!(x == y));
        y = x;
        y.fileSizePrecision = 4;
        QVERIFY(!(x == y));
    }

    void logLinesAreBatchedPerSession() {
        Controller* controller = Controller::instance();
        QSignalSpy logs(controller, &Controller::logEvent);
        // Lines are held per session until `onTimer`, and each line gets a trailing newline. Here
        // s1 collects "one\ntwo\nthree\n" as a single signal, and s2 collects "other\n".
        controller->onLog("s1", "one");
        controller->onLog("s2", "other");
        controller->onLog("s1", "two");
        controller->onLog("s1", "three");
        controller->onTimer();
        QCOMPARE(logs.size(), 2);
        QCOMPARE(logs[0], (QVariantList{"s1", "one\ntwo\nthree\n"}));
        QCOMPARE(logs[1], (QVariantList{"s2", "other\n"}));

        // A tick with nothing new logged emits nothing, so batches are cleared once they are sent.
        controller->onTimer();
        QCOMPARE(logs.size(), 2);  // flushed batches are not sent again
    }

    void logLinesFromEngineThreads() {
        Controller* controller = Controller::instance();
        QSignalSpy logs(controller, &Controller::logEvent);
        std::vector<std::thread> threads;
        // Four threads each log 250 lines into one session at the same time. One flush must then
        // deliver exactly 1000 "x\n" lines, so no concurrent line may be lost or split into
        // another batch.
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([controller] {
                for (int i = 0; i < 250; ++i)
                    controller->onLog("busy", "x");
            });
        }
        for (auto& thread : threads)
            thread.join();
        controller->onTimer();
        QCOMPARE(logs.size(), 1);
        QCOMPARE(logs[0][1].toString(), QString("x\n").repeated(1000));
    }

    void speedTexts_data() {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("download");
        QTest::addColumn<QString>("upload");
        // The engine text is "upload,download". Each part is right-aligned to 12 characters: "0.00
        // B/s" (8) gets 4 spaces and "1.00 KB/s" (9) gets 3.
        QTest::newRow("both") << "1.00 KB/s,0.00 B/s"
                              << "    0.00 B/s"
                              << "   1.00 KB/s";
        // Parts longer than 12 characters, such as the 13-character "12345.67 MB/s", are returned
        // as they are, not cut.
        QTest::newRow("long text unchanged") << "1023.99 KB/s,12345.67 MB/s"
                                             << "12345.67 MB/s"
                                             << "1023.99 KB/s";
        // A missing second part or an empty text falls back to "0.00 B/s", padded the same way.
        QTest::newRow("missing download") << "2.00 MB/s"
                                          << "    0.00 B/s"
                                          << "   2.00 MB/s";
        QTest::newRow("no text") << ""
                                 << "    0.00 B/s"
                                 << "    0.00 B/s";
    }

    void speedTexts() {
        QFETCH(QString, engine);
        QFETCH(QString, download);
        QFETCH(QString, upload);
        const auto [down, up] = Controller::speedTexts(engine);
        QCOMPARE(down, download);
        QCOMPARE(up, upload);
    }

    void timerPollsTheSpeeds() {
        QSignalSpy speeds(Controller::instance(), &Controller::speedEvent);
        Controller::instance()->onTimer();
        QCOMPARE(speeds.size(), 1);
        // One tick polls the engine once. With no transfers running, both texts are expected to
        // fit and be padded to exactly 12 characters.
        QCOMPARE(speeds[0][0].toString().size(), 12);
        QCOMPARE(speeds[0][1].toString().size(), 12);
    }

    void taskUpdatesBecomeTaskInfo() {
        Controller* controller = Controller::instance();
        TaskInfo received;
        // A direct connection makes `received` be filled inside `onTaskUpdate`, before the checks
        // below run.
        auto connection = connect(
            controller, &Controller::taskUpdateEvent, this,
            [&](const TaskInfo& ti) { received = ti; }, Qt::DirectConnection);
        // A null local path becomes an empty `QString`, and a null verification becomes empty.
        // Percent -1 with `NotReported` reads as "Pending" and active, and a total of -1 is kept
        // as it is.
        controller->onTaskUpdate("s", "id", TaskKind::UploadFile, nullptr, "/r", -1, 5, 6, "",
                                 TaskState::NotReported, 10, 0, 0, -1, nullptr, "");
        QCOMPARE(received.sessionName, QStringLiteral("s"));
        QCOMPARE(received.localPath, QString());
        QCOMPARE(received.remotePath, QStringLiteral("/r"));
        QCOMPARE(received.uploadSpeed, int64_t{5});
        QCOMPARE(received.statusText(), QStringLiteral("Pending"));
        QVERIFY(received.active());
        QCOMPARE(received.bytesTotal, int64_t{-1});
        QVERIFY(received.verification.isEmpty());
        // Byte counts of 6 and 7 billion exceed 32 bits; they must arrive unchanged as `int64_t`.
        // The cause JSON is passed on verbatim.
        controller->onTaskUpdate("s", "id", TaskKind::DownloadFile, "/l", "/r", 100, 0, 0,
                                 "ftp: broken", TaskState::Ended, 10, 20, 6'000'000'000,
                                 7'000'000'000, "", R"({"cause":"connection-lost"})");
        QCOMPARE(received.error, QStringLiteral("ftp: broken"));
        QCOMPARE(received.bytesDone, int64_t{6'000'000'000});
        QCOMPARE(received.bytesTotal, int64_t{7'000'000'000});
        QCOMPARE(received.errorCause, QStringLiteral(R"({"cause":"connection-lost"})"));
        QVERIFY(received.finished());
        disconnect(connection);
    }

    void statusTexts_data() {
        QTest::addColumn<TaskKind>("type");
        QTest::addColumn<int>("percent");
        QTest::addColumn<TaskState>("state");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("text");
        // An error text is shown in place of any state text, even at 50 percent.
        QTest::newRow("error first")
            << TaskKind::DownloadFolder << 50 << TaskState::Ended << "no space"
            << "no space";
        QTest::newRow("finished") << TaskKind::UploadFolder << 100 << TaskState::Ended << ""
                                  << "Finished";
        QTest::newRow("pending") << TaskKind::DownloadFolder << -1 << TaskState::NotReported << ""
                                 << "Pending";
        QTest::newRow("download") << TaskKind::DownloadFile << 5 << TaskState::Running << ""
                                  << "Downloading";
        QTest::newRow("upload") << TaskKind::UploadFile << 5 << TaskState::Running << ""
                                << "Uploading";
        QTest::newRow("delete") << TaskKind::Delete << 0 << TaskState::Running << ""
                                << "Deleting";
        // A running task of unknown kind has no status text.
        QTest::newRow("unknown type") << TaskKind::Unknown << 0 << TaskState::Running << ""
                                      << "";
    }

    void statusTexts() {
        QFETCH(TaskKind, type);
        QFETCH(int, percent);
        QFETCH(TaskState, state);
        QFETCH(QString, error);
        QFETCH(QString, text);
        TaskInfo info;
        info.type = type;
        info.percent = percent;
        info.state = state;
        info.error = error;
        QCOMPARE(info.statusText(), text);
    }

    void failingLogonAndListingReportTheEngineError() {
        Controller* controller = Controller::instance();
        QSignalSpy logons(controller, &Controller::logonEvent);
        // Logon runs on a worker and reports through `logonEvent`. An unknown server gives an
        // empty session name and an error naming the server.
        controller->logon(QStringLiteral("no such server"));
        // The worker may finish before the spy starts waiting; a recorded signal counts too.
        QTRY_VERIFY_WITH_TIMEOUT(!logons.isEmpty(), 30000);
        QCOMPARE(logons[0][0].toString(), QString());
        QVERIFY(logons[0][1].toString().contains("no such server"));

        QSignalSpy listings(controller, &Controller::listDirEvent);
        // Listing for an unknown session also arrives asynchronously, carrying the session, the
        // path, an empty listing and the engine's error.
        controller->listDir(QStringLiteral("nobody"), QStringLiteral("/pub"));
        QTRY_VERIFY_WITH_TIMEOUT(!listings.isEmpty(), 30000);
        QCOMPARE(listings[0], (QVariantList{"nobody", "/pub", "", "invalid session name"}));
    }

    void failingOperationsThrowAndDoNotRefresh() {
        Controller* controller = Controller::instance();
        QSignalSpy refreshes(controller, &Controller::refreshDirEvent);
        const QString invalid = QStringLiteral("invalid session name");
        // Each synchronous operation on an unknown session throws at once with the engine's text.
        // None of them may emit `refreshDirEvent`.
        expectThrows([&] { controller->createRemoteDir("nobody", "/new"); }, invalid);
        expectThrows([&] { controller->renameRemoteEntry("nobody", "/a", "/b"); }, invalid);
        expectThrows([&] { controller->queueRemove("nobody", true, "/a/"); }, invalid);
        expectThrows([&] { controller->queueDownload("nobody", false, "/tmp/a", "/a"); }, invalid);
        expectThrows([&] { controller->queueUpload("nobody", false, "/tmp/a", "/a"); }, invalid);
        expectThrows([&] { controller->cancelTask("nobody", "*"); }, invalid);
        expectThrows([&] { controller->logoff("nobody"); }, invalid);
        QCOMPARE(refreshes.size(), 0);
        // `writeLog` to an unknown session is expected not to throw. `isIdle` with an empty name
        // is expected to report idle.
        controller->writeLog("nobody", 1, "ignored");
        QVERIFY(controller->isIdle(QString()));
    }

    void reconnectIsForwardedAndCanBeStopped() {
        Controller* controller = Controller::instance();
        QSignalSpy reconnects(controller, &Controller::reconnectEvent);
        int32_t answers[1] = {0};
        // Each reconnect is forwarded as `reconnectEvent`, and the answer is written into
        // `answers`. Without a stop request it stays 0.
        controller->onReconnect("s", "host", 21, 1, 5, 5, false, answers, 1);
        QCOMPARE(answers[0], 0);

        // A stop for "s" leaves the "other" session's answer at 0. The next "s" event gets 1, and
        // the event after that is back to 0.
        controller->stopReconnecting(QStringLiteral("s"));
        controller->onReconnect("other", "host", 21, 2, 5, 5, false, answers, 1);
        QCOMPARE(answers[0], 0);
        controller->onReconnect("s", "host", 21, 2, 5, 5, false, answers, 1);
        QCOMPARE(answers[0], 1);

        // The stop answers one event only.
        answers[0] = 0;
        controller->onReconnect("s", "host", 21, 1, 5, 5, false, answers, 1);
        QCOMPARE(answers[0], 0);
        // All four calls, the stopped one included, are forwarded. The first carries the seven
        // arguments in call order.
        QCOMPARE(reconnects.size(), 4);
        QCOMPARE(reconnects[0], (QVariantList{"s", "host", 21, 1, 5, 5, false}));
    }
};

TARNWICK_TEST_MAIN(ControllerTest)
#include "ControllerTest.moc"
