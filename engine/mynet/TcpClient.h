#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mynet/Address.h"
#include "mynet/ConnState.h"
#include "mynet/Proxy.h"
#include "mynet/Socket.h"
#include "mynet/TcpConfigs.h"
#include "mynet/TlsConfigs.h"
#include "myutils/Error.h"
#include "myutils/Mutex.h"

namespace myutils {
class Clock;
}

namespace mynet {

class BufReader;
class BufWriter;
class MyLogger;
enum class LogLevel : int;
class SpeedLimit;
class Stream;
class TcpServer;
struct ServerLink;
struct TlsStartArgs;

// One TCP connection, optionally wrapped in TLS and optionally opened through a proxy, with
// per-operation deadlines, bandwidth limits, a line reader and event hooks.
//
// Threads: one thread may read while another writes; DoDisconnect/Close may be called from
// any thread and abort a connect, handshake, read or write in progress at once. Hooks run on
// the thread that causes them; the close hooks run with the connect-state lock held, so they
// must not call GetConnected, GetLocalHostIP or DoDisconnect on the same client. A client must
// not be destroyed, nor connected again, from inside its own hooks.
class TcpClient {
  public:
    using Hook = std::function<void(TcpClient&)>;
    using DataInHook = std::function<void(TcpClient&, std::string_view data)>;
    // Peer certificates as DER bytes (leaf first) and the verified chains (empty when
    // standard verification is off); an error rejects the peer.
    using VerifyHook =
        std::function<myutils::Status(TcpClient&, const std::vector<std::string>& peerCertificates,
                                      const std::vector<std::vector<std::string>>& verifiedChains)>;

    // A client for host:port with default settings, the client TLS role and a new root logger.
    TcpClient(std::string host, int64_t port);
    virtual ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    static std::shared_ptr<TcpClient> NewTcpClient(std::string host, int64_t port);

    mynet::TcpConfigs TcpConfigs;
    mynet::TlsConfigs TlsConfigs;
    // Client role: the SHA-256 fingerprint of a certificate accepted even when its chain or
    // host check fails (TlsStartArgs::trustedSha256); empty trusts only what verifies.
    std::string TrustedCertSha256;
    std::any Tag;  // free for the owner's use
    std::shared_ptr<MyLogger> Logger;
    // Set at creation and by every read or write that moved at least one byte.
    std::atomic<SteadyTime> LastActiveTime;

    DataInHook OnDataIn;  // set before connecting: starts the receive loop
    Hook OnTcpConnected;  // TCP is up, before TLS; may still adjust TlsConfigs
    Hook OnConnected;
    Hook OnDisconnected;
    VerifyHook OnVerifyPeerCertificate;
    Hook InnerDisconnectedFunc;  // for owners inside the network layer

    // Connects now within ConnectTimeout (dial, proxy handshake, TLS handshake). Fails with
    // "the TcpClient already be connected" when connected, else with the failing step's error.
    myutils::Status DoConnect();
    // Runs DoConnect on a thread this client owns and passes its result to done (on that
    // thread). A previous asynchronous connect is waited for first.
    void DoConnectAsync(std::function<void(myutils::Status)> done);
    // DoConnect in two halves, for a direct connection (no proxy) whose owner waits for it
    // later anyway: BeginConnect starts the TCP handshake and returns, so the kernel completes
    // it while the owner goes on; FinishConnect waits within the ConnectTimeout counted from
    // BeginConnect and does the rest (socket buffers, hooks, TLS). No thread is involved.
    // DoDisconnect from any thread cancels the wait. Both halves run on the owner's thread.
    myutils::Status BeginConnect();
    myutils::Status FinishConnect();
    // Closes the connection and returns the close error; when not connected, cancels a connect
    // in progress instead and succeeds. Any thread.
    myutils::Status DoDisconnect();
    myutils::Status Close() { return DoDisconnect(); }
    // Closes the connection with a TCP reset instead of an orderly end: no TLS close_notify,
    // no FIN. For a transfer given up halfway, whose peer has to see a broken connection
    // rather than a normal end. Any thread; when not connected, as DoDisconnect.
    myutils::Status DoDisconnectWithReset();
    // TLS handshake on the open connection in the role of TlsConfigs within a fresh
    // ConnectTimeout. Succeeds at once when already TLS; on failure the connection is closed.
    myutils::Status DoStartTLS();
    // Sends the client's TLS hello on the connected stream without waiting for the answer;
    // DoStartTLS finishes that handshake. For a peer known to answer later anyway (an FTP
    // data connection whose transfer command the server already has), this takes the hello's
    // trip off the wait. Failures are only logged: DoStartTLS reports them.
    myutils::Status BeginTLS();

