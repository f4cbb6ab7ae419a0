#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "myutils/Error.h"
#include "myutils/Hash.h"
#include "myutils/List.h"
#include "myutils/Mutex.h"
#include "ravlin.h"
#include "ravlin/PartialDownload.h"

namespace myftp {
class Ftp;
}

namespace myutils {
class SpeedCalculator;
}

namespace ravlin {

struct SessionContext;
class OpRunner;
class Task;
class taskMgr;
class SubTaskQueue;

// Task and sub-task types, with the numbers a TaskUpdate carries.
enum TaskType : int {
    kTaskDownloadFolder = RAVLIN_TASK_TYPE_DOWNLOAD_FOLDER,
    kTaskDownloadFile = RAVLIN_TASK_TYPE_DOWNLOAD_FILE,
    kTaskUploadFolder = RAVLIN_TASK_TYPE_UPLOAD_FOLDER,
    kTaskUploadFile = RAVLIN_TASK_TYPE_UPLOAD_FILE,
    kTaskDelete = RAVLIN_TASK_TYPE_DELETE,
};

// Report codes of a sub-task.
enum ReportCode : int {
    kReportStarted = 4,
    kReportAdvanced = 5,
    kReportEnded = 6,
};

// Where a sub-task is.
enum class SubTaskState : int { kWaiting = 0, kRunning = 1, kEnded = 3 };

// Where a task is, with the numbers its TaskUpdate carries.
enum class TaskState : int {
    kRunning = RAVLIN_TASK_STATE_RUNNING,
    kEnded = RAVLIN_TASK_STATE_ENDED,
};

// The operation name of a task type, as log lines show it.
const char* OperationName(int type);

// Whether a log-on that failed with error was refused because the server limits its users
// (421 "too many connections", or 530 to a user whose other connections are logged on), as
// opposed to a broken network.
bool RefusedForUserLimit(const myutils::Error& error);

// What is known of a transfer's target (or source) file: whether it exists, its size and when
// it was last changed (seconds since 1970 UTC), each when known.
struct FileFacts {
    bool exists = false;
    int64_t size = -1;
    std::optional<int64_t> modified;
};

// One folder or file of a task. The dispatcher or one worker at a time executes it; its
// reports go through its task, which handles them one at a time.
class subTask {
  public:
    std::string Id;
    std::atomic<SubTaskState> State{SubTaskState::kWaiting};
    int Type = 0;
    std::string Local;
    std::string Remote;
    std::atomic<int64_t> TotalSize{0};
    // When the remote file was last changed, as the folder listing that found it says
    // (seconds since 1970 UTC); empty for a file not found by a listing, or not dated there.
    // Set before the sub-task is handed out.
    std::optional<int64_t> RemoteModified;
    // TotalSize is the source's size as a listing (download) or the local folder (upload)
    // found it, not a guess. Set before the sub-task is handed out.
    bool SizeKnown = false;
    // For an upload found in a folder whose remote target folder was listed: the remote
    // target as that listing found it. Set before the sub-task is handed out.
    std::optional<FileFacts> Target;
    // The rule for existing targets kept the target: nothing was sent.
    std::atomic<bool> Kept{false};
    std::weak_ptr<Task> PTask;

    // Its share of the task's percent; only before it is added to its task (afterwards the
    // task's report handling owns it).
    void SetShare(double percentWeight) { _progress.percentWeight = percentWeight; }
    // Its size, already counted in its task's bytes to move; same rule as SetShare.
    void SetCountedSize(int64_t size) { _progress.countedSize = size; }

    // Reports code with the bytes or items done and an optional error to the task.
    void onProgress(int code, int64_t value, const myutils::Error* error = nullptr);

    // The connection executing it, for cancelling; null while none does.
    void SetConnection(myftp::Ftp* ftp);
    // Aborts the transfer of the connection executing it; returns whether one was.
    bool AbortConnection();

  private:
    // The bookkeeping of its reports, reached only through its task's progressOf, under the
    // task's lock.
    struct Progress {
        std::optional<myutils::Error> error;
        int64_t lastProcessed = 0;
        int64_t processed = 0;
        double percentWeight = 0;
        double addedPercent = 0;   // how much of percentWeight was already counted
        int64_t countedSize = -1;  // its size as counted in the task's bytes to move; -1 none
    };
    friend class Task;
    Progress _progress;

