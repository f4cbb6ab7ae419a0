#include "ravlin/OpRunner.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "myfile/File.h"
#include "myftp/Ftp.h"
#include "mynet/MyLogger.h"
#include "mynet/Proxy.h"
#include "myutils/Clock.h"
#include "ravlin/AppConfig.h"

namespace ravlin {
namespace {

using myutils::Error;
using myutils::Status;

// "Can't open data connection": mostly the server's passive ports busy for a moment.
constexpr int kNoDataConnection = 425;
// The server closing the connection (an idle time-out, a shutdown).
constexpr int kServiceClosing = 421;

// Servers without MLST (vsftpd) only list with LIST; the choice follows the FEAT reply of
// the connection's latest log-on (a server that refused FEAT gets LIST).
void pickListCommand(myftp::Ftp& ftp) {
    const bool mlsd = ftp.hasFeature("MLST");
    (void)ftp.SetListDirCmd(mlsd ? "MLSD" : "LIST");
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

void SessionContext::configTaskFtp(myftp::Ftp& ftp) const {
    configFtp(ftp);
    // The same server and user answer FEAT the same way on every connection.
    ftp.ReuseFeatures(Features, FeaturesKnown);
}

void SessionContext::configFtp(myftp::Ftp& ftp) const {
    const FtpConfig& config = *Entry;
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

std::chrono::seconds SessionContext::KeepAliveInterval() const {
    return std::chrono::seconds(std::max<int64_t>(0, Entry->KeepAlive));
}

Status OpRunner::runOnce(myftp::Ftp& ftp, SessionOp op, const OpPaths& paths) const {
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

bool OpRunner::calledOff(const myftp::Ftp& ftp, const std::stop_token& stop) const {
    return ftp.AbortRequested() || stop.stop_requested() || _context.Closing;
}

Status OpRunner::Run(myftp::Ftp& ftp, SessionOp op, const OpPaths& paths,
                     std::stop_token stop) const {
    const bool transfer = op == SessionOp::kDownload || op == SessionOp::kUpload;
    const bool usesDataConnection = transfer || op == SessionOp::kList;
    const auto& clock = *_context.Clock;
    auto& logger = *_context.Logger;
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
        // A cancel, a log-off or a closing session is never answered by reconnecting.
        const bool calledOffNow = calledOff(ftp, stop);
        if (!calledOffNow && usesDataConnection && !failure.isNetwork() &&
            failure.replyCode() == kNoDataConnection &&
            dataConnectionRetries < kMaxDataConnectionRetries) {
            // The passive ports are mostly busy for a moment only: the first retry goes out at
            // once on a new data connection, later ones after growing pauses.
            const auto pause = kDataConnectionRetryPause * dataConnectionRetries;
            ++dataConnectionRetries;
            logger.LogInfo("Server could not open a data connection, retrying: " +
                           std::to_string(dataConnectionRetries) + "/" +
                           std::to_string(kMaxDataConnectionRetries));
            if (pause.count() > 0 && !clock.sleepUntil(clock.steadyNow() + pause, stop))
                return failure;
            continue;
        }
        logger.LogError("Operation failed, error: " + failure.text());
        if (calledOffNow)
            return failure;
        // 421 is the server closing the connection (an idle time-out, a shutdown): as broken
        // as a reset, and as worth a reconnect. To a log-on it is a refusal (too many users),
        // which the caller handles; logging on again at once would only be refused again.
        if (!failure.isNetwork() &&
            (op == SessionOp::kLogon || failure.replyCode() != kServiceClosing))
            return failure;
        if (progress && progress->Reached() > furthest) {
            furthest = progress->Reached();
            attempt = 0;
        }
        if (auto reconnected = reconnect(ftp, transfer, failure, attempt, stop); !reconnected)
            return reconnected;
        if (op == SessionOp::kLogon)
            return {};
        if (!paths.workingFolder.empty()) {
            if (auto entered = ftp.SetRemotePath(paths.workingFolder); !entered)
                return entered;
        }
        prepareResume(ftp, op, paths);
    }
}

Status OpRunner::reconnect(myftp::Ftp& ftp, bool transfer, const Error& failure, int& attempt,
                           std::stop_token stop) const {
    auto& logger = *_context.Logger;
    const auto max = std::to_string(kMaxReconnectAttempts);
    const auto interval = std::to_string(kReconnectIntervalSeconds);
    if (attempt >= kMaxReconnectAttempts) {
        logger.LogError("Failed to reconnect to the server: reach the max retry count " + max +
                        ", error: " + failure.text());
        return failure;
    }
    const auto& clock = *_context.Clock;
    ReconnectInfo info;
    info.SessionName = _context.Name;
    info.RemoteHost = ftp.TcpConfigs.RemoteHost;
    info.RemotePort = ftp.TcpConfigs.RemotePort;
    info.MaxAttempts = kMaxReconnectAttempts;
    info.IntervalSeconds = kReconnectIntervalSeconds;
    std::vector<bool> answers{false};
    bool reconnected = false;
    while (attempt < kMaxReconnectAttempts) {
        ++attempt;
        const auto n = std::to_string(attempt);
        logger.LogError("Try to reconnect to the server: " + n + "/" + max +
                        ", retry interval: " + interval);
        if (!_context.OnReconnect)
            return failure;
        // Checked again right before the event: a session being closed must not ask its
        // user about reconnecting.
        if (calledOff(ftp, stop))
            return failure;
        info.Attempt = attempt;
        info.Succeeded = false;
        _context.OnReconnect(info, answers);
        if (!answers.empty() && answers[0]) {
            logger.LogError("Retry is canceled");
            return failure;
        }
        if (transfer) {
            const auto wait = std::chrono::seconds(kReconnectIntervalSeconds * attempt);
            if (!clock.sleepUntil(clock.steadyNow() + wait, stop))
                return failure;
        }
        if (calledOff(ftp, stop))
            return failure;
        (void)ftp.DoLogoff();
        auto logged = ftp.DoLogon();
        if (logged) {
            pickListCommand(ftp);
            reconnected = true;
            break;
        }
        const auto& why = logged.error().text();
        logger.LogError("Reconnect to the server failed: " + n + "/" + max + ", error: " + why);
        // A refused certificate is the user's decision, not a network fault: asking again
        // gets the same answer, and the program shows the certificate from this error.
        if (logged.error().isCertificate())
            return logged.error();
        if (attempt == kMaxReconnectAttempts) {
            logger.LogError("Failed to reconnect to the server: reach the max retry count " + max +
                            ", error: " + why);
            return logged.error();
        }
    }
    if (!reconnected)
        return failure;

    logger.LogDebug("Reconnect to the server successfully: " + std::to_string(info.Attempt) + "/" +
                    max);
    info.Succeeded = true;
    if (!_context.Closing)
        _context.OnReconnect(info, answers);
    return {};
}

void OpRunner::prepareResume(myftp::Ftp& ftp, SessionOp op, const OpPaths& paths) const {
    auto& logger = *_context.Logger;
    if (op == SessionOp::kDownload) {
        // The download continues after what already reached the partial file (a device or a
        // pipe is written directly and has no size to resume from; a link planted in its
        // place is never followed).
        const std::string partial = myftp::PartialDownloadPath(paths.local);
        const int64_t size = myfile::RegularFileSize(partial);
        if (size <= 0)
            return;
        logger.LogDebug("Resume the previous downloading from the position: " +
                        std::to_string(size));
        ftp.SetStartPos(size);
        return;
    }
    if (op == SessionOp::kUpload) {
        auto size = ftp.GetFileSize(paths.remote);
        if (!size) {
            logger.LogDebug("Can not resume the previous uploading: " + size.error().text());
            return;
        }
        logger.LogDebug("Resume the previous uploading from the position: " +
                        std::to_string(size.value()));
        ftp.SetStartPos(size.value());
    }
}

}  // namespace ravlin
