// Retrying finished tasks from the finished list's context menu, through the real engine
// against a real pyftpdlib: a task that failed is queued again once what made it fail is
// put right, completes with the same bytes, and its old record leaves the list. A download
// the server stalled mid-way continues its partial file instead of starting again.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>

#include "explorers/ExplorerTab.h"
#include "explorers/MyTableView.h"
#include "explorers/TaskExplorer.h"
#include "explorers/tests/TestFiles.h"
#include "shell/Controller.h"
#include "shell/Translator.h"
#include "shell/tests/TestHome.h"

namespace {

constexpr int kWaitMs = 60000;
// Slow enough that a stall lands mid-way through a few MiB, fast enough for a short test.
constexpr int kThrottle = 512 * 1024;

// fixtures/ftpserver.py's pyftpdlib with throttled data connections; knows the server's
// process id, so a test can stall the server as a hung peer would.
class ThrottledServer {
  public:
    ThrottledServer() {
        _process.setProgram(QStringLiteral("/usr/bin/python3"));
        _process.setArguments({QStringLiteral(TARNWICK_FTP_FIXTURES_DIR "/ftpserver.py"),
                               QStringLiteral("start"), QStringLiteral("pyftpdlib"),
                               QStringLiteral("--mode"), QStringLiteral("plain"),
                               QStringLiteral("--throttle"), QString::number(kThrottle)});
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
        home = reply.value(QStringLiteral("home")).toString();
        pid = reply.value(QStringLiteral("pid")).toInt();
        problem = port > 0 ? QString() : QString::fromUtf8(QJsonDocument(reply).toJson());
    }
    ~ThrottledServer() {
        if (pid > 0)
            ::kill(pid, SIGCONT);
        _process.closeWriteChannel();
        if (!_process.waitForFinished(10000)) {
            _process.terminate();
            _process.waitForFinished(5000);
        }
    }
    ThrottledServer(const ThrottledServer&) = delete;
    ThrottledServer& operator=(const ThrottledServer&) = delete;

    int port = 0;
    int pid = 0;
    QString user, password, home, problem;

  private:
    QProcess _process;
};

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

class RetryTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<ThrottledServer> _server;
    std::unique_ptr<QTemporaryDir> _local;
    std::unique_ptr<ExplorerTab> _tab;
    QString _session;
    QString _log;  // everything the session logged

    TaskExplorer* finished() const { return _tab->finishedTasks(); }

