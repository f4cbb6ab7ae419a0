/*
 * Carries each window request to the engine object _ravlin, turning QString arguments into
 * std::string and a failed engine call into MyException with the engine's code and text. Logons
 * and directory listings run on pool threads and report back through signals; a logon's signal
 * carries a tag so its caller can match it. Engine callbacks arrive on engine threads: log lines
 * are batched under _logMutex and handed out by the 500 ms timer, task updates become signals and
 * also feed the journal directly, and reconnect events consume stop marks set by stopReconnecting.
 * Settings live in the engine's config objects: they are read from there, and every change is
 * written back and saved to the file.
 */
#include "shell/Controller.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTimer>

#include "shell/MyException.h"
#include "shell/TransferJournal.h"

namespace {

// instance() reads and writes this without a lock, so it relies on the first call coming from a
// single thread, the GUI thread per the class comment.
Controller* sInstance = nullptr;

// A null engine text becomes a null QString instead of being read; other text is decoded as UTF-8.
QString fromEngine(const char* text) {
    return text ? QString::fromUtf8(text) : QString();
}
// Uses the explicit size, so bytes after an embedded NUL are kept.
QString fromEngine(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Travels to logonWorker through the pool's void* data; the worker takes ownership with
// unique_ptr, so it is freed when the worker returns.
struct LogonRequest {
    QString serverName;
    QString trustOnceSha256;
    bool allowPlainOnce;
    quint64 tag;
};

struct ListDirRequest {
    QString sessionName;
    QString remotePath;
};

// Width of each status-bar speed text: "0.00 B/s" is 8 characters, so it gets 4 leading blanks;
// longer texts are not cut.
constexpr int kSpeedTextWidth = 12;

}  // namespace

Controller* Controller::instance() {
    if (sInstance)
        return sInstance;
    // sInstance is set before the load, so if loadSettingsFile throws, a later call returns this
    // controller without trying to load again.
    sInstance = new Controller();
    sInstance->loadSettingsFile();
    return sInstance;
}

// The path itself may throw from settingsFilePath; a nonzero engine result becomes MyException
// carrying the engine's last code and text.
void Controller::loadSettingsFile() {
    const std::string path = settingsFilePath().toStdString();
    if (_ravlin.doLoadSetting(path) != 0)
        throwLastError();
}

QString Controller::moveSettingsAside(const QString& path, const QDateTime& now) {
    const QString base =
        path + QStringLiteral(".broken-") + now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // Candidates are base, then base-1, base-2 and so on up to base-999; if all of them exist, the
    // loop stops on a taken name and the check below throws instead of overwriting it.
    QString target = base;
    // Two failures within one second must not overwrite the first file put aside.
    for (int n = 1; QFileInfo::exists(target) && n < 1000; ++n)
        target = base + QStringLiteral("-%1").arg(n);
    if (QFileInfo::exists(target) || !QFile::rename(path, target)) {
        throw MyException(-1, QStringLiteral("Cannot rename %1 to %2").arg(path, target));
    }
    return target;
}

// Passing this registers the controller as the engine's event sink. The timer is parented to the
// controller and starts at once, so log flushing and speed polling begin with the singleton.
Controller::Controller() : _ravlin(this), _logTimer(new QTimer(this)) {
    connect(_logTimer, &QTimer::timeout, this, &Controller::onTimer);
    _logTimer->setInterval(500);
    _logTimer->start();
}

// Marked noreturn, so callers may use it as the last step of a failure branch without a return.
void Controller::throwLastError() const {
    throw MyException(_ravlin.lastErrorCode(), fromEngine(_ravlin.lastErrorText()));
}

quint64 Controller::logon(const QString& serverName, const QString& trustOnceSha256,
                          bool allowPlainOnce) {
    // Incremented on the GUI thread before queuing, so each request gets a distinct tag; because
    // the counter starts at 0, the first tag is 1.
    const quint64 tag = ++_lastLogonTag;
    _pool.start(&Controller::logonWorker,
                new LogonRequest{serverName, trustOnceSha256, allowPlainOnce, tag}, this);
    return tag;
}

// Runs on a pool thread, so its signal crosses threads; the receivers' queued connections bring it
// to the GUI thread.
void Controller::logonWorker(void* user, void* data) {
    auto* self = static_cast<Controller*>(user);
    std::unique_ptr<LogonRequest> request(static_cast<LogonRequest*>(data));
    const std::string server = request->serverName.toStdString();
    const std::string once = request->trustOnceSha256.toStdString();
    // What the user allowed this time goes with the logon itself; the entry is left alone.
    const QString sessionName =
        fromEngine(self->_ravlin.doLogon(server, once, request->allowPlainOnce));
    // An empty session name is the only failure sign; the error text can still be empty if the
    // engine gives none.
    const QString error =
        sessionName.isEmpty() ? fromEngine(self->_ravlin.lastErrorText()) : QString();
    emit self->logonEvent(sessionName, error, request->tag);
}

void Controller::listDir(const QString& sessionName, const QString& remotePath) {
    _pool.start(&Controller::listDirWorker, new ListDirRequest{sessionName, remotePath}, this);
}

// Changes directory and then lists it, stopping at the first failure. The signal echoes the
// requested path, so the receiver can match the answer to its request.
void Controller::listDirWorker(void* user, void* data) {
    auto* self = static_cast<Controller*>(user);
    std::unique_ptr<ListDirRequest> request(static_cast<ListDirRequest*>(data));
    const std::string session = request->sessionName.toStdString();
    QString entries;
    QString error;
    if (self->_ravlin.doChangeDir(session, request->remotePath.toStdString()) != 0) {
        error = fromEngine(self->_ravlin.lastErrorText());
    } else {
        std::string listing = self->_ravlin.doList(session);
        // doList returns text rather than a status, so failure is read from the last error code;
        // an empty listing with code 0 counts as success.
        if (self->_ravlin.lastErrorCode() != 0) {
            error = fromEngine(self->_ravlin.lastErrorText());
        } else {
            entries = fromEngine(listing);
        }
    }
    emit self->listDirEvent(request->sessionName, request->remotePath, entries, error);
}

// Stop marks for the session ("*" clears every mark) are dropped before the logoff, so a later
// session with the same name is not answered stop by a leftover mark. The marks are gone even when
// the logoff then throws.
void Controller::logoff(const QString& sessionName) {
    {
        QMutexLocker lock(&_reconnectMutex);
        if (sessionName == QLatin1String("*")) {
            _reconnectStops.clear();
        } else {
            _reconnectStops.remove(sessionName);
        }
    }
    if (_ravlin.doLogoff(sessionName.toStdString()) != 0)
        throwLastError();
}

bool Controller::isIdle(const QString& sessionName) {
    return _ravlin.doIsIdle(sessionName.toStdString());
}

void Controller::cancelTask(const QString& sessionName, const QString& taskId) {
    if (_ravlin.doCancelTask(sessionName.toStdString(), taskId.toStdString()) != 0) {
        throwLastError();
    }
}

void Controller::removeFinishedTask(const QString& sessionName, const QString& taskId) {
    if (_ravlin.doRemoveFinTask(sessionName.toStdString(), taskId.toStdString()) != 0) {
        throwLastError();
    }
}

QString Controller::queueDownload(const QString& sessionName, bool isDir, const QString& localPath,
                                  const QString& remotePath, ExistingRule rule) {
    return queueTransfer(sessionName, TransferDirection::Download, isDir, localPath, remotePath,
                         rule);
}

QString Controller::queueUpload(const QString& sessionName, bool isDir, const QString& localPath,
                                const QString& remotePath, ExistingRule rule) {
    return queueTransfer(sessionName, TransferDirection::Upload, isDir, localPath, remotePath,
                         rule);
}

// Overwrite goes to the plain async calls; every other rule goes to the engine's rule-aware queue.
// An empty id is the failure sign for both.
QString Controller::queueTransfer(const QString& sessionName, TransferDirection direction,
                                  bool isDir, const QString& localPath, const QString& remotePath,
                                  ExistingRule rule) {
    const std::string session = sessionName.toStdString();
    const std::string local = localPath.toStdString();
    const std::string remote = remotePath.toStdString();
    std::string id;
    if (rule == ExistingRule::Overwrite) {
        // Replacing is what the plain calls do.
        id = direction == TransferDirection::Download
                 ? _ravlin.doDownloadAsync(session, isDir, local, remote)
                 : _ravlin.doUploadAsync(session, isDir, local, remote);
    } else {
        id = _ravlin.queueTransfer(session, direction, isDir, local, remote, rule);
    }
    if (id.empty())
        throwLastError();
    return fromEngine(id);
}

// refreshDirEvent fires as soon as the task is queued, before the engine reports the deletion
// done.
QString Controller::queueRemove(const QString& sessionName, bool isDir, const QString& remotePath) {
    QString id = fromEngine(
        _ravlin.doRemoveAsync(sessionName.toStdString(), isDir, remotePath.toStdString()));
    if (id.isEmpty())
        throwLastError();
    emit refreshDirEvent(sessionName);
    return id;
}

// The refresh is emitted only after the engine reports success; a failure throws before it.
void Controller::createRemoteDir(const QString& sessionName, const QString& remotePath) {
    if (_ravlin.doMkDir(sessionName.toStdString(), remotePath.toStdString()) != 0) {
        throwLastError();
    }
    emit refreshDirEvent(sessionName);
}

void Controller::renameRemoteEntry(const QString& sessionName, const QString& oldPath,
                                   const QString& newPath) {
    if (_ravlin.doRename(sessionName.toStdString(), oldPath.toStdString(), newPath.toStdString()) !=
        0) {
        throwLastError();
    }
    emit refreshDirEvent(sessionName);
}

// The engine's result is discarded.
void Controller::writeLog(const QString& sessionName, int level, const QString& text) {
    _ravlin.doLog(sessionName.toStdString(), level, text.toStdString());
}

// Only sets a mark; onReconnect consumes it at the session's next reconnect event.
void Controller::stopReconnecting(const QString& sessionName) {
    QMutexLocker lock(&_reconnectMutex);
    _reconnectStops.insert(sessionName);
}

// A zero result means every step passed and leaves *cause alone. On failure, *cause is filled from
// the engine's cause JSON only when the caller passed a pointer.
QString Controller::testConnection(const QString& testId, const QByteArray& entryJson,
                                   std::function<void(const TestStepReport&)> onStep,
                                   std::optional<FailureCause>* cause) {
    if (_ravlin.doTestConnection(testId.toStdString(), entryJson.toStdString(),
                                 std::move(onStep)) == 0)
        return {};
    if (cause)
        *cause = FailureCause::fromJson(QByteArray::fromStdString(_ravlin.lastErrorCause()));
    const QString error = fromEngine(_ravlin.lastErrorText());
    // An engine that fails without a word still failed.
    return error.isEmpty() ? QStringLiteral("failed") : error;
}

void Controller::cancelTest(const QString& testId) {
    _ravlin.doCancelTest(testId.toStdString());
}

// Static and called on every load and save, so a deleted folder or file is recreated before the
// engine touches it; the path uses native separators.
QString Controller::settingsFilePath() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (folder.isEmpty())
        throw MyException(-1, QStringLiteral("Cannot find AppConfigLocation"));
    QDir dir(folder);
    if (!dir.exists() && !dir.mkpath(QStringLiteral("."))) {
        throw MyException(-1, QStringLiteral("Failed to create AppConfigLocation"));
    }
    const QString path =
        QDir::toNativeSeparators(dir.absoluteFilePath(QStringLiteral("FtpClient.json")));
    if (!QFile::exists(path)) {
        QFile file(path);
        // The engine reads an empty file as the defaults; creating it here makes the first
        // load succeed. A failure to create shows up as the engine's load or save error.
        if (file.open(QIODevice::WriteOnly))
            file.close();
    }
    return path;
}

