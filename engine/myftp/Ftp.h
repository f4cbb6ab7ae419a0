#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "myftp/FTPFileEntry.h"
#include "myftp/FtpDI.h"
#include "mynet/TcpClient.h"
#include "myutils/Error.h"
#include "myutils/Hash.h"
#include "myutils/Mutex.h"

namespace myftp {

class Ftp;

// (FTP object, true for a command sent / false for a reply line, text without line end)
using HandCommand = std::function<void(Ftp&, bool isCommand, const std::string& text)>;
using HandDirList = std::function<void(Ftp&, const FTPFileEntry& entry)>;
using HandTransStart = std::function<void(Ftp&, const std::string& remoteFile, int direction)>;
using HandTransEnd = std::function<void(Ftp&, const std::string& remoteFile, int direction)>;
// (FTP object, remote file, bytes of the piece, position after it, total size, direction)
using HandTrans = std::function<void(Ftp&, const std::string& remoteFile, std::string_view piece,
                                     int64_t position, int64_t totalSize, int direction)>;
// (FTP object, the local file holding the data moved, direction); a failure fails the transfer.
using HandVerify =
    std::function<myutils::Status(Ftp&, const std::string& localData, int direction)>;

// Takes a listing entry by entry as it is read, in place of the entries an Ftp keeps
// (GetFileEntries): a caller that turns a large listing into something else then never holds
// it twice.
class IListingSink {
  public:
    virtual ~IListingSink() = default;
    // A listing begins: whatever an earlier attempt handed over is void (a listing repeated
    // after a reconnection starts again from its first entry).
    virtual void OnListingBegin() = 0;
    // One entry, in listing order; the sink may take its name.
    virtual void OnListingEntry(FTPFileEntry& entry) = 0;
};

// Operation codes of doOperation.
enum class FtpOp : int {
    kNone = 0,
    kLogon = 1,
    kLogoff = 2,
    kAbort = 3,
    kAppend = 4,
    kUpload = 5,
    kUploadUnique = 6,
    kDownload = 7,
    kDelete = 8,
    kRename = 9,
    kList = 10,
    kNameList = 11,
    kMakeDir = 12,
    kRemoveDir = 13,
    kCommand = 14,
    kHash = 15,
};

// Bytes start to end (end not included) of a file.
struct ByteRange {
    int64_t start = 0;
    int64_t end = 0;
};

// TLS modes of the control connection.
enum FtpTlsMode : int {
    kTlsNone = 0,
    kTlsImplicit = 1,
    kTlsExplicitRequired = 2,
    kTlsExplicitIfAvailable = 3,
};

// Where a download into localFile is written until it is complete: "." + name + ".part" in
// the same folder ("/d/a.txt" gives "/d/.a.txt.part"). A resumed download continues this
// file. Names too long for that get a shortened stem with a hash of the whole name.
std::string PartialDownloadPath(const std::string& localFile);

// The start of the log-on error when the server refuses AUTH TLS in the mode "explicit TLS if
// offered" and going on in plain FTP was not allowed (SetAllowPlainFallback); the server's
// reply follows it.
inline constexpr std::string_view kTlsNotOfferedPrefix = "tls not offered: ";

// The FTP client: one control connection (this TcpClient) and its data connection, running
// one operation at a time. An operation on an object that is not logged on logs on first.
//
// Threads: callers serialise operations on one object; the calls allowed while another runs
// are DoAbort, AbortRequested and DoDisconnect, from other threads. Hooks run on the thread
// of the operation (OnCommand also on an aborting thread).
//
// Cancelling: DoAbort records the request in a flag that stays set until ClearAbort. While
// it is set, every transfer (upload, download, data listing) fails with
// "ftp: <upload file|download file|list files> is interrupt by 'ABOR'" (not a network error,
// so it is never worth a reconnect) instead of moving data: one that has not sent its
// transfer command yet sends nothing, one that is moving data has its data connection closed
// at once, and any failure of a transfer while the flag is set is reported as that error.
// Other operations (commands, log-on, log-off) started after the request are not affected by
// the flag. Whatever operation runs when the request comes (log-off aside) ends within
// kCancelGrace: one still running then (a server that answers SIZE a byte at a time, that
// never answers the transfer command or the ABOR) has its control connection closed under
// it, and fails.
//
// Time bounds: the whole log-on (connect, welcome, AUTH TLS, USER, PASS, ACCT, FEAT, PBSZ,
// PROT, TYPE, MODE Z) must finish within ConnectTimeout + 2 x RecvTimeout, else it fails with
// a network error ("ftp: logon did not finish within <n>s: ..."); every other reply must
// arrive whole within 2 x RecvTimeout of the start of its read, else the read fails with a
// network error and the control connection is closed; with RecvTimeout 0 (no read limit)
// there are no such bounds. The replies that follow an abort are read within RecvTimeout,
// and log-off waits at most RecvTimeout for the reply to QUIT.
class Ftp : public mynet::TcpClient, private IFtpDIOwner {
  public:
    // How long an operation running when DoAbort comes may take to end by itself.
    static constexpr std::chrono::milliseconds kCancelGrace{1500};

