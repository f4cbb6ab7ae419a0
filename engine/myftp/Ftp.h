#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "myftp/FTPFileEntry.h"
#include "myftp/FtpDI.h"
#include "mynet/TcpClient.h"
#include "myutils/Error.h"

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
};

// TLS modes of the control connection.
enum FtpTlsMode : int {
    kTlsNone = 0,
    kTlsImplicit = 1,
    kTlsExplicitRequired = 2,
    kTlsExplicitIfAvailable = 3,
};

// The FTP client: one control connection (this TcpClient) and its data connection, running
// one operation at a time. An operation on an object that is not logged on logs on first.
//
// Threads: callers serialise operations on one object; the only call allowed while another
// runs is DoAbort, from a second thread. Hooks run on the thread of the operation.
class Ftp : public mynet::TcpClient, private IFtpDIOwner {
  public:
    Ftp(std::string host, int64_t port);
    ~Ftp() override;

    static std::unique_ptr<Ftp> NewFtpWithServer(std::string host, int64_t port);
    static std::unique_ptr<Ftp> NewFtp() { return NewFtpWithServer("localhost", 21); }

    myutils::Status DoLogon();
    myutils::Status DoLogoff();
    myutils::Status DoReset() { return DoLogoff(); }
    // Aborts the running transfer from another thread; succeeds at once when not logged on.
    myutils::Status DoAbort();
    myutils::Status DoUpload(const std::string& localFile, const std::string& remoteFile);
    myutils::Status DoDownload(const std::string& remoteFile, const std::string& localFile);
    myutils::Status DoDelete(const std::string& remoteFile);
    myutils::Status DoRename(const std::string& from, const std::string& to);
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

    // Whether logged on; notices a broken control connection.
    bool IsLogon();
    const std::vector<FTPFileEntry>& GetFileEntries() const { return _fileEntries; }
    const std::string& Features() const { return _features; }
    const std::string& LastReply() const { return _lastReply; }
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
    void SetTLSMode(int mode) { _tlsMode = mode; }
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

    // The control channel.
    myutils::Status send(std::string_view command, std::optional<std::string_view> argument = {});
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
    myutils::Status doOperation(FtpOp op);
    myutils::Status runOperation(FtpOp op);
    myutils::Status logon();
    myutils::Status logoff();
    myutils::Status abort();
    myutils::Status upload(FtpOp op);
    myutils::Status download();
    myutils::Status rename();
    myutils::Status list(FtpOp op);
    myutils::Status rawCommand();
    myutils::Status openDI();
    myutils::Status checkResumePosition();
    // After a failed transfer: the server's own reply, if it sent one, explains it better.
    myutils::Error transferFailure(const myutils::Error& error, std::string_view what);
    myutils::Result<Reply> readReplyLocked();
    void log(int level, const std::string& text);

    // IFtpDIOwner
    void DIOnDirList(const FTPFileEntry& entry) override;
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
    std::string DIExpectedPeerIP() const override { return GetRemoteHostIP(); }

    std::unique_ptr<ftpDI> _di;
    std::atomic<int> _state{0};  // 0 not logged on, 1 logged on; read by an aborting thread
    std::atomic<int> _operation{0};
    int _transferType = 0;
    int64_t _startPos = 0;
    int64_t _totalSize = -1;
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
    bool _useModeZ = false;
    int _modeZCompLevel = 7;
    std::string _cmdBuilder;
    std::string _features;
    std::string _lastReply;
    std::string _command;
    std::string _commandResp;
    std::string _listDirCmd;
    std::vector<FTPFileEntry> _fileEntries;
    std::atomic<bool> _aborted426{false};
    std::atomic<bool> _aborted{false};  // an abort ran during the current operation
    // Replies are read by the operation's thread and by an aborting thread; never both at once.
    std::recursive_mutex _replyMutex;
};

}  // namespace myftp
