#include "myftp/Ftp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "mydatetime/DateTime.h"
#include "myfile/File.h"
#include "myftp/DataAddress.h"
#include "myftp/FtpReply.h"
#include "mynet/MyLogger.h"
#include "mynet/Stream.h"

namespace myftp {
namespace {

using myutils::Error;
using myutils::Result;
using myutils::Status;

// A refusing or unexpected reply as an error that carries the reply's code.
Error ReplyError(std::string_view prefix, std::string_view reply) {
    return Error::Reply(std::string(prefix) + "invalid ftp reply '" + std::string(reply) + "'",
                        myutils::ReplyCodeOf(reply));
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
    OperationScope(std::atomic<int>& operation, std::atomic<uint64_t>& serial, FtpOp op)
        : _operation(operation) {
        ++serial;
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

// Sets the control connection's overall deadline for one exchange and puts the previous one
// back afterwards; a deadline already running that ends sooner is kept.
class DeadlineScope {
  public:
    DeadlineScope(mynet::TcpClient& client, mynet::Deadline deadline)
        : _client(client), _previous(client.OperationDeadline()) {
        if (deadline && (!_previous || *deadline < *_previous))
            _client.SetOperationDeadline(deadline);
    }
    ~DeadlineScope() { _client.SetOperationDeadline(_previous); }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

  private:
    mynet::TcpClient& _client;
    mynet::Deadline _previous;
};

bool MovesData(FtpOp op) {
    switch (op) {
        case FtpOp::kAppend:
        case FtpOp::kUpload:
        case FtpOp::kUploadUnique:
        case FtpOp::kDownload:
        case FtpOp::kList:
        case FtpOp::kNameList:
            return true;
        default:
            return false;
    }
}

std::string_view TransferName(FtpOp op) {
    if (op == FtpOp::kDownload)
        return "download file";
    if (op == FtpOp::kList || op == FtpOp::kNameList)
        return "list files";
    return "upload file";
}

// How the server is asked for each algorithm's digest: its name in HASH's list and OPTS
// HASH, and its X command. In the order of preference.
struct HashCommandRow {
    myutils::HashAlgorithm algorithm;
    std::string_view hashName;
    std::string_view xCommand;
};
constexpr HashCommandRow kHashCommands[] = {
    {myutils::HashAlgorithm::kSha256, "SHA-256", "XSHA256"},
    {myutils::HashAlgorithm::kSha1, "SHA-1", "XSHA1"},
    {myutils::HashAlgorithm::kMd5, "MD5", "XMD5"},
    {myutils::HashAlgorithm::kCrc32, "CRC32", "XCRC"},
};

const HashCommandRow& HashCommandOf(myutils::HashAlgorithm algorithm) {
    for (const auto& row : kHashCommands) {
        if (row.algorithm == algorithm)
            return row;
    }
    return kHashCommands[0];
}

// A server reads the whole file before it answers a hash command, which takes longer than
// any other reply: a large file at disk speed.
constexpr std::chrono::seconds kHashReplyTimeout{300};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The digest in a reply word, lowercased, when it is hex of the algorithm's length.
std::optional<std::string> DigestOfWord(std::string_view word, myutils::HashAlgorithm algorithm) {
    if (word.size() != myutils::HashHexLength(algorithm) ||
        word.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return std::nullopt;
    std::string digest(word);
    for (char& c : digest)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return digest;
}

// The last line of a reply, without its code.
std::string_view LastLineText(std::string_view text) {
    if (const size_t end = text.rfind('\n'); end != std::string_view::npos)
        text.remove_prefix(end + 1);
    text.remove_prefix(std::min<size_t>(4, text.size()));
    return text;
}

// The next space-separated word of text, taken off its front.
std::string_view NextWord(std::string_view& text) {
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    const size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

// The size of a regular file; devices and pipes keep nothing to measure.
std::optional<int64_t> RegularFileSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return info.st_size;
}

// A proxy's failure in words that name the proxy and the step it failed at.
Error ProxyNamed(const Error& e) {
    const std::string& proxy = e.diagnosis().proxy;
    std::string step;
    switch (e.cause()) {
        case myutils::ErrorCause::kProxyUnreachable:
            step = "connect to the proxy";
            break;
        case myutils::ErrorCause::kProxyAuthFailed:
            step = "proxy authentication";
            break;
        case myutils::ErrorCause::kProxyRefusedTarget:
            step = "the proxy's connection to " + e.diagnosis().address;
            break;
        default:
            return e;
    }
    return e.withContext("ftp: proxy " + proxy + ", " + step);
}

// An address that only its own network reaches: private (RFC 1918, RFC 6598 shared, RFC 4193
// unique local), link-local or loopback.
bool IsPrivateIP(const std::string& ip) {
    std::string b;
    if (!mynet::ParseIP(ip, &b))
        return false;
    const auto at = [&b](size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() == 16 && b.compare(0, 12, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12)) == 0)
        b = b.substr(12);
    if (b.size() == 4) {
        return at(0) == 10 || at(0) == 127 || (at(0) == 172 && (at(1) & 0xf0) == 16) ||
               (at(0) == 192 && at(1) == 168) || (at(0) == 169 && at(1) == 254) ||
               (at(0) == 100 && (at(1) & 0xc0) == 64);
    }
    if (b.size() == 16) {
        const bool loopback = b == std::string(15, '\0') + '\x01';
        return loopback || (at(0) & 0xfe) == 0xfc || (at(0) == 0xfe && (at(1) & 0xc0) == 0x80);
    }
    return false;
}

// Whether a dial failed before any connection was made (nothing listens, no answer, no way
// there), as opposed to one that was made and then broke.
bool NeverConnected(const Error& e) {
    switch (e.cause()) {
        case myutils::ErrorCause::kConnectionRefused:
        case myutils::ErrorCause::kConnectTimeout:
        case myutils::ErrorCause::kNoRoute:
            return true;
        default:
            return false;
    }
}

// A data connection that could not be made while the control connection answers.
Error DataConnectionFailed(const Error& e) {
    if (e.isCancelled() || e.cause() == myutils::ErrorCause::kCertificate ||
        e.cause() == myutils::ErrorCause::kProxyAuthFailed)
        return e;
    return e.withCause(myutils::ErrorCause::kDataConnectionFailed)
        .atStep(myutils::ErrorStep::kData);
}

}  // namespace

std::string PartialDownloadPath(const std::string& localFile) {
    const size_t slash = localFile.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return localFile.substr(0, nameStart) +
           myfile::FitFileName(".", std::string_view(localFile).substr(nameStart), ".part");
}

Ftp::Ftp(std::string host, int64_t port) : TcpClient(std::move(host), port) {
    _cmdBuilder.reserve(256);
    TlsConfigs.SessionResumption = true;
    _di = std::make_unique<ftpDI>(static_cast<IFtpDIOwner&>(*this));
}

Ftp::~Ftp() {
    _watchThread.request_stop();
    if (_watchThread.joinable())
        _watchThread.join();
    (void)_di->DoReset();
    (void)DoDisconnect();
}

std::unique_ptr<Ftp> Ftp::NewFtpWithServer(std::string host, int64_t port) {
    return std::make_unique<Ftp>(std::move(host), port);
}

void Ftp::log(mynet::LogLevel level, const std::string& text) {
    if (Logger && Logger->Enabled(level))
        Logger->Log(level, text);
}

// ---- control channel ----

Status Ftp::send(std::string_view command, std::optional<std::string_view> argument) {
    const Command one[] = {{command, argument}};
    return sendCommands(one);
}

Status Ftp::sendCommands(std::span<const Command> commands) {
    // A line end inside a name would end our command early and start another one.
    for (const auto& [command, argument] : commands) {
        if (command.find_first_of("\r\n") != std::string_view::npos ||
            (argument && argument->find_first_of("\r\n") != std::string_view::npos)) {
            return Error("ftp: a line end inside a command is not allowed: " +
                         std::string(command));
        }
    }
    _cmdBuilder.clear();
    for (const auto& [command, argument] : commands) {
        _cmdBuilder.append(command);
        if (argument) {
            _cmdBuilder.push_back(' ');
            _cmdBuilder.append(*argument);
        }
        _cmdBuilder.append("\r\n");
    }
    // One write: the commands leave in one segment, not one round trip apart.
    auto written = Write(_cmdBuilder);
    if (!written)
        return written.error();
    for (const auto& [command, argument] : commands) {
        const bool secret = command == "PASS" || command == "ACCT";
        remember("> " + std::string(command) +
                 (argument ? " " + (secret ? std::string("****") : std::string(*argument))
                           : std::string()));
        // The password never reaches a hook or a log.
        std::string shown(command);
        if (command == "PASS") {
            shown = "PASS ******";
        } else if (argument) {
            shown.push_back(' ');
            shown.append(*argument);
        }
        if (OnCommand)
            OnCommand(*this, true, shown);
        log(mynet::LogLevel::kInfo, "Command: " + shown);
    }
    return {};
}

Result<std::string> Ftp::readLine() {
    auto line = DoReadLine();
    std::string text = line ? line.value() : std::string();
    if (line)
        remember("< " + text);
    if (OnCommand && !text.empty())
        OnCommand(*this, false, text);
    log(mynet::LogLevel::kInfo, "Response: " + text);
    return line;
}

Result<Ftp::Reply> Ftp::readFTPReply() {
    myutils::MutexLock lock(_replyMutex);
    return readReplyLocked();
}

Result<Ftp::Reply> Ftp::readReplyLocked() {
    // Each read has its own time-out, which a server dripping a reply a byte at a time never
    // runs into: the reply as a whole gets a bound too.
    DeadlineScope bounded(*this, mynet::DeadlineAfter(2 * TcpConfigs.RecvTimeout));
    std::string partial;
    auto reply = AssembleReply([this] { return readLine(); }, partial);
    if (!reply && reply.error().text().starts_with("ftp: reply longer")) {
        (void)DoDisconnect();  // the rest of that reply would be read as the next one
    }
    if (reply || !partial.empty())
        _lastReply = partial;
    // A reply was due: a connection closed in order here is as broken as one reset, and
    // worth a reconnect to whoever runs the operation.
    if (!reply && mynet::IsEOF(reply.error()))
        return Error::Network("ftp: the server closed the connection");
    if (!reply)
        return reply.error();
    return Reply{std::move(reply.value().code), std::move(reply.value().text)};
}

Status Ftp::sendAndWait(std::string_view command, std::optional<std::string_view> argument) {
    if (auto sent = send(command, argument); !sent)
        return sent;
    return readPositiveReply();
}

Status Ftp::readPositiveReply() {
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
    myutils::MutexLock lock(_replyMutex);
    auto saved = TcpConfigs.RecvTimeout;
    TcpConfigs.RecvTimeout = timeout;
    auto reply = readReplyLocked();
    TcpConfigs.RecvTimeout = saved;
    return reply;
}

// ---- what went wrong ----

void Ftp::remember(std::string line) {
    myutils::MutexLock lock(_transcriptMutex);
    if (_transcript.size() == kTranscriptLines)
        _transcript.pop_front();
    _transcript.push_back(std::move(line));
}

std::vector<std::string> Ftp::Transcript() const {
    myutils::MutexLock lock(_transcriptMutex);
    return {_transcript.begin(), _transcript.end()};
}

Error Ftp::diagnosed(const Error& error, FtpOp op) const {
    Error e = error;
    switch (op) {
        case FtpOp::kLogon:
            e = e.withStep(myutils::ErrorStep::kLogon);
            break;
        case FtpOp::kList:
        case FtpOp::kNameList:
            e = e.withStep(myutils::ErrorStep::kList);
            break;
        case FtpOp::kAppend:
        case FtpOp::kUpload:
        case FtpOp::kUploadUnique:
        case FtpOp::kDownload:
            e = e.withStep(myutils::ErrorStep::kTransfer);
            break;
        default:
            break;
    }
    if (MovesData(op) && e.cause() == myutils::ErrorCause::kUnknown) {
        // 522 (RFC 4217): the data connection's TLS was refused, which servers that insist
        // on the control connection's session being resumed answer.
        if (e.replyCode() == 522)
            e = e.withCause(myutils::ErrorCause::kTlsSessionReuseRequired);
        else if (e.replyCode() == 425)
            e = e.withCause(myutils::ErrorCause::kDataConnectionFailed)
                    .atStep(myutils::ErrorStep::kData);
    }
    std::string address = mynet::HostPort(TcpConfigs.RemoteHost, TcpConfigs.RemotePort);
    // A reply of several lines ends with the line that carries its code and summary.
    std::string_view lastLine = _lastReply;
    while (!lastLine.empty() && (lastLine.back() == '\n' || lastLine.back() == '\r'))
        lastLine.remove_suffix(1);
    if (size_t end = lastLine.find_last_of('\n'); end != std::string_view::npos)
        lastLine.remove_prefix(end + 1);
    return e.withAddress(std::move(address))
        .withReply(std::string(lastLine))
        .withTranscript(Transcript());
}

// ---- operations ----

bool Ftp::IsLogon() {
    if (!GetConnected())
        _state = LogonState::kLoggedOff;
    return _state == LogonState::kLoggedOn;
}

void Ftp::ReuseFeatures(std::string features, bool known) {
    _reuseFeatures = true;
    _reusedFeatures = std::move(features);
    _reusedFeaturesKnown = known;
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
    // Not through doOperation: it would mark the running transfer's operation as ended.
    _abortRequested = true;
    const uint64_t serial = _operationSerial.load();
    if (const int running = _operation.load();
        running != 0 && running != static_cast<int>(FtpOp::kLogoff)) {
        watchCancelledOperation(serial);
    }
    myutils::MutexLock lock(_abortMutex);
    if (_phase != TransferPhase::kMoving || _abortSent)
        return {};
    _abortSent = true;
    // Closed first: servers such as vsftpd and proftpd read the control connection only once
    // the transfer is over, so only a closed data connection ends it at once.
    (void)_di->DoReset();
    return sendAbort();
}

void Ftp::watchCancelledOperation(uint64_t serial) {
    myutils::MutexLock lock(_watchMutex);
    if (_watchedSerial == serial)
        return;  // watched already, since the first cancel
    _watchedSerial = serial;
    _watchUntil = std::chrono::steady_clock::now() + kCancelGrace;
    if (!_watchThread.joinable())
        _watchThread = std::jthread([this](std::stop_token stop) { watchLoop(stop); });
    _watchWake.NotifyAll();
}

void Ftp::watchLoop(std::stop_token stop) {
    // The operation's own thread cannot be woken from a read of a reply that drips, or
    // that never comes; closing the connection under it can.
    for (;;) {
        uint64_t serial = 0;
        {
            myutils::MutexLock lock(_watchMutex);
            if (!_watchWake.Wait(_watchMutex, stop, [this]() REQUIRES(_watchMutex) {
                    return _watchedSerial.has_value();
                }))
                return;
            serial = *_watchedSerial;
            const auto until = _watchUntil;
            _watchWake.WaitUntil(_watchMutex, stop, until,
                                 [&]() REQUIRES(_watchMutex) { return _watchedSerial != serial; });
            if (stop.stop_requested())
                return;
            if (_watchedSerial != serial)
                continue;  // another operation's cancel took its place
            _watchedSerial.reset();
        }
        if (_operationSerial.load() != serial || _operation.load() == 0)
            continue;  // it ended in time
        log(mynet::LogLevel::kInfo,
            "ftp: the cancelled operation did not end in time; closing "
            "the control connection");
        (void)_di->DoReset();
        (void)DoDisconnect();
    }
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

std::optional<std::string> Ftp::featureArguments(std::string_view name) const {
    std::string_view rest = _features;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Feature lines start with a space (RFC 2389); the first and last are the reply's.
        if (!line.starts_with(' '))
            continue;
        line.remove_prefix(line.find_first_not_of(' '));
        if (line.size() >= name.size() && EqualsIgnoringCase(line.substr(0, name.size()), name) &&
            (line.size() == name.size() || line[name.size()] == ' ')) {
            line.remove_prefix(name.size());
            return std::string(line.substr(std::min(line.find_first_not_of(' '), line.size())));
        }
    }
    return std::nullopt;
}

bool Ftp::hashCommandOffers(myutils::HashAlgorithm algorithm) const {
    if (!_useHashCommand)
        return false;
    const auto list = featureArguments("HASH");
    if (!list)
        return false;
    // "CRC32;MD5;SHA-1*;SHA-256;": the one marked is the one in use.
    std::string_view rest = *list;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find(';'), rest.size());
        std::string_view name = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (name.ends_with('*'))
            name.remove_suffix(1);
        if (EqualsIgnoringCase(name, HashCommandOf(algorithm).hashName))
            return true;
    }
    return false;
}

bool Ftp::xCommandOffered(myutils::HashAlgorithm algorithm) const {
    return _useXHashCommands && featureArguments(HashCommandOf(algorithm).xCommand).has_value();
}

std::optional<myutils::HashAlgorithm> Ftp::ServerHashAlgorithm() const {
    for (const auto& row : kHashCommands) {
        if (hashCommandOffers(row.algorithm))
            return row.algorithm;
    }
    for (const auto& row : kHashCommands) {
        if (xCommandOffered(row.algorithm))
            return row.algorithm;
    }
    return std::nullopt;
}

Result<std::string> Ftp::RemoteHash(const std::string& remoteFile, myutils::HashAlgorithm algorithm,
                                    std::optional<ByteRange> range) {
    _remoteFile = remoteFile;
    _hashAlgorithm = algorithm;
    _hashRange = range;
    _hashDigest.clear();
    if (auto hashed = doOperation(FtpOp::kHash); !hashed)
        return hashed.error();
    return _hashDigest;
}

Status Ftp::remoteHash() {
    if (_remoteFile.empty())
        return Error("ftp: please specify a remote file to hash");
    if (_hashRange && (_hashRange->start < 0 || _hashRange->end < _hashRange->start))
        return Error("ftp: invalid byte range to hash");
    const bool viaHash = hashCommandOffers(_hashAlgorithm) &&
                         (!_hashRange || !xCommandOffered(_hashAlgorithm)) &&
                         (!_hashRange || hasFeature("RANG"));
    if (!viaHash && !xCommandOffered(_hashAlgorithm)) {
        return Error("ftp: the server offers no command for the " +
                     std::string(myutils::HashAlgorithmName(_hashAlgorithm)) + " of a file");
    }
    auto digest = viaHash ? hashByHashCommand(_hashAlgorithm, _hashRange)
                          : hashByXCommand(_hashAlgorithm, _hashRange);
    if (!digest)
        return digest.error();
    _hashDigest = std::move(digest).value();
    return {};
}

Result<Ftp::Reply> Ftp::readHashReply() {
    if (TcpConfigs.RecvTimeout.count() == 0)
        return readFTPReply();
    return readFTPReplyTimeout(
        std::max<std::chrono::milliseconds>(TcpConfigs.RecvTimeout, kHashReplyTimeout));
}

Result<std::string> Ftp::hashByHashCommand(myutils::HashAlgorithm algorithm,
                                           const std::optional<ByteRange>& range) {
    const std::string_view name = HashCommandOf(algorithm).hashName;
    const std::string choice = "HASH " + std::string(name);
    const std::string rangeText =
        range ? std::to_string(range->start) + " " + std::to_string(range->end - 1) : "";
    // The choice and the range hold for the connection: they go out with the command, in one
    // write, and the range is reset after it (RANG 1 0), so that no later transfer gets it.
    std::vector<Command> commands{{"OPTS", choice}};
    if (range)
        commands.push_back({"RANG", rangeText});
    commands.push_back({"HASH", _remoteFile});
    if (range)
        commands.push_back({"RANG", "1 0"});
    if (auto sent = sendCommands(commands); !sent)
        return sent.error();
    // The replies to OPTS and RANG are read but not trusted: the reply to HASH names the
    // algorithm and range it used, and is checked for both.
    std::string replyText;
    std::string replyCode;
    for (const auto& command : commands) {
        const bool isHash = command.command == "HASH";
        auto reply = isHash ? readHashReply() : readFTPReply();
        if (!reply)
            return reply.error();
        if (isHash) {
            replyCode = reply.value().code;
            replyText = _lastReply;
        }
    }
    if (replyCode != "213")
        return ReplyError("ftp: ", replyText);
    // "213 SHA-256 0-12000 <hex> <path>"
    std::string_view text = LastLineText(replyText);
    const std::string_view algorithmWord = NextWord(text);
    const std::string_view rangeWord = NextWord(text);
    const auto digest = DigestOfWord(NextWord(text), algorithm);
    const Error invalid("ftp: invalid HASH reply '" + replyText + "'", myutils::ErrorKind::kReply,
                        213);
    if (!EqualsIgnoringCase(algorithmWord, name) || !digest)
        return invalid;
    const size_t dash = rangeWord.find('-');
    const auto start = ParseInteger(rangeWord.substr(0, dash));
    const auto end =
        dash == std::string_view::npos ? std::nullopt : ParseInteger(rangeWord.substr(dash + 1));
    if (!start || !end)
        return invalid;
    // Servers write the end as the last byte or as the one after it; a server that hashed
    // another range than the one asked for (or ignored RANG) must not pass for a match.
    if (range && (*start != range->start || (*end != range->end && *end != range->end - 1)))
        return Error("ftp: the server hashed bytes " + std::string(rangeWord) + " instead of " +
                         std::to_string(range->start) + "-" + std::to_string(range->end),
                     myutils::ErrorKind::kReply, 213);
    if (!range && *start != 0)
        return invalid;
    return *digest;
}

Result<std::string> Ftp::hashByXCommand(myutils::HashAlgorithm algorithm,
                                        const std::optional<ByteRange>& range) {
    // The X commands take more words after the path (the range), so a path with spaces is
    // quoted; a quote inside it could not be told from the end of the path.
    std::string argument = _remoteFile;
    if (argument.find(' ') != std::string::npos) {
        if (argument.find('"') != std::string::npos)
            return Error("ftp: a path with spaces and quotes cannot be named to " +
                         std::string(HashCommandOf(algorithm).xCommand));
        argument = "\"" + argument + "\"";
    }
    if (range)
        argument += " " + std::to_string(range->start) + " " + std::to_string(range->end);
    if (auto sent = send(HashCommandOf(algorithm).xCommand, argument); !sent)
        return sent.error();
    auto reply = readHashReply();
    if (!reply)
        return reply.error();
    if (!reply.value().code.starts_with('2'))
        return ReplyError("ftp: ", _lastReply);
    // "250 <hex>", some servers with more words after it.
    std::string_view text = LastLineText(reply.value().text);
    const auto digest = DigestOfWord(NextWord(text), algorithm);
    if (!digest)
        return Error("ftp: invalid " + std::string(HashCommandOf(algorithm).xCommand) + " reply '" +
                         reply.value().text + "'",
                     myutils::ErrorKind::kReply, myutils::ReplyCodeOf(reply.value().code));
    return *digest;
}

Status Ftp::verifyTransferred(const std::string& localData, int direction) {
    if (!OnVerify)
        return {};
    // The check runs commands of its own, each an operation of this object.
    _operation = 0;
    return OnVerify(*this, localData, direction);
}

Status Ftp::doOperation(FtpOp op) {
    if (op == FtpOp::kAbort)
        return DoAbort();
    const bool movesData = MovesData(op);
    // A cancel that came before the transfer started: nothing is sent at all.
    if (movesData && _abortRequested)
        return abortError(TransferName(op));
    _aborted426 = false;
    if (!GetConnected())
        _state = LogonState::kLoggedOff;
    Status result;
    if (_state == LogonState::kLoggedOff && op != FtpOp::kLogon && op != FtpOp::kLogoff)
        result = doOperation(FtpOp::kLogon);
    if (result) {
        if (int running = _operation.load(); running != 0)
            return Error("ftp: busy on the operation '" + std::to_string(running) + "'");
        OperationScope scope(_operation, _operationSerial, op);
        result = runOperation(op);
        if (!result)
            result = diagnosed(result.error(), op);
    }
    // Whatever broke a cancelled transfer, the cancel is the answer: a network error here
    // would have the caller reconnect and carry on.
    if (!result && movesData && _abortRequested)
        return abortError(TransferName(op));
    return result;
}

Status Ftp::runOperation(FtpOp op) {
    switch (op) {
        case FtpOp::kLogon:
            return logon();
        case FtpOp::kLogoff:
            return logoff();
        case FtpOp::kAbort:
            return {};  // handled by DoAbort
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
        case FtpOp::kHash:
            return remoteHash();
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

    // Each read has its own time-out, but a server dripping its replies a byte at a time
    // would stay within it for ever; the log-on as a whole gets a bound too.
    mynet::Deadline deadline;
    std::chrono::milliseconds budget{0};
    if (TcpConfigs.RecvTimeout.count() > 0) {
        budget = TcpConfigs.ConnectTimeout + 2 * TcpConfigs.RecvTimeout;
        deadline = mynet::DeadlineAfter(budget);
    }
    DeadlineScope bounded(*this, deadline);
    auto fail = [this, deadline, budget](Error error) -> Status {
        (void)DoDisconnect();
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(budget).count();
            return Error::Network("ftp: logon did not finish within " + std::to_string(secs) +
                                  "s: " + error.text())
                .withDiagnosisOf(error);
        }
        return error;
    };

    if (auto greeted = connectAndGreet(); !greeted)
        return fail(greeted.error());
    auto startedTls = startExplicitTls();
    if (!startedTls)
        return fail(startedTls.error());
    if (_userName.empty())
        return fail(Error("ftp: UserName is required"));
    if (auto loggedOn = sendLogonBatch(startedTls.value()); !loggedOn)
        return fail(loggedOn.error());
    if (startedTls.value() && !_reuseFeatures) {
        if (auto protectedData = protectDataByFeatures(); !protectedData)
            return fail(protectedData.error());
    }
    return {};
}

Status Ftp::connectAndGreet() {
    TlsConfigs.TLSEnabled = _tlsMode == kTlsImplicit;
    _sentPbsz = false;
    enterLogonStep(myutils::ErrorStep::kConnect);
    if (auto connected = DoConnect(); !connected)
        return ProxyNamed(connected.error());
    enterLogonStep(myutils::ErrorStep::kGreeting);
    const auto failedGreeting = [](const Error& read) {
        Error cause = read;
        // A reply was due: a connection closed in order here is as broken as one reset.
        if (mynet::IsEOF(read))
            cause = Error::Network("ftp: the server closed the connection");
        Error failed =
            Error("ftp: failed to read welcome message: " + cause.text(), cause.isNetwork())
                .withDiagnosisOf(cause)
                .withStep(myutils::ErrorStep::kGreeting);
        // Connected, and not a byte within the read time-out: whatever listens there waits
        // for us to speak first (a TLS server, most likely).
        if (read.timedOut())
            failed = failed.withCause(myutils::ErrorCause::kNoGreeting);
        return failed;
    };
    // What came first tells servers that are no FTP server, or not a plain one, from one
    // that greets; in implicit mode the TLS handshake has looked at it already.
    if (_tlsMode != kTlsImplicit) {
        auto first = PeekBuffered(4);
        if (!first)
            return failedGreeting(first.error());
        if (first.value().starts_with("SSH-")) {
            // Read as the last reply, for the transcript and the details shown.
            if (auto banner = readLine())
                _lastReply = banner.value();
            return Error("ftp: the server speaks SSH (SFTP), not FTP")
                .withCause(myutils::ErrorCause::kSshServer)
                .withStep(myutils::ErrorStep::kGreeting);
        }
        // A TLS record (handshake, or an alert) of version 3.x.
        if (first.value().size() >= 2 && first.value()[0] == '\x16' && first.value()[1] == '\x03') {
            return Error("ftp: the server started TLS at once: it expects implicit TLS")
                .withCause(myutils::ErrorCause::kTlsOnPlainPort)
                .withStep(myutils::ErrorStep::kGreeting);
        }
    }
    auto welcome = readFTPReply();
    // 120: "ready in a moment", followed by the real greeting.
    if (welcome && welcome.value().code == "120")
        welcome = readFTPReply();
    if (!welcome)
        return failedGreeting(welcome.error());
    // Anything but 220 (typically "421 too many users") is a refusal, not a greeting.
    if (welcome.value().code != "220") {
        Error refused = Error::Reply("ftp: the server refused the connection: " + _lastReply,
                                     myutils::ReplyCodeOf(_lastReply))
                            .withStep(myutils::ErrorStep::kGreeting);
        if (refused.replyCode() == 421)
            refused = refused.withCause(myutils::ErrorCause::kTooManyConnections);
        return refused;
    }
    return {};
}

Result<bool> Ftp::startExplicitTls() {
    if (_tlsMode != kTlsExplicitRequired && _tlsMode != kTlsExplicitIfAvailable)
        return false;
    enterLogonStep(myutils::ErrorStep::kTls);
    auto auth = sendAndWait("AUTH", "TLS");
    if (!auth) {
        Error refused = auth.error().withStep(myutils::ErrorStep::kTls);
        if (refused.kind() == myutils::ErrorKind::kReply) {
            refused = refused.withCause(refused.replyCode() == 421
                                            ? myutils::ErrorCause::kTooManyConnections
                                            : myutils::ErrorCause::kAuthTlsRefused);
        }
        if (_tlsMode == kTlsExplicitRequired || !GetConnected())
            return refused;
        // Going on would send the password in clear text, which the user has to accept.
        if (!_allowPlainFallback) {
            return Error::Reply(std::string(kTlsNotOfferedPrefix) + _lastReply,
                                myutils::ReplyCodeOf(_lastReply))
                .withDiagnosisOf(refused);
        }
        return false;
    }
    // Anything already behind the 234 reply came in clear text and may be injected.
    if (BufferedReadBytes() > 0)
        return Error("ftp: unexpected data after the reply to AUTH TLS");
    if (auto tls = DoStartTLS(); !tls)
        return tls.error().withStep(myutils::ErrorStep::kTls);
    return true;
}

// The commands of the log-on go out together and their replies are read in order (RFC 959
// lets a client send before the reply; servers read one command at a time): no reply changes
// what follows it, it only decides whether the log-on fails, and a failure closes the
// connection together with the replies still unread. PASS goes out whatever USER is
// answered, as it always has. With the features of an earlier log-on to this server, FEAT is
// not asked again and PBSZ and PROT join the batch.
Status Ftp::sendLogonBatch(bool startedTls) {
    enterLogonStep(myutils::ErrorStep::kLogon);
    const bool reuseFeatures = _reuseFeatures;
    if (reuseFeatures) {
        _features = _reusedFeatures;
        _featuresKnown = _reusedFeaturesKnown;
    }
    const bool protect = reuseFeatures && startedTls && (!_featuresKnown || hasFeature("PBSZ"));
    const bool privateData = reuseFeatures && startedTls && (!_featuresKnown || hasFeature("PROT"));
    const std::string_view type = _transferType == 0 ? "I" : "A";
    const std::string level = std::to_string(_modeZCompLevel);
    std::vector<Command> batch{{"USER", _userName}, {"PASS", _password}};
    if (!_account.empty())
        batch.push_back({"ACCT", _account});
    if (!reuseFeatures)
        batch.push_back({"FEAT", std::nullopt});
    if (protect)
        batch.push_back({"PBSZ", "0"});
    if (privateData)
        batch.push_back({"PROT", "P"});
    batch.push_back({"TYPE", type});
    if (_useModeZ) {
        batch.push_back({"MODE", "Z"});
        batch.push_back({"OPTS MODE Z LEVEL", level});
    }
    if (auto sent = sendCommands(batch); !sent)
        return sent;

    const bool anonymous = _userName == "anonymous" || _userName == "ftp";
    // 530 says "not logged in"; which command it answers tells what was refused. 421 at any
    // point of the log-on is the server's limit of connections.
    const auto refusal = [anonymous](const Error& e, myutils::ErrorCause refused) {
        Error failed = e.withStep(myutils::ErrorStep::kLogon);
        if (e.replyCode() == 421)
            return failed.withCause(myutils::ErrorCause::kTooManyConnections);
        if (e.replyCode() == 530)
            return failed.withCause(anonymous ? myutils::ErrorCause::kAnonymousRefused : refused);
        return failed;
    };
    if (auto user = readPositiveReply(); !user)
        return refusal(user.error(), myutils::ErrorCause::kUserRefused);
    if (auto pass = readPositiveReply(); !pass)
        return refusal(pass.error(), myutils::ErrorCause::kPasswordRefused);
    if (!_account.empty()) {
        if (auto account = readPositiveReply(); !account)
            return refusal(account.error(), myutils::ErrorCause::kPasswordRefused);
    }
    _state = LogonState::kLoggedOn;
    if (!reuseFeatures) {
        if (auto features = readFeatures(); !features)
            return features.error().withStep(myutils::ErrorStep::kFeatures);
    }
    // PBSZ and PROT when sent early, then TYPE (and MODE Z with its level). A server that
    // delays its answer to a wrong password may answer the commands sent behind PASS first
    // (pyftpdlib does): their replies were then taken for PASS's, and the 530 that arrives
    // here is still the refused log-on.
    const int remaining = int{protect} + int{privateData} + (_useModeZ ? 3 : 1);
    for (int replies = remaining; replies > 0; --replies) {
        if (auto reply = readPositiveReply(); !reply)
            return refusal(reply.error(), myutils::ErrorCause::kPasswordRefused);
    }
    // Only now is the log-on known to have been accepted; the features came with it.
    enterLogonStep(myutils::ErrorStep::kFeatures);
    return {};
}

Status Ftp::readFeatures() {
    // FEAT is optional (RFC 2389): a server that does not know it has no features.
    auto feat = readFTPReply();
    if (!feat)
        return feat.error();
    if (feat.value().code == "211") {
        _features = _lastReply;
        _featuresKnown = true;
    } else if (feat.value().code.starts_with("5")) {
        _features.clear();
        _featuresKnown = false;
    } else {
        return ReplyError("", _lastReply);
    }
    return {};
}

Status Ftp::protectDataByFeatures() {
    // A server that took AUTH TLS knows PBSZ and PROT (RFC 4217), listed or not.
    std::vector<Command> protection;
    if (!_featuresKnown || hasFeature("PBSZ"))
        protection.push_back({"PBSZ", "0"});
    if (!_featuresKnown || hasFeature("PROT"))
        protection.push_back({"PROT", "P"});
    if (protection.empty())
        return {};
    if (auto sent = sendCommands(protection); !sent)
        return sent;
    for (size_t i = 0; i < protection.size(); ++i) {
        if (auto reply = readPositiveReply(); !reply)
            return reply;
    }
    return {};
}

Status Ftp::logoff() {
    Status quit;
    if (IsLogon()) {
        // A server that ignores QUIT must not hold the caller longer than one read.
        DeadlineScope bounded(*this, mynet::DeadlineAfter(TcpConfigs.RecvTimeout));
        quit = sendAndWait("QUIT");
    }
    auto disconnected = DoDisconnect();
    _state = LogonState::kLoggedOff;
    (void)_di->DoReset();
    return quit ? disconnected : quit;
}

Error Ftp::abortError(std::string_view what) {
    return Error::Cancelled("ftp: " + std::string(what) + " is interrupt by 'ABOR'");
}

Status Ftp::sendAbort() {
    // RFC 959 4.1.3: Telnet IP, then the Synch (IAC DM with DM as urgent data), so that a
    // server busy with the transfer is told to look at the control connection. TLS has no
    // urgent data; there the bytes go in-band, as other clients send them.
    if (auto ip = Write("\xff\xf4"); !ip)
        return ip.error();
    if (auto synch = WriteUrgent("\xff\xf2"); !synch)
        return synch.error();
    return send("ABOR");
}

void Ftp::drainAbort() {
    myutils::MutexLock lock(_replyMutex);
    DeadlineScope bounded(*this, mynet::DeadlineAfter(TcpConfigs.RecvTimeout));
    // Servers answer an abort with one reply or two (426 then 226, or 226 then 225 when the
    // transfer was over). A NOOP marks where they end; it goes out only once the server has
    // answered, as some (pure-ftpd) drop whatever arrived together with the ABOR. A server
    // can also lose an ABOR that came in while the transfer was ending (pure-ftpd over TLS,
    // now and then) and then waits for a command: after half a second of silence the NOOP
    // goes out anyway, and its reply ends the wait well within the time a cancel may take.
    constexpr auto kAbortReplyGrace = std::chrono::milliseconds(500);
    constexpr int kMaxReplies = 16;
    if (WaitReadable(kAbortReplyGrace)) {
        auto first = readReplyLocked();
        if (!first) {
            (void)DoDisconnect();
            return;
        }
        if (first.value().code == "426")
            _aborted426 = true;
    }
    if (send("NOOP")) {
        for (int i = 0; i < kMaxReplies; ++i) {
            auto reply = readReplyLocked();
            if (!reply)
                break;
            if (reply.value().code == "200")
                return;
            if (reply.value().code == "426")
                _aborted426 = true;
        }
    }
    // Out of step with the server: the next command could get an old reply.
    (void)DoDisconnect();
}

Status Ftp::checkResumePosition(const std::string& localFile) {
    const std::string position = std::to_string(_startPos);
    if (!hasFeature("REST STREAM")) {
        return Error("ftp: startPos(" + position +
                     ") is set but the server don't support feature 'REST STREAM'");
    }
    auto size = LocalFileSize(localFile);
    if (!size || *size < _startPos) {
        return Error("ftp: startPos(" + position + ") is set but the local file '" + localFile +
                     "' is not exists or shorter than the startPos");
    }
    return {};
}

Error Ftp::transferFailure(const Error& error, std::string_view what) {
    Error result = error;
    // A success reply (226 sent before the data connection broke) explains nothing; any
    // other reply names the cause. Either way the failure stays as retryable as it was.
    if (auto reply = readFTPReplyTimeout(std::chrono::milliseconds(5));
        reply && !reply.value().code.starts_with("2")) {
        const auto kind = result.kind() == myutils::ErrorKind::kOther ? myutils::ErrorKind::kReply
                                                                      : result.kind();
        result = Error("ftp: " + std::string(what) + " failed - " + reply.value().text, kind,
                       myutils::ReplyCodeOf(reply.value().code));
    }
    return result;
}

// Transfer commands accept 125 beside 150: servers answer 125 when the data connection is
// already open, which is the usual case in active mode, and both mean "go ahead".

Status Ftp::transfer(std::string_view command, const std::string& argument, std::string_view what,
                     const std::function<Status()>& moveData, bool alreadySent) {
    if (auto started = awaitGoAhead(command, argument, what, alreadySent); !started)
        return started;
    bool cancelled = false;
    {
        myutils::MutexLock lock(_abortMutex);
        cancelled = _abortRequested;
        _phase = cancelled ? TransferPhase::kIdle : TransferPhase::kMoving;
    }
    if (cancelled)
        return cancelTransfer(what);
    return finishTransfer(moveData(), what);
}

Status Ftp::awaitGoAhead(std::string_view command, const std::string& argument,
                         std::string_view what, bool alreadySent) {
    {
        myutils::MutexLock lock(_abortMutex);
        // Once the command is out, a cancel waits for its go-ahead and answers it with ABOR.
        if (_abortRequested && !alreadySent)
            return stopData(abortError(what));
        _phase = TransferPhase::kStarting;
        _abortSent = false;
    }
    if (!alreadySent) {
        if (auto sent = send(command, argument); !sent) {
            setPhase(TransferPhase::kIdle);
            return stopData(sent.error());
        }
    }
    if (auto started = readFTPReplyMatchCodes(150, 125); !started) {
        setPhase(TransferPhase::kIdle);
        return stopData(started.error());
    }
    return {};
}

Status Ftp::finishTransfer(Status moved, std::string_view what) {
    bool abortSent = false;
    {
        myutils::MutexLock lock(_abortMutex);
        _phase = TransferPhase::kIdle;
        abortSent = std::exchange(_abortSent, false);
    }
    if (abortSent) {
        // The data connection may have ended cleanly just as the abort closed it; the
        // transfer still counts as cancelled, and the replies to the abort are read here.
        (void)_di->DoStop();
        drainAbort();
        return abortError(what);
    }
    if (!moved && _abortRequested)
        return cancelTransfer(what);  // the loop saw the request before DoAbort could send ABOR
    if (!moved && _di->ListingTooLarge()) {
        // The server is still sending the rest: ABOR ends that, and its replies are read, so
        // that the connection goes on in step for the next command.
        (void)cancelTransfer(what);
        return moved.error();
    }
    if (!moved) {
        if (moved.error().text() == kLocalFileChanged) {
            // The data connection was closed normally; the server's reply belongs to it.
            (void)readFTPReply();
            return moved.error();
        }
        return stopData(transferFailure(moved.error(), what));
    }
    if (auto done = readFTPReplyMatch(226); !done)
        return done;
    if (_abortRequested)
        return abortError(what);
    return {};
}

void Ftp::setPhase(TransferPhase phase) {
    myutils::MutexLock lock(_abortMutex);
    _phase = phase;
}

Status Ftp::stopData(Error error) {
    (void)_di->DoStop();
    return error;
}

Status Ftp::cancelTransfer(std::string_view what) {
    // Cancelled by this object's own thread: nothing else writes to the control connection.
    (void)_di->DoStop();
    if (sendAbort())
        drainAbort();
    else
        (void)DoDisconnect();
    return abortError(what);
}

Status Ftp::upload(FtpOp op) {
    if (_remoteFile.empty())
        return Error("ftp: please specify a remote file for upload");
    if (_localFile.empty())
        return Error("ftp: please specify a local file for upload");
    // A server without REST for STOR has its file continued with APPE; the caller made sure
    // that the file ends at the start position.
    const bool appends = op == FtpOp::kUpload && _startPos > 0 && !hasFeature("REST STREAM");
    const bool resumes = op != FtpOp::kAppend && _startPos > 0 && !appends;
    if (resumes) {
        if (auto valid = checkResumePosition(_localFile); !valid)
            return valid;
    }
    const char* command = op == FtpOp::kUploadUnique         ? "STOU"
                          : op == FtpOp::kUpload && !appends ? "STOR"
                                                             : "APPE";
    // Without a resume, the transfer command goes out together with PASV.
    const Command pipelined{command, std::string_view(_remoteFile)};
    const bool together = !resumes && canPipelineTransfer();
    if (auto opened = together ? openDI(&pipelined) : openDI(); !opened)
        return opened;
    if (resumes) {
        auto rest = send("REST", std::to_string(_startPos));
        if (rest)
            rest = readFTPReplyMatch(350);
        if (!rest) {
            (void)_di->DoStop();
            return rest;
        }
    }
    const int64_t startPos = resumes || appends ? _startPos : 0;
    auto moved = transfer(
        command, _remoteFile, "upload file", [&] { return _di->DoSendFile(_localFile, startPos); },
        together);
    if (!moved)
        return moved;
    _startPos = 0;
    if (!PreserveFileTime)
        return verifyTransferred(_localFile, kDirectionUpload);

    _operation = 0;
    auto modified = myfile::GetFileMTime(_localFile);
    if (!modified)
        return modified.error();
    if (auto dated = SetFileModifiedTime(
            _remoteFile, mydatetime::Format(mydatetime::Utc(modified.value()), "yyyyMMddHHmmss"));
        !dated)
        return dated;
    return verifyTransferred(_localFile, kDirectionUpload);
}

Status Ftp::download() {
    _downloadSize = -1;
    if (_remoteFile.empty())
        return Error("ftp: please specify a remote file for download");
    const int64_t startPos = _startPos;
    auto writePath = prepareDownloadTarget(startPos);
    if (!writePath)
        return writePath.error();
    const Command pipelined{"RETR", std::string_view(_remoteFile)};
    const bool together = startPos == 0 && canPipelineTransfer();
    // A size still to be asked goes out with PASV and RETR: servers answer commands in the
    // order they came, so the size is known before the transfer's go-ahead, without a round
    // trip of its own.
    const bool asksSize = together && _totalSize < 0;
    Result<int64_t> totalSize = int64_t{0};
    if (!asksSize) {
        totalSize = downloadSize();
        if (!totalSize)
            return totalSize.error();
    }
    const Command sizeQuery{"SIZE", std::string_view(_remoteFile)};
    Reply sizeReply;
    if (auto opened = openDownloadData(startPos, together ? &pipelined : nullptr,
                                       asksSize ? &sizeQuery : nullptr, &sizeReply);
        !opened)
        return opened;
    if (asksSize) {
        totalSize = sizeOfReply(sizeReply);
        if (!totalSize) {
            // A refused size fails the download as it would alone; the RETR behind it is
            // answered too, and that reply is read so that the next command's is not.
            (void)_di->DoStop();
            _lastReply = sizeReply.text;
            return skipPipelinedReply(totalSize.error());
        }
    }
    _downloadSize = totalSize.value();
    auto moved = transfer(
        "RETR", _remoteFile, "download file",
        [&] { return _di->DoRecvFile(writePath.value(), startPos, totalSize.value()); }, together);
    if (!moved)
        return moved;
    if (auto placed = placeDownloadedFile(writePath.value(), totalSize.value()); !placed)
        return placed;
    _startPos = 0;
    if (!PreserveFileTime)
        return {};
    _operation = 0;
    return copyRemoteModifiedTime();
}

Result<std::string> Ftp::prepareDownloadTarget(int64_t startPos) {
    // The data goes into a partial file beside the target, which replaces the target only
    // once complete: a failed or cancelled download leaves the old file as it was, and the
    // partial file for a resume. A device or pipe (/dev/null, a FIFO a program reads) is
    // written into directly: it holds no old data, and replacing the node would destroy it
    // (as root even /dev/null itself). A folder is "written" directly too, which fails.
    struct stat target {};
    const bool exists = ::lstat(_localFile.c_str(), &target) == 0;
    if (exists && !_overwrite)
        return Error("ftp: the local file exists and the overwrite is 'false'");
    const bool direct = exists && !S_ISREG(target.st_mode) && !S_ISLNK(target.st_mode);
    std::string writePath = direct ? _localFile : PartialDownloadPath(_localFile);
    if (startPos > 0) {
        if (auto valid = checkResumePosition(writePath); !valid)
            return valid.error();
    } else if (struct stat old{}; !direct && ::lstat(writePath.c_str(), &old) == 0) {
        if (::unlink(writePath.c_str()) != 0)
            return Error("remove " + writePath + ": " + std::strerror(errno));
    }
    return writePath;
}

Result<int64_t> Ftp::downloadSize() {
    const int64_t given = _totalSize;
    if (given >= 0) {
        _totalSize = -1;  // good for one download
        return given;
    }
    if (auto sent = send("SIZE", _remoteFile); !sent)
        return sent.error();
    auto reply = readFTPReply();
    if (!reply)
        return reply.error();
    return sizeOfReply(reply.value());
}

Result<int64_t> Ftp::sizeOfReply(const Reply& reply) {
    if (!reply.code.starts_with('2') && !reply.code.starts_with('3'))
        return ReplyError("ftp: ", reply.text);
    std::string_view text = reply.text;
    text.remove_prefix(std::min<size_t>(4, text.size()));
    return ParseInteger(text).value_or(0);
}

Status Ftp::openDownloadData(int64_t startPos, const Command* pipelined, const Command* sizeQuery,
                             Reply* sizeReply) {
    if (auto opened = openDI(pipelined, sizeQuery, sizeReply); !opened)
        return opened;
    if (startPos == 0)
        return {};
    auto rest = send("REST", std::to_string(startPos));
    if (rest)
        rest = readFTPReplyMatch(350);
    if (!rest)
        (void)_di->DoStop();
    return rest;
}

Status Ftp::placeDownloadedFile(const std::string& writePath, int64_t totalSize) {
    // A data connection cut early looks like a normal end to the reader, and some servers
    // still answer 226; only the size tells. In ASCII mode line ends change the size.
    if (auto size = RegularFileSize(writePath);
        _transferType == 0 && totalSize > 0 && size && *size < totalSize) {
        // The connection broke, so this is retried and resumed like any network failure.
        return Error("ftp: download file is incomplete: " + std::to_string(*size) + " of " +
                         std::to_string(totalSize) + " bytes",
                     true);
    }
    if (auto verified = verifyTransferred(writePath, kDirectionDownload); !verified)
        return verified;
    if (writePath != _localFile && ::rename(writePath.c_str(), _localFile.c_str()) != 0) {
        return Error("ftp: failed to move " + writePath + " to " + _localFile + ": " +
                     std::strerror(errno));
    }
    return {};
}

Status Ftp::copyRemoteModifiedTime() {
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
    // Released, not cleared: a cleared vector keeps the room of the largest listing ever read
    // for as long as the connection lives.
    _fileEntries = std::vector<FTPFileEntry>();
    if (_listingSink)
        _listingSink->OnListingBegin();
    std::string command = _listDirCmd;
    if (command.empty())
        command = op == FtpOp::kNameList ? "NLST" : "LIST";

    if (command == "MLST") {
        if (auto sent = send(command, _remotePath); !sent)
            return sent;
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
            FTPFileEntry entry = newFTPFileEntry(piece, "MLST");
            DIOnDirList(entry);
        }
        return {};
    }

