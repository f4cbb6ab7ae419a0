#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

struct TaskInfo;

// One unfinished transfer as the journal keeps it. Only names and paths: the server is the
// name of its saved entry, so no password or address ever reaches the file.
struct JournalRecord {
    QString taskId;
    QString server;       // the saved server entry's name
    QString sessionName;  // the session that ran it; not kept in the file
    QString localPath;
    QString remotePath;
    bool upload = false;
    bool folder = false;
    int64_t bytesDone = 0;
    int64_t bytesTotal = -1;  // -1 while unknown
    int64_t queuedAt = 0;     // ms since 1970 UTC

    bool operator==(const JournalRecord&) const = default;
};

// The transfers that are queued or running, kept in a JSON file so that the next start can
// offer to continue them after a crash, a kill or a power cut. The file is replaced whole and
// atomically (a reader sees the old or the new file, never a part), by a thread of its own and
// at most once per interval (longer when a write takes more than a tenth of it, up to a
// second): the threads reporting tasks only hand over the changed record, and a killed
// process loses at most the time since the last write. A task leaves the journal when it
// ends, whatever its outcome (a failed or cancelled one stays in the finished list).
class TransferJournal {
  public:
    // Reads the server entry's name of a session; empty when it cannot tell (the session is
    // gone). Called on the journal's thread.
    using ServerOfSession = std::function<QString(const QString& sessionName)>;

    // Opens the journal in folder (made when missing) and reads what an earlier run left in
    // it; those records stay in the file until remove() takes them out.
    explicit TransferJournal(const QString& folder,
                             std::chrono::milliseconds interval = std::chrono::milliseconds(300),
                             ServerOfSession serverOf = {});
    // Writes what is still pending, then ends the thread.
    ~TransferJournal();
    TransferJournal(const TransferJournal&) = delete;
    TransferJournal& operator=(const TransferJournal&) = delete;

    // Where the program keeps its data: the per-user application data folder.
    static QString defaultFolder();
    static QString fileName() { return QStringLiteral("transfers.json"); }
    QString filePath() const { return _path; }

    // The records of the file at path in the order the transfers were queued; none when the
    // file is missing or cannot be read as a journal.
    static QList<JournalRecord> readFile(const QString& path);
    // What the file held when this journal was opened: the transfers of an earlier run.
    QList<JournalRecord> leftOver() const { return _leftOver; }

    // Records a task's update: a download or upload that runs is added or updated, one that
    // ended is removed; deletes are no transfers and are ignored. Any thread; cheap.
    void taskUpdate(const TaskInfo& ti);
    // Takes records out by task id. Any thread.
    void remove(const QStringList& taskIds);
    // From now on the journal takes no change (the program is quitting, and the log-off ends
    // every task): the file keeps the transfers as they were. Any thread.
    void hold();
    // Blocks until every change handed in before the call is in the file. Any thread but the
    // journal's own.
    void flush();
    // How many times the file was written; for tests and the benchmark.
    int writeCount() const;

  private:
    struct Change {
        std::optional<JournalRecord> record;  // empty: remove
        int64_t order = 0;  // when the batch first saw the task: a new one's place in the queue
    };

    void run(std::stop_token stop);
    // Applies the changes to the records the thread keeps and writes the file.
    void write(QHash<QString, Change> changes);
    bool save() const;

    const QString _path;
    const std::chrono::milliseconds _interval;
    const ServerOfSession _serverOf;
    QList<JournalRecord> _leftOver;

    // The journal thread's own: every record of the file, in queue order by sequence.
    QHash<QString, JournalRecord> _records;
    QHash<QString, int64_t> _sequence;
    QHash<QString, QString> _serverBySession;

    mutable std::mutex _mutex;
    std::condition_variable_any _wake;
    std::condition_variable _flushed;
    // State below is protected by _mutex.
    QHash<QString, Change> _pending;
    bool _held = false;
    int64_t _nextSequence = 0;  // the order of the tasks as they were first reported
    uint64_t _requested = 0;    // changes handed in so far
    uint64_t _written = 0;      // of those, how many the file holds
    bool _flushWanted = false;
    int _writeCount = 0;

    std::jthread _thread;  // last: starts once everything above is ready
};