// Reads the engine's in-memory config, not the file. Any language other than "English" maps to
// index 1. Servers are keyed by name, so of two entries with the same name the later one replaces
// the earlier.
Setting Controller::loadSetting() {
    Setting setting;
    const api::LogConfigProps log = _ravlin.logConfigs();
    setting.logLevel = log.logLevel();
    setting.logFolder = fromEngine(log.logFolder());

    const api::AppConfigProps app = _ravlin.appConfig();
    setting.language = app.language() == "English" ? 0 : 1;
    setting.connectTimeout = app.connectTimeout();
    setting.readTimeout = app.readTimeout();
    setting.fileSizeFormat = app.fileSizeFormat();
    setting.fileSizePrecision = app.fileSizePrecision();
    setting.existingFileRule = app.existingFileRule();
    setting.verifyTransfers = app.verifyTransfers();

    const api::FtpConfigList servers = _ravlin.ftpConfigs();
    for (int i = 0; i < servers.count(); ++i) {
        const api::FtpConfigProps entry = servers.item(i);
        ServerSetting server;
        server.name = fromEngine(entry.name());
        server.user = fromEngine(entry.user());
        server.password = fromEngine(entry.password());
        server.remoteHost = fromEngine(entry.remoteHost());
        server.remotePort = entry.remotePort();
        server.sslMode = entry.sslMode();
        server.downloadFolder = fromEngine(entry.downloadFolder());
        server.activeMode = entry.activeMode();
        server.preserveFileTime = entry.preserveFileTime();
        server.maxConnCnt = entry.maxConnCnt();
        server.keepAlive = entry.keepAlive();
        server.useProxy = entry.useProxy();
        server.proxyHost = fromEngine(entry.proxyHost());
        server.proxyPort = entry.proxyPort();
        server.proxyUser = fromEngine(entry.proxyUser());
        server.proxyPassword = fromEngine(entry.proxyPassword());
        server.dontPromptInsecureConnection = entry.dontPromptInsecureConnection();
        // The proxy type is normalized both here and in saveSetting, so the engine and the windows
        // see the same spelling.
        server.proxyType = normalizedProxyType(fromEngine(entry.proxyType()));
        server.trustedCertSha256 = fromEngine(entry.trustedCertSha256());
        setting.servers.insert(server.name, server);
    }
    return setting;
}