    // One read of at most size bytes within RecvTimeout (through the read limit). Fails with
    // "not connected" before a connect; any failure, a time-out or end of stream ("EOF")
    // included, closes the connection.
    myutils::Result<size_t> Read(char* buf, size_t size);
    // Writes all bytes within SendTimeout (through the write limit); a failure closes the
    // connection.
    myutils::Result<size_t> Write(std::string_view data);
    // Waits until the peer has acknowledged everything written, counting stallLimit from the
    // last time the kernel's send queue shrank (Stream::WaitSendQueueDrained). Lets an owner
    // tell a slow peer, which still takes data, from a dead one before it closes the
    // connection or waits for an answer to what it sent. A failure closes the connection.
    myutils::Status WaitSendQueueDrained(std::chrono::milliseconds stallLimit);
    // Write of a few bytes as TCP urgent data (the last byte carries the urgent mark), outside
    // the write limit. Over TLS the bytes go in-band. Fails as Write does.
    myutils::Result<size_t> WriteUrgent(std::string_view data);
    // An instant that every later read, write and TLS handshake of this client must finish by,
    // on top of their own time-outs; none (the default) lifts it. Lets an owner bound a whole
    // exchange of many reads, which a peer dripping bytes could otherwise stretch without end.
    // Any thread.
    void SetOperationDeadline(Deadline deadline);
    Deadline OperationDeadline() const;
    // The next line without "\n" or "\r\n"; a last line without an end is returned before the
    // end of stream. A line over 1 MiB fails (not a network error) and closes the connection.
    myutils::Result<std::string> DoReadLine();
    // Bytes received and buffered by DoReadLine but not handed out yet.
    size_t BufferedReadBytes() const;
    // Whether a read would find bytes within timeout (buffered, held by TLS or arriving);
    // reads nothing, so a quiet peer does not end the connection as a read timeout does.
    bool WaitReadable(std::chrono::milliseconds timeout) const;
    // Up to size of the bytes DoReadLine would hand out next, without taking them: one read
    // (as Read, within RecvTimeout) when none are buffered. Lets an owner look at what a peer
    // sent first before reading it as lines. Fails as Read does.
    myutils::Result<std::string> PeekBuffered(size_t size);
    // Reads through the same 4096-byte buffer as DoReadLine.
    myutils::Result<size_t> ReadBuffered(char* buf, size_t size);
    // Buffers data in a 4096-byte writer; Flush sends what is buffered.
    myutils::Status WriteBuffered(std::string_view data);
    myutils::Status Flush();

    // Stores both limits (bytes per second, 0 = none) and, on an open connection, starts new
    // one-second windows for the limits above 0.
    void SetSpeedLimit(int64_t readLimit, int64_t writeLimit);
    // Uses cache for session resumption and makes its "localhost" and "127.0.0.1" entries
    // agree, so that a session made under one name resumes under the other.
    void SetTLSSessionCache(std::shared_ptr<TlsSessionCache> cache);

    bool GetConnected() const;
    // The local IP of the open socket, else LocalHost.
    std::string GetLocalHostIP() const;
    // The IP of the resolved remote address, else empty (always empty through a proxy).
    std::string GetRemoteHostIP() const;
    bool GetUseIPv6() const { return TcpConfigs.Network == "tcp6"; }
    // Whether the current TLS connection resumed a cached session.
    bool GetTLSSessionReused() const;
    // For accepted connections the peer address ("192.0.2.7:50123"); empty otherwise.
    const std::string& Name() const { return _name; }

    // The proxy record, created empty (a direct connection) on first call.
    std::shared_ptr<Proxy> GetProxy();
    void SetProxy(std::shared_ptr<Proxy> proxy);

    // Setters; changing the host or port drops the cached resolved address.
    void SetRemoteHost(const std::string& host);
    void SetRemotePort(int64_t port);
    void SetLocalHost(const std::string& host);
    void SetLocalPort(int64_t port);
    void SetConnectTimeout(std::chrono::milliseconds d) { TcpConfigs.ConnectTimeout = d; }
    void SetRecvTimeout(std::chrono::milliseconds d) { TcpConfigs.RecvTimeout = d; }
    void SetSendTimeout(std::chrono::milliseconds d) { TcpConfigs.SendTimeout = d; }
    void SetIdleTimeout(std::chrono::milliseconds d) { TcpConfigs.IdleTimeout = d; }
    void SetTLSEnabled(bool on) { TlsConfigs.TLSEnabled = on; }
    void SetInsecureSkipVerify(bool on) { TlsConfigs.InsecureSkipVerify = on; }
    void SetServerName(const std::string& name) { TlsConfigs.ServerName = name; }
    void SetSessionResumption(bool on) { TlsConfigs.SessionResumption = on; }
    // The clock of the bandwidth limits (tests step it); the machine's clock by default.
    void SetClock(std::shared_ptr<const myutils::Clock> clock);

