// The journal of unfinished transfers on its own: what a task's updates leave in the file, how
// often it is written, that a reader never sees half a file, and that the next run reads it.
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <thread>

#include "shell/TaskInfo.h"
#include "shell/TransferJournal.h"

using namespace std::chrono_literals;

namespace {

TaskInfo update(const QString& id, TaskKind kind, int64_t done, int64_t total,
                TaskState state = TaskState::Running, const QString& error = QString()) {
    TaskInfo ti;
    ti.sessionName = QStringLiteral("session 1");
    ti.taskId = id;
    ti.type = kind;
    ti.localPath = QStringLiteral("/home/u/Downloads/") + id;
    ti.remotePath = QStringLiteral("/pub/") + id;
    ti.bytesDone = done;
    ti.bytesTotal = total;
    ti.state = state;
    ti.error = error;
    return ti;
}

QStringList ids(const QList<JournalRecord>& records) {
    QStringList out;
    for (const JournalRecord& r : records)
        out.append(r.taskId);
    return out;
}

}  // namespace

class TransferJournalTest : public QObject {
    Q_OBJECT

  private slots:
    // Each kind of transfer is recorded with what the next start needs, in queue order; a
    // delete is no transfer.
    void recordsWhatATransferNeeds() {
        QTemporaryDir dir;
        QStringList asked;
        TransferJournal journal(dir.path(), 50ms, [&asked](const QString& session) {
            asked.append(session);
            return QStringLiteral("My server");
        });
        QVERIFY(journal.leftOver().isEmpty());
        journal.taskUpdate(update("d1", TaskKind::DownloadFile, 10, 100));
        journal.taskUpdate(update("u1", TaskKind::UploadFolder, 0, -1));
        journal.taskUpdate(update("x1", TaskKind::Delete, 0, 0));
        journal.taskUpdate(update("d2", TaskKind::DownloadFolder, 5, 7));
        journal.taskUpdate(update("d1", TaskKind::DownloadFile, 60, 100));
        journal.flush();

        const QList<JournalRecord> records = TransferJournal::readFile(journal.filePath());
        QCOMPARE(ids(records), QStringList({"d1", "u1", "d2"}));
        const struct {
            bool upload, folder;
            int64_t done, total;
        } expected[] = {{false, false, 60, 100}, {true, true, 0, -1}, {false, true, 5, 7}};
        for (qsizetype i = 0; i < records.size(); ++i) {
            const JournalRecord& r = records[i];
            QCOMPARE(r.server, QStringLiteral("My server"));
            QCOMPARE(r.localPath, "/home/u/Downloads/" + r.taskId);
            QCOMPARE(r.remotePath, "/pub/" + r.taskId);
            QCOMPARE(r.upload, expected[i].upload);
            QCOMPARE(r.folder, expected[i].folder);
            QCOMPARE(r.bytesDone, expected[i].done);
            QCOMPARE(r.bytesTotal, expected[i].total);
            QVERIFY(r.queuedAt > 0);
            QVERIFY(r.sessionName.isEmpty());  // a session does not outlive the program
        }
        // The session's server is asked once, not per update.
        QCOMPARE(asked, QStringList({"session 1"}));
    }

    // A task leaves the file when it ends, whatever the outcome.
    void endedTasksLeave() {
        QTemporaryDir dir;
        TransferJournal journal(dir.path(), 10ms);
        for (const char* id : {"done", "failed", "cancelled", "running"})
            journal.taskUpdate(update(id, TaskKind::UploadFile, 1, 2));
        journal.flush();
        QCOMPARE(TransferJournal::readFile(journal.filePath()).size(), 4);
        journal.taskUpdate(update("done", TaskKind::UploadFile, 2, 2, TaskState::Ended));
        journal.taskUpdate(update("failed", TaskKind::UploadFile, 1, 2, TaskState::Ended,
                                  QStringLiteral("ftp: 550 denied")));
        journal.taskUpdate(update("cancelled", TaskKind::UploadFile, 1, 2, TaskState::Ended,
                                  QStringLiteral("cancelled")));
        journal.flush();
        QCOMPARE(ids(TransferJournal::readFile(journal.filePath())), QStringList({"running"}));
    }

