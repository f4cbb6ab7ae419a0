/*
 * Keeps the journal of unfinished transfers on disk through one worker thread. Reporting threads
 * call taskUpdate or remove, which only drop a Change into _pending under _mutex and wake the
 * thread. run gathers those changes until the write interval has passed, swaps the batch out, and
 * hands it to write, which applies it to _records outside the lock before save replaces the whole
 * file. _requested and _written count the changes handed in and the changes stored, which is how
 * flush waits for its own changes. hold stops the intake, so later updates never reach the file.
 */
#include "shell/TransferJournal.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <utility>
#include <vector>

#include "shell/TaskInfo.h"

namespace {

// Key names of the file, shared by toJson and fromJson so that a written record reads back.
const QString kTransfers = QStringLiteral("transfers");
const QString kId = QStringLiteral("id");
const QString kServer = QStringLiteral("server");
const QString kLocal = QStringLiteral("local");
const QString kRemote = QStringLiteral("remote");
const QString kDirection = QStringLiteral("direction");
const QString kFolder = QStringLiteral("folder");
const QString kBytesDone = QStringLiteral("bytesDone");
const QString kBytesTotal = QStringLiteral("bytesTotal");
const QString kQueued = QStringLiteral("queued");
const QString kDownload = QStringLiteral("download");
const QString kUpload = QStringLiteral("upload");

// Writes only the fields that outlive a restart: sessionName is left out, and the direction
// becomes the text download or upload.
QJsonObject toJson(const JournalRecord& r) {
    return QJsonObject{{kId, r.taskId},
                       {kServer, r.server},
                       {kLocal, r.localPath},
                       {kRemote, r.remotePath},
                       {kDirection, r.upload ? kUpload : kDownload},
                       {kFolder, r.folder},
                       {kBytesDone, static_cast<qint64>(r.bytesDone)},
                       {kBytesTotal, static_cast<qint64>(r.bytesTotal)},
                       {kQueued, static_cast<qint64>(r.queuedAt)}};
}

// Rebuilds a record, or nothing when the id is empty or the direction is neither text, so readFile
// skips such entries. Missing numbers fall back as in a new record: bytesTotal to -1, the others
// to 0, and a missing folder reads false.
std::optional<JournalRecord> fromJson(const QJsonObject& o) {
    JournalRecord r;
    r.taskId = o.value(kId).toString();
    const QString direction = o.value(kDirection).toString();
    if (r.taskId.isEmpty() || (direction != kDownload && direction != kUpload))
        return std::nullopt;
    r.server = o.value(kServer).toString();
    r.localPath = o.value(kLocal).toString();
    r.remotePath = o.value(kRemote).toString();
    r.upload = direction == kUpload;
    r.folder = o.value(kFolder).toBool();
    r.bytesDone = o.value(kBytesDone).toInteger(0);
    r.bytesTotal = o.value(kBytesTotal).toInteger(-1);
    r.queuedAt = o.value(kQueued).toInteger(0);
    return r;
}

}  // namespace

// _leftOver is read in the initializer list, before the folder is made; a missing folder simply
// gives no records.
TransferJournal::TransferJournal(const QString& folder, std::chrono::milliseconds interval,
                                 ServerOfSession serverOf)
    : _path(QDir(folder).filePath(fileName())),
      _interval(interval),
      _serverOf(std::move(serverOf)),
      _leftOver(readFile(_path)) {
    QDir().mkpath(folder);
    // The earlier run's records become the thread's own before the thread starts below. They are
    // numbered in file order, so new tasks queue after them.
    for (const JournalRecord& r : std::as_const(_leftOver)) {
        _records.insert(r.taskId, r);
        _sequence.insert(r.taskId, _nextSequence++);
    }
    // Started last, once the records above are in place, because run and write read them.
    _thread = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

TransferJournal::~TransferJournal() {
    // request_stop wakes run, which writes whatever is still pending before it returns; join waits
    // for that write.
    _thread.request_stop();
    _thread.join();
}

QString TransferJournal::defaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// An unreadable or non-JSON file yields an empty document, and its missing transfers array gives
// an empty list. The version field is not read.
QList<JournalRecord> TransferJournal::readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    QList<JournalRecord> records;
    for (const QJsonValue& value : doc.object().value(kTransfers).toArray()) {
        if (std::optional<JournalRecord> r = fromJson(value.toObject()))
            records.append(*r);
    }
    return records;
}

void TransferJournal::taskUpdate(const TaskInfo& ti) {
    if (ti.type == TaskKind::Delete || ti.type == TaskKind::Unknown)
        return;
    Change change;
    // The record is built before the lock is taken, so the lock covers only the hand-over. An
    // ended task leaves record empty, which write treats as a removal.
    if (!ti.finished()) {
        JournalRecord r;
        r.taskId = ti.taskId;
        r.sessionName = ti.sessionName;
        r.localPath = ti.localPath;
        r.remotePath = ti.remotePath;
        r.upload = ti.uploads();
        r.folder = ti.type == TaskKind::DownloadFolder || ti.type == TaskKind::UploadFolder;
        r.bytesDone = ti.bytesDone;
        r.bytesTotal = ti.bytesTotal;
        r.queuedAt = QDateTime::currentMSecsSinceEpoch();
        change.record = std::move(r);
    }
    std::lock_guard lock(_mutex);
    // Once held, changes are dropped and _requested is not counted up, so a later flush does not
    // wait for them.
    if (_held)
        return;
    // Several updates of one task in one batch collapse into the last one but keep the first one's
    // order: a task first given 7 keeps 7 however often it reports before the write. write uses
    // the order only when the task is new to it.
    const auto known = _pending.constFind(ti.taskId);
    change.order = known != _pending.cend() ? known->order : _nextSequence++;
    _pending.insert(ti.taskId, std::move(change));
    // Counted per call, not per task, so the target of flush covers merged updates too.
    ++_requested;
    _wake.notify_one();
}

