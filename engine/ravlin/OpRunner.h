#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "myutils/Error.h"
#include "ravlin/EngineEvents.h"

namespace myftp {
class Ftp;
}

namespace mynet {
class MyLogger;
}

namespace myutils {
class Clock;
}

namespace ravlin {

struct FtpConfig;

// The operations the runner performs on a connection; the numbers show in its log lines.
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
    // The folder the connection was in before the operation; entered again after a
    // reconnect, because a new connection starts in the account's home folder and a listing
    // of "the current folder" would list that one instead. Empty when not known.
    std::string workingFolder = {};
};

// Reconnection limits of the runner. The attempts are shared by every failure of one run
// of an operation (a transfer that got further than ever before in the run starts afresh).
inline constexpr int kMaxReconnectAttempts = 5;
inline constexpr int kReconnectIntervalSeconds = 5;
// A transfer or listing refused with 425 (no data connection) is repeated this often before
// it fails: the first time at once on a new data connection, then after pauses growing by
// this step.
inline constexpr int kMaxDataConnectionRetries = 3;
inline constexpr std::chrono::milliseconds kDataConnectionRetryPause{500};

// What one open session's runner and task manager work with: handed in by whoever opens the
// session, so that nothing below it reaches back up for it. Owned by the session.
//
// Threads: everything is set before the session is listed and constant after, except
// Closing, which any thread may read and the session sets when it goes away.
struct SessionContext {
    std::string Name;
    // The entry as it was at logon (the session's own copy, with what the user allowed for
    // this logon only).
    std::shared_ptr<const FtpConfig> Entry;
    std::shared_ptr<mynet::MyLogger> Logger;
    // Reconnection waits and task times; never null.
    std::shared_ptr<const myutils::Clock> Clock;
    // Asked before each reconnection attempt and told of its success; empty: no reconnection.
    HandReconnect OnReconnect;
    // Receives every task's progress; may be empty.
    HandTaskUpdate OnTaskUpdate;
    // The FEAT answer of the session's own log-on, reused by its task connections; set before
    // any task connection exists.
    std::string Features;
    bool FeaturesKnown = true;
    // The session is going away: nothing reconnects or asks its user any more.
    std::atomic<bool> Closing{false};

    // Configures a client from the entry.
    void configFtp(myftp::Ftp& ftp) const;
    // configFtp, and the client logs on with the features the session's own log-on found
    // rather than asking FEAT again.
    void configTaskFtp(myftp::Ftp& ftp) const;
    // The keep-alive interval of the entry (KeepAlive seconds; zero when off).
    std::chrono::seconds KeepAliveInterval() const;
};

// Runs FTP operations on a connection with the session's reconnection and retry rules.
//
// Threads: Run may be called from any number of threads at once, each with its own
// connection; it runs on the caller's thread.
class OpRunner {
  public:
    // context must outlive the runner.
    explicit OpRunner(const SessionContext& context) : _context(context) {}

    // Runs op on ftp; the caller holds what serialises ftp's use. A network failure, or a
    // 421 reply (the server closing the connection) to anything but a log-on, is answered by
    // logging off and on again, up to kMaxReconnectAttempts attempts in the whole run (a
    // transfer that got further than before in this run starts a fresh cycle, numbered from
    // 1), each announced as a Reconnect event; a refused certificate ends the attempts at
    // once; transfers wait kReconnectIntervalSeconds times the attempt number first (on the
    // context's clock, cut short by stop). A 425 reply to a transfer or listing repeats it up
    // to kMaxDataConnectionRetries times. An abort of ftp, stop or a closing session ends the
    // run at once, without Reconnect events. Returns success or the error that ended the run.
    myutils::Status Run(myftp::Ftp& ftp, SessionOp op, const OpPaths& paths,
                        std::stop_token stop = {}) const;

  private:
    myutils::Status runOnce(myftp::Ftp& ftp, SessionOp op, const OpPaths& paths) const;
    // Whether the run must end without reconnecting or retrying: a cancel, a log-off or a
    // closing session.
    bool calledOff(const myftp::Ftp& ftp, const std::stop_token& stop) const;
    // After failure: logs ftp off and on again until it works, the run's attempts (counted
    // in attempt) are used up, the user declines or the run is stopped; each attempt is a
    // Reconnect event. Returns success or the error that ends the run.
    myutils::Status reconnect(myftp::Ftp& ftp, bool transfer, const myutils::Error& failure,
                              int& attempt, std::stop_token stop) const;
    // After a reconnect: sets ftp's start position for a transfer to resume where the last
    // one got to; leaves it as it was when there is nothing to resume from.
    void prepareResume(myftp::Ftp& ftp, SessionOp op, const OpPaths& paths) const;

    const SessionContext& _context;
};

}  // namespace ravlin