    myutils::Mutex _ftpMutex;
    myftp::Ftp* _ftp GUARDED_BY(_ftpMutex) = nullptr;
};

// A folder whose entries wait in their task as PendingEntry records: the paths they are
// joined to and the share of the percent each entry gets.
struct PendingFolder {
    std::string local;
    std::string remote;
    double share = 0;
};

// A file or folder found in a folder, kept this small until the dispatcher takes it and makes
// it a sub-task: a folder of 100,000 files waits as 100,000 of these, not as sub-task objects.
struct PendingEntry {
    std::shared_ptr<const PendingFolder> folder;
    std::string name;
    int64_t size = 0;
    std::optional<int64_t> modified;  // as subTask::RemoteModified
    int type = 0;
    std::optional<FileFacts> target;  // as subTask::Target
};

// One request of the user: a download, upload or deletion of a file or a folder tree.
class Task : public std::enable_shared_from_this<Task> {
  public:
    Task(taskMgr& mgr, std::string sessionName, int type, std::string local, std::string remote,
         int rule = RAVLIN_EXISTING_OVERWRITE);

    // Constant after construction.
    const std::string Id;
    const int Type;
    const std::string LocalPath;
    const std::string RemotePath;
    const std::string SessionName;
    // What each of its transfers does with a target that exists (RAVLIN_EXISTING_*).
    const int Rule;

    // Handles one sub-task report under the task's lock and fires one TaskUpdate.
    void onProgress(subTask& sub, int code, int64_t processed, int64_t total,
                    const myutils::Error* error);
    // Stores the engine-wide speed of the direction after n bytes moved.
    void updateUploadSpeed(int64_t n);
    void updateDownloadSpeed(int64_t n);
    // Records how one of its files was checked after its transfer ("SHA-256", "SHA-1", "MD5",
    // "CRC-32", "size", or "" for not at all); the task shows the weakest of its files' checks.
    void NoteVerification(std::string_view check);

    // Marks the task cancelled, aborts its running transfers and forgets its sub-tasks;
    // when none was running the task ends at once with errorText. byUser: the user asked for
    // it (rather than a log-off or the program's exit), so its partial downloads go too.
    void Cancel(const std::string& errorText, bool byUser = false);
    bool Canceled() const { return _canceled; }
    bool CanceledByUser() const { return _canceledByUser; }

    // Ends the task now with errorText (unless it already carries an error) and announces
    // it, unless it already ended.
    void Finish(const std::string& errorText);

    // The first waiting sub-task, or null: a sub-task handed back to wait again, else the
    // next pending entry, made a sub-task now. For the dispatcher only, which hands it out.
    std::shared_ptr<subTask> FirstWaiting();
    // Adds a sub-task to the unfinished ones.
    void AddSubTask(std::shared_ptr<subTask> sub);
    // Appends an entry of an expanded folder to the work that waits; dropped once the task
    // is cancelled or closed.
    void AddPending(PendingEntry entry);
    // How many sub-task objects the task holds: the ones being handed out, queued or run; the
    // entries that wait are not objects yet, and ended ones are let go.
    size_t SubTaskObjects() const;
    // Puts the task on list (the manager's unfinished tasks) under the task's lock, so that a
    // report that ends it at once finds it there.
    void Enlist(myutils::List<std::shared_ptr<Task>>& list);
    // Takes the whole share of a folder sub-task for its entries (its own becomes 0); with
    // no entries, the share is lost.
    double TakeShare(subTask& sub, size_t entries);
    // Adds the sizes of files found by a folder's expansion to the bytes to move.
    void AddBytesTotal(int64_t bytes);
    // The first failure reported for sub, a sub-task of this task.
    std::optional<myutils::Error> FailureOf(subTask& sub);
    // Whether the task has sent its last update (state 3): it ended, failed or was
    // finished; later reports of its sub-tasks are dropped.
    bool Closed() const { return _closed; }
    // Whether its remaining work is to be skipped: cancelled or closed.
    bool Ended() const { return _closed || _canceled; }