    Ftp(std::string host, int64_t port);
    ~Ftp() override;

    static std::unique_ptr<Ftp> NewFtpWithServer(std::string host, int64_t port);
    static std::unique_ptr<Ftp> NewFtp() { return NewFtpWithServer("localhost", 21); }

    myutils::Status DoLogon();
    myutils::Status DoLogoff();
    myutils::Status DoReset() { return DoLogoff(); }
    // Cancels the running transfer and every later one until ClearAbort (see above). Any
    // thread; returns at once: when a transfer is moving data, it closes the data connection
    // and sends Telnet IP, Synch (urgent data) and "ABOR"; the transfer's own thread then
    // reads the replies, up to the one to a "NOOP" it sends as an end marker. Fails only
    // when those bytes could not be sent.
    myutils::Status DoAbort();
    // Forgets an abort request; call between operations, before new work for this object.
    void ClearAbort() { _abortRequested = false; }
    // Whether an abort was requested since the last ClearAbort. Any thread.
    bool AbortRequested() const { return _abortRequested; }
    // A local file whose size changes while it is sent fails with
    // "ftp: local file changed during upload" (not a network error).
    myutils::Status DoUpload(const std::string& localFile, const std::string& remoteFile);
    // Receives into PartialDownloadPath(localFile) (continued from the start position when
    // one is set) and replaces localFile with it only once complete, so a failure leaves
    // localFile as it was. An existing localFile needs SetOverwrite(true). A device, pipe or
    // other non-regular localFile is written into directly.
    myutils::Status DoDownload(const std::string& remoteFile, const std::string& localFile);
    myutils::Status DoDelete(const std::string& remoteFile);
    myutils::Status DoRename(const std::string& from, const std::string& to);
    // A listing past the data connection's bounds (ftpDI::MaxListingEntries and
    // MaxListingBytes) fails with "ftp: listing too large: ..." (not a network error); the
    // rest is refused with ABOR, so the connection stays logged on and in step.
    myutils::Status DoListDir(const std::string& folder);
    myutils::Status DoMakeDir(const std::string& folder);
    myutils::Status DoRemoveDir(const std::string& folder);
    // Sends commandLine as it is and keeps the reply in CommandResponse().
    myutils::Status SetCommand(const std::string& commandLine);

    myutils::Status SetRemotePath(const std::string& folder);
    // SIZE: the size, or the command's or the number's error.
    myutils::Result<int64_t> GetFileSize(const std::string& remoteFile);
    // MDTM: the reply text after the code.
    myutils::Result<std::string> GetFileModifiedTime(const std::string& remoteFile);
    // MFMT with a "yyyyMMddHHmmss" time text.
    myutils::Status SetFileModifiedTime(const std::string& remoteFile, const std::string& time);