void TransferJournal::remove(const QStringList& taskIds) {
    std::lock_guard lock(_mutex);
    if (_held || taskIds.isEmpty())
        return;
    // A Change without a record removes the task when the batch is written; write ignores ids it
    // does not hold.
    for (const QString& id : taskIds)
        _pending.insert(id, Change{});
    ++_requested;
    _wake.notify_one();
}

void TransferJournal::hold() {
    std::lock_guard lock(_mutex);
    _held = true;
}

void TransferJournal::flush() {
    std::unique_lock lock(_mutex);
    // Only changes handed in before this point are waited for. When the thread already stored them
    // all, the call returns at once.
    const uint64_t target = _requested;
    if (_written >= target)
        return;
    // _flushWanted cuts short the interval wait in run, so the write happens now rather than at
    // nextWrite.
    _flushWanted = true;
    _wake.notify_one();
    _flushed.wait(lock, [&] { return _written >= target; });
}

int TransferJournal::writeCount() const {
    std::lock_guard lock(_mutex);
    return _writeCount;
}

void TransferJournal::run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(_mutex);
    Clock::time_point nextWrite = Clock::now();
    for (;;) {
        _wake.wait(lock, stop, [this] { return !_pending.isEmpty() || _flushWanted; });
        // Updates of a running transfer come many times a second: gather them until the
        // interval since the last write has passed, so the disk sees a few writes a second.
        if (!stop.stop_requested())
            _wake.wait_until(lock, stop, nextWrite, [this] { return _flushWanted; });
        // The batch is swapped out and _requested read under the same lock, so generation counts
        // exactly this batch's changes and those before it.
        QHash<QString, Change> changes;
        changes.swap(_pending);
        const uint64_t generation = _requested;
        _flushWanted = false;
        if (!changes.isEmpty()) {
            const Clock::time_point started = Clock::now();
            // Unlocked during the write so reporting threads can keep handing in changes; they
            // collect in the now empty _pending.
            lock.unlock();
            write(std::move(changes));
            lock.lock();
            // A long queue makes each write longer: spacing the writes by ten times their
            // length keeps this thread's share of a processor near a tenth, up to a second
            // between writes.
            const auto took = Clock::now() - started;
            // With the default 300 ms interval: a 20 ms write gives a spacing of 200 ms, so the
            // next write comes 300 ms later; an 80 ms write waits 800 ms; a 150 ms write would
            // give 1500 ms, capped at 1 s.
            const Clock::duration spacing =
                std::min<Clock::duration>(10 * took, std::chrono::seconds(1));
            nextWrite = Clock::now() + std::max<Clock::duration>(spacing, _interval);
            ++_writeCount;
        }
        // Set even for an empty batch, as at a stop with nothing pending. Every waiting flush then
        // rechecks its own target.
        _written = generation;
        _flushed.notify_all();
        // Changes handed in during the last write go round once more before the thread ends.
        if (stop.stop_requested() && _pending.isEmpty())
            return;
    }
}

void TransferJournal::write(QHash<QString, Change> changes) {
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (!it->record) {
            _records.remove(it.key());
            _sequence.remove(it.key());
            continue;
        }
        JournalRecord& r = *it->record;
        auto known = _records.find(it.key());
        // A task new to the thread takes the order its first update got in taskUpdate.
        if (known == _records.end()) {
            _sequence.insert(r.taskId, it->order);
            known = _records.insert(r.taskId, r);
        } else {
            // The first sight of a task tells when it was queued and where it runs.
            r.queuedAt = known->queuedAt;
            r.server = known->server;
            *known = r;
        }
        // The server name is looked up once per session and cached. Records read from the file
        // have no session and keep the server they were saved with. An empty answer is cached as
        // well, and because the entry stays empty it is asked for again next time.
        if (known->server.isEmpty() && !known->sessionName.isEmpty()) {
            QString& server = _serverBySession[known->sessionName];
            if (server.isEmpty() && _serverOf)
                server = _serverOf(known->sessionName);
            known->server = server;
        }
    }
    if (!save())
        qWarning("cannot write the transfer journal %s", qPrintable(_path));
}

bool TransferJournal::save() const {
    // Sorting by sequence lists the transfers in the order they were first reported; a record
    // without a sequence sorts as 0.
    std::vector<std::pair<int64_t, const JournalRecord*>> ordered;
    ordered.reserve(static_cast<size_t>(_records.size()));
    for (auto it = _records.cbegin(); it != _records.cend(); ++it)
        ordered.emplace_back(_sequence.value(it.key()), &it.value());
    std::sort(ordered.begin(), ordered.end());
    QJsonArray transfers;
    for (const auto& entry : ordered)
        transfers.append(toJson(*entry.second));
    // QSaveFile replaces the journal only on commit, so a failed write leaves the old file whole.
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("version"), 1}, {kTransfers, transfers}})
                   .toJson(QJsonDocument::Compact));
    return file.commit();
}
