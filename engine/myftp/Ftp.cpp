#include "myftp/Ftp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "mydatetime/DateTime.h"
#include "myfile/File.h"
#include "myftp/DataAddress.h"
#include "myftp/FtpReply.h"
#include "mynet/MyLogger.h"

namespace myftp {
namespace {

using myutils::Error;
using myutils::Result;
using myutils::Status;

Error ReplyError(std::string_view prefix, std::string_view reply) {
    return Error(std::string(prefix) + "invalid ftp reply '" + std::string(reply) + "'");
}

std::optional<int64_t> ParseInteger(std::string_view text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Sets _operation back when the operation ends, whichever way it ends.
class OperationScope {
  public:
    OperationScope(std::atomic<int>& operation, FtpOp op) : _operation(operation) {
        _operation = static_cast<int>(op);
    }
    ~OperationScope() { _operation = 0; }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

  private:
    std::atomic<int>& _operation;
};

std::optional<int64_t> LocalFileSize(const std::string& path) {
    if (!myfile::FileExists(path))
        return std::nullopt;
    return myfile::Size(path);
}

// The size of a regular file; devices and pipes keep nothing to measure.
std::optional<int64_t> RegularFileSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return info.st_size;
}

}  // namespace

Ftp::Ftp(std::string host, int64_t port) : TcpClient(std::move(host), port) {
    _cmdBuilder.reserve(256);
    TlsConfigs.SessionResumption = true;
    _di = std::make_unique<ftpDI>(static_cast<IFtpDIOwner&>(*this));
}

Ftp::~Ftp() {
    (void)_di->DoReset();
    (void)DoDisconnect();
}

std::unique_ptr<Ftp> Ftp::NewFtpWithServer(std::string host, int64_t port) {
    return std::make_unique<Ftp>(std::move(host), port);
}

void Ftp::log(int level, const std::string& text) {
    if (Logger && Logger->Enabled(level))
        Logger->Log(level, text);
}

// ---- control channel ----

Status Ftp::send(std::string_view command, std::optional<std::string_view> argument) {
    // A line end inside a name would end our command early and start another one.
    if (command.find_first_of("\r\n") != std::string_view::npos ||
        (argument && argument->find_first_of("\r\n") != std::string_view::npos)) {
        return Error("ftp: a line end inside a command is not allowed: " + std::string(command));
    }
    _cmdBuilder.clear();
    _cmdBuilder.append(command);
    if (argument) {
        _cmdBuilder.push_back(' ');
        _cmdBuilder.append(*argument);
    }
    _cmdBuilder.append("\r\n");
    auto written = Write(_cmdBuilder);
    if (!written)
        return written.error();
    // The password never reaches a hook or a log.
    std::string shown = command == "PASS" ? std::string("PASS ******")
                                          : _cmdBuilder.substr(0, _cmdBuilder.size() - 2);
    if (OnCommand)
        OnCommand(*this, true, shown);
    log(2, "Command: " + shown);
    return {};
}

Result<std::string> Ftp::readLine() {
    auto line = DoReadLine();
    std::string text = line ? line.value() : std::string();
    if (OnCommand && !text.empty())
        OnCommand(*this, false, text);
    log(2, "Response: " + text);
    return line;
}

Result<Ftp::Reply> Ftp::readFTPReply() {
    std::lock_guard lock(_replyMutex);
    return readReplyLocked();
}

Result<Ftp::Reply> Ftp::readReplyLocked() {
    std::string partial;
    auto reply = AssembleReply([this] { return readLine(); }, partial);
    if (!reply && reply.error().text().starts_with("ftp: reply longer")) {
        (void)DoDisconnect();  // the rest of that reply would be read as the next one
    }
    if (reply || !partial.empty())
        _lastReply = partial;
    if (!reply)
        return reply.error();
    return Reply{std::move(reply.value().code), std::move(reply.value().text)};
}

Status Ftp::sendAndWait(std::string_view command, std::optional<std::string_view> argument) {
    if (auto sent = send(command, argument); !sent)
        return sent;
    auto reply = readFTPReply();
    if (!reply)
        return reply.error();
    char kind = reply.value().code[0];
    if (kind == '2' || kind == '3')
        return {};
    return ReplyError("ftp: ", _lastReply);
}

Status Ftp::readFTPReplyMatchCodes(int code, std::optional<int> otherCode) {
    auto reply = readFTPReply();
    if (!reply)
        return reply.error();
    auto number = ParseInteger(reply.value().code);
    if (!number)
        return Error("invalid reply code '" + reply.value().code + "'");
    if (*number == code || (otherCode && *number == *otherCode))
        return {};
    return ReplyError("", _lastReply);
}

Result<Ftp::Reply> Ftp::readFTPReplyTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(_replyMutex);
    auto saved = TcpConfigs.RecvTimeout;
    TcpConfigs.RecvTimeout = timeout;
    auto reply = readReplyLocked();
    TcpConfigs.RecvTimeout = saved;
    return reply;
}