    // The strongest hash the server computes for a file, by the features of the last log-on:
    // the algorithms HASH lists (SHA-256, else SHA-1, else MD5, else CRC32), else XSHA256,
    // XSHA1, XMD5 or XCRC in that order; none when it offers no hash command. Only the
    // commands SetHashCommands leaves are considered.
    std::optional<myutils::HashAlgorithm> ServerHashAlgorithm() const;
    // The server's lowercase hexadecimal digest of remoteFile (of the range's bytes when one
    // is given), by HASH (after OPTS HASH, with RANG for a range) or else by the algorithm's X
    // command ("XMD5 path start end"); for a range the X command comes first, as it names the
    // range itself. Fails when the server offers neither, refuses, or answers with anything
    // but a digest of the algorithm's length (for HASH: of that algorithm and range).
    myutils::Result<std::string> RemoteHash(const std::string& remoteFile,
                                            myutils::HashAlgorithm algorithm,
                                            std::optional<ByteRange> range = {});
    // Which hash commands ServerHashAlgorithm and RemoteHash may use (both by default); for
    // tests of servers that offer both.
    void SetHashCommands(bool hash, bool xCommands) {
        _useHashCommand = hash;
        _useXHashCommands = xCommands;
    }
    // Every later upload and download hashes the local file's data as it passes with
    // algorithm (none: no hashing); TransferDigest then has the digest of the whole file.
    void SetTransferHash(std::optional<myutils::HashAlgorithm> algorithm) {
        _di->HashWith = algorithm;
    }
    // The digest of the last transfer's local data, a resumed one's earlier part included;
    // empty when it failed or nothing was hashed.
    const std::string& TransferDigest() const { return _di->LastDigest(); }

    // Whether logged on; notices a broken control connection.
    bool IsLogon();
    // The entries of the last listing; held until the next one starts or they are taken.
    // Empty while a listing sink is set.
    const std::vector<FTPFileEntry>& GetFileEntries() const { return _fileEntries; }
    // Hands the last listing's entries over and keeps nothing of them: a large listing's
    // memory then goes with the caller's use of it instead of staying with the connection.
    std::vector<FTPFileEntry> TakeFileEntries() { return std::exchange(_fileEntries, {}); }
    // Every later listing goes entry by entry to sink instead of being kept; null keeps them
    // again. The sink must outlive its use; set it between operations.
    void SetListingSink(IListingSink* sink) { _listingSink = sink; }
    const std::string& Features() const { return _features; }
    // Whether the server answered FEAT at the last log-on (a refusal leaves no features).
    bool FeaturesKnown() const { return _featuresKnown; }
    // Every later log-on takes these features instead of asking FEAT again: the answer of an
    // earlier log-on to the same server as the same user. known false: FEAT was refused.
    void ReuseFeatures(std::string features, bool known);
    const std::string& LastReply() const { return _lastReply; }
    // The last control lines, oldest first (at most kTranscriptLines): "> " and a command
    // (the arguments of PASS and ACCT as "****"), "< " and a reply line. Any thread.
    std::vector<std::string> Transcript() const;
    static constexpr size_t kTranscriptLines = 20;
    const std::string& CommandResponse() const { return _commandResp; }
    // Whether the FEAT reply of the last log-on lists name.
    bool hasFeature(std::string_view name) const;

    void SetUserName(std::string user) { _userName = std::move(user); }
    void SetPassword(std::string password) { _password = std::move(password); }
    void SetAccount(std::string account) { _account = std::move(account); }
    void SetPassive(bool passive) { _passive = passive; }
    void SetOverwrite(bool overwrite) { _overwrite = overwrite; }
    void SetStartPos(int64_t position) { _startPos = position; }
    void SetDownloadFileSize(int64_t size) { _totalSize = size; }
    // The size the running download goes by (the one set, or the server's answer to SIZE),
    // known from its transfer's start (OnTransStart) on; -1 before.
    int64_t DownloadSize() const { return _downloadSize; }
    void SetTLSMode(int mode) { _tlsMode = mode; }
    // In the mode "explicit TLS if offered": whether a refused AUTH TLS lets the log-on go on
    // in plain FTP. Off (the default), the log-on fails before USER is sent, with an error
    // that starts with kTlsNotOfferedPrefix, so that no password leaves in clear text unless
    // the user accepted that for this server.
    void SetAllowPlainFallback(bool allow) { _allowPlainFallback = allow; }
    // Accepts "LIST", "NLST", "MLST" or "MLSD"; anything else is a caller error.
    myutils::Status SetListDirCmd(const std::string& command);
    void SetUseEPSV(bool on) { _useEPSV = on; }
    void SetUseEPRT(bool on) { _useEPRT = on; }
    void SetDIAddr(std::string address) { _diAddr = std::move(address); }
    void SetDIListeningPortRange(std::string range) { _di->ListeningPortRange = std::move(range); }
    void SetUseModeZ(bool on) { _useModeZ = on; }
    void SetModeZCompressionLevel(int level) { _modeZCompLevel = level; }
    void SetTransferType(int type) { _transferType = type; }
    // The data connection, for its time-outs and limits.
    ftpDI& DataConnection() { return *_di; }

