/*
 * Implements the session: the constructor builds the shared context, a per-session logger and a
 * task manager; DoConnect validates the entry, logs a new Ftp on under _mutex, keeps it and starts
 * the keep-alive thread. Foreground operations lock _mutex and go through doFtpOp, which hands the
 * runner the entered folder and stamps _lastForegroundUse; keepAliveLoop reads that stamp to
 * decide when to send NOOP. Task requests only log and forward to the task manager, without
 * _mutex. DoDisconnect and the destructor tear down in one order: keep-alive first, then the
 * foreground connection and the task manager.
 */
#include "ravlin/Session.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "myftp/Ftp.h"
#include "mynet/LogConfigs.h"
#include "mynet/MyLogger.h"
#include "myutils/Clock.h"
#include "ravlin/AppConfig.h"
#include "ravlin/PathNames.h"
#include "ravlin/TaskMgr.h"

namespace ravlin {
namespace {

using myutils::Error;
using myutils::Status;

// Monotonic milliseconds, so a change of the wall clock cannot move a keep-alive due time; it
// reads steady_clock directly, not the session's Clock.
int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A listing may name the folder itself or its parent by the MLSD type facts "cdir"/"pdir" or by
// the names "." and "..".
bool namesSelfOrParent(const myftp::FTPFileEntry& entry) {
    return entry.Type() == "cdir" || entry.Type() == "pdir" || entry.Filename() == "." ||
           entry.Filename() == "..";
}

// Writes each entry of a listing into the listing's text as the data connection reads it.
class ListingWriter final : public myftp::IListingSink {
  public:
    ListingWriter(ListingText& text, mynet::MyLogger& logger) : _text(text), _logger(logger) {}

    void OnListingBegin() override { _text.Clear(); }

    void OnListingEntry(myftp::FTPFileEntry& entry) override {
        if (namesSelfOrParent(entry))
            return;
        const std::string& name = entry.Filename();
        // The view is built with length 3 so that the NUL is searched for too; a bare literal
        // would end at it.
        if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            // Escaped copy for the log: a name "a", LF, "b" is logged as a\nb.
            std::string shown;
            for (char c : name) {
                shown += c == '\r'   ? std::string("\\r")
                         : c == '\n' ? std::string("\\n")
                         : c == '\0' ? std::string("\\0")
                                     : std::string(1, c);
            }
            _logger.LogInfo("Left out of the listing, its name holds a line break or NUL: \"" +
                            shown + "\"");
            return;
        }
        // A negative size is written as 0; for example, a size of -1 is written as 0.
        _text.AppendLine(name, entry.IsDir(),
                         entry.Size() > 0 ? static_cast<uint64_t>(entry.Size()) : 0,
                         entry.ModifiedTime(), entry.IsLink());
    }

  private:
    ListingText& _text;
    mynet::MyLogger& _logger;
};

// The connection hands its listings to a sink for as long as this lives.
class ListingSinkScope {
  public:
    // Ties the sink to this object's lifetime, so the connection drops its pointer to the writer
    // on every return path of the listing.
    ListingSinkScope(myftp::Ftp& ftp, myftp::IListingSink& sink) : _ftp(ftp) {
        _ftp.SetListingSink(&sink);
    }
    ~ListingSinkScope() { _ftp.SetListingSink(nullptr); }
    ListingSinkScope(const ListingSinkScope&) = delete;
    ListingSinkScope& operator=(const ListingSinkScope&) = delete;

  private:
    myftp::Ftp& _ftp;
};

}  // namespace

