#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "myftp/FTPFileEntry.h"
#include "mynet/Socket.h"
#include "myutils/Error.h"
#include "myutils/Hash.h"
#include "myutils/Mutex.h"

struct stat;

namespace mynet {
class MyLogger;
class TcpClient;
class TcpServer;
struct Proxy;
struct TcpConfigs;
struct TlsConfigs;
class TlsSessionCache;
}  // namespace mynet

namespace myftp {

constexpr int kDirectionUpload = 0;
constexpr int kDirectionDownload = 1;

// What the data connection needs from the FTP object that owns it.
class IFtpDIOwner {
  public:
    virtual ~IFtpDIOwner() = default;
    // One listing entry, as soon as it is parsed. The entry is not looked at afterwards: the
    // owner may take its name.
    virtual void DIOnDirList(FTPFileEntry& entry) = 0;
    virtual void DIOnEndTransfer(int direction, const myutils::Status& result) = 0;
    virtual void DIOnStartTransfer(int direction) = 0;
    virtual void DIOnTransfer(std::string_view piece, int64_t position, int64_t totalSize,
                              int direction) = 0;
    virtual bool DIOwnerIsServer() const = 0;
    virtual bool GetDeleteFailedRecv() const = 0;
    virtual std::shared_ptr<mynet::MyLogger> GetLogger() = 0;
    virtual std::shared_ptr<mynet::Proxy> GetProxy() = 0;
    virtual const mynet::TcpConfigs& GetTcpConfigs() const = 0;
    virtual const mynet::TlsConfigs& GetTlsConfigs() const = 0;
    // The fingerprint the control connection trusts besides the trust store; data connections
    // trust the same.
    virtual const std::string& GetTrustedCertSha256() const = 0;
    // The IP the server's data connections must come from in active mode; empty accepts any.
    virtual std::string DIExpectedPeerIP() const = 0;
    // Whether the running transfer was cancelled; asked before each piece moved. Any thread.
    virtual bool DIAbortRequested() const = 0;
};

// DoSendFile's error when the local file's size changed while it was being sent.
inline constexpr std::string_view kLocalFileChanged = "ftp: local file changed during upload";
// The error of a transfer loop that stopped because the owner asked it to.
inline constexpr std::string_view kTransferCancelled = "ftpDI: transfer cancelled";

// The most one listing may hold: past either bound, DoReadDirList stops reading and fails.
// A server that sends a listing without end would otherwise grow it until memory runs out.
inline constexpr int64_t kMaxListingEntries = 2'000'000;
inline constexpr int64_t kMaxListingBytes = int64_t{512} * 1024 * 1024;

// The data connection of one FTP object: dialled (passive) or accepted (active), waited for,
// then used for exactly one transfer or listing, after which it is reset.
//
// Threads: used by the thread of the running FTP operation; DoReset may also be called from
// an aborting thread, which closes the connection under a running transfer.
class ftpDI {
  public:
    explicit ftpDI(IFtpDIOwner& owner);
    ~ftpDI();
    ftpDI(const ftpDI&) = delete;
    ftpDI& operator=(const ftpDI&) = delete;

    // Starts a data connection: dials host:port when connect is set, else listens there.
    // Returns once the dial runs on its own thread or the listener listens; fails with
    // "ftpDI: DI is busy" when not idle, or with the listen error.
    myutils::Status DoStart(const std::string& host, int64_t port, bool connect);
    // Once the server has the transfer command, a dialled data connection of a TLS session
    // can greet at once: this finishes the dial and sends the TLS hello, so the handshake's
    // first trip overlaps the wait for the go-ahead instead of following it. Servers only
    // answer the hello once they accept the connection for that command. Does nothing for a
    // plain session or a dial through a proxy; a failure is left for DoWaitDIReady to report.
    void SendTlsHelloEarly();
    // Finishes a direct dial DoStart began (within Timeout) and returns its result, which
    // DoWaitDIReady reports again; with tlsHello, the TLS hello follows as SendTlsHelloEarly
    // sends it. For an owner whose server waits for the data connection before it answers
    // the transfer command: a dial that failed is known at once instead of as a silent
    // control connection. Succeeds without waiting for anything else (a proxy, a listener).
    myutils::Status FinishDialEarly(bool tlsHello);
    // Waits at most Timeout for the started connection; a failure resets.
    myutils::Status DoWaitDIReady();
    // Sends the local file from startPos; ends with a reset. A regular file is sent up to the
    // size it had when opened; if it then turns out shorter or longer, the data connection is
    // still closed normally and the result is the error kLocalFileChanged. Before the close
    // it waits until the server has taken what is still queued, failing only when the queue
    // stops shrinking for RecvTimeout.
    myutils::Status DoSendFile(const std::string& localFile, int64_t startPos);
    // Receives into localFile (or only counts the bytes when it is empty) from startPos.
    myutils::Status DoRecvFile(const std::string& localFile, int64_t startPos, int64_t totalSize);
    // The digest (HashWith) of the local file's data as the last DoSendFile or DoRecvFile
    // moved it, the first startPos bytes included; empty when that failed or hashed nothing.
    const std::string& LastDigest() const { return _lastDigest; }
    // Reads listing lines and parses them by command's rules until the end of stream, handing
    // each entry to the owner's DIOnDirList as it is parsed (lines that name no entry are
    // left out). The entries handed over stay handed over also when reading then fails. A
    // listing that grows past MaxListingEntries entries or MaxListingBytes bytes of text
    // fails with "ftp: listing too large ..." after its data connection was reset;
    // ListingTooLarge() then tells the owner so (its control connection still expects the
    // transfer's end). A line longer than 1 MiB fails as "line too long".
    myutils::Status DoReadDirList(std::string_view command);
    // Whether the last DoReadDirList stopped at the listing bounds.
    bool ListingTooLarge() const { return _listingTooLarge; }
    // Back to idle; closes the connection (with a reset while the owner requests an abort),
    // or shuts the listener down. Any thread.
    myutils::Status DoReset();
    myutils::Status DoStop() { return DoReset(); }