    bool PreserveFileTime = false;
    HandCommand OnCommand;
    HandDirList OnDirList;
    HandTransStart OnTransStart;
    HandTransEnd OnTransEnd;
    HandTrans OnTrans;
    // Called once a transfer's data has arrived whole and the server has confirmed it: for a
    // download with the partial file before it replaces the target (so that a failure leaves
    // the target as it was), for an upload with the local file once the server's copy is
    // complete (and dated, with PreserveFileTime). It may run this object's commands
    // (RemoteHash, GetFileSize); its failure is the transfer's.
    HandVerify OnVerify;
    // Called on the operation's thread as a log-on enters each of its steps (kConnect,
    // kGreeting, kTls, kLogon, kFeatures), for a caller that shows the log-on as it goes.
    std::function<void(myutils::ErrorStep)> OnLogonStep;

    // The control channel.
    myutils::Status send(std::string_view command, std::optional<std::string_view> argument = {});
    struct Command {
        std::string_view command;
        std::optional<std::string_view> argument;
    };
    // Sends the commands in one write, each reported as send reports it; the caller reads
    // their replies in order.
    myutils::Status sendCommands(std::span<const Command> commands);
    // Reads a reply that must be positive (2xx or 3xx), as sendAndWait does.
    myutils::Status readPositiveReply();
    myutils::Status sendAndWait(std::string_view command,
                                std::optional<std::string_view> argument = {});
    myutils::Result<std::string> readLine();
    struct Reply {
        std::string code;
        std::string text;
    };
    myutils::Result<Reply> readFTPReply();
    myutils::Status readFTPReplyMatch(int code) { return readFTPReplyMatchCodes(code, {}); }
    myutils::Status readFTPReplyMatchCodes(int code, std::optional<int> otherCode);
    myutils::Result<Reply> readFTPReplyTimeout(std::chrono::milliseconds timeout);