    // Many updates within one interval become one write; the last one wins.
    void updatesAreCoalesced() {
        QTemporaryDir dir;
        constexpr auto kInterval = 200ms;
        TransferJournal journal(dir.path(), kInterval);
        QElapsedTimer clock;
        clock.start();
        constexpr int kUpdates = 2000;
        for (int i = 1; i <= kUpdates; ++i)
            journal.taskUpdate(update("t", TaskKind::DownloadFile, i, kUpdates));
        journal.flush();
        // One write may come at once, then at most one per interval begun (and the flush's).
        const qint64 intervals = clock.elapsed() / kInterval.count() + 1;
        QVERIFY2(journal.writeCount() <= intervals + 2,
                 qPrintable(QStringLiteral("%1 writes in %2 ms")
                                .arg(journal.writeCount())
                                .arg(clock.elapsed())));
        const QList<JournalRecord> records = TransferJournal::readFile(journal.filePath());
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].bytesDone, int64_t{kUpdates});
    }

    // The file is replaced whole: a reader that looks while it is written again and again
    // always finds a complete journal.
    void readersNeverSeeHalfAFile() {
        QTemporaryDir dir;
        TransferJournal journal(dir.path(), 0ms);
        for (int i = 0; i < 3000; ++i)
            journal.taskUpdate(
                update(QStringLiteral("task-%1").arg(i), TaskKind::DownloadFile, i, 1'000'000));
        journal.flush();
        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        std::atomic<int> broken{0};
        std::thread reader([&] {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!done && std::chrono::steady_clock::now() < deadline) {
                QFile file(journal.filePath());
                if (!file.open(QIODevice::ReadOnly))
                    continue;
                const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
                if (doc.object().value(QStringLiteral("transfers")).toArray().size() != 3000)
                    ++broken;
                ++reads;
            }
        });
        const int before = journal.writeCount();
        for (int round = 0; round < 40; ++round) {
            journal.taskUpdate(update("task-0", TaskKind::DownloadFile, round, 1'000'000));
            journal.flush();
        }
        done = true;
        reader.join();
        QVERIFY(journal.writeCount() - before >= 20);
        QVERIFY(reads > 0);
        QCOMPARE(broken.load(), 0);
    }

    // The next run finds what this one left; those records stay until taken out, beside the
    // new run's own.
    void theNextRunReadsTheFile() {
        QTemporaryDir dir;
        QList<JournalRecord> written;
        {
            TransferJournal first(dir.path(), 10ms, [](const QString&) { return "A"; });
            first.taskUpdate(update("old-1", TaskKind::DownloadFile, 3, 9));
            first.taskUpdate(update("old-2", TaskKind::UploadFile, 4, 9));
            first.flush();
            written = TransferJournal::readFile(first.filePath());
            // Quitting: what the log-off does to the tasks is not recorded.
            first.hold();
            first.taskUpdate(update("old-1", TaskKind::DownloadFile, 3, 9, TaskState::Ended,
                                    QStringLiteral("cancelled")));
            first.taskUpdate(update("new", TaskKind::DownloadFile, 0, 1));
        }
        TransferJournal second(dir.path(), 10ms, [](const QString&) { return "B"; });
        QCOMPARE(second.leftOver(), written);
        QCOMPARE(ids(second.leftOver()), QStringList({"old-1", "old-2"}));
        QCOMPARE(second.leftOver()[1].server, QStringLiteral("A"));

        second.taskUpdate(update("resumed", TaskKind::UploadFile, 4, 9));
        second.flush();
        QCOMPARE(ids(TransferJournal::readFile(second.filePath())),
                 QStringList({"old-1", "old-2", "resumed"}));
        second.remove({QStringLiteral("old-1"), QStringLiteral("old-2")});
        second.flush();
        QCOMPARE(ids(TransferJournal::readFile(second.filePath())), QStringList({"resumed"}));
    }

    // What cannot be read as a journal is no list of transfers.
    void unreadableFilesHoldNothing() {
        QTemporaryDir dir;
        const QString path = dir.filePath(TransferJournal::fileName());
        const QByteArray cases[] = {
            "", "{", "[]", R"({"transfers": 5})",
            R"({"transfers": [{"id": "", "direction": "download"}, {"id": "x", "direction": "sideways"}]})"};
        for (const QByteArray& text : cases) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text);
            file.close();
            QVERIFY2(TransferJournal::readFile(path).isEmpty(), text.constData());
        }
        QVERIFY(TransferJournal::readFile(dir.filePath("missing.json")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TransferJournalTest)
#include "TransferJournalTest.moc"
