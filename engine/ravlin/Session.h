#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "myutils/Error.h"
#include "myutils/Mutex.h"

namespace myftp {
class Ftp;
}

namespace mynet {
class MyLogger;
}

namespace ravlin {

class Ravlin;
class taskMgr;
struct FtpConfig;

// The operations the session's runner (doFtpOp) performs on a connection; the numbers show
// in its log lines.
enum class SessionOp : int {
    kLogon = 2,
    kChangeDir = 3,
    kRename = 4,
    kMakeDir = 5,
    kList = 7,
    kDeleteFile = 8,
    kRemoveDir = 9,
    kDownload = 10,
    kUpload = 11,
};

// What a runner operation works on.
struct OpPaths {
    std::string remote = {};     // the remote file or folder (a rename's old name)
    std::string local = {};      // a transfer's local file
    std::string newRemote = {};  // a rename's new remote name
};

// Reconnection limits of the runner. The attempts are shared by every failure of one run
// of an operation (a transfer that got further than ever before in the run starts afresh).
inline constexpr int kMaxReconnectAttempts = 5;
inline constexpr int kReconnectIntervalSeconds = 5;
// A transfer or listing refused with 425 (no data connection) is repeated this often, after
// pauses growing by this step, before it fails.
inline constexpr int kMaxDataConnectionRetries = 3;
inline constexpr std::chrono::milliseconds kDataConnectionRetryPause{500};

// One entry of a directory listing as the session hands it out.
struct FileInfo {
    std::string Parent;  // left empty
    std::string Name;
    uint64_t Size = 0;
    uint64_t Attr = 0;    // 16: a folder
    bool IsLink = false;  // a symbolic link; Attr tells what the server says it points to
    std::optional<std::chrono::system_clock::time_point> MTime;
};

inline constexpr uint64_t kAttrDirectory = 16;

// One logged-on connection to a saved server, shown as one tab. It owns the foreground FTP
// connection (used under _mutex, one operation at a time), its logger and its task manager.
//
// Threads: every public function may be called from any thread. Foreground operations
// serialise on _mutex; task requests only queue work.
struct Session {
  public:
    // NewSession: makes the logger (log folder joined with name) and a stopped task manager.
    // No connection is opened yet.
    Session(Ravlin& app, std::string name, std::shared_ptr<FtpConfig> config);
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
    // Lists the current directory, without the entries naming the folder itself or its
    // parent, and without names holding CR, LF or NUL, which the listing text cannot carry
    // (each is named, escaped, in a level-2 log line).
    myutils::Result<std::vector<FileInfo>> DoListDirectory();
    myutils::Status DoMkdir(const std::string& path);
    myutils::Status DoRename(const std::string& from, const std::string& to);
    // Logs the foreground connection off (its result ignored), stops the task manager and
    // joins its threads. Always succeeds.
    myutils::Status DoDisconnect();

    // Queue a task and return its id at once.
    std::string DoDownload(const std::string& local, const std::string& remote);
    std::string DoUpload(const std::string& local, const std::string& remote);
    std::string DoDelete(const std::string& remote);
    void DoCancelTask(const std::string& taskId);
    void DoRemoveFinTask(const std::string& taskId);
    // Whether the task manager holds no unfinished task.
    bool IsIdle() const;

    // Writes text to the session's log at level, as the engine's own messages are.
    void Log(int level, const std::string& text);

    // Runs operation op on ftp; the caller holds what serialises ftp's use. A network failure
    // is answered by logging off and on again, up to five attempts in the whole run (a
    // transfer that got further than before in this run starts five more, numbered from 1),
    // each announced as a Reconnect event; a refused certificate ends the attempts at once;
    // transfers wait 5 s times the attempt number first (on the root object's clock, cut short by
    // stop). A 425 reply to a transfer or listing repeats it up to kMaxDataConnectionRetries times.
    // An abort of ftp, stop or a closing session ends the run at once, without Reconnect events.
    // Returns success or the error that ended the run. Runs on the caller's thread.
    myutils::Status doFtpOp(myftp::Ftp& ftp, SessionOp op, const OpPaths& paths,
                            std::stop_token stop = {});

    // Configures a client from the session's server entry.
    void configFtp(myftp::Ftp& ftp) const;
    // configFtp, and the client logs on with the features the session's own log-on found
    // rather than asking FEAT again. Only once the session is logged on.
    void configTaskFtp(myftp::Ftp& ftp) const;

    Ravlin& App() const { return _app; }
    taskMgr& TaskManager() const { return *_taskMgr; }
    const FtpConfig& Config() const { return *_ftpConfig; }
    const std::shared_ptr<mynet::MyLogger>& Logger() const { return _logger; }

    // The keep-alive interval of the entry (KeepAlive seconds; zero when off).
    std::chrono::seconds KeepAliveInterval() const;

  private:
    myutils::Status runOnce(myftp::Ftp& ftp, SessionOp op, const OpPaths& paths);
    // After failure: logs ftp off and on again until it works, the run's attempts (counted
    // in attempt) are used up, the user declines or the run is stopped; each attempt is a
    // Reconnect event. Returns success or the error that ends the run.
    myutils::Status reconnect(myftp::Ftp& ftp, bool transfer, const myutils::Error& failure,
                              int& attempt, std::stop_token stop);
    // After a reconnect: sets ftp's start position for a transfer to resume where the last
    // one got to; leaves it as it was when there is nothing to resume from.
    void prepareResume(myftp::Ftp& ftp, SessionOp op, const OpPaths& paths);
    // While the session is open: sends NOOP on the foreground connection whenever it has
    // been idle for the keep-alive interval, so that servers with a short idle time-out do
    // not drop it.
    void keepAliveLoop(std::stop_token stop);

    // Breaks the foreground connection off while an operation may hold it: Ftp's
    // DoDisconnect may be called from any thread.
    void breakOffForeground() NO_THREAD_SAFETY_ANALYSIS;

    myutils::Mutex _mutex;  // serialises the foreground operations and the logoff
    // Set by DoDisconnect: the session is going away, so nothing reconnects any more.
    std::atomic<bool> _closing{false};
    Ravlin& _app;
    // Set by DoConnect before the session is listed, reset by the destructor; the
    // connection is used under _mutex.
    std::unique_ptr<myftp::Ftp> _ftp PT_GUARDED_BY(_mutex);
    mutable myutils::Mutex _remotePathMutex;
    std::string _remotePath GUARDED_BY(_remotePathMutex) = "/";
    const std::shared_ptr<FtpConfig> _ftpConfig;  // the entry as it was at logon
    std::shared_ptr<mynet::MyLogger> _logger;
    std::unique_ptr<taskMgr> _taskMgr;
    // The FEAT answer of the foreground log-on; set by DoConnect before the session is listed
    // (so before any task connection exists), constant after.
    std::string _features;
    bool _featuresKnown = true;
    // Steady-clock milliseconds at the end of the latest foreground operation.
    std::atomic<int64_t> _lastForegroundUse{0};
    myutils::Mutex _keepAliveWaitMutex;  // only for waiting on _keepAliveWake
    myutils::CondVar _keepAliveWake;
    std::jthread _keepAlive;  // started by DoConnect, stopped by DoDisconnect
};

// Joins a folder path and one name with "/", without doubling or leaving a trailing "/".
std::string JoinPath(const std::string& folder, const std::string& name);

// Whether a name from a listing or a local folder can be used as one path element: not
// empty, not "." or "..", and free of "/", "\" and NUL.
bool IsSafeEntryName(const std::string& name);

}  // namespace ravlin