    // The listener's actual IP and port while listening (active mode).
    std::string ListeningIP() const;
    int64_t ListeningPort() const;

    std::chrono::milliseconds Timeout{std::chrono::seconds(5)};
    std::chrono::milliseconds AcceptTimeout{0};
    bool UseModeZ = false;
    int CompLevel = 7;
    std::string ListeningPortRange;
    int64_t LocalPort = 0;
    int64_t StartByte = 0;
    int64_t MaxReadSpeed = 0;
    int64_t MaxWriteSpeed = 0;
    int64_t MaxListingEntries = kMaxListingEntries;
    int64_t MaxListingBytes = kMaxListingBytes;
    // Set: DoSendFile and DoRecvFile hash the file's data as it passes (see LastDigest).
    std::optional<myutils::HashAlgorithm> HashWith;

  private:
    // The connect result, handed over once from the connecting thread.
    struct ReadyQueue {
        myutils::Mutex mutex;
        myutils::CondVar ready;
        std::optional<myutils::Status> result GUARDED_BY(mutex);
        void Put(myutils::Status status);
    };

    // The transfers' loops, run between DIOnStartTransfer and DIOnEndTransfer.
    myutils::Status sendFile(mynet::TcpClient& tcp, int fd, const struct stat& info,
                             const std::string& localFile, int64_t startPos,
                             myutils::BackgroundHasher* hasher);
    // A hasher for HashWith that has taken the first startPos bytes of path (read from
    // readFd, or from path opened for it when readFd is negative); null without HashWith.
    myutils::Result<std::unique_ptr<myutils::BackgroundHasher>> startHashing(
        const std::string& path, int readFd, int64_t startPos);
    // The local file a download writes (positioned at startPos); no descriptor for none.
    static myutils::Result<mynet::UniqueFd> openReceivedFile(const std::string& localFile,
                                                             int64_t startPos);
    // Writes to fd unless it is negative (only counting the bytes).
    myutils::Status receiveFile(mynet::TcpClient& tcp, int fd, const std::string& localFile,
                                int64_t startPos, int64_t totalSize,
                                myutils::BackgroundHasher* hasher);

    void configureClient(mynet::TcpClient& client);
    // The connected data connection set up for the TLS the control connection speaks.
    void configureTls(mynet::TcpClient& client);
    myutils::Status startListener(const std::string& host, int64_t port);
    std::shared_ptr<mynet::TcpClient> connection() const;

    IFtpDIOwner& _owner;
    bool _listingTooLarge = false;  // used by the owner's operation thread only
    std::string _lastDigest;        // likewise
    mutable myutils::Mutex _mutex;
    std::shared_ptr<mynet::TcpClient> _tcp GUARDED_BY(_mutex);
    // _tcp's connect was begun by DoStart; the wait finishes it.
    bool _dialBegun GUARDED_BY(_mutex) = false;
    std::shared_ptr<mynet::TcpServer> _listener GUARDED_BY(_mutex);
    // The phases of one data connection. Changed only through setState, which can trace each
    // change, so a stuck or skipped phase shows in the log.
    enum class State {
        kIdle,      // nothing started; DoStart may begin
        kStarting,  // dialled or listening; DoWaitDIReady finishes it
        kReady,     // connected (and TLS set up): one transfer or listing may use it
    };
    void setState(State next) REQUIRES(_mutex);
    // Holds _mutex where the phase may change, and logs the changes once it has let go: the
    // log's hooks must not run under the lock, as they may call back into this object.
    class SCOPED_CAPABILITY StateLock {
      public:
        explicit StateLock(ftpDI& di) ACQUIRE(di._mutex) : _di(di) { _di._mutex.lock(); }
        ~StateLock() RELEASE();
        StateLock(const StateLock&) = delete;
        StateLock& operator=(const StateLock&) = delete;

      private:
        ftpDI& _di;
    };
    State _state GUARDED_BY(_mutex) = State::kIdle;
    std::string _stateTrace GUARDED_BY(_mutex);  // changes not logged yet
    std::shared_ptr<ReadyQueue> _chDiReady GUARDED_BY(_mutex);
};

}  // namespace myftp
