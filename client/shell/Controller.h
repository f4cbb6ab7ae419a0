#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "shell/CRavlin.h"
#include "shell/MyThreadPool.h"
#include "shell/ServerSetting.h"
#include "shell/Setting.h"
#include "shell/TaskInfo.h"

class QDateTime;
class QTimer;
class TransferJournal;
struct JournalRecord;

// The one way from the windows to the engine. Created on the GUI thread by the first call of
// instance() and kept for the life of the process. Operations that fail throw MyException with
// the engine's code and text; results of the worker and engine threads arrive as signals,
// which the windows connect with queued delivery.
class Controller : public QObject, public api::IRavlinEvents {
    Q_OBJECT

  public:
    // The singleton. The first call creates the engine object and loads the settings file;
    // when loading fails, MyException leaves this call.
    static Controller* instance();

    // Queue the logon on a pool thread and return its tag, new for every request; the outcome
    // arrives as logonEvent carrying that tag, so a caller running several logons at once
    // tells their answers apart. A non-empty trustOnceSha256 is the certificate fingerprint
    // trusted for this logon only, and allowPlainOnce lets this logon go on without TLS when
    // a server offers none (the user accepted the plain-FTP warning once). Both go to the
    // engine with the logon: the server entry, and so every save, keeps its own choices.
    quint64 logon(const QString& serverName, const QString& trustOnceSha256 = QString(),
                  bool allowPlainOnce = false);
    // Queue change-directory-and-list on a pool thread; the outcome arrives as listDirEvent.
    void listDir(const QString& sessionName, const QString& remotePath);
    // Log off one session, or every session with "*". Throws on failure.
    void logoff(const QString& sessionName);
    // Whether the session (all sessions for an empty name) has no work; false on failure.
    bool isIdle(const QString& sessionName);
    void cancelTask(const QString& sessionName, const QString& taskId);
    void removeFinishedTask(const QString& sessionName, const QString& taskId);
    // Queue a task and return its id; throw when the engine gives no id. rule says what
    // happens to a target that exists, for each file of a folder (Ask is no rule: it fails).
    QString queueDownload(const QString& sessionName, bool isDir, const QString& localPath,
                          const QString& remotePath, ExistingRule rule = ExistingRule::Overwrite);
    QString queueUpload(const QString& sessionName, bool isDir, const QString& localPath,
                        const QString& remotePath, ExistingRule rule = ExistingRule::Overwrite);
    QString queueTransfer(const QString& sessionName, TransferDirection direction, bool isDir,
                          const QString& localPath, const QString& remotePath, ExistingRule rule);
    // These three emit refreshDirEvent for the session when they succeed.
    QString queueRemove(const QString& sessionName, bool isDir, const QString& remotePath);
    void createRemoteDir(const QString& sessionName, const QString& remotePath);
    void renameRemoteEntry(const QString& sessionName, const QString& oldPath,
                           const QString& newPath);
    // Write a line to the session's log; failures are ignored.
    void writeLog(const QString& sessionName, int level, const QString& text);
    // Stop the reconnection of a session: the next Reconnect event of that session is
    // answered with stop.
    void stopReconnecting(const QString& sessionName);
    // Tries server step by step with the values given (nothing is saved) and returns when the
    // test ends: an empty text when every step passed, otherwise the failure's text with its
    // cause in *cause. onStep receives each step's start and end on engine threads. Blocks:
    // call it on a worker thread. testId names the test for cancelTest.
    QString testConnection(const QString& testId, const QByteArray& entryJson,
                           std::function<void(const TestStepReport&)> onStep,
                           std::optional<FailureCause>* cause);
    // Ends the test testId at once; it then fails as cancelled. Any thread.
    void cancelTest(const QString& testId);