    // Waits for a finished record of a task that is none of known and returns its id, or
    // "<none>" when none came.
    QString waitNewFinished(const QStringList& known) {
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            for (const QString& row : finished()->model()->rowIds())
                if (!known.contains(row))
                    return row;
            QTest::qWait(20);
        }
        return QStringLiteral("<none>");
    }

    QString resultOf(const QString& taskId) const {
        const int row = finished()->model()->rowOf(taskId);
        return finished()->model()->index(row, TaskExplorer::ResultColumn).data().toString();
    }

    void select(const QStringList& taskIds) {
        finished()->table()->clearSelection();
        for (const QString& id : taskIds)
            finished()->table()->selectionModel()->select(
                finished()->model()->index(finished()->model()->rowOf(id), 1),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    // Retries taskId through the menu's Retry and returns the new task's id once it ended.
    QString retryAndWait(const QString& taskId) {
        const QStringList before = finished()->model()->rowIds();
        select({taskId});
        if (finished()->retryableTaskIds(false) != QStringList{taskId})
            return QStringLiteral("<not retryable>");
        finished()->retry();
        // The old record goes at once, so the file is not listed twice.
        if (finished()->model()->rowOf(taskId) >= 0)
            return QStringLiteral("<old row kept>");
        return waitNewFinished(before);
    }

  private slots:
    void initTestCase() {
        qRegisterMetaType<TaskInfo>("TaskInfo");
        Translator::instance().setLanguage(0);
        _server = std::make_unique<ThrottledServer>();
        if (_server->port <= 0)
            QSKIP(qPrintable(_server->problem));
        _local = std::make_unique<QTemporaryDir>();

        Controller* controller = Controller::instance();
        Setting setting = controller->loadSetting();
        setting.logLevel = 2;
        // A stalled server fails a transfer after this many seconds instead of the default.
        setting.readTimeout = 2;
        setting.connectTimeout = 5;
        ServerSetting server;
        server.name = QStringLiteral("local");
        server.user = _server->user;
        server.password = _server->password;
        server.remoteHost = QStringLiteral("127.0.0.1");
        server.remotePort = _server->port;
        server.sslMode = 0;
        server.downloadFolder = _local->path();
        server.maxConnCnt = 2;
        setting.servers.insert(server.name, server);
        controller->saveSetting(setting);

        QSignalSpy logons(controller, &Controller::logonEvent);
        controller->logon(server.name);
        QTRY_VERIFY_WITH_TIMEOUT(!logons.isEmpty(), kWaitMs);
        QCOMPARE(logons[0][1].toString(), QString());
        _session = logons[0][0].toString();
        _tab = std::make_unique<ExplorerTab>(server, _session);
        _tab->resize(1000, 700);
        _tab->show();
        connect(controller, &Controller::taskUpdateEvent, _tab.get(), [this](const TaskInfo& ti) {
            if (ti.sessionName == _session)
                _tab->taskUpdateEvent(ti);
        });
        connect(controller, &Controller::logEvent, _tab.get(), [this](QString name, QString msg) {
            if (name == _session)
                _log += msg;
        });
    }

    void cleanupTestCase() {
        if (!_session.isEmpty())
            Controller::instance()->logoff(_session);
        _tab.reset();
        _server.reset();
    }

    // Each task fails for a reason the test then puts right on the server; Retry queues it
    // again as the same kind of task, and it completes.
    void failedTasksAreRetriedOnceFixed() {
        const QString remote = _server->home;
        const QString local = _local->path();
        const QByteArray late = pattern(200000, 7);
        const QByteArray up = pattern(150000, 8);
        writeFile(local + "/up.bin", up);
        const struct {
            const char* name;
            std::function<QString()> queue;  // queues the task, returns its id
            std::function<void()> fix;       // what makes the retry succeed
            std::function<bool()> done;      // the effect of the task
        } cases[] = {
            {"download of a file that was not there yet",
             [&] {
                 return Controller::instance()->queueDownload(_session, false, local + "/late.bin",
                                                              "/late.bin");
             },
             [&] { writeFile(remote + "/late.bin", late); },
             [&] { return readFile(local + "/late.bin") == late; }},
            {"upload into a folder that was not there yet",
             [&] {
                 return Controller::instance()->queueUpload(_session, false, local + "/up.bin",
                                                            "/made/up.bin");
             },
             [&] { QDir(remote).mkpath("made"); },
             [&] { return readFile(remote + "/made/up.bin") == up; }},
            {"deletion of a file that was not there yet",
             [&] { return Controller::instance()->queueRemove(_session, false, "/gone.txt"); },
             [&] { writeFile(remote + "/gone.txt", "x"); },
             [&] { return !QFileInfo::exists(remote + "/gone.txt"); }},
        };
        for (const auto& c : cases) {
            const QStringList before = finished()->model()->rowIds();
            const QString id = c.queue();
            QTRY_VERIFY2_WITH_TIMEOUT(finished()->model()->rowOf(id) >= 0, c.name, kWaitMs);
            QVERIFY2(finished()
                         ->model()
                         ->index(finished()->model()->rowOf(id), 5)
                         .data(Qt::ForegroundRole)
                         .isValid(),
                     c.name);  // shown as a failure
            c.fix();
            const QString again = retryAndWait(id);
            QVERIFY2(!again.startsWith('<'), qPrintable(QString::fromUtf8(c.name) + ": " + again));
            QCOMPARE(resultOf(again), QStringLiteral("Finished"));
            QVERIFY2(c.done(), c.name);
            QCOMPARE(finished()->model()->rowCount(), before.size() + 1);
        }
    }

    // "Retry all failed" takes every failed record, selected or not, and leaves the ones the
    // user cancelled and the ones that succeeded; "Retry" takes the selected failed and
    // cancelled ones.
    void retryChoosesFailedAndCancelledRecords() {
        finished()->removeAll();
        Controller* controller = Controller::instance();
        const QString local = _local->path();
        const QString failedA = controller->queueDownload(_session, false, local + "/a", "/nxa");
        const QString failedB = controller->queueRemove(_session, false, "/nxb");
        writeFile(_server->home + "/ok.txt", "ok");
        const QString ok = controller->queueDownload(_session, false, local + "/ok.txt", "/ok.txt");
        for (const QString& id : {failedA, failedB, ok})
            QTRY_VERIFY_WITH_TIMEOUT(finished()->model()->rowOf(id) >= 0, kWaitMs);
        // A cancelled record as the list shows one: the engine's abort text, cancelled by
        // the user.
        TaskInfo cancelled;
        cancelled.sessionName = _session;
        cancelled.taskId = QStringLiteral("cancelled-1");
        cancelled.type = TaskKind::DownloadFile;
        cancelled.localPath = local + "/c";
        cancelled.remotePath = QStringLiteral("/c");
        cancelled.error = QStringLiteral("ftp: download file is interrupt by 'ABOR'");
        cancelled.state = TaskState::Ended;
        finished()->update(cancelled, true);

        QCOMPARE(finished()->retryableTaskIds(true), (QStringList{failedA, failedB}));
        select({ok, cancelled.taskId});
        QCOMPARE(finished()->retryableTaskIds(false), QStringList{cancelled.taskId});
        select({failedB, ok});
        QCOMPARE(finished()->retryableTaskIds(false), QStringList{failedB});
        select({});
        QCOMPARE(finished()->retryableTaskIds(false), QStringList());

        // The menu offers what applies to the selection.
        const auto menuEntries = [this](const QString& id) {
            select({id});
            const QModelIndex index = finished()->model()->index(finished()->model()->rowOf(id), 1);
            finished()->customContextMenuRequested(finished()->table()->visualRect(index).center());
            auto* menu = finished()->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
            QStringList enabled;
            for (QAction* action : menu->actions())
                if (!action->isSeparator() && action->isEnabled())
                    enabled << action->text();
            menu->hide();
            return enabled;
        };
        QCOMPARE(menuEntries(ok),
                 (QStringList{uiText("ME_RetryAllFailed"), uiText("ME_ShowInExplorer"),
                              uiText("ME_RemoveAll"), uiText("ME_Remove")}));
        QCOMPARE(menuEntries(failedA), (QStringList{uiText("ME_Retry"), uiText("ME_RetryAllFailed"),
                                                    uiText("ME_ShowInExplorer"),
                                                    uiText("ME_RemoveAll"), uiText("ME_Remove")}));

        // Both failures fail again (nothing was fixed) and come back as new records.
        finished()->retryAllFailed();
        QCOMPARE(finished()->model()->rowIds(), (QStringList{ok, cancelled.taskId}));
        QTRY_COMPARE_WITH_TIMEOUT(finished()->model()->rowCount(), 4, kWaitMs);
        QCOMPARE(finished()->retryableTaskIds(true).size(), 2);
    }

    // The server stops answering mid-way through a download; the failed download keeps
    // what arrived, and the retry continues from there (REST) to a byte-identical file.
    void stalledDownloadResumesOnRetry() {
        const QByteArray content = pattern(4 * 1024 * 1024, 9);
        writeFile(_server->home + "/big.bin", content);
        const QString target = _local->path() + "/big.bin";
        const QString part = _local->path() + "/.big.bin.part";
        const QString id =
            Controller::instance()->queueDownload(_session, false, target, "/big.bin");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() >= 512 * 1024, kWaitMs);
        // The first reconnection attempt after the stall is answered with stop, so the task
        // fails instead of waiting for the server.
        Controller::instance()->stopReconnecting(_session);
        QCOMPARE(::kill(_server->pid, SIGSTOP), 0);
        QTRY_VERIFY_WITH_TIMEOUT(finished()->model()->rowOf(id) >= 0, kWaitMs);
        ::kill(_server->pid, SIGCONT);
        QVERIFY(resultOf(id) != QStringLiteral("Finished"));
        const qint64 kept = QFileInfo(part).size();
        QVERIFY2(kept > 0 && kept < content.size(), qPrintable(QString::number(kept)));

        _log.clear();
        const QString again = retryAndWait(id);
        QVERIFY2(!again.startsWith('<'), qPrintable(again));
        QCOMPARE(resultOf(again), QStringLiteral("Finished"));
        QVERIFY(readFile(target) == content);
        QVERIFY(!QFileInfo::exists(part));
        // The retry asked the server to start where the kept part ended.
        const QRegularExpressionMatch rest =
            QRegularExpression(QStringLiteral("REST (\\d+)")).match(_log);
        QVERIFY2(rest.hasMatch(), qPrintable(_log.right(2000)));
        QVERIFY(rest.captured(1).toLongLong() > 0);
        QVERIFY(rest.captured(1).toLongLong() <= kept);
        qInfo("kept %lld of %lld bytes; the retry started at %s", kept,
              static_cast<long long>(content.size()), qPrintable(rest.captured(1)));
    }
};

TARNWICK_TEST_MAIN(RetryTest)
#include "RetryTest.moc"
