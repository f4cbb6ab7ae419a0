// The start-up question about transfers an earlier run left unfinished, through the real
// engine and a real pyftpdlib server: its three answers, a server entry deleted meanwhile, a
// logon that fails, and the journal that a running transfer feeds.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <memory>

#include "dialogs/UnfinishedTransfersDialog.h"
#include "explorers/ExplorerTab.h"
#include "shell/Controller.h"
#include "shell/MainWindow.h"
#include "shell/TransferJournal.h"
#include "shell/tests/ModalAnswer.h"
#include "shell/tests/PyFtpd.h"
#include "shell/tests/TestHome.h"

namespace {

constexpr int kWait = 60000;
constexpr qsizetype kFileSize = 3 * 1024 * 1024 + 123;

QByteArray randomBytes(qsizetype size) {
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return data;
}

void writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

JournalRecord record(const QString& id, const QString& server, bool upload, const QString& local,
                     const QString& remote, int64_t done) {
    JournalRecord r;
    r.taskId = id;
    r.server = server;
    r.upload = upload;
    r.localPath = local;
    r.remotePath = remote;
    r.bytesDone = done;
    r.bytesTotal = kFileSize;
    r.queuedAt = 1'700'000'000'000;
    return r;
}

QStringList ids(const QList<JournalRecord>& records) {
    QStringList out;
    for (const JournalRecord& r : records)
        out.append(r.taskId);
    return out;
}

}  // namespace

class UnfinishedTransfersTest : public QObject {
    Q_OBJECT

    QTemporaryDir _served;  // what the server serves
    QTemporaryDir _local;   // downloads arrive here, uploads come from here
    std::unique_ptr<PyFtpd> _server;
    std::unique_ptr<MainWindow> _window;
    QByteArray _down;  // the server's file that is downloaded
    QByteArray _up;    // the local file that is uploaded
    QStringList _messages;
    QTimer* _messageAnswerer = nullptr;

    QString journalPath() const {
        return QDir(TransferJournal::defaultFolder()).filePath(TransferJournal::fileName());
    }
    QTabWidget* tabs() { return _window->findChild<QTabWidget*>(QStringLiteral("tabs")); }

    void addServer(const QString& name, const QString& password) {
        ServerSetting s;
        s.name = name;
        s.remoteHost = QStringLiteral("127.0.0.1");
        s.remotePort = _server->port();
        s.user = QStringLiteral("tester");
        s.password = password;
        s.dontPromptInsecureConnection = true;
        s.downloadFolder = _local.path();
        Controller::instance()->addServerSetting(s);
    }