Session::Session(std::string name, std::shared_ptr<const FtpConfig> config,
                 const mynet::LogConfigs& logConfigs, SessionHooks hooks)
    : Name(std::move(name)), ServerSettingName(config->Name) {
    _context.Name = Name;
    _context.Entry = std::move(config);
    _context.Clock = hooks.Clock ? std::move(hooks.Clock) : myutils::Clock::Real();
    _context.OnReconnect = std::move(hooks.OnReconnect);
    _context.OnTaskUpdate = std::move(hooks.OnTaskUpdate);
    // The session gets its own copy, so its folder and receiver never change the application's
    // settings; a folder "logs" and name "S1" become JoinPath("logs", "S1"), and an empty folder
    // stays empty.
    auto ownLog = std::make_shared<mynet::LogConfigs>(logConfigs);
    if (!ownLog->LogFolder.empty())
        ownLog->LogFolder = JoinPath(ownLog->LogFolder, Name);
    // The logger has already dropped lines above the level copied at logon; the receiver
    // follows the level the application has now.
    ownLog->OnLog = std::move(hooks.OnLog);
    _logger = mynet::MyLogger::NewMyLogger(ownLog);
    _logger->HeaderPrefix = "[" + Name + "]";
    _context.Logger = _logger;
    _taskMgr = std::make_unique<taskMgr>(_context, _runner, hooks.UpSpeed, hooks.DownSpeed);
}

// Assigning an empty jthread requests stop and joins, so no NOOP can be running when the
// connection is freed; the task manager is shut down before _ftp is reset under _mutex.
Session::~Session() {
    _keepAlive.request_stop();
    _keepAlive = {};
    _taskMgr->shutdown();
    _taskMgr.reset();
    myutils::MutexLock lock(_mutex);
    _ftp.reset();
}

Status Session::DoConnect() {
    auto ftp = myftp::Ftp::NewFtp();
    _context.configFtp(*ftp);
    const FtpConfig& entry = *_context.Entry;
    // The checks run before _mutex is taken and before _ftp is set, so a refused entry leaves the
    // session without a connection.
    if (auto valid = validate(entry); !valid)
        return valid.error();
    // A proxy connects outwards only: the server could never reach our listener through it.
    if (entry.UseProxy && entry.ActiveMode)
        return Error::Local("active mode does not work through a proxy; use passive mode");
    ftp->Logger = _logger;
    myutils::MutexLock lock(_mutex);
    if (auto logged = ftp->DoLogon(); !logged)
        return logged.error();
    // The runner and the task manager read the server's features from the context.
    _context.Features = ftp->Features();
    _context.FeaturesKnown = ftp->FeaturesKnown();
    _ftp = std::move(ftp);
    _logger->LogDebug("Log on");
    // Stamped so the first NOOP comes one interval after logon; the thread starts only for a
    // positive interval.
    _lastForegroundUse = steadyMillis();
    if (_context.KeepAliveInterval().count() > 0)
        _keepAlive = std::jthread([this](std::stop_token stop) { keepAliveLoop(stop); });
    return {};
}

void Session::keepAliveLoop(std::stop_token stop) {
    const auto interval =
        std::chrono::duration_cast<std::chrono::milliseconds>(_context.KeepAliveInterval());
    while (!stop.stop_requested()) {
        // With an interval of 30000 ms and the last use at 1000 ms, NOOP is due at 31000 ms.
        const auto due = std::chrono::milliseconds(_lastForegroundUse.load()) + interval;
        const auto now = std::chrono::milliseconds(steadyMillis());
        if (now < due) {
            myutils::MutexLock wait(_keepAliveWaitMutex);
            // The predicate is always false, so only stop or the time-out ends the wait; the loop
            // then recomputes the due time, since a foreground operation may have moved the stamp
            // meanwhile.
            _keepAliveWake.WaitFor(_keepAliveWaitMutex, stop, due - now, [] { return false; });
            continue;
        }
        // A foreground operation in progress keeps the connection alive by itself.
        if (_mutex.try_lock()) {
            if (!stop.stop_requested() && _ftp && _ftp->IsLogon()) {
                if (auto noop = _ftp->SetCommand("NOOP"); !noop)
                    _logger->LogInfo("Keep-alive failed: " + noop.error().text());
            }
            _mutex.unlock();
        }
        // Restamped even after a skip or a failed NOOP, so the next try comes a full interval
        // later.
        _lastForegroundUse = steadyMillis();
    }
}

Status Session::DoCwd(const std::string& path) {
    myutils::MutexLock lock(_mutex);
    if (auto done = doFtpOp(*_ftp, SessionOp::kChangeDir, {.remote = path}); !done)
        return done;
    // A relative path is relative to a folder a reconnect cannot find again.
    _enteredFolder = path.starts_with('/') ? path : std::string();
    _logger->LogDebug("Change to directory: " + path);
    return {};
}