  private:
    friend class TcpServer;

    // Wraps a socket accepted by server (called by the listener's accept loop).
    static std::shared_ptr<TcpClient> NewTcpClientWithConn(UniqueFd fd, TcpServer& server,
                                                           std::shared_ptr<ServerLink> link);
    // Set-up of an accepted connection: socket buffers, OnTcpConnected, TLS, speed limits.
    myutils::Status sslHandshake();
    myutils::Status disconnect(bool reset);
    myutils::Status closeConn(bool reset = false);
    // Drops a stream whose set-up failed, without hooks; reset sends the peer a reset.
    void dropStream(const std::shared_ptr<Stream>& stream, bool reset);
    void startReceiveLoop();
    TlsStartArgs tlsArgs(Deadline deadline, const Canceller* cancel);
    myutils::Status startTls(const std::shared_ptr<Stream>& stream, Deadline deadline,
                             const Canceller* cancel);
    struct PendingDial;
    // The first half of a connect, one step after the other: registerDial, resolveLocal,
    // then dialProxy (the whole connect through the proxy) or startDirectDial.
    myutils::Result<PendingDial> beginDial(bool allowProxy);
    // Refuses a connected client, lets the previous receive loop end and registers a new dial
    // with DoDisconnect, taking the cached addresses and the proxy.
    myutils::Result<PendingDial> registerDial();
    myutils::Status resolveLocal(PendingDial& dial);
    myutils::Status dialProxy(PendingDial& dial);
    // Resolves the remote address when not cached and starts the TCP handshake.
    myutils::Status startDirectDial(PendingDial& dial);
    myutils::Status finishDial(PendingDial dial);
    // Ends a dial's registration with DoDisconnect.
    void endDial(const std::shared_ptr<Canceller>& cancel);
    std::shared_ptr<Stream> currentStream() const;
    void log(LogLevel level, const std::string& text) const;
    bool stillConnected(const std::shared_ptr<Stream>& stream) const;
    // After a failed read or write of stream: closes the connection and logs why, unless
    // stream is no longer the connection (closed or replaced meanwhile).
    void readFailed(const std::shared_ptr<Stream>& stream, const myutils::Error& e);
    void writeFailed(const std::shared_ptr<Stream>& stream, const myutils::Error& e);
    std::shared_ptr<BufReader> bufReader();
    // d, brought forward to the operation deadline when that comes first.
    Deadline capped(Deadline d) const;
    myutils::Error readerMissing() const;

    // Connect state; taken before the gate's lock and before the listener link's.
    mutable myutils::Mutex _mu;
    std::shared_ptr<Proxy> _proxy GUARDED_BY(_mu);
    std::shared_ptr<Stream> _conn GUARDED_BY(_mu);
    ConnState _connState;
    std::shared_ptr<Canceller> _cancelDialFunc GUARDED_BY(_mu);
    std::optional<Address> _localAddr GUARDED_BY(_mu);
    std::optional<Address> _remoteAddr GUARDED_BY(_mu);
    std::shared_ptr<BufReader> _bufReader GUARDED_BY(_mu);
    std::shared_ptr<BufWriter> _bufWriter GUARDED_BY(_mu);
    std::shared_ptr<SpeedLimit> _limitReader GUARDED_BY(_mu);
    std::shared_ptr<SpeedLimit> _limitWriter GUARDED_BY(_mu);
    std::shared_ptr<ServerLink> _server;  // constant after construction
    std::string _name;                    // constant after construction
    std::shared_ptr<const myutils::Clock> _clock GUARDED_BY(_mu);
    std::atomic<bool> _sawEOF{false};  // the last close came from end of stream
    std::atomic<bool> _destroying{false};
    // SetOperationDeadline's instant as steady-clock ticks; kNoDeadline when none.
    static constexpr SteadyTime::rep kNoDeadline = std::numeric_limits<SteadyTime::rep>::max();
    std::atomic<SteadyTime::rep> _operationDeadline{kNoDeadline};
    std::jthread _connectThread;                // DoConnectAsync; used by the owner's thread only
    std::unique_ptr<PendingDial> _pendingDial;  // BeginConnect; used by the owner's thread only
    std::jthread _recvThread;  // receive loop; replaced only by DoConnect or the listener
};

}  // namespace mynet