// The engine's server list is emptied and then sized to the hash, and every field of each slot is
// written. Entries follow QHash iteration order, so the file order need not match the order in
// which servers were added.
void Controller::saveSetting(const Setting& setting) {
    const api::FtpConfigList servers = _ravlin.ftpConfigs();
    servers.setCount(0);
    servers.setCount(static_cast<int>(setting.servers.size()));
    int j = 0;
    for (const ServerSetting& server : setting.servers) {
        const api::FtpConfigProps entry = servers.item(j++);
        entry.setName(server.name.toStdString());
        entry.setUser(server.user.toStdString());
        entry.setPassword(server.password.toStdString());
        entry.setRemoteHost(server.remoteHost.toStdString());
        entry.setRemotePort(server.remotePort);
        entry.setSslMode(server.sslMode);
        entry.setDownloadFolder(server.downloadFolder.toStdString());
        entry.setActiveMode(server.activeMode);
        entry.setPreserveFileTime(server.preserveFileTime);
        entry.setMaxConnCnt(server.maxConnCnt);
        entry.setKeepAlive(server.keepAlive);
        entry.setUseProxy(server.useProxy);
        entry.setProxyHost(server.proxyHost.toStdString());
        entry.setProxyPort(server.proxyPort);
        entry.setProxyUser(server.proxyUser.toStdString());
        entry.setProxyPassword(server.proxyPassword.toStdString());
        entry.setDontPromptInsecureConnection(server.dontPromptInsecureConnection);
        entry.setProxyType(normalizedProxyType(server.proxyType).toStdString());
        entry.setTrustedCertSha256(server.trustedCertSha256.toStdString());
    }

    const api::LogConfigProps log = _ravlin.logConfigs();
    log.setLogLevel(setting.logLevel);
    log.setLogFolder(setting.logFolder.toStdString());

    const api::AppConfigProps app = _ravlin.appConfig();
    // Mirrors loadSetting: index 0 is "English" and any other index is written as "Chinese".
    app.setLanguage(setting.language == 0 ? "English" : "Chinese");
    app.setConnectTimeout(setting.connectTimeout);
    app.setReadTimeout(setting.readTimeout);
    app.setFileSizeFormat(setting.fileSizeFormat);
    app.setFileSizePrecision(setting.fileSizePrecision);
    app.setExistingFileRule(setting.existingFileRule);
    app.setVerifyTransfers(setting.verifyTransfers);

    // The engine's config has already been changed by this point, so a failed save leaves the new
    // values in memory but not in the file.
    if (_ravlin.doSaveSetting(settingsFilePath().toStdString()) != 0)
        throwLastError();
}

