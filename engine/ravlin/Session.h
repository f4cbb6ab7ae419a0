#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "myutils/Error.h"
#include "myutils/Mutex.h"
#include "ravlin/EngineEvents.h"
#include "ravlin/ListingText.h"
#include "ravlin/OpRunner.h"

namespace myftp {
class Ftp;
}

namespace mynet {
class MyLogger;
struct LogConfigs;
}  // namespace mynet

namespace myutils {
class Clock;
class SpeedCalculator;
}  // namespace myutils

namespace ravlin {

class taskMgr;
struct FtpConfig;

// What whoever opens a session hands it: the receivers of its events, the clock and the
// engine-wide speed calculators. The session keeps these, never a way back to its opener.
struct SessionHooks {
    // Receives each line the session logs, with its level; the receiver decides whether it
    // is shown (the application's level may change while the session is open). May be empty.
    std::function<void(int level, const std::string& line)> OnLog;
    HandTaskUpdate OnTaskUpdate;
    HandReconnect OnReconnect;
    std::shared_ptr<const myutils::Clock> Clock;  // null: the machine's clock
    myutils::SpeedCalculator& UpSpeed;
    myutils::SpeedCalculator& DownSpeed;
};

// One logged-on connection to a saved server, shown as one tab. It owns the foreground FTP
// connection (used under _mutex, one operation at a time), its logger and its task manager.
//
// Threads: every public function may be called from any thread. Foreground operations
// serialise on _mutex; task requests only queue work.
struct Session {
  public:
    // NewSession: makes the logger (logConfigs' folder joined with name) and a stopped task
    // manager. No connection is opened yet.
    Session(std::string name, std::shared_ptr<const FtpConfig> config,
            const mynet::LogConfigs& logConfigs, SessionHooks hooks);
    // Stops the task manager and joins its threads.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Constant after construction.
    std::string Name;
    std::string ServerSettingName;

    // The folder the program last changed to ("/" at first). Any thread.
    std::string RemotePath() const;
    void SetRemotePath(std::string path);

    // Validates the entry and logs the foreground connection on. Fails with the validation
    // or log-on error.
    myutils::Status DoConnect();
    // Changes the foreground connection's directory; the caller records RemotePath.
    myutils::Status DoCwd(const std::string& path);
    // Lists the current directory into the listing's text (ListingText), entry by entry as
    // the data arrives, in listing order, without the entries naming the folder itself or its
    // parent, and without names holding CR, LF or NUL, which the text cannot carry (each is
    // named, escaped, in a level-2 log line). The session keeps nothing of it.
    myutils::Result<ListingText> DoListDirectory();
    myutils::Status DoMkdir(const std::string& path);
    myutils::Status DoRename(const std::string& from, const std::string& to);
    // Logs the foreground connection off (its result ignored), stops the task manager and
    // joins its threads. Always succeeds.
    myutils::Status DoDisconnect();

    // Queue a task and return its id at once.
    std::string DoDownload(const std::string& local, const std::string& remote);
    std::string DoUpload(const std::string& local, const std::string& remote);
    std::string DoDelete(const std::string& remote);
    // A download or upload whose transfers treat an existing target by rule.
    std::string DoQueueTransfer(bool upload, const std::string& local, const std::string& remote,
                                int rule);
    void DoCancelTask(const std::string& taskId);
    void DoRemoveFinTask(const std::string& taskId);
    // Whether the task manager holds no unfinished task.
    bool IsIdle() const;

    // Writes text to the session's log at level, as the engine's own messages are.
    void Log(int level, const std::string& text);

    taskMgr& TaskManager() const { return *_taskMgr; }
    const FtpConfig& Config() const { return *_context.Entry; }
    const std::shared_ptr<mynet::MyLogger>& Logger() const { return _logger; }

  private:
    // Runs op on the foreground connection with the runner's rules and notes when it ended,
    // for the keep-alive. The caller holds _mutex.
    myutils::Status doFtpOp(myftp::Ftp& ftp, SessionOp op, OpPaths paths) REQUIRES(_mutex);
    // While the session is open: sends NOOP on the foreground connection whenever it has
    // been idle for the keep-alive interval, so that servers with a short idle time-out do
    // not drop it.
    void keepAliveLoop(std::stop_token stop);

    // Breaks the foreground connection off while an operation may hold it: Ftp's
    // DoDisconnect may be called from any thread.
    void breakOffForeground() NO_THREAD_SAFETY_ANALYSIS;

    myutils::Mutex _mutex;  // serialises the foreground operations and the logoff
    // What the runner and the task manager work with; its Closing is set by DoDisconnect.
    SessionContext _context;
    OpRunner _runner{_context};
    // Set by DoConnect before the session is listed, reset by the destructor; the
    // connection is used under _mutex.
    std::unique_ptr<myftp::Ftp> _ftp PT_GUARDED_BY(_mutex);
    // The absolute folder the foreground connection last changed to; empty while it is in the
    // account's home folder (or after a relative change).
    std::string _enteredFolder GUARDED_BY(_mutex);
    mutable myutils::Mutex _remotePathMutex;
    std::string _remotePath GUARDED_BY(_remotePathMutex) = "/";
    std::shared_ptr<mynet::MyLogger> _logger;  // also the context's, for its users
    std::unique_ptr<taskMgr> _taskMgr;
    // Steady-clock milliseconds at the end of the latest foreground operation.
    std::atomic<int64_t> _lastForegroundUse{0};
    myutils::Mutex _keepAliveWaitMutex;  // only for waiting on _keepAliveWake
    myutils::CondVar _keepAliveWake;
    std::jthread _keepAlive;  // started by DoConnect, stopped by DoDisconnect
};

}  // namespace ravlin