    // "FtpClient.json" in the per-user configuration folder, created (empty) when missing.
    // Throws when the folder cannot be found or created.
    static QString settingsFilePath();
    // (Re)load the settings file into the engine. Throws with the engine's reason (or the
    // folder error of settingsFilePath) when it cannot be read or parsed; the engine then
    // holds the defaults.
    void loadSettingsFile();
    // Rename the file at path to "<path>.broken-<yyyyMMdd-HHmmss>" (local time of now; a
    // number is appended when that name is taken) and return the new path. The file is never
    // deleted. Throws when the rename fails.
    static QString moveSettingsAside(const QString& path, const QDateTime& now);
    // The engine's current settings. Never fails.
    Setting loadSetting();
    // Write every setting into the engine and save the settings file. Throws on failure.
    void saveSetting(const Setting& setting);
    QHash<QString, ServerSetting> serverSettings();
    // The named server, or a default record when there is none.
    ServerSetting serverSetting(const QString& name);
    // Insert or replace the server under its name and save. Throws on failure.
    void addServerSetting(const ServerSetting& server);
    void deleteServerSetting(const QString& name);
    int languageIndex();

    // Opens the journal of unfinished transfers in folder (the program's data folder when
    // empty) and feeds it every task update from then on. Once; later calls return the same
    // journal.
    TransferJournal* openJournal(const QString& folder = QString());
    // Writes what the journal holds and closes it: the next openJournal reads the file anew.
    // Only while no task runs (an engine thread may be feeding it otherwise); for tests.
    void closeJournal();
    // The journal openJournal opened, or null.
    TransferJournal* journal() const { return _journal.get(); }
    // Queues a transfer the journal kept again in sessionName, continuing what is there, and
    // returns its id. Throws when the engine gives no id.
    QString resumeTransfer(const QString& sessionName, const JournalRecord& record);
    // Queues the task ti reported once more in its session and returns the new task's id: a
    // transfer continues what its earlier run left (a partial download, a shorter upload
    // target), a deletion is a deletion again. Throws when the engine gives no id or ti is no
    // task this program knows.
    QString retryTask(const TaskInfo& ti);

    // The engine's speed text "upload,download" as the two status-bar texts (download,
    // upload), each left-padded with blanks to 12 characters.
    static std::pair<QString, QString> speedTexts(const QString& speedText);

    // api::IRavlinEvents, called on engine threads.
    void onLog(const char* sessionName, const char* line) override;
    void onTaskUpdate(const char* sessionName, const char* taskId, TaskKind type,
                      const char* localPath, const char* remotePath, int percent,
                      int64_t uploadSpeed, int64_t downloadSpeed, const char* error,
                      TaskState state, int64_t startTime, int64_t endTime, int64_t bytesDone,
                      int64_t bytesTotal, const char* verification,
                      const char* errorCause) override;
    void onReconnect(const char* sessionName, const char* host, int port, int curRetryCount,
                     int maxRetryCount, int retryInterval, bool reconnected, int32_t* answers,
                     int answerCount) override;

  signals:
    void refreshDirEvent(QString name);
    void listDirEvent(QString sessName, QString curPath, QString entries, QString errMsg);
    void logonEvent(QString sessName, QString errMsg, quint64 tag);
    void logEvent(QString sessName, QString msg);
    void speedEvent(QString download, QString upload);
    void taskUpdateEvent(const TaskInfo& ti);
    void reconnectEvent(QString sessName, QString host, int port, int curRetryCount,
                        int maxRetryCount, int retryInterval, bool reconnected);

  public slots:
    // Hands the collected log lines to the windows and polls the speeds; runs every 500 ms.
    void onTimer();

  private:
    Controller();
    [[noreturn]] void throwLastError() const;
    static void logonWorker(void* user, void* data);
    static void listDirWorker(void* user, void* data);

    api::CRavlin _ravlin;
    MyThreadPool _pool;
    QMutex _logMutex;
    QTimer* _logTimer;
    QStringList _logSessionNames;   // guarded by _logMutex
    QList<QByteArray> _logBuffers;  // guarded by _logMutex, parallel to _logSessionNames
    QMutex _reconnectMutex;
    QSet<QString> _reconnectStops;  // guarded by _reconnectMutex
    quint64 _lastLogonTag = 0;      // GUI thread only
    std::unique_ptr<TransferJournal> _journal;
    QMetaObject::Connection _journalFeed;
};