    // What an earlier run left: written as that run's journal would have written it.
    void leaveJournal(const QList<JournalRecord>& records) {
        QDir().mkpath(TransferJournal::defaultFolder());
        {
            TransferJournal earlier(TransferJournal::defaultFolder());
            earlier.remove(ids(earlier.leftOver()));
            earlier.flush();
        }
        QJsonArray transfers;
        for (const JournalRecord& r : records) {
            transfers.append(QJsonObject{{"id", r.taskId},
                                         {"server", r.server},
                                         {"local", r.localPath},
                                         {"remote", r.remotePath},
                                         {"direction", r.upload ? "upload" : "download"},
                                         {"folder", r.folder},
                                         {"bytesDone", qint64(r.bytesDone)},
                                         {"bytesTotal", qint64(r.bytesTotal)},
                                         {"queued", qint64(r.queuedAt)}});
        }
        QSaveFile file(journalPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"version", 1}, {"transfers", transfers}}).toJson());
        QVERIFY(file.commit());
    }

    // The transfers: a download whose target holds its first third, an upload whose server
    // file holds its first half.
    QList<JournalRecord> unfinishedTransfers() {
        writeFile(_served.filePath("down.bin"), _down);
        writeFile(_local.filePath("down.bin"), _down.left(kFileSize / 3));
        writeFile(_local.filePath("up.bin"), _up);
        writeFile(_served.filePath("up.bin"), _up.left(kFileSize / 2));
        return {record("old-down", "Resume server", false, _local.filePath("down.bin"), "/down.bin",
                       kFileSize / 3),
                record("old-up", "Resume server", true, _local.filePath("up.bin"), "/up.bin",
                       kFileSize / 2)};
    }

  private slots:
    void initTestCase() {
        _down = randomBytes(kFileSize);
        _up = randomBytes(kFileSize);
        _server = std::make_unique<PyFtpd>(_served.path());
        if (_server->port() == 0)
            QSKIP("pyftpdlib could not be started");
        addServer(QStringLiteral("Resume server"), QStringLiteral("secret"));
        addServer(QStringLiteral("Wrong password"), QStringLiteral("not the password"));
        // Every message box is read and closed; the texts tell what the user was told.
        _messageAnswerer = new QTimer(this);
        connect(_messageAnswerer, &QTimer::timeout, this, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                _messages.append(box->text());
                box->done(QMessageBox::Ok);
            }
        });
        _messageAnswerer->start(20);
    }

    void init() {
        _messages.clear();
        _window = std::make_unique<MainWindow>();
        _window->show();
    }

    void cleanup() {
        _window.reset();
        try {
            Controller::instance()->logoff(QStringLiteral("*"));
        } catch (...) {
        }
        Controller::instance()->closeJournal();
    }

    // Without a journal, or with an empty one, nothing is asked.
    void nothingLeftNothingAsked() {
        leaveJournal({});
        bool asked = false;
        QPointer<QTimer> waiting =
            answerNextDialog<UnfinishedTransfersDialog>([&](UnfinishedTransfersDialog* dialog) {
                asked = true;
                dialog->choose(UnfinishedTransfersDialog::Answer::DecideLater);
            });
        _window->offerUnfinishedTransfers();
        delete waiting.data();
        QVERIFY(!asked);
        QCOMPARE(tabs()->count(), 0);
    }

    // Decide later keeps every record for the next start; Discard drops them all. Neither
    // logs on anywhere nor touches a file.
    void decideLaterAndDiscard_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("kept");
        QTest::newRow("decide later")
            << int(UnfinishedTransfersDialog::Answer::DecideLater) << true;
        QTest::newRow("discard") << int(UnfinishedTransfersDialog::Answer::Discard) << false;
    }
    void decideLaterAndDiscard() {
        QFETCH(int, answer);
        QFETCH(bool, kept);
        const QList<JournalRecord> records = unfinishedTransfers();
        leaveJournal(records);
        QString headline;
        int rows = 0;
        QString progress;
        answerNextDialog<UnfinishedTransfersDialog>([&](UnfinishedTransfersDialog* dialog) {
            headline = dialog->findChild<QLabel*>(QStringLiteral("headline"))->text();
            auto* list = dialog->findChild<QTreeWidget*>(QStringLiteral("transfers"));
            rows = list->topLevelItemCount();
            progress = list->topLevelItem(0)->text(2);
            dialog->choose(UnfinishedTransfersDialog::Answer(answer));
        });
        _window->offerUnfinishedTransfers();
        QCOMPARE(headline, QStringLiteral("2 transfers did not finish."));
        QCOMPARE(rows, 2);
        QCOMPARE(progress, UnfinishedTransfersDialog::progressText(kFileSize / 3, kFileSize));
        QCOMPARE(tabs()->count(), 0);
        Controller::instance()->closeJournal();
        QCOMPARE(ids(TransferJournal::readFile(journalPath())),
                 kept ? ids(records) : QStringList());
        QCOMPARE(readFile(_local.filePath("down.bin")), _down.left(kFileSize / 3));
        QCOMPARE(readFile(_served.filePath("up.bin")), _up.left(kFileSize / 2));
        QVERIFY(_messages.isEmpty());
    }

    // Resume logs on to each server and continues each transfer; a deleted server entry is
    // said in words and its transfers dropped; a server whose logon fails keeps its transfers
    // for the next start and says so.
    void resume() {
        QList<JournalRecord> records = unfinishedTransfers();
        records.append(
            record("gone", "Deleted server", false, _local.filePath("gone.bin"), "/gone.bin", 0));
        records.append(record("refused", "Wrong password", false, _local.filePath("refused.bin"),
                              "/down.bin", 0));
        leaveJournal(records);
        answerNextDialog<UnfinishedTransfersDialog>([](UnfinishedTransfersDialog* dialog) {
            QCOMPARE(dialog->findChild<QTreeWidget*>("transfers")->topLevelItemCount(), 4);
            dialog->choose(UnfinishedTransfersDialog::Answer::Resume);
        });
        _window->offerUnfinishedTransfers();

        QTRY_COMPARE_WITH_TIMEOUT(readFile(_local.filePath("down.bin")), _down, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(_served.filePath("up.bin")), _up, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(Controller::instance()->isIdle(QString()), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(_messages.size() >= 3, kWait);
        QVERIFY2(_messages.filter("Deleted server").size() == 1, qPrintable(_messages.join('\n')));
        QVERIFY2(_messages.filter("is no longer in your saved servers").size() == 1,
                 qPrintable(_messages.join('\n')));
        QVERIFY2(_messages.filter("are kept and offered again").size() == 1,
                 qPrintable(_messages.join('\n')));
        QVERIFY(!QFile::exists(_local.filePath("refused.bin")));
        QVERIFY(!QFile::exists(_local.filePath("gone.bin")));
        QCOMPARE(tabs()->count(), 1);
        QCOMPARE(tabs()->tabText(0), QStringLiteral("Resume server"));

        // The finished transfers left the journal, the refused one waits for the next start;
        // no password was ever written into it.
        Controller::instance()->closeJournal();
        QCOMPARE(ids(TransferJournal::readFile(journalPath())), QStringList({"refused"}));
        const QByteArray text = readFile(journalPath());
        QVERIFY(!text.contains("secret"));
        QVERIFY(!text.contains("not the password"));
    }

    // A transfer that runs is in the journal, under its server entry's name, until it ends.
    void aRunningTransferIsRecorded() {
        leaveJournal({});
        _window->offerUnfinishedTransfers();
        writeFile(_served.filePath("fed.bin"), _down);
        _window->openServer(QStringLiteral("Resume server"));
        QTRY_COMPARE_WITH_TIMEOUT(tabs()->tabText(0), QStringLiteral("Resume server"), kWait);
        TransferJournal* journal = Controller::instance()->journal();
        QVERIFY(journal);
        QList<JournalRecord> seen;
        QObject probe;
        // Read the file on the engine's thread as the task reports, so that the read happens
        // while the task still runs however fast the download is.
        connect(
            Controller::instance(), &Controller::taskUpdateEvent, &probe,
            [&](const TaskInfo& ti) {
                if (!ti.finished() && seen.isEmpty()) {
                    journal->flush();
                    seen = TransferJournal::readFile(journal->filePath());
                }
            },
            Qt::DirectConnection);
        const QString id = Controller::instance()->queueDownload(
            QStringLiteral("Resume server"), false, _local.filePath("fed.bin"), "/fed.bin");
        QTRY_COMPARE_WITH_TIMEOUT(readFile(_local.filePath("fed.bin")), _down, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(Controller::instance()->isIdle(QString()), kWait);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].taskId, id);
        QCOMPARE(seen[0].server, QStringLiteral("Resume server"));
        QCOMPARE(seen[0].remotePath, QStringLiteral("/fed.bin"));
        QVERIFY(!seen[0].upload);
        QTRY_VERIFY_WITH_TIMEOUT(
            (journal->flush(), TransferJournal::readFile(journal->filePath()).isEmpty()), kWait);
    }
};

TARNWICK_TEST_MAIN(UnfinishedTransfersTest)
#include "UnfinishedTransfersTest.moc"