  private:
    // The bookkeeping of one report. When the report ends the task with an error, its other
    // unfinished sub-tasks are added to unfinished for the caller to abort.
    void handleReport(subTask& sub, int code, int64_t processed, const myutils::Error* error,
                      std::vector<std::shared_ptr<subTask>>& unfinished) REQUIRES(_mutex);
    // The steps of handleReport, in its order.
    // Stores the report in sub's bookkeeping and counts its share of the percent, or keeps
    // its error as the task's.
    void recordReport(subTask& sub, int code, int64_t processed, const myutils::Error* error)
        REQUIRES(_mutex);
    // Counts what a report of a file sub-task moved, and its size once known, in the bytes.
    void countBytes(subTask& sub, subTask::Progress& progress, int code,
                    const myutils::Error* error) REQUIRES(_mutex);
    // Adds what a progress report of a sub-task of `total` bytes or items moved to the percent.
    void countPercent(subTask::Progress& progress, int code, int64_t total) REQUIRES(_mutex);
    void stampTimes(int code) REQUIRES(_mutex);
    // Moves an ended sub-task to the finished ones; after a failure, the other unfinished ones
    // go to unfinished. The task ends with its last sub-task.
    void retireSubTask(subTask& sub, bool failed, std::vector<std::shared_ptr<subTask>>& unfinished)
        REQUIRES(_mutex);
    // The percent the task shows: 100 only for a complete success, at most 99 while running.
    int shownPercent() const REQUIRES(_mutex);
    // Moves the task to the finished list when it ended and fires the event.
    void taskProgress(const myutils::Error* error) REQUIRES(_mutex);
    // The report bookkeeping of sub, one of this task's sub-tasks.
    subTask::Progress& progressOf(subTask& sub) REQUIRES(_mutex) { return sub._progress; }
    // Forgets the unfinished work, giving its memory back; returns the sub-tasks that were
    // handed out.
    std::vector<std::shared_ptr<subTask>> dropWork();
    // A sub-task for the pending entry.
    std::shared_ptr<subTask> makeSubTask(const PendingEntry& entry);

    taskMgr& _taskMgr;
    std::atomic<bool> _canceled{false};
    std::atomic<bool> _canceledByUser{false};
    std::atomic<bool> _closed{false};

    myutils::Mutex _mutex;  // serialises the report handling of this task
    std::string _error GUARDED_BY(_mutex);
    std::optional<myutils::Error> _errorCause GUARDED_BY(_mutex);  // what _error came from
    int64_t _startTime GUARDED_BY(_mutex) = 0;
    int64_t _endTime GUARDED_BY(_mutex) = 0;
    int _percent GUARDED_BY(_mutex) = 0;
    int64_t _uploadSpeed GUARDED_BY(_mutex) = 0;
    int64_t _downloadSpeed GUARDED_BY(_mutex) = 0;
    TaskState _state GUARDED_BY(_mutex) = TaskState::kRunning;
    double _percentFloat GUARDED_BY(_mutex) = 0;
    // The weakest check of its files so far; empty before the first and after an unchecked one.
    std::string _verification GUARDED_BY(_mutex);
    bool _verificationNoted GUARDED_BY(_mutex) = false;
    double _lostShare GUARDED_BY(_mutex) = 0;
    int64_t _bytesDone GUARDED_BY(_mutex) = 0;
    int64_t _bytesTotal GUARDED_BY(_mutex) = -1;  // -1 until a size is known
    bool _keptByRule GUARDED_BY(_mutex) = false;  // a file the rule kept reported

    // Where the task is in the manager's unfinished or finished list (0: in neither).
    uint64_t _listKey GUARDED_BY(_mutex) = 0;
    bool _listedFinished GUARDED_BY(_mutex) = false;

    // The unfinished work. Its own lock, not _mutex: the dispatcher looks for work while a
    // report (and the event it fires) runs. Taken inside _mutex, never the other way round.
    mutable myutils::Mutex _workMutex;
    // Sub-tasks made and not yet ended, in the order they were made: a handful (the ones the
    // dispatcher expands, the queue holds and the workers run), whatever the task's size, so
    // that retiring one is cheap.
    std::vector<std::shared_ptr<subTask>> _subTasks GUARDED_BY(_workMutex);
    // Entries of expanded folders not yet taken, in the order they are handed out; null while
    // there are none (an empty deque still holds storage, and most tasks are single files).
    std::unique_ptr<std::deque<PendingEntry>> _pending GUARDED_BY(_workMutex);
};

// The task manager of one session: one dispatcher thread that expands folders and queues
// file work, and MaxConnCnt workers, each with its own FTP connection.
//
// Threads: every public function may be called from any thread. Events are fired on the
// dispatcher's and the workers' threads (or on the caller's for a cancel that ends a task).
class taskMgr {
  public:
    // How long the dispatcher's and the workers' connections stay logged on without work,
    // so that a task queued soon after another starts without a log-on, while a session left
    // open does not hold its connections for ever. Below the idle time-out of common servers
    // (300 s for vsftpd and pyftpdlib), so that without keep-alive a kept connection is
    // rarely found dropped.
    static constexpr std::chrono::seconds kIdleLogoff{120};