// ---- operations ----

bool Ftp::IsLogon() {
    if (!GetConnected())
        _state = 0;
    return _state == 1;
}

bool Ftp::hasFeature(std::string_view name) const {
    return _features.find(std::string(" ").append(name)) != std::string::npos;
}

Status Ftp::SetListDirCmd(const std::string& command) {
    if (command != "LIST" && command != "NLST" && command != "MLST" && command != "MLSD") {
        return Error("ftp: invalide value '" + command +
                     "', valid values are 'LIST', 'NLST', 'MLST', 'MLSD'");
    }
    _listDirCmd = command;
    return {};
}

Status Ftp::DoLogon() {
    return doOperation(FtpOp::kLogon);
}
Status Ftp::DoLogoff() {
    return doOperation(FtpOp::kLogoff);
}
Status Ftp::DoAbort() {
    return doOperation(FtpOp::kAbort);
}

Status Ftp::DoUpload(const std::string& localFile, const std::string& remoteFile) {
    _localFile = localFile;
    _remoteFile = remoteFile;
    return doOperation(FtpOp::kUpload);
}

Status Ftp::DoDownload(const std::string& remoteFile, const std::string& localFile) {
    _remoteFile = remoteFile;
    _localFile = localFile;
    return doOperation(FtpOp::kDownload);
}

Status Ftp::DoDelete(const std::string& remoteFile) {
    _remoteFile = remoteFile;
    return doOperation(FtpOp::kDelete);
}

Status Ftp::DoRename(const std::string& from, const std::string& to) {
    _remoteFile = from;
    _altFile = to;
    return doOperation(FtpOp::kRename);
}

Status Ftp::DoListDir(const std::string& folder) {
    _remotePath = folder;
    return doOperation(FtpOp::kList);
}

Status Ftp::DoMakeDir(const std::string& folder) {
    _remotePath = folder;
    return doOperation(FtpOp::kMakeDir);
}

Status Ftp::DoRemoveDir(const std::string& folder) {
    _remotePath = folder;
    return doOperation(FtpOp::kRemoveDir);
}

Status Ftp::SetCommand(const std::string& commandLine) {
    _command = commandLine;
    return doOperation(FtpOp::kCommand);
}

Status Ftp::SetRemotePath(const std::string& folder) {
    return SetCommand("CWD " + folder);
}

Result<int64_t> Ftp::GetFileSize(const std::string& remoteFile) {
    if (auto sent = SetCommand("SIZE " + remoteFile); !sent)
        return sent.error();
    std::string_view text = _commandResp;
    text.remove_prefix(std::min<size_t>(4, text.size()));
    auto size = ParseInteger(text);
    if (!size)
        return Error("ftp: invalid SIZE reply '" + _commandResp + "'");
    return *size;
}

Result<std::string> Ftp::GetFileModifiedTime(const std::string& remoteFile) {
    if (auto sent = SetCommand("MDTM " + remoteFile); !sent)
        return sent.error();
    return _commandResp.size() > 4 ? _commandResp.substr(4) : std::string();
}

Status Ftp::SetFileModifiedTime(const std::string& remoteFile, const std::string& time) {
    return SetCommand("MFMT " + time + " " + remoteFile);
}