// Each of these helpers rebuilds the whole Setting from the engine, so they always reflect the
// last change made through saveSetting.
QHash<QString, ServerSetting> Controller::serverSettings() {
    return loadSetting().servers;
}

ServerSetting Controller::serverSetting(const QString& name) {
    return loadSetting().servers.value(name, ServerSetting());
}

// Inserting under an existing name replaces that server; the whole setting is then saved.
void Controller::addServerSetting(const ServerSetting& server) {
    Setting setting = loadSetting();
    setting.servers.insert(server.name, server);
    saveSetting(setting);
}

// Saves even when no server has that name.
void Controller::deleteServerSetting(const QString& name) {
    Setting setting = loadSetting();
    setting.servers.remove(name);
    saveSetting(setting);
}

int Controller::languageIndex() {
    return loadSetting().language;
}

// Example: "1.2 KB/s,3.4 MB/s" splits into upload "1.2 KB/s" at index 0 and download "3.4 MB/s" at
// index 1. The pair returned is (download, upload), each padded to 12 characters. An empty input
// yields one empty part, so both texts become padded "0.00 B/s".
std::pair<QString, QString> Controller::speedTexts(const QString& speedText) {
    const QStringList parts = speedText.split(QLatin1Char(','));
    // The engine always sends both parts; a missing one is shown as no traffic.
    auto part = [&parts](qsizetype i) {
        QString text = i < parts.size() ? parts[i] : QString();
        if (text.isEmpty())
            text = QStringLiteral("0.00 B/s");
        return text.rightJustified(kSpeedTextWidth, QLatin1Char(' '));
    };
    return {part(1), part(0)};
}