    // context and runner are the session's and outlive the manager.
    taskMgr(const SessionContext& context, const OpRunner& runner, myutils::SpeedCalculator& up,
            myutils::SpeedCalculator& down);
    // Stops and joins.
    ~taskMgr();
    taskMgr(const taskMgr&) = delete;
    taskMgr& operator=(const taskMgr&) = delete;

    // Queue a task and return its id at once; the manager starts if it was stopped.
    std::string DoDownload(const std::string& local, const std::string& remote);
    std::string DoUpload(const std::string& local, const std::string& remote);
    std::string DoDelete(const std::string& remote);
    // Queues a download or upload whose transfers treat an existing target by rule
    // (RAVLIN_EXISTING_*); paths as DoDownload and DoUpload take them.
    std::string DoQueueTransfer(bool upload, const std::string& local, const std::string& remote,
                                int rule);
    // Cancels the task with id, or every task for "*". Always succeeds.
    void DoCancelTask(const std::string& id);
    // Forgets the finished task with id, or every finished task for "*".
    void DoRemoveFinTask(const std::string& id);
    bool IsIdle() const;
    bool Started() const { return _started; }
    // The unfinished or finished task with id, or null once it was removed (or while it moves
    // from one list to the other).
    std::shared_ptr<Task> FindTask(const std::string& id) const;

    // Starts the dispatcher and workers unless running; with logOnWorkers the first worker
    // logs on at once, without waiting for work.
    void start(bool logOnWorkers = false);
    // Marks the manager stopped, closes the queue and cancels every task. Does not wait.
    void stop();
    // stop, then breaks off the threads' network waits and joins them. Not from a thread of
    // this manager.
    void shutdown();

    const SessionContext& Context() const { return _context; }
    // For tests: a shorter idle time before the connections log off. Before the first task.
    void SetIdleLogoff(std::chrono::milliseconds idle) { _idleLogoff = idle; }
    myutils::SpeedCalculator& UpSpeedCalc() const { return _upSpeedCalc; }
    myutils::SpeedCalculator& DownSpeedCalc() const { return _downSpeedCalc; }
    // Moves task, found by its key in the unfinished list, to the finished list; returns its
    // key there, or 0 when it was not in the unfinished list.
    uint64_t MoveToFinished(const std::shared_ptr<Task>& task, uint64_t key);

  private:
    // When a manager thread's connection last did work and last sent a keep-alive NOOP, and
    // the keep-alive interval it was started with (0: none).
    struct ConnUse {
        explicit ConnUse(std::chrono::seconds interval) : keepAlive(interval) {}
        void Worked() { lastUse = lastNoop = std::chrono::steady_clock::now(); }

        const std::chrono::seconds keepAlive;
        std::chrono::steady_clock::time_point lastUse = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point lastNoop = lastUse;
    };

    std::string addNewTask(int type, const std::string& local, const std::string& remote,
                           int rule = RAVLIN_EXISTING_OVERWRITE);

    // The dispatcher: finds the first waiting sub-task, claims it and hands it out or expands
    // it; without work it waits for a new task and keeps its connection.
    void dispatcherLoop(std::stop_token token, std::shared_ptr<SubTaskQueue> queue);
    // The first waiting sub-task of the first unfinished task that has one, or null.
    std::shared_ptr<subTask> nextWaiting() const;
    // Waits briefly for a new task or a stop request.
    void waitForTask(std::stop_token token);
    // Between waits of an idle dispatcher: logs off after _idleLogoff, NOOP when one is due.
    void upkeepIdleDispatcher(myftp::Ftp& ftp, ConnUse& use);
    // Logs on to list a folder; on failure the sub-task ends with the error, the manager
    // stops and false is returned.
    // Refused for the server's user limit, it has logged-on workers give up their places
    // one at a time (each waited for up to kReleaseWait) and tries again.
    bool logOnToExpand(myftp::Ftp& ftp, subTask& sub, SubTaskQueue& queue, std::stop_token token);
    // Takes a waiting sub-task for this run; false when someone else took it.
    static bool claim(subTask& sub);
    // Queues file and deletion work for the workers and expands a folder on ftp; false when
    // the queue was closed.
    bool handOut(myftp::Ftp& ftp, const std::shared_ptr<subTask>& sub, SubTaskQueue& queue,
                 std::stop_token token);