Status Ftp::doOperation(FtpOp op) {
    _aborted426 = false;
    if (op != FtpOp::kAbort)
        _aborted = false;
    if (!GetConnected())
        _state = 0;
    if (_state == 0 && op != FtpOp::kLogon && op != FtpOp::kLogoff && op != FtpOp::kAbort) {
        if (auto logged = doOperation(FtpOp::kLogon); !logged)
            return logged;
    }
    if (op == FtpOp::kAbort) {
        if (!IsLogon())
            return {};
    } else if (int running = _operation.load(); running != 0) {
        return Error("ftp: busy on the operation '" + std::to_string(running) + "'");
    }
    OperationScope scope(_operation, op);
    return runOperation(op);
}

Status Ftp::runOperation(FtpOp op) {
    switch (op) {
        case FtpOp::kLogon:
            return logon();
        case FtpOp::kLogoff:
            return logoff();
        case FtpOp::kAbort:
            return abort();
        case FtpOp::kAppend:
        case FtpOp::kUpload:
        case FtpOp::kUploadUnique:
            return upload(op);
        case FtpOp::kDownload:
            return download();
        case FtpOp::kDelete:
            return sendAndWait("DELE", _remoteFile);
        case FtpOp::kRename:
            return rename();
        case FtpOp::kList:
        case FtpOp::kNameList:
            return list(op);
        case FtpOp::kMakeDir:
            return sendAndWait("MKD", _remotePath);
        case FtpOp::kRemoveDir:
            return sendAndWait("RMD", _remotePath);
        case FtpOp::kCommand:
            return rawCommand();
        case FtpOp::kNone:
            return {};
    }
    return {};
}

Status Ftp::logon() {
    if (IsLogon())
        return Error("ftp: already logon");
    if (TcpConfigs.RemoteHost.empty())
        return Error("ftp: the remote host is not initialized");
    if (TcpConfigs.RemotePort == 0)
        return Error("ftp: the remote port is not initialized");

    TlsConfigs.TLSEnabled = _tlsMode == kTlsImplicit;
    if (auto connected = DoConnect(); !connected)
        return connected;
    auto fail = [this](Error error) -> Status {
        (void)DoDisconnect();
        return error;
    };

    if (auto welcome = readFTPReply(); !welcome) {
        return fail(Error("ftp: failed to read welcome message: " + welcome.error().text(),
                          welcome.error().isNetwork()));
    }
    bool startedTls = false;
    if (_tlsMode == kTlsExplicitRequired || _tlsMode == kTlsExplicitIfAvailable) {
        auto auth = sendAndWait("AUTH", "TLS");
        if (!auth && (_tlsMode == kTlsExplicitRequired || !GetConnected())) {
            return fail(auth.error());
        }
        if (auth) {
            // Anything already behind the 234 reply came in clear text and may be injected.
            if (BufferedReadBytes() > 0)
                return fail(Error("ftp: unexpected data after the reply to AUTH TLS"));
            if (auto tls = DoStartTLS(); !tls)
                return fail(tls.error());
            startedTls = true;
        }
    }
    if (_userName.empty())
        return fail(Error("ftp: UserName is required"));
    if (auto user = sendAndWait("USER", _userName); !user)
        return fail(user.error());
    if (auto pass = sendAndWait("PASS", _password); !pass)
        return fail(pass.error());
    if (!_account.empty()) {
        if (auto account = sendAndWait("ACCT", _account); !account)
            return fail(account.error());
    }
    _state = 1;

    if (auto sent = send("FEAT"); !sent)
        return fail(sent.error());
    if (auto feat = readFTPReplyMatch(211); !feat)
        return fail(feat.error());
    _features = _lastReply;
    if (startedTls) {
        if (hasFeature("PBSZ")) {
            if (auto pbsz = sendAndWait("PBSZ", "0"); !pbsz)
                return fail(pbsz.error());
        }
        if (hasFeature("PROT")) {
            if (auto prot = sendAndWait("PROT", "P"); !prot)
                return fail(prot.error());
        }
    }
    if (auto type = sendAndWait("TYPE", _transferType == 0 ? "I" : "A"); !type) {
        return fail(type.error());
    }
    if (_useModeZ) {
        if (auto mode = sendAndWait("MODE", "Z"); !mode)
            return fail(mode.error());
        if (auto level = sendAndWait("OPTS MODE Z LEVEL", std::to_string(_modeZCompLevel));
            !level) {
            return fail(level.error());
        }
    }
    return {};
}

