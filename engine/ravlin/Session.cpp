#include "ravlin/Session.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "myfile/File.h"
#include "myftp/Ftp.h"
#include "mynet/LogConfigs.h"
#include "mynet/MyLogger.h"
#include "mynet/Proxy.h"
#include "myutils/Clock.h"
#include "ravlin/AppConfig.h"
#include "ravlin/Ravlin.h"
#include "ravlin/TaskMgr.h"

namespace ravlin {
namespace {

using myutils::Error;
using myutils::Status;

// Servers without MLST (vsftpd) only list with LIST; the choice follows the FEAT reply of
// the connection's latest log-on (a server that refused FEAT gets LIST).
void pickListCommand(myftp::Ftp& ftp) {
    const bool mlsd = ftp.hasFeature("MLST");
    (void)ftp.SetListDirCmd(mlsd ? "MLSD" : "LIST");
}

int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool namesSelfOrParent(const myftp::FTPFileEntry& entry) {
    return entry.Type() == "cdir" || entry.Type() == "pdir" || entry.Filename() == "." ||
           entry.Filename() == "..";
}

// Watches how far a transfer gets through the connection's progress hook, passing every
// report on to the hook that was set; the hook is put back when the watch ends.
class ProgressWatch {
  public:
    explicit ProgressWatch(myftp::Ftp& ftp) : _ftp(ftp), _saved(ftp.OnTrans) {
        _ftp.OnTrans = [this](myftp::Ftp& f, const std::string& remote, std::string_view piece,
                              int64_t position, int64_t total, int direction) {
            _reached = std::max(_reached, position);
            if (_saved)
                _saved(f, remote, piece, position, total, direction);
        };
    }
    ~ProgressWatch() { _ftp.OnTrans = std::move(_saved); }
    ProgressWatch(const ProgressWatch&) = delete;
    ProgressWatch& operator=(const ProgressWatch&) = delete;

    // The furthest position reported so far; -1 before the first report.
    int64_t Reached() const { return _reached; }