    // A worker: takes work from the queue, logs on when it must and executes it; a logged-on
    // connection without work is kept alive and logged off once idle.
    void workerLoop(std::stop_token token, std::shared_ptr<SubTaskQueue> queue, bool logOnFirst);
    // How long a worker waits for work: unbounded when not logged on, else until the next
    // NOOP or the idle log-off.
    std::optional<std::chrono::milliseconds> idleWait(bool warm, const ConnUse& use) const;
    // After a worker's wait ran out: logs off after _idleLogoff, else NOOP.
    void upkeepIdleWorker(myftp::Ftp& ftp, ConnUse& use);
    // Logs on ahead of work, as a warm-up request asks.
    void logOnAhead(myftp::Ftp& ftp);
    // Logs on to execute sub; on failure sub ends with the error, and the last worker to fail
    // halts the manager and finishes the other tasks. A refusal because the server limits its
    // users retires this worker instead while others remain, and sub waits for them. Returns
    // whether it logged on.
    bool logOnForWork(myftp::Ftp& ftp, subTask& sub, std::stop_token token);
    // After the server refused ftp's log-on for its user limit: unless this is the last
    // worker, it is counted out, the session keeps to the workers left, and sub is handed out
    // again. Returns whether the worker retired.
    bool retireForLimit(const myftp::Ftp& ftp, subTask& sub);
    // Every later run starts at most that many workers.
    void keepAtMost(int64_t workers);
    // The first refusal for the user limit is logged at level 2, with the server's reply.
    void logLimitOnce(const myftp::Ftp& ftp);
    // Executes sub of task on a logged-on connection, unless the task was cancelled.
    // returning runs right before its last report.
    void runSubTask(myftp::Ftp& ftp, subTask& sub, Task& task, ConnUse& use, std::stop_token token,
                    const std::function<void()>& returning);
    // The report of a sub-task whose task was cancelled before it ran.
    static void reportCanceled(subTask& sub);
    // Where the download of sub starts: after the partial file that an earlier, interrupted
    // download of the same remote file into the same target left, when the remote file is
    // unchanged; else at 0, with that partial file gone. Fills stamp with what this download
    // copies.
    // With adopted, the partial file is the earlier target the rule Resume made it, and is
    // continued as it is.
    int64_t downloadStart(myftp::Ftp& ftp, const subTask& sub, RemoteStamp& stamp,
                          bool adopted = false);
    // After a download of sub from startPos that failed: its partial file is kept, with its
    // stamp, only while a later download can continue it, and never after the user cancelled.
    // A partial file that was the target (adopted) goes back to being the target instead.
    void settlePartialDownload(const myftp::Ftp& ftp, const subTask& sub, const Task& task,
                               RemoteStamp stamp, int64_t startPos, const myutils::Error& failure,
                               bool adopted = false);

    // What the task's rule makes of a file's existing target before its transfer.
    struct TargetPlan {
        bool keep = false;         // the target stays as it is; nothing is sent
        int64_t startPos = 0;      // the transfer continues the target from here
        bool adoptTarget = false;  // download: the target becomes the partial file
    };
    // Looks at sub's target (renaming sub's target path for Rename) and decides; logs the
    // decision. Fails only when the facts could not be asked for.
    myutils::Result<TargetPlan> planTarget(myftp::Ftp& ftp, subTask& sub, const Task& task);
    // The facts of sub's remote file (SIZE, and MDTM when withTime); a refused SIZE means
    // there is no such file.
    myutils::Result<FileFacts> remoteFacts(myftp::Ftp& ftp, const std::string& path, bool withTime);
    // For Rename: sub's target path with the first free name, or an error after a bounded
    // number of names.
    myutils::Result<std::string> freeTargetName(myftp::Ftp& ftp, const subTask& sub,
                                                const Task& task);
    // Whether the first size bytes of sub's local and remote files are the same: by the
    // server's hash of that range when it offers one, else by size alone.
    bool remoteIsPrefix(myftp::Ftp& ftp, const subTask& sub, int64_t size);