Status Ftp::logoff() {
    Status quit;
    if (IsLogon())
        quit = sendAndWait("QUIT");
    auto disconnected = DoDisconnect();
    _state = 0;
    (void)_di->DoReset();
    return quit ? disconnected : quit;
}

Status Ftp::abort() {
    // Held until the data connection is reset, so the transfer thread looks for the server's
    // reply only after ours are consumed.
    std::lock_guard lock(_replyMutex);
    _aborted = true;
    if (auto sent = send("ABOR"); !sent)
        return sent;
    auto first = readReplyLocked();
    if (!first)
        return first.error();
    if (first.value().code != "226" && first.value().code != "426") {
        return ReplyError("", _lastReply);
    }
    if (first.value().code == "426") {
        auto second = readReplyLocked();
        if (!second)
            return second.error();
        if (second.value().code != "226")
            return ReplyError("", _lastReply);
        _aborted426 = true;
    }
    return _di->DoReset();
}

Status Ftp::checkResumePosition() {
    const std::string position = std::to_string(_startPos);
    if (!hasFeature("REST STREAM")) {
        return Error("ftp: startPos(" + position +
                     ") is set but the server don't support feature 'REST STREAM'");
    }
    auto size = LocalFileSize(_localFile);
    if (!size || *size < _startPos) {
        return Error("ftp: startPos(" + position + ") is set but the local file '" + _localFile +
                     "' is not exists or shorter than the startPos");
    }
    return {};
}

Error Ftp::transferFailure(const Error& error, std::string_view what) {
    Error result =
        _aborted426 ? Error("ftp: " + std::string(what) + " is interrupt by 'ABOR'") : error;
    // After our ABOR its replies are consumed already; waiting for another would only time
    // out, and a read time-out closes the control connection.
    if (_aborted)
        return result;
    // A success reply (226 sent before the data connection broke) explains nothing; any
    // other reply names the cause. Either way the failure stays as retryable as it was.
    if (auto reply = readFTPReplyTimeout(std::chrono::milliseconds(5));
        reply && !reply.value().code.starts_with("2")) {
        result = Error("ftp: " + std::string(what) + " failed - " + reply.value().text,
                       result.isNetwork());
    }
    return result;
}

// Transfer commands accept 125 beside 150: servers answer 125 when the data connection is
// already open, which is the usual case in active mode, and both mean "go ahead".

Status Ftp::upload(FtpOp op) {
    if (_remoteFile.empty())
        return Error("ftp: please specify a remote file for upload");
    if (_localFile.empty())
        return Error("ftp: please specify a local file for upload");
    const bool resumes = op != FtpOp::kAppend && _startPos > 0;
    if (resumes) {
        if (auto valid = checkResumePosition(); !valid)
            return valid;
    }
    if (auto opened = openDI(); !opened)
        return opened;
    auto fail = [this](Error error) -> Status {
        (void)_di->DoStop();
        return error;
    };
    if (resumes) {
        if (auto sent = send("REST", std::to_string(_startPos)); !sent)
            return fail(sent.error());
        if (auto rest = readFTPReplyMatch(350); !rest)
            return fail(rest.error());
    }
    const char* command = op == FtpOp::kUploadUnique ? "STOU"
                          : op == FtpOp::kUpload     ? "STOR"
                                                     : "APPE";
    if (auto sent = send(command, _remoteFile); !sent)
        return fail(sent.error());
    if (auto started = readFTPReplyMatchCodes(150, 125); !started)
        return fail(started.error());

    if (auto sent = _di->DoSendFile(_localFile, resumes ? _startPos : 0); !sent) {
        return fail(transferFailure(sent.error(), "upload file"));
    }
    if (auto done = readFTPReplyMatch(226); !done)
        return done;
    _startPos = 0;
    if (!PreserveFileTime)
        return {};

    _operation = 0;
    auto modified = myfile::GetFileMTime(_localFile);
    if (!modified)
        return modified.error();
    return SetFileModifiedTime(
        _remoteFile, mydatetime::Format(mydatetime::Utc(modified.value()), "yyyyMMddHHmmss"));
}