  private:
    // Adds one line to the transcript, dropping the oldest beyond kTranscriptLines.
    void remember(std::string line);
    // error as it leaves operation op: where it happened, what the server said last and the
    // transcript, and the cause when the reply code and the step tell it.
    myutils::Error diagnosed(const myutils::Error& error, FtpOp op) const;
    myutils::Status doOperation(FtpOp op);
    myutils::Status runOperation(FtpOp op);
    // The log-on, one step after the other, within one overall deadline: connectAndGreet,
    // startExplicitTls, sendLogonBatch (with readFeatures), protectDataByFeatures.
    myutils::Status logon();
    void enterLogonStep(myutils::ErrorStep step) {
        if (OnLogonStep)
            OnLogonStep(step);
    }
    // Connects (TLS at once in implicit mode) and reads the greeting.
    myutils::Status connectAndGreet();
    // AUTH TLS and the handshake in explicit mode; whether TLS started.
    myutils::Result<bool> startExplicitTls();
    // USER, PASS and what the log-on needs besides, sent in one write, and their replies.
    myutils::Status sendLogonBatch(bool startedTls);
    // The reply to FEAT, kept as this connection's features.
    myutils::Status readFeatures();
    // PBSZ and PROT once FEAT has told whether the server lists them.
    myutils::Status protectDataByFeatures();
    myutils::Status logoff();
    myutils::Status upload(FtpOp op);
    // A download, one step after the other: prepareDownloadTarget, downloadSize,
    // openDownloadData, the transfer, placeDownloadedFile, copyRemoteModifiedTime.
    myutils::Status download();
    // Checks the local target and returns the path the data is written to (a partial file
    // beside it, or the target itself for a device or pipe).
    myutils::Result<std::string> prepareDownloadTarget(int64_t startPos);
    // The size set for this download, or else the server's answer to SIZE.
    myutils::Result<int64_t> downloadSize();
    // The size in a reply to SIZE (text that is not a number gives 0), or the refusal.
    static myutils::Result<int64_t> sizeOfReply(const Reply& reply);
    // Opens the data connection (sending pipelined with PASV when given) and sends REST.
    // A size query, when given, goes out in the same write ahead of PASV and its reply is
    // left in sizeReply.
    myutils::Status openDownloadData(int64_t startPos, const Command* pipelined,
                                     const Command* sizeQuery, Reply* sizeReply);
    // Checks that the data is complete and moves it over the target.
    myutils::Status placeDownloadedFile(const std::string& writePath, int64_t totalSize);
    // Gives the local file the remote file's modification time.
    myutils::Status copyRemoteModifiedTime();
    myutils::Status rename();
    myutils::Status list(FtpOp op);
    myutils::Status rawCommand();
    // RemoteHash's exchange on the logged-on connection, with _hashAlgorithm and _hashRange;
    // the digest goes to _hashDigest.
    myutils::Status remoteHash();
    myutils::Result<std::string> hashByHashCommand(myutils::HashAlgorithm algorithm,
                                                   const std::optional<ByteRange>& range);
    myutils::Result<std::string> hashByXCommand(myutils::HashAlgorithm algorithm,
                                                const std::optional<ByteRange>& range);
    // A hash command's reply, read within kHashReplyTimeout: the server reads the whole file
    // before it answers.
    myutils::Result<Reply> readHashReply();
    // The text after name in the FEAT line that starts with name; none without that line.
    std::optional<std::string> featureArguments(std::string_view name) const;
    // Whether HASH is offered and lists algorithm.
    bool hashCommandOffers(myutils::HashAlgorithm algorithm) const;
    bool xCommandOffered(myutils::HashAlgorithm algorithm) const;
    // Runs OnVerify, when set, outside the operation's busy mark (it runs commands itself).
    myutils::Status verifyTransferred(const std::string& localData, int direction);
    // Negotiates the data connection and starts dialling it. In passive mode a transfer
    // command may go out in the same write as PASV; its reply is then left for transfer().
    // A query (SIZE), when given, goes out ahead of PASV in the same write; its reply is read
    // first and left in queryReply.
    myutils::Status openDI(const Command* transferCommand = nullptr, const Command* query = nullptr,
                           Reply* queryReply = nullptr);
    // PASV or EPSV (with the transfer command behind it when given), then the dial.
    myutils::Status openPassiveDI(const Command* transferCommand, const Command* query,
                                  Reply* queryReply);
    // A listener of ours, announced with PORT or EPRT.
    myutils::Status openActiveDI();
    // Whether the transfer command may go out together with PASV.
    bool canPipelineTransfer() const;
    // After a failure of what was sent before a pipelined transfer command: reads and drops
    // that command's reply and returns failure.
    myutils::Status skipPipelinedReply(myutils::Status failure);
    myutils::Status checkResumePosition(const std::string& localFile);
    // Sends the transfer command (unless openDI already sent it), waits for its go-ahead and
    // runs moveData, honouring an abort at each step; ends with the server's final reply
    // consumed.
    myutils::Status transfer(std::string_view command, const std::string& argument,
                             std::string_view what,
                             const std::function<myutils::Status()>& moveData,
                             bool alreadySent = false);
    enum class TransferPhase { kIdle, kStarting, kMoving };
    // transfer's steps: the command (unless already sent) and its 150 or 125; then, once
    // moveData has run, the abort or failure handling and the final reply.
    myutils::Status awaitGoAhead(std::string_view command, const std::string& argument,
                                 std::string_view what, bool alreadySent);
    myutils::Status finishTransfer(myutils::Status moved, std::string_view what);
    void setPhase(TransferPhase phase);
    // Resets the data connection and returns error.
    myutils::Status stopData(myutils::Error error);
    // Ends the transfer on this object's own thread: ABOR and its replies, or a disconnect.
    myutils::Status cancelTransfer(std::string_view what);
    // Telnet IP, Synch and "ABOR" on the control connection.
    myutils::Status sendAbort();
    // Reads the replies after sendAbort, then sends NOOP and reads up to its reply, all
    // within RecvTimeout; on any doubt the control connection is closed, so that no stale
    // reply is read later.
    void drainAbort();
    // Closes the control connection under the operation numbered serial if it still runs
    // kCancelGrace after a cancel (runs the watch thread first when needed). Any thread.
    void watchCancelledOperation(uint64_t serial);
    void watchLoop(std::stop_token stop);
    static myutils::Error abortError(std::string_view what);
    // After a failed transfer: the server's own reply, if it sent one, explains it better.
    myutils::Error transferFailure(const myutils::Error& error, std::string_view what);
    myutils::Result<Reply> readReplyLocked() REQUIRES(_replyMutex);
    void log(mynet::LogLevel level, const std::string& text);