myutils::Result<ListingText> Session::DoListDirectory() {
    ListingText text;
    ListingWriter writer(text, *_logger);
    myutils::MutexLock lock(_mutex);
    // Declared after the lock, so the sink is cleared before _mutex is released.
    ListingSinkScope scope(*_ftp, writer);
    if (auto done = doFtpOp(*_ftp, SessionOp::kList, {}); !done)
        return done.error();
    _logger->LogDebug("List current directory");
    return text;
}

Status Session::DoMkdir(const std::string& path) {
    _logger->LogDebug("Create remote directory: \"" + path + "\"");
    myutils::MutexLock lock(_mutex);
    return doFtpOp(*_ftp, SessionOp::kMakeDir, {.remote = path});
}

Status Session::DoRename(const std::string& from, const std::string& to) {
    _logger->LogDebug("Rename: from: \"" + from + "\", to: \"" + to + "\"");
    myutils::MutexLock lock(_mutex);
    return doFtpOp(*_ftp, SessionOp::kRename, {.remote = from, .newRemote = to});
}

Status Session::DoDisconnect() {
    // Set first so that the runner and the tasks can see the session is closing.
    _context.Closing = true;
    _keepAlive.request_stop();
    _keepAlive = {};
    if (!_mutex.try_lock()) {
        // A foreground operation holds the connection, perhaps waiting on a silent server:
        // it is broken off rather than waited for.
        breakOffForeground();
        // After the break-off, this waits for the foreground operation to return.
        _mutex.lock();
    }
    _logger->LogDebug("Log off");
    // _ftp is null when DoConnect never succeeded.
    if (_ftp)
        (void)_ftp->DoLogoff();
    _mutex.unlock();
    // The task manager is shut down only after _mutex is released.
    _taskMgr->shutdown();
    return {};
}

void Session::breakOffForeground() {
    if (_ftp)
        (void)_ftp->DoDisconnect();
}

std::string Session::RemotePath() const {
    myutils::MutexLock lock(_remotePathMutex);
    return _remotePath;
}

void Session::SetRemotePath(std::string path) {
    myutils::MutexLock lock(_remotePathMutex);
    _remotePath = std::move(path);
}

std::string Session::DoDownload(const std::string& local, const std::string& remote) {
    _logger->LogDebug("Download: local: \"" + local + "\", remote: \"" + remote + "\"");
    return _taskMgr->DoDownload(local, remote);
}

std::string Session::DoUpload(const std::string& local, const std::string& remote) {
    _logger->LogDebug("Upload: local: \"" + local + "\", remote: \"" + remote + "\"");
    return _taskMgr->DoUpload(local, remote);
}

std::string Session::DoDelete(const std::string& remote) {
    _logger->LogDebug("Delete: remote: \"" + remote + "\"");
    return _taskMgr->DoDelete(remote);
}

std::string Session::DoQueueTransfer(bool upload, const std::string& local,
                                     const std::string& remote, int rule) {
    _logger->LogDebug(std::string(upload ? "Upload" : "Download") + ": local: \"" + local +
                      "\", remote: \"" + remote + "\", rule: " + std::to_string(rule));
    return _taskMgr->DoQueueTransfer(upload, local, remote, rule);
}

void Session::DoCancelTask(const std::string& taskId) {
    _taskMgr->DoCancelTask(taskId);
}

void Session::DoRemoveFinTask(const std::string& taskId) {
    _taskMgr->DoRemoveFinTask(taskId);
}

bool Session::IsIdle() const {
    return _taskMgr->IsIdle();
}

void Session::Log(int level, const std::string& text) {
    _logger->Log(level, text);
}

Status Session::doFtpOp(myftp::Ftp& ftp, SessionOp op, OpPaths paths) {
    // Each operation carries the entered folder, so the runner can return to it after a reconnect;
    // the stamp is updated even when the operation fails.
    paths.workingFolder = _enteredFolder;
    auto done = _runner.Run(ftp, op, paths);
    _lastForegroundUse = steadyMillis();
    return done;
}

}  // namespace ravlin