// Runs on the GUI thread, so logEvent and speedEvent are emitted there.
void Controller::onTimer() {
    QStringList names;
    QList<QByteArray> buffers;
    {
        // Emitting under the lock could stall an engine thread behind a slot; swap the
        // batch out and emit afterwards.
        QMutexLocker lock(&_logMutex);
        // The swap leaves the member lists empty, so each batch is emitted exactly once.
        names.swap(_logSessionNames);
        buffers.swap(_logBuffers);
    }
    // Names and buffers are parallel: buffers[i] holds every line of names[i] since the previous
    // tick, joined by newlines.
    for (qsizetype i = 0; i < names.size(); ++i) {
        emit logEvent(names[i], QString::fromUtf8(buffers[i]));
    }
    // The speed is polled on every tick, whether or not any log lines arrived.
    const auto [download, upload] = speedTexts(fromEngine(_ravlin.doCurrentSpeed()));
    emit speedEvent(download, upload);
}

// Called on engine threads. Lines of one session share a single buffer, and sessions keep the
// order in which they first logged. A null line still adds a newline, i.e. an empty line.
void Controller::onLog(const char* sessionName, const char* line) {
    const QString name = fromEngine(sessionName);
    QMutexLocker lock(&_logMutex);
    qsizetype index = _logSessionNames.indexOf(name);
    if (index < 0) {
        _logSessionNames.append(name);
        _logBuffers.append(QByteArray());
        index = _logSessionNames.size() - 1;
    }
    QByteArray& buffer = _logBuffers[index];
    if (line)
        buffer.append(line);
    buffer.append('\n');
}

// Emitted on the engine thread: the journal's direct connection runs right here, and the windows
// get queued copies. An empty error text is left as a null QString.
void Controller::onTaskUpdate(const char* sessionName, const char* taskId, TaskKind type,
                              const char* localPath, const char* remotePath, int percent,
                              int64_t uploadSpeed, int64_t downloadSpeed, const char* error,
                              TaskState state, int64_t startTime, int64_t endTime,
                              int64_t bytesDone, int64_t bytesTotal, const char* verification,
                              const char* errorCause) {
    TaskInfo info;
    info.sessionName = fromEngine(sessionName);
    info.taskId = fromEngine(taskId);
    info.type = type;
    info.localPath = fromEngine(localPath);
    info.remotePath = fromEngine(remotePath);
    info.percent = percent;
    info.uploadSpeed = uploadSpeed;
    info.downloadSpeed = downloadSpeed;
    if (error && *error)
        info.error = fromEngine(error);
    info.state = state;
    info.startTime = startTime;
    info.endTime = endTime;
    info.bytesDone = bytesDone;
    info.bytesTotal = bytesTotal;
    info.verification = fromEngine(verification);
    info.errorCause = fromEngine(errorCause);
    emit taskUpdateEvent(info);
}