    const Command pipelined{command, std::string_view(_remotePath)};
    const bool together = canPipelineTransfer();
    if (auto opened = together ? openDI(&pipelined) : openDI(); !opened)
        return opened;
    return transfer(
        command, _remotePath, "list files", [&] { return _di->DoReadDirList(command); }, together);
}

Status Ftp::rawCommand() {
    _lastReply.clear();
    auto result = sendAndWait(_command);
    _commandResp = _lastReply;
    return result;
}

bool Ftp::canPipelineTransfer() const {
    // Passive only: in active mode the listener must be announced with PORT first. The
    // abort request is looked at before anything goes out.
    return _passive && !_abortRequested;
}

Status Ftp::skipPipelinedReply(Status failure) {
    // The command sent behind the failed one is answered too (425 or 503 without a data
    // address): that reply is read here, or it would be taken for the next command's. The
    // failure's own reply stays the one callers look at.
    const std::string failedReply = _lastReply;
    if (auto reply = readFTPReply(); !reply)
        (void)DoDisconnect();
    else if (reply.value().code.starts_with("1"))
        (void)DoDisconnect();  // it started anyway: out of step from here on
    _lastReply = failedReply;
    return failure;
}

Status Ftp::openDI(const Command* transferCommand, const Command* query, Reply* queryReply) {
    _di->UseModeZ = _useModeZ;
    _di->CompLevel = _modeZCompLevel;
    _di->StartByte = _startPos;
    return _passive ? openPassiveDI(transferCommand, query, queryReply) : openActiveDI();
}