  private:
    myftp::Ftp& _ftp;
    myftp::HandTrans _saved;
    int64_t _reached = -1;
};

}  // namespace

std::string JoinPath(const std::string& folder, const std::string& name) {
    std::string joined = folder;
    while (joined.size() > 1 && joined.back() == '/')
        joined.pop_back();
    if (joined != "/")
        joined += '/';
    joined += name;
    while (joined.size() > 1 && joined.back() == '/')
        joined.pop_back();
    return joined;
}

bool IsSafeEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

Session::Session(Ravlin& app, std::string name, std::shared_ptr<FtpConfig> config)
    : Name(std::move(name)),
      ServerSettingName(config->Name),
      _app(app),
      _ftpConfig(std::move(config)) {
    auto logConfigs = std::make_shared<mynet::LogConfigs>(app.LogConfigsCopy());
    logConfigs->OnLog = nullptr;
    if (!logConfigs->LogFolder.empty())
        logConfigs->LogFolder = JoinPath(logConfigs->LogFolder, Name);
    // The logger has already dropped lines above the level copied at logon; the Log event
    // follows the level the application has now.
    logConfigs->OnLog = [this](int level, const std::string& line) {
        if (_app.OnLog && _app.CurrentLogLevel() >= level)
            _app.OnLog(Name, line);
    };
    _logger = mynet::MyLogger::NewMyLogger(logConfigs);
    _logger->HeaderPrefix = "[" + Name + "]";
    _taskMgr = std::make_unique<taskMgr>(*this, _app.UpSpeedCalc(), _app.DownSpeedCalc());
}

Session::~Session() {
    _keepAlive.request_stop();
    _keepAlive = {};
    _taskMgr->shutdown();
    _taskMgr.reset();
    myutils::MutexLock lock(_mutex);
    _ftp.reset();
}

void Session::configTaskFtp(myftp::Ftp& ftp) const {
    configFtp(ftp);
    // The same server and user answer FEAT the same way on every connection.
    ftp.ReuseFeatures(_features, _featuresKnown);
}

void Session::configFtp(myftp::Ftp& ftp) const {
    const FtpConfig& config = *_ftpConfig;
    if (ftp.TcpConfigs.RemoteHost != config.RemoteHost)
        ftp.SetRemoteHost(config.RemoteHost);
    if (ftp.TcpConfigs.RemotePort != config.RemotePort)
        ftp.SetRemotePort(config.RemotePort);
    ftp.SetTLSMode(static_cast<int>(config.SSLMode));
    ftp.SetAllowPlainFallback(config.DontPromptInsecureConnection);
    ftp.SetUserName(config.User);
    ftp.SetPassword(config.Password);
    ftp.SetSessionResumption(true);
    ftp.TrustedCertSha256 = config.TrustedCertSha256;
    (void)ftp.SetListDirCmd("MLSD");
    if (config.ActiveMode)
        ftp.SetPassive(false);
    ftp.PreserveFileTime = config.PreserveFileTime;
    if (config.ConnTimeout > 0)
        ftp.SetConnectTimeout(std::chrono::seconds(config.ConnTimeout));
    if (config.ReadTimeout > 0)
        ftp.SetRecvTimeout(std::chrono::seconds(config.ReadTimeout));
    if (config.UseProxy) {
        // The data connections take the control connection's proxy (passive mode only).
        auto proxy = std::make_shared<mynet::Proxy>();
        proxy->Host = config.ProxyHost;
        proxy->Port = config.ProxyPort;
        proxy->UserName = config.ProxyUser;
        proxy->Password = config.ProxyPassword;
        proxy->Type = config.ProxyType == "socks4"    ? mynet::Proxy::kSocks4
                      : config.ProxyType == "socks4a" ? mynet::Proxy::kSocks4a
                      : config.ProxyType == "http"    ? mynet::Proxy::kHttp
                                                      : mynet::Proxy::kSocks5;
        ftp.SetProxy(std::move(proxy));
    }
}

Status Session::DoConnect() {
    auto ftp = myftp::Ftp::NewFtp();
    configFtp(*ftp);
    if (auto valid = validate(*_ftpConfig); !valid)
        return valid.error();
    // A proxy connects outwards only: the server could never reach our listener through it.
    if (_ftpConfig->UseProxy && _ftpConfig->ActiveMode)
        return Error("active mode does not work through a proxy; use passive mode");
    ftp->Logger = _logger;
    myutils::MutexLock lock(_mutex);
    if (auto logged = ftp->DoLogon(); !logged)
        return logged.error();
    _features = ftp->Features();
    _featuresKnown = ftp->FeaturesKnown();
    _ftp = std::move(ftp);
    _logger->LogDebug("Log on");
    _lastForegroundUse = steadyMillis();
    if (KeepAliveInterval().count() > 0)
        _keepAlive = std::jthread([this](std::stop_token stop) { keepAliveLoop(stop); });
    return {};
}

std::chrono::seconds Session::KeepAliveInterval() const {
    return std::chrono::seconds(std::max<int64_t>(0, _ftpConfig->KeepAlive));
}

void Session::keepAliveLoop(std::stop_token stop) {
    const auto interval =
        std::chrono::duration_cast<std::chrono::milliseconds>(KeepAliveInterval());
    while (!stop.stop_requested()) {
        const auto due = std::chrono::milliseconds(_lastForegroundUse.load()) + interval;
        const auto now = std::chrono::milliseconds(steadyMillis());
        if (now < due) {
            myutils::MutexLock wait(_keepAliveWaitMutex);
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
        _lastForegroundUse = steadyMillis();
    }
}

Status Session::DoCwd(const std::string& path) {
    myutils::MutexLock lock(_mutex);
    if (auto done = doFtpOp(*_ftp, SessionOp::kChangeDir, {.remote = path}); !done)
        return done;
    _logger->LogDebug("Change to directory: " + path);
    return {};
}

myutils::Result<std::vector<FileInfo>> Session::DoListDirectory() {
    myutils::MutexLock lock(_mutex);
    if (auto done = doFtpOp(*_ftp, SessionOp::kList, {}); !done)
        return done.error();
    _logger->LogDebug("List current directory");
    std::vector<FileInfo> files;
    for (const auto& entry : _ftp->GetFileEntries()) {
        if (namesSelfOrParent(entry))
            continue;
        if (entry.Filename().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            std::string shown;
            for (char c : entry.Filename()) {
                shown += c == '\r'   ? std::string("\\r")
                         : c == '\n' ? std::string("\\n")
                         : c == '\0' ? std::string("\\0")
                                     : std::string(1, c);
            }
            _logger->LogInfo("Left out of the listing, its name holds a line break or NUL: \"" +
                             shown + "\"");
            continue;
        }
        FileInfo info;
        info.Name = entry.Filename();
        info.Size = entry.Size() > 0 ? static_cast<uint64_t>(entry.Size()) : 0;
        info.MTime = entry.ModifiedTime();
        info.Attr = entry.Type() == "dir" ? kAttrDirectory : 0;
        info.IsLink = entry.IsLink();
        files.push_back(std::move(info));
    }
    return files;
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
    _closing = true;
    _keepAlive.request_stop();
    _keepAlive = {};
    if (!_mutex.try_lock()) {
        // A foreground operation holds the connection, perhaps waiting on a silent server:
        // it is broken off rather than waited for.
        breakOffForeground();
        _mutex.lock();
    }
    _logger->LogDebug("Log off");
    if (_ftp)
        (void)_ftp->DoLogoff();
    _mutex.unlock();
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

Status Session::runOnce(myftp::Ftp& ftp, SessionOp op, const OpPaths& paths) {
    switch (op) {
        case SessionOp::kLogon: {
            auto logged = ftp.DoLogon();
            if (logged)
                pickListCommand(ftp);
            return logged;
        }
        case SessionOp::kChangeDir:
            return ftp.SetRemotePath(paths.remote);
        case SessionOp::kRename:
            return ftp.DoRename(paths.remote, paths.newRemote);
        case SessionOp::kMakeDir:
            return ftp.DoMakeDir(paths.remote);
        case SessionOp::kList:
            pickListCommand(ftp);
            return ftp.DoListDir(paths.remote);
        case SessionOp::kDeleteFile:
            return ftp.DoDelete(paths.remote);
        case SessionOp::kRemoveDir:
            return ftp.DoRemoveDir(paths.remote);
        case SessionOp::kDownload:
            return ftp.DoDownload(paths.remote, paths.local);
        case SessionOp::kUpload:
            return ftp.DoUpload(paths.local, paths.remote);
    }
    return Error("unknown operation: " + std::to_string(static_cast<int>(op)));
}

Status Session::doFtpOp(myftp::Ftp& ftp, SessionOp op, const OpPaths& paths, std::stop_token stop) {
    struct UseStamp {
        std::atomic<int64_t>* stamp;
        ~UseStamp() {
            if (stamp)
                *stamp = steadyMillis();
        }
    } stampOnExit{&ftp == _ftp.get() ? &_lastForegroundUse : nullptr};
    const bool transfer = op == SessionOp::kDownload || op == SessionOp::kUpload;
    const bool usesDataConnection = transfer || op == SessionOp::kList;
    auto clock = _app.GetClock();
    // Reconnection attempts are counted across the failures of this run, so that a server
    // that accepts the log-on but never delivers cannot keep it cycling for ever. A transfer
    // that got further than ever before in this run earns a fresh cycle, numbered from 1:
    // the outage that follows real progress is a new one, not more of the last.
    int attempt = 0;
    std::optional<ProgressWatch> progress;
    if (transfer)
        progress.emplace(ftp);
    int64_t furthest = -1;  // where the transfer had got to when the attempts last restarted
    int dataConnectionRetries = 0;

    for (;;) {
        auto result = runOnce(ftp, op, paths);
        if (result)
            return result;
        const Error failure = result.error();
        _logger->LogError("Operation failed, error: " + failure.text());
        // A cancel, a log-off or a closing session is never answered by reconnecting.
        if (ftp.AbortRequested() || stop.stop_requested() || _closing)
            return failure;
        if (usesDataConnection && !failure.isNetwork() && ftp.LastReply().starts_with("425") &&
            dataConnectionRetries < kMaxDataConnectionRetries) {
            // "Can't open data connection" mostly means the server's passive ports are busy
            // for a moment; the same command a little later usually works.
            ++dataConnectionRetries;
            const auto pause = kDataConnectionRetryPause * dataConnectionRetries;
            _logger->LogInfo(
                "Retry opening the data connection: " + std::to_string(dataConnectionRetries) +
                "/" + std::to_string(kMaxDataConnectionRetries));
            if (!clock->sleepUntil(clock->steadyNow() + pause, stop))
                return failure;
            continue;
        }
        // 421 is the server closing the connection (an idle time-out, a shutdown): as broken
        // as a reset, and as worth a reconnect. To a log-on it is a refusal (too many users),
        // which the caller handles; logging on again at once would only be refused again.
        if (!failure.isNetwork() &&
            (op == SessionOp::kLogon || !ftp.LastReply().starts_with("421")))
            return failure;
        if (progress && progress->Reached() > furthest) {
            furthest = progress->Reached();
            attempt = 0;
        }
        if (auto reconnected = reconnect(ftp, transfer, failure, attempt, stop); !reconnected)
            return reconnected;
        if (op == SessionOp::kLogon)
            return {};
        prepareResume(ftp, op, paths);
    }
}

Status Session::reconnect(myftp::Ftp& ftp, bool transfer, const Error& failure, int& attempt,
                          std::stop_token stop) {
    const auto max = std::to_string(kMaxReconnectAttempts);
    const auto interval = std::to_string(kReconnectIntervalSeconds);
    if (attempt >= kMaxReconnectAttempts) {
        _logger->LogError("Failed to reconnect to the server: reach the max retry count " + max +
                          ", error: " + failure.text());
        return failure;
    }
    auto clock = _app.GetClock();
    ReconnectInfo info;
    info.SessionName = Name;
    info.RemoteHost = ftp.TcpConfigs.RemoteHost;
    info.RemotePort = ftp.TcpConfigs.RemotePort;
    info.MaxAttempts = kMaxReconnectAttempts;
    info.IntervalSeconds = kReconnectIntervalSeconds;
    std::vector<bool> answers{false};
    bool reconnected = false;
    while (attempt < kMaxReconnectAttempts) {
        ++attempt;
        const auto n = std::to_string(attempt);
        _logger->LogError("Try to reconnect to the server: " + n + "/" + max +
                          ", retry interval: " + interval);
        if (!_app.OnReconnect)
            return failure;
        // Checked again right before the event: a session being closed must not ask its
        // user about reconnecting.
        if (ftp.AbortRequested() || stop.stop_requested() || _closing)
            return failure;
        info.Attempt = attempt;
        info.Succeeded = false;
        _app.OnReconnect(info, answers);
        if (!answers.empty() && answers[0]) {
            _logger->LogError("Retry is canceled");
            return failure;
        }
        if (transfer) {
            const auto wait = std::chrono::seconds(kReconnectIntervalSeconds * attempt);
            if (!clock->sleepUntil(clock->steadyNow() + wait, stop))
                return failure;
        }
        if (ftp.AbortRequested() || _closing)
            return failure;
        (void)ftp.DoLogoff();
        auto logged = ftp.DoLogon();
        if (logged) {
            pickListCommand(ftp);
            reconnected = true;
            break;
        }
        const auto& why = logged.error().text();
        _logger->LogError("Reconnect to the server failed: " + n + "/" + max + ", error: " + why);
        // A refused certificate is the user's decision, not a network fault: asking again
        // gets the same answer, and the program shows the certificate from this error.
        if (logged.error().isCertificate())
            return logged.error();
        if (attempt == kMaxReconnectAttempts) {
            _logger->LogError("Failed to reconnect to the server: reach the max retry count " +
                              max + ", error: " + why);
            return logged.error();
        }
    }
    if (!reconnected)
        return failure;

    _logger->LogDebug("Reconnect to the server successfully: " + std::to_string(info.Attempt) +
                      "/" + max);
    info.Succeeded = true;
    if (!_closing)
        _app.OnReconnect(info, answers);
    return {};
}

void Session::prepareResume(myftp::Ftp& ftp, SessionOp op, const OpPaths& paths) {
    if (op == SessionOp::kDownload) {
        // The download continues after what already reached the partial file (a device or a
        // pipe is written directly and has no size to resume from; a link planted in its
        // place is never followed).
        const std::string partial = myftp::PartialDownloadPath(paths.local);
        const int64_t size = myfile::RegularFileSize(partial);
        if (size <= 0)
            return;
        _logger->LogDebug("Resume the previous downloading from the position: " +
                          std::to_string(size));
        ftp.SetStartPos(size);
        return;
    }
    if (op == SessionOp::kUpload) {
        auto size = ftp.GetFileSize(paths.remote);
        if (!size) {
            _logger->LogDebug("Can not resume the previous uploading: " + size.error().text());
            return;
        }
        _logger->LogDebug("Resume the previous uploading from the position: " +
                          std::to_string(size.value()));
        ftp.SetStartPos(size.value());
    }
}

}  // namespace ravlin