void Controller::onReconnect(const char* sessionName, const char* host, int port, int curRetryCount,
                             int maxRetryCount, int retryInterval, bool reconnected,
                             int32_t* answers, int answerCount) {
    const QString name = fromEngine(sessionName);
    {
        // The engine reads the answer as soon as this returns, so it is written here and
        // not by the dialog, which only marks the session.
        QMutexLocker lock(&_reconnectMutex);
        // remove() consumes the mark even when answers is null or empty; answers[0] is only
        // written for a marked session, otherwise the engine's own value stays.
        if (_reconnectStops.remove(name) && answers && answerCount > 0)
            answers[0] = 1;
    }
    emit reconnectEvent(name, fromEngine(host), port, curRetryCount, maxRetryCount, retryInterval,
                        reconnected);
}

// serverOf maps a session name to its server entry's name through the engine's session list, and
// gives an empty text when the session is unknown.
TransferJournal* Controller::openJournal(const QString& folder) {
    if (_journal)
        return _journal.get();
    // Runs on the journal's thread, never inside an engine event.
    auto serverOf = [this](const QString& sessionName) {
        const api::SessionList sessions = _ravlin.sessions();
        const std::string wanted = sessionName.toStdString();
        for (int i = 0; i < sessions.count(); ++i) {
            if (sessions.name(i) == wanted)
                return fromEngine(sessions.serverSettingName(i));
        }
        return QString();
    };
    _journal = std::make_unique<TransferJournal>(
        folder.isEmpty() ? TransferJournal::defaultFolder() : folder,
        std::chrono::milliseconds(300), serverOf);
    // Straight on the engine's thread: the journal only takes the changed record, and the
    // window's thread never waits for it.
    TransferJournal* journal = _journal.get();
    // Kept so closeJournal can cut the feed before the journal is destroyed; DirectConnection
    // makes taskUpdate run on whichever engine thread emits.
    _journalFeed = connect(
        this, &Controller::taskUpdateEvent, this,
        [journal](const TaskInfo& ti) { journal->taskUpdate(ti); }, Qt::DirectConnection);
    return journal;
}

QString Controller::retryTask(const TaskInfo& ti) {
    // A deletion counts as a folder when its remote path ends in a slash: "/a/b/" is removed as a
    // folder, "/a/b" as a file.
    const bool isDir = ti.type == TaskKind::DownloadFolder || ti.type == TaskKind::UploadFolder ||
                       (ti.type == TaskKind::Delete && ti.remotePath.endsWith(QLatin1Char('/')));
    // Goes through queueRemove, so a retried deletion also emits refreshDirEvent.
    if (ti.type == TaskKind::Delete)
        return queueRemove(ti.sessionName, isDir, ti.remotePath);
    if (!ti.downloads() && !ti.uploads())
        throw MyException(-1, QStringLiteral("unknown task type"));
    // Resume: the bytes an earlier run moved are not moved again where the target allows it.
    QString id = fromEngine(_ravlin.queueTransfer(
        ti.sessionName.toStdString(),
        ti.uploads() ? TransferDirection::Upload : TransferDirection::Download, isDir,
        ti.localPath.toStdString(), ti.remotePath.toStdString(), ExistingRule::Resume));
    if (id.isEmpty())
        throwLastError();
    return id;
}

void Controller::closeJournal() {
    // Disconnecting first keeps engine threads from calling into the journal while it is being
    // destroyed.
    disconnect(_journalFeed);
    // The destructor writes what was handed in before it ends the journal's thread.
    _journal.reset();
}

// record.folder is passed as isDir, and Resume continues whatever the earlier run left at the
// target.
QString Controller::resumeTransfer(const QString& sessionName, const JournalRecord& record) {
    QString id = fromEngine(_ravlin.queueTransfer(
        sessionName.toStdString(),
        record.upload ? TransferDirection::Upload : TransferDirection::Download, record.folder,
        record.localPath.toStdString(), record.remotePath.toStdString(), ExistingRule::Resume));
    if (id.isEmpty())
        throwLastError();
    return id;
}