Status Ftp::openPassiveDI(const Command* transferCommand, const Command* query, Reply* queryReply) {
    const bool extended = _useEPSV || GetUseIPv6();
    // The transfer command may follow PASV at once: servers take it after PASV and wait
    // for the data connection, which is dialled as soon as PASV is answered.
    std::vector<Command> batch;
    if (query)
        batch.push_back(*query);
    batch.push_back({extended ? "EPSV" : "PASV", std::nullopt});
    // RFC 4217 wants PBSZ before the first PROT; servers that hold to it refuse PROT alone.
    const bool sendsPbsz = _tlsMode == kTlsImplicit && !_sentPbsz;
    if (sendsPbsz)
        batch.push_back({"PBSZ", "0"});
    if (_tlsMode == kTlsImplicit)
        batch.push_back({"PROT", "P"});
    if (transferCommand)
        batch.push_back(*transferCommand);
    if (auto sent = sendCommands(batch); !sent)
        return sent;
    _sentPbsz = _sentPbsz || sendsPbsz;
    auto failed = [&](Status failure) -> Status {
        return transferCommand ? skipPipelinedReply(std::move(failure)) : failure;
    };
    if (query) {
        // Whatever it says, the query's reply comes first; its caller judges it.
        auto answer = readFTPReply();
        if (!answer)
            return answer.error();
        *queryReply = std::move(answer).value();
    }
    auto reply = readFTPReply();
    if (!reply)
        return reply.error();
    // The protection commands' replies, in order, once the passive reply is in.
    const int protectionReplies = (sendsPbsz ? 1 : 0) + (_tlsMode == kTlsImplicit ? 1 : 0);
    // After a refusal the protection replies still due are read too (they come before a
    // pipelined command's); the refusal's reply stays the one callers look at.
    auto skipReplies = [this](int count) {
        const std::string refusal = _lastReply;
        for (int i = 0; i < count; ++i)
            (void)readFTPReply();
        _lastReply = refusal;
    };
    if (!reply.value().code.starts_with("22")) {
        const Error refused = ReplyError("ftp: ", reply.value().text);
        skipReplies(protectionReplies);
        return failed(refused);
    }
    for (int i = 0; i < protectionReplies; ++i) {
        if (auto protection = readPositiveReply(); !protection) {
            skipReplies(protectionReplies - i - 1);
            return failed(protection);
        }
    }
    auto address =
        extended ? ParseEpsvReply(reply.value().text) : ParsePasvReply(reply.value().text);
    if (!address) {
        // The server now waits for a data connection that will not come.
        if (transferCommand)
            (void)DoDisconnect();
        return address.error();
    }
    // The data connection always goes to the host we are already talking to: an address
    // the server names could point anywhere (a private one behind NAT, or a host inside
    // our network that a hostile server wants us to probe). Through a proxy we never
    // learn that IP, so the configured host stands in.
    std::string host = GetRemoteHostIP();
    if (host.empty())
        host = TcpConfigs.RemoteHost;
    if (!address.value().host.empty() && address.value().host != host) {
        // The usual case worth telling: a server behind NAT that names its private address.
        const bool unreachable =
            IsPrivateIP(address.value().host) && mynet::ParseIP(host) && !IsPrivateIP(host);
        if (unreachable)
            log(mynet::LogLevel::kInfo,
                "Server sent a passive address not reachable from here (" + address.value().host +
                    "); using the control connection's address (" + host + ")");
        else
            log(mynet::LogLevel::kDebug,
                "ftp: ignoring the data address " + address.value().host + " of the reply");
    }
    log(mynet::LogLevel::kDebug,
        "ftp: DI address " + host + ":" + std::to_string(address.value().port));
    if (auto started = _di->DoStart(host, address.value().port, true); !started)
        return DataConnectionFailed(started.error());
    // Servers answer the transfer command only once its data connection is there: a dial
    // that failed would otherwise show as a control connection that stays silent.
    // A connection that was made and then broke is the transfer's to report, with the
    // server's reply that says why.
    if (auto dialed = _di->FinishDialEarly(transferCommand != nullptr);
        !dialed && NeverConnected(dialed.error())) {
        (void)_di->DoStop();
        if (transferCommand) {
            // A server that refuses the transfer command closes its passive port at once,
            // which looks the same to the dial: its reply tells. A server that waits for the
            // data connection stays silent, and is left, out of step from here on.
            if (auto answer = readFTPReply(); answer && !answer.value().code.starts_with("1"))
                return ReplyError("", _lastReply);
            (void)DoDisconnect();
        }
        return DataConnectionFailed(dialed.error());
    }
    return {};
}

Status Ftp::openActiveDI() {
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
        Status prot;
        if (!_sentPbsz) {
            prot = sendAndWait("PBSZ", "0");
            _sentPbsz = true;
        }
        if (prot)
            prot = sendAndWait("PROT", "P");
        if (!prot) {
            (void)_di->DoStop();
            return prot;
        }
    }
    return {};
}

// ---- data connection events ----

void Ftp::DIOnDirList(FTPFileEntry& entry) {
    if (OnDirList)
        OnDirList(*this, entry);
    if (_listingSink)
        _listingSink->OnListingEntry(entry);
    else
        _fileEntries.push_back(std::move(entry));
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