    // IFtpDIOwner
    void DIOnDirList(FTPFileEntry& entry) override;
    void DIOnEndTransfer(int direction, const myutils::Status& result) override;
    void DIOnStartTransfer(int direction) override;
    void DIOnTransfer(std::string_view piece, int64_t position, int64_t totalSize,
                      int direction) override;
    bool DIOwnerIsServer() const override { return false; }
    bool GetDeleteFailedRecv() const override { return false; }
    std::shared_ptr<mynet::MyLogger> GetLogger() override { return Logger; }
    std::shared_ptr<mynet::Proxy> GetProxy() override { return TcpClient::GetProxy(); }
    const mynet::TcpConfigs& GetTcpConfigs() const override { return TcpConfigs; }
    const mynet::TlsConfigs& GetTlsConfigs() const override { return TlsConfigs; }
    const std::string& GetTrustedCertSha256() const override { return TrustedCertSha256; }
    std::string DIExpectedPeerIP() const override { return GetRemoteHostIP(); }
    bool DIAbortRequested() const override { return _abortRequested; }

    std::unique_ptr<ftpDI> _di;
    enum class LogonState { kLoggedOff, kLoggedOn };
    std::atomic<LogonState> _state{LogonState::kLoggedOff};  // read by an aborting thread
    std::atomic<int> _operation{0};
    int _transferType = 0;
    int64_t _startPos = 0;
    int64_t _totalSize = -1;
    int64_t _downloadSize = -1;
    std::string _userName = "anonymous";
    std::string _password;
    std::string _account;
    std::string _remotePath;
    std::string _remoteFile;
    std::string _altFile;
    std::string _localFile;
    bool _overwrite = false;
    bool _passive = true;
    bool _useEPSV = false;
    bool _useEPRT = false;
    std::string _diAddr;
    int _tlsMode = kTlsNone;
    bool _allowPlainFallback = false;
    // PBSZ was sent on this control connection (implicit TLS sends it before its first PROT).
    bool _sentPbsz = false;
    bool _useModeZ = false;
    int _modeZCompLevel = 7;
    std::string _cmdBuilder;
    std::string _features;
    bool _featuresKnown = true;
    bool _reuseFeatures = false;
    std::string _reusedFeatures;
    bool _reusedFeaturesKnown = true;
    std::string _lastReply;
    std::string _command;
    std::string _commandResp;
    std::string _listDirCmd;
    std::vector<FTPFileEntry> _fileEntries;
    IListingSink* _listingSink = nullptr;
    bool _useHashCommand = true;
    bool _useXHashCommands = true;
    myutils::HashAlgorithm _hashAlgorithm = myutils::HashAlgorithm::kSha256;
    std::optional<ByteRange> _hashRange;
    std::string _hashDigest;
    std::atomic<bool> _aborted426{false};  // the last abort was answered with 426
    std::atomic<bool> _abortRequested{false};
    // Where the running transfer is, so that DoAbort knows whether it may write ABOR: only
    // while data moves does the transfer's thread leave the control connection alone.
    myutils::Mutex _abortMutex;
    TransferPhase _phase GUARDED_BY(_abortMutex) = TransferPhase::kIdle;
    // DoAbort sent ABOR during the current transfer.
    bool _abortSent GUARDED_BY(_abortMutex) = false;
    // Held for reading one reply: a reply is read whole before another read begins.
    myutils::Mutex _replyMutex;
    // Counts the operations begun, so that the watch closes only the one a cancel found.
    std::atomic<uint64_t> _operationSerial{0};
    myutils::Mutex _watchMutex;
    myutils::CondVar _watchWake;
    std::optional<uint64_t> _watchedSerial GUARDED_BY(_watchMutex);
    std::chrono::steady_clock::time_point _watchUntil GUARDED_BY(_watchMutex);
    // Written by the operation's thread and by an aborting one (ABOR).
    mutable myutils::Mutex _transcriptMutex;
    std::deque<std::string> _transcript GUARDED_BY(_transcriptMutex);
    std::jthread _watchThread;  // last: stopped and joined before the members it uses go
};

}  // namespace myftp