Status Ftp::download() {
    if (_remoteFile.empty())
        return Error("ftp: please specify a remote file for download");
    const int64_t startPos = _startPos;
    if (startPos > 0) {
        if (auto valid = checkResumePosition(); !valid)
            return valid;
    } else if (struct stat info{}; ::lstat(_localFile.c_str(), &info) == 0) {
        if (!_overwrite)
            return Error("ftp: the local file exists and the overwrite is 'false'");
        // A device or pipe (/dev/null, a FIFO a program reads) is written into, never
        // removed: unlinking it would destroy the node, as root even /dev/null itself.
        const bool replaceable = S_ISREG(info.st_mode) || S_ISLNK(info.st_mode);
        if (replaceable && ::unlink(_localFile.c_str()) != 0) {
            return Error("remove " + _localFile + ": " + std::strerror(errno));
        }
    }

    int64_t totalSize = _totalSize;
    if (totalSize < 0) {
        if (auto size = sendAndWait("SIZE", _remoteFile); !size)
            return size;
        std::string_view text = _lastReply;
        text.remove_prefix(std::min<size_t>(4, text.size()));
        totalSize = ParseInteger(text).value_or(0);
    } else {
        _totalSize = -1;
    }

    if (auto opened = openDI(); !opened)
        return opened;
    auto fail = [this](Error error) -> Status {
        (void)_di->DoStop();
        return error;
    };
    if (startPos > 0) {
        if (auto sent = send("REST", std::to_string(startPos)); !sent)
            return fail(sent.error());
        if (auto rest = readFTPReplyMatch(350); !rest)
            return fail(rest.error());
    }
    if (auto sent = send("RETR", _remoteFile); !sent)
        return fail(sent.error());
    if (auto started = readFTPReplyMatchCodes(150, 125); !started)
        return fail(started.error());

    if (auto received = _di->DoRecvFile(_localFile, startPos, totalSize); !received) {
        return fail(transferFailure(received.error(), "download file"));
    }
    if (auto done = readFTPReplyMatch(226); !done)
        return done;
    // A data connection cut early looks like a normal end to the reader, and some servers
    // still answer 226; only the size tells.
    if (auto size = RegularFileSize(_localFile); totalSize > 0 && size && *size < totalSize) {
        // The connection broke, so this is retried and resumed like any network failure.
        return Error("ftp: download file is incomplete: " + std::to_string(*size) + " of " +
                         std::to_string(totalSize) + " bytes",
                     true);
    }
    _startPos = 0;
    if (!PreserveFileTime)
        return {};

    _operation = 0;
    auto modified = GetFileModifiedTime(_remoteFile);
    if (!modified)
        return modified.error();
    const std::string& text = modified.value();
    auto instant = text.size() == 14 || (text.size() == 18 && text[14] == '.')
                       ? ParseFtpTimestamp(text)
                       : std::nullopt;
    if (!instant)
        return Error("ftp: failed to parse the ModifiedTime: " + text);
    auto sinceEpoch = instant->time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - secs);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secs.count());
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(nanos.count());
    if (::utimensat(AT_FDCWD, _localFile.c_str(), times, 0) != 0) {
        return Error("ftp: failed to set the downloaded file's modified time: " + _localFile +
                     ", " + text);
    }
    return {};
}

Status Ftp::rename() {
    if (_remoteFile.empty())
        return Error("please specify a 'from' file for rename");
    if (_altFile.empty())
        return Error("please specify a 'to' file for rename");
    if (auto from = sendAndWait("RNFR", _remoteFile); !from)
        return from;
    return sendAndWait("RNTO", _altFile);
}

Status Ftp::list(FtpOp op) {
    _fileEntries.clear();
    std::string command = _listDirCmd;
    if (command != "MLST") {
        if (auto opened = openDI(); !opened)
            return opened;
    }
    auto fail = [this](Error error) -> Status {
        (void)_di->DoStop();
        return error;
    };
    if (command.empty())
        command = op == FtpOp::kNameList ? "NLST" : "LIST";
    if (auto sent = send(command, _remotePath); !sent)
        return fail(sent.error());

    if (command == "MLST") {
        if (auto reply = readFTPReplyMatch(250); !reply)
            return reply;
        std::string_view text = _lastReply;
        while (!text.empty()) {
            size_t end = text.find('\n');
            std::string_view piece = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            size_t first = piece.find_first_not_of(" \r\n");
            if (first == std::string_view::npos)
                continue;
            piece = piece.substr(first, piece.find_last_not_of(" \r\n") - first + 1);
            if (piece.starts_with("250-") || piece.starts_with("250 End"))
                continue;
            _fileEntries.push_back(newFTPFileEntry(piece, "MLST"));
            if (OnDirList)
                OnDirList(*this, _fileEntries.back());
        }
        return {};
    }

    if (auto started = readFTPReplyMatchCodes(150, 125); !started)
        return fail(started.error());
    if (auto read = _di->DoReadDirList(command, _fileEntries); !read) {
        return fail(transferFailure(read.error(), "list files"));
    }
    return readFTPReplyMatch(226);
}