    // A new connection for a manager thread, registered so that shutdown can break it off.
    std::shared_ptr<myftp::Ftp> newConnection();
    void dropConnection(const std::shared_ptr<myftp::Ftp>& ftp);
    // NOOP on an idle, logged-on connection, so that the server does not drop it.
    void keepConnectionAlive(myftp::Ftp& ftp);
    // Logs a connection off that has had no work for _idleLogoff.
    void logOffIdle(myftp::Ftp& ftp);
    void expandDownloadFolder(myftp::Ftp& ftp, const std::shared_ptr<subTask>& sub,
                              std::stop_token token);
    void expandUploadFolder(myftp::Ftp& ftp, const std::shared_ptr<subTask>& sub,
                            std::stop_token token);
    // Runs a file or deletion sub-task on a worker's connection; ending is called right
    // before its last report.
    void DoExecute(myftp::Ftp& ftp, subTask& sub, std::stop_token token,
                   const std::function<void()>& ending);
    void executeDelete(myftp::Ftp& ftp, subTask& sub, std::stop_token token,
                       const std::function<void()>& ending);
    // Takes the transfer check off a connection when it goes.
    class VerificationScope {
      public:
        explicit VerificationScope(myftp::Ftp* ftp) : _ftp(ftp) {}
        ~VerificationScope();
        VerificationScope(const VerificationScope&) = delete;
        VerificationScope& operator=(const VerificationScope&) = delete;

      private:
        myftp::Ftp* _ftp;
    };
    // With the session's VerifyTransfers on: has ftp hash the data of sub's transfer with the
    // strongest algorithm the server offers, and check the file once it moved (verifyTransfer)
    // until the returned scope ends. Off: nothing is hashed, asked or checked.
    [[nodiscard]] std::unique_ptr<VerificationScope> verifyTransfers(myftp::Ftp& ftp,
                                                                     const subTask& sub, Task& task,
                                                                     bool download);
    // Compares the server's hash of sub's remote file with the digest of localData that ftp
    // took as the data moved; without a hash (none offered, or refused for this file) the
    // size, and for an upload with PreserveFileTime the modification time. A mismatch fails
    // with "verification failed: ..." (cause kVerificationFailed), and a download's partial
    // file goes; the check made is noted on task.
    myutils::Status verifyTransfer(myftp::Ftp& ftp, const subTask& sub, Task& task,
                                   const std::string& localData, bool download,
                                   std::optional<myutils::HashAlgorithm> algorithm);
    // The fallback of verifyTransfer: sizes (and times); returns the check it made or "".
    myutils::Result<std::string> verifySize(myftp::Ftp& ftp, const subTask& sub,
                                            const std::string& localData, bool download);
    // Marks the manager stopped and closes the queue; returns the unfinished tasks.
    std::vector<std::shared_ptr<Task>> halt();

    const SessionContext& _context;
    const OpRunner& _runner;
    std::chrono::steady_clock::duration _idleLogoff = kIdleLogoff;  // set before start
    std::atomic<bool> _started{false};
    myutils::SpeedCalculator& _upSpeedCalc;
    myutils::SpeedCalculator& _downSpeedCalc;
    myutils::List<std::shared_ptr<Task>> _tasks;
    myutils::List<std::shared_ptr<Task>> _finishedTasks;

    myutils::Mutex _queueMutex;
    std::shared_ptr<SubTaskQueue> _runningQueue GUARDED_BY(_queueMutex);

    myutils::Mutex _connsMutex;
    std::vector<std::shared_ptr<myftp::Ftp>> _conns GUARDED_BY(_connsMutex);

    std::atomic<int> _liveWorkers{0};
    // How many workers the server accepted at once when it refused more; every later run
    // starts no more than that. Unlimited until a refusal.
    std::atomic<int64_t> _acceptedWorkers{INT64_MAX};
    std::atomic<bool> _limitLogged{false};  // the refusal was logged at level 2
    // How long the dispatcher, refused for the user limit, waits for a worker to log off: a
    // worker busy with a large file gives its place up only when that is done.
    static constexpr std::chrono::seconds kReleaseWait{60};
    // After a worker logged off for it, the dispatcher tries this often, after growing pauses.
    static constexpr int kLimitRetries = 4;
    static constexpr std::chrono::milliseconds kLimitRetryPause{100};
    // How many numbered names Rename tries before it gives up.
    static constexpr int kMaxRenameAttempts = 100;

    // Wakes an idle dispatcher when a task is queued.
    myutils::Mutex _wakeMutex;
    myutils::CondVar _wake;
    bool _newTask GUARDED_BY(_wakeMutex) = false;
    int _released GUARDED_BY(_wakeMutex) = 0;  // workers that logged off for the dispatcher

    myutils::Mutex _threadsMutex;  // serialises start and shutdown
    std::vector<std::jthread> _threads GUARDED_BY(_threadsMutex);
};

}  // namespace ravlin