Status Ftp::rawCommand() {
    _lastReply.clear();
    auto result = sendAndWait(_command);
    _commandResp = _lastReply;
    return result;
}

Status Ftp::openDI() {
    _di->UseModeZ = _useModeZ;
    _di->CompLevel = _modeZCompLevel;
    _di->StartByte = _startPos;

    if (_passive) {
        const bool extended = _useEPSV || GetUseIPv6();
        if (auto sent = send(extended ? "EPSV" : "PASV"); !sent)
            return sent;
        auto reply = readFTPReply();
        if (!reply)
            return reply.error();
        if (!reply.value().code.starts_with("22"))
            return ReplyError("ftp: ", reply.value().text);
        if (_tlsMode == kTlsImplicit) {
            if (auto prot = sendAndWait("PROT", "P"); !prot)
                return prot;
        }
        auto address =
            extended ? ParseEpsvReply(reply.value().text) : ParsePasvReply(reply.value().text);
        if (!address)
            return address.error();
        // The data connection always goes to the host we are already talking to: an address
        // the server names could point anywhere (a private one behind NAT, or a host inside
        // our network that a hostile server wants us to probe). Through a proxy we never
        // learn that IP, so the configured host stands in.
        std::string host = GetRemoteHostIP();
        if (host.empty())
            host = TcpConfigs.RemoteHost;
        if (!address.value().host.empty() && address.value().host != host)
            log(3, "ftp: ignoring the data address " + address.value().host + " of the reply");
        log(3, "ftp: DI address " + host + ":" + std::to_string(address.value().port));
        return _di->DoStart(host, address.value().port, true);
    }

    std::string listenHost = TcpConfigs.LocalHost;
    int64_t listenPort = 0;
    if (size_t colon = _diAddr.find(':');
        colon != std::string::npos && _diAddr.find(':', colon + 1) == std::string::npos) {
        auto port = ParseInteger(std::string_view(_diAddr).substr(colon + 1));
        if (!port)
            return Error("Invalid DI address: " + _diAddr);
        listenHost = _diAddr.substr(0, colon);
        listenPort = *port;
    }
    if (auto listening = _di->DoStart(listenHost, listenPort, false); !listening) {
        return listening;
    }
    auto port = static_cast<int>(_di->ListeningPort());
    std::string ip = _di->ListeningIP();
    if (ip.empty() || ip == "0.0.0.0" || ip == "::")
        ip = GetLocalHostIP();
    Status announced = _useEPRT || GetUseIPv6()
                           ? sendAndWait("EPRT", FormatEprtArgument(GetUseIPv6(), ip, port))
                           : sendAndWait("PORT", FormatPortArgument(ip, port));
    if (!announced) {
        (void)_di->DoStop();
        return announced;
    }
    if (_tlsMode == kTlsImplicit) {
        if (auto prot = sendAndWait("PROT", "P"); !prot) {
            (void)_di->DoStop();
            return prot;
        }
    }
    return {};
}

// ---- data connection events ----

void Ftp::DIOnDirList(const FTPFileEntry& entry) {
    if (OnDirList)
        OnDirList(*this, entry);
}

void Ftp::DIOnEndTransfer(int direction, const Status&) {
    if (OnTransEnd)
        OnTransEnd(*this, _remoteFile, direction);
}

void Ftp::DIOnStartTransfer(int direction) {
    if (OnTransStart)
        OnTransStart(*this, _remoteFile, direction);
}

void Ftp::DIOnTransfer(std::string_view piece, int64_t position, int64_t totalSize, int direction) {
    if (OnTrans)
        OnTrans(*this, _remoteFile, piece, position, totalSize, direction);
}

}  // namespace myftp
