/*
 * Drives one TCP connection, either dialled by this client or accepted by a server. A connect
 * registers a canceller, resolves addresses and dials directly or through a proxy; it then
 * installs the resulting Stream as _conn and runs the optional TLS handshake, speed limits and
 * receive loop. Reads and writes take a snapshot of _conn and the limiters under _mu, pass the
 * _connState gate and do their I/O without the lock. A failure closes the connection only when
 * that stream is still current. BufReader and BufWriter add line reading and batching over Read
 * and Write, and every deadline is capped by an optional operation-wide one.
 */
#include "mynet/TcpClient.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "mynet/MyLogger.h"
#include "mynet/SpeedLimit.h"
#include "mynet/Stream.h"
#include "mynet/TcpServer.h"
#include "mynet/TlsHandshake.h"
#include "myutils/Clock.h"

namespace mynet {

using myutils::Error;
using myutils::Result;
using myutils::Status;

namespace {

// The buffer size of both BufReader and BufWriter; requests at least this large skip the buffer.
constexpr size_t kBufferSize = 4096;
// The longest line DoReadLine accepts, counted without its '\n' and after a trailing '\r' has been
// dropped.
constexpr size_t kMaxLine = 1024 * 1024;
// Each Read of the receive loop asks for at most this many bytes, so OnDataIn gets pieces of up to
// 64 KiB.
constexpr size_t kReceiveLoopBuffer = 65536;

// Whole seconds, truncated: 1500 ms gives "1".
std::string seconds(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// 4096-byte reader over the client's own Read, so deadlines, limits and closing apply.
class BufReader {
  public:
    explicit BufReader(TcpClient& client) : _client(client) {}

    // Collects bytes up to the next '\n' across refills of the buffer and leaves whatever follows
    // it buffered for the next call. An end of stream after some bytes returns them as a last
    // line, while an end with nothing collected returns the EOF error. tooLong is set only for the
    // length error, so the caller can tell it apart from a read failure.
    Result<std::string> ReadLine(bool* tooLong) {
        std::string line;
        for (;;) {
            char* start = _buf.data() + _begin;
            auto* nl = static_cast<char*>(std::memchr(start, '\n', _end - _begin));
            if (nl != nullptr) {
                line.append(start, nl);
                // _begin moves just past the newline, so the next call starts on the following
                // line.
                _begin = static_cast<size_t>(nl - _buf.data()) + 1;
                break;
            }
            // There is no newline yet, so the whole buffered rest joins the line and the buffer is
            // emptied before the refill.
            line.append(start, _end - _begin);
            _begin = _end = 0;
            // Checked before every refill, with one byte of slack for a '\r' that will be dropped,
            // so a line without a newline cannot grow without bound. Example: 1048578 collected
            // bytes fail here.
            if (line.size() > kMaxLine + 1) {
                *tooLong = true;
                return Error("line too long: more than " + std::to_string(kMaxLine) + " bytes");
            }
            auto r = _client.Read(_buf.data(), _buf.size());
            if (!r) {
                // An end of stream only ends the line when something was collected; any other
                // error, or EOF on an empty line, is returned as it is.
                if (IsEOF(r.error()) && !line.empty())
                    return line;
                return r.error();
            }
            _end = r.value();
        }
        // A CRLF ending loses its '\r' as well; a '\r' elsewhere in the line stays.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The final check counts the line without its ending, so exactly kMaxLine bytes still
        // pass.
        if (line.size() > kMaxLine) {
            *tooLong = true;
            return Error("line too long: more than " + std::to_string(kMaxLine) + " bytes");
        }
        return line;
    }

    // Bytes already fetched from the socket but not yet handed out; WaitReadable counts them as
    // readable.
    size_t Pending() const { return _end - _begin; }

    // Returns up to size buffered bytes without consuming them. It reads from the client only when
    // the buffer is empty, so it can return fewer than size while a partly filled buffer holds
    // fewer.
    Result<std::string> Peek(size_t size) {
        if (_begin == _end) {
            auto r = _client.Read(_buf.data(), _buf.size());
            if (!r)
                return r.error();
            _begin = 0;
            _end = r.value();
        }
        return std::string(_buf.data() + _begin, std::min(size, _end - _begin));
    }

    // Serves buffered bytes first. With an empty buffer, a request at least as large as the buffer
    // goes straight to the client and skips the copy; a smaller one refills the buffer and hands
    // out part of it.
    Result<size_t> Read(char* buf, size_t size) {
        if (_begin == _end) {
            if (size >= _buf.size())
                return _client.Read(buf, size);
            auto r = _client.Read(_buf.data(), _buf.size());
            if (!r)
                return r.error();
            _begin = 0;
            _end = r.value();
        }
        size_t n = std::min(size, _end - _begin);
        std::memcpy(buf, _buf.data() + _begin, n);
        _begin += n;
        return n;
    }

  private:
    TcpClient& _client;
    std::array<char, kBufferSize> _buf{};
    size_t _begin = 0;
    size_t _end = 0;
};

// 4096-byte writer over the client's own Write.
class BufWriter {
  public:
    explicit BufWriter(TcpClient& client) : _client(client) { _buf.reserve(kBufferSize); }

    // Appends while the total fits in 4096 bytes. Otherwise it flushes what is held, then sends
    // data of 4096 bytes or more straight through and buffers anything smaller. Example: 4000 held
    // plus 200 new flushes the 4000 and keeps the 200.
    Status Write(std::string_view data) {
        if (_buf.size() + data.size() <= kBufferSize) {
            _buf.append(data);
            return {};
        }
        if (auto s = Flush(); !s)
            return s;
        if (data.size() >= kBufferSize) {
            auto w = _client.Write(data);
            if (!w)
                return w.error();
            return {};
        }
        _buf.append(data);
        return {};
    }

    // The buffer is cleared whether or not the write succeeds, so a failed flush is reported but
    // its bytes are not kept for another try.
    Status Flush() {
        if (_buf.empty())
            return {};
        auto w = _client.Write(_buf);
        _buf.clear();
        if (!w)
            return w.error();
        return {};
    }

  private:
    TcpClient& _client;
    std::string _buf;
};

TcpClient::TcpClient(std::string host, int64_t port)
    : TcpConfigs(NewTcpConfigs(std::move(host), port)),
      TlsConfigs(NewTlsConfigs(true)),
      Logger(MyLogger::NewMyLogger()),
      LastActiveTime(std::chrono::steady_clock::now()),
      _clock(myutils::Clock::Real()) {}

// What lies between the two halves of a connect: the canceller DoDisconnect fires, the
// deadline, and the socket either still connecting (direct) or already through the proxy.
// While it exists the dial is registered with DoDisconnect; wherever it ends (a failure in
// either half, the end of the second, a client destroyed in between) its registration ends.
struct TcpClient::PendingDial {
    PendingDial(TcpClient& owner, std::shared_ptr<Canceller> canceller)
        : client(&owner), cancel(std::move(canceller)) {}
    PendingDial(PendingDial&&) noexcept = default;  // the moved-from one holds no canceller
    // Ending the dial fires its canceller, which wakes a connect still waiting on it.
    // _cancelDialFunc is cleared only while it still holds this dial's canceller, so a newer
    // dial's registration is left alone.
    ~PendingDial() {
        if (cancel)
            client->endDial(cancel);
    }

    TcpClient* client;
    std::shared_ptr<Canceller> cancel;
    // Set once in beginDial; both halves of the connect and the TLS handshake share it.
    Deadline deadline;
    // Copies of the cached addresses taken at registration. When empty, resolveLocal and
    // startDirectDial fill them in and cache the result.
    std::optional<Address> local;
    std::optional<Address> remote;
    std::shared_ptr<Proxy> proxy;  // null or of type kNone for a direct connection
    // The non-blocking socket of a direct dial, held between StartDialTCP and FinishDialTCP.
    UniqueFd connecting;
    // A stream already through the proxy; when it is set, finishDial skips FinishDialTCP.
    std::unique_ptr<Stream> opened;
};

TcpClient::~TcpClient() {
    // From here on registerDial refuses new dials.
    _destroying = true;
    (void)DoDisconnect();
    // The first DoDisconnect cancels a dial in flight, so the connect thread can end and be
    // joined.
    if (_connectThread.joinable())
        _connectThread.join();
    // An asynchronous connect that won the race has stored a stream by now.
    (void)DoDisconnect();
    // The receive thread is stopped last, after no new connection can start it again.
    _recvThread.request_stop();
    if (_recvThread.joinable())
        _recvThread.join();
}

std::shared_ptr<TcpClient> TcpClient::NewTcpClient(std::string host, int64_t port) {
    return std::make_shared<TcpClient>(std::move(host), port);
}

// Wraps a socket a server accepted. The peer's address becomes RemoteHost and RemotePort, the
// other TCP and TLS settings are copied from the server, and the logger is a child tagged with the
// peer. An unreadable peer address leaves the host empty and the port 0.
std::shared_ptr<TcpClient> TcpClient::NewTcpClientWithConn(UniqueFd fd, TcpServer& server,
                                                           std::shared_ptr<ServerLink> link) {
    auto local = LocalAddressOf(fd.get());
    auto peer = PeerAddressOf(fd.get());
    std::string peerText = peer ? peer->ToString() : std::string();
    auto c =
        std::make_shared<TcpClient>(peer ? peer->IP() : std::string(), peer ? peer->Port() : 0);
    // The peer's host and port are saved before the server's TcpConfigs overwrite them, and put
    // back afterwards.
    std::string host = c->TcpConfigs.RemoteHost;
    int64_t port = c->TcpConfigs.RemotePort;
    c->TcpConfigs = server.TcpConfigs;
    c->TcpConfigs.RemoteHost = host;
    c->TcpConfigs.RemotePort = port;
    c->TlsConfigs = server.TlsConfigs;  // shares the session cache object
    if (server.Logger)
        c->Logger = server.Logger->CreateChild("[" + peerText + "]");
    c->_server = std::move(link);
    c->_name = peerText;
    {
        myutils::MutexLock lock(c->_mu);  // not shared yet; taken for the analysis
        c->_localAddr = local;
        c->_remoteAddr = peer;
        c->_conn = std::make_shared<Stream>(std::move(fd));
    }
    // As in finishDial, the state is reset for the freshly installed stream.
    c->_connState.Reset();
    return c;
}

void TcpClient::log(LogLevel level, const std::string& text) const {
    if (Logger && Logger->Enabled(level))
        Logger->Log(level, text);
}

std::shared_ptr<Stream> TcpClient::currentStream() const {
    myutils::MutexLock lock(_mu);
    return _conn;
}

// Connected means a stream is installed and _connState is not marked closed. A close by the peer
// is only marked once a read or write has failed on it.
bool TcpClient::GetConnected() const {
    myutils::MutexLock lock(_mu);
    return _conn && !_connState.Closed();
}

// True only while stream is still the installed one and open. Failure handlers check this, so an
// error on an old stream never closes a newer connection.
bool TcpClient::stillConnected(const std::shared_ptr<Stream>& stream) const {
    myutils::MutexLock lock(_mu);
    return _conn == stream && !_connState.Closed();
}

// Both halves of the connect in one call, with a proxy allowed.
Status TcpClient::DoConnect() {
    auto begun = beginDial(true);
    if (!begun)
        return begun.error();
    return finishDial(std::move(begun.value()));
}

// Starts a direct connect and keeps it in _pendingDial. Only one may be pending, and a configured
// proxy makes it fail, since the proxy exchange runs whole inside the first half.
Status TcpClient::BeginConnect() {
    if (_pendingDial)
        return Error("a connect has already begun");
    auto begun = beginDial(false);
    if (!begun)
        return begun.error();
    _pendingDial = std::make_unique<PendingDial>(std::move(begun.value()));
    return {};
}

Status TcpClient::FinishConnect() {
    if (!_pendingDial)
        return Error("no connect has begun");
    // _pendingDial is emptied first, so even a failed finish leaves room for a new BeginConnect.
    // The PendingDial's destructor ends the registration either way.
    std::unique_ptr<PendingDial> pending = std::move(_pendingDial);
    return finishDial(std::move(*pending));
}

void TcpClient::endDial(const std::shared_ptr<Canceller>& cancel) {
    cancel->Cancel();
    myutils::MutexLock lock(_mu);
    if (_cancelDialFunc == cancel)
        _cancelDialFunc.reset();
}

// The first half of every connect: it registers the dial, refuses a proxy when the connect is
// split, resolves the local address and sets the deadline. It then either runs the whole proxy
// connect or only starts a direct one. On failure the local PendingDial is destroyed here, which
// ends its registration.
Result<TcpClient::PendingDial> TcpClient::beginDial(bool allowProxy) {
    auto registered = registerDial();
    if (!registered)
        return registered.error();
    PendingDial dial = std::move(registered).value();
    const bool viaProxy = dial.proxy && dial.proxy->Type != Proxy::kNone;
    if (viaProxy && !allowProxy)
        return Error("a connect through a proxy cannot be split");
    if (auto s = resolveLocal(dial); !s)
        return s.error();
    log(LogLevel::kDebug, "connect to " + TcpConfigs.RemoteHost + ":" +
                              std::to_string(TcpConfigs.RemotePort) +
                              "(timeout=" + seconds(TcpConfigs.ConnectTimeout) + "s)...");
    // A ConnectTimeout of 0 means no limit of its own, but the operation deadline can still cap
    // it.
    dial.deadline = capped(DeadlineAfter(TcpConfigs.ConnectTimeout));
    if (auto s = viaProxy ? dialProxy(dial) : startDirectDial(dial); !s)
        return s.error();
    return dial;
}

// Refuses while a connection is open. A previous receive thread is joined first, unless the call
// comes from that thread, which cannot join itself.
Result<TcpClient::PendingDial> TcpClient::registerDial() {
    if (GetConnected())
        return Error("the TcpClient already be connected");
    if (_recvThread.joinable() && _recvThread.get_id() != std::this_thread::get_id()) {
        // The previous connection is closed, so its loop is ending.
        _recvThread.request_stop();
        _recvThread.join();
    }
    auto made = Canceller::Make();
    if (!made)
        return made.error();
    PendingDial dial(*this, made.value());
    myutils::MutexLock lock(_mu);
    // The check and the registration share one hold of _mu. A disconnect therefore either finds
    // the canceller registered or the dial refuses to start.
    if (_destroying)
        return Error::Network("dial: operation was canceled");
    _cancelDialFunc = dial.cancel;
    // Snapshots taken under the lock, so the dial uses one consistent set even if setters run
    // meanwhile.
    dial.local = _localAddr;
    dial.remote = _remoteAddr;
    dial.proxy = _proxy;
    return dial;
}

// Resolves LocalHost and LocalPort only when no address is cached, then caches it. SetLocalHost
// and SetLocalPort clear the cache when they change a value.
Status TcpClient::resolveLocal(PendingDial& dial) {
    if (dial.local)
        return {};
    auto r = ResolveTCPAddr(TcpConfigs.Network, TcpConfigs.LocalHost, TcpConfigs.LocalPort);
    if (!r) {
        log(LogLevel::kError, "Error: " + r.error().text() + ", Exit Connect goroutine.");
        return r.error();
    }
    dial.local = r.value();
    {
        myutils::MutexLock lock(_mu);
        _localAddr = dial.local;
    }
    log(LogLevel::kDebug, "bind to local address: '" + dial.local->ToString() + "'");
    return {};
}

// The proxy performs the whole connect within the dial's deadline and canceller, bound to the
// local address. A failure is tagged with the proxy step, the target and the proxy's description.
Status TcpClient::dialProxy(PendingDial& dial) {
    const std::string& host = TcpConfigs.RemoteHost;
    const int64_t port = TcpConfigs.RemotePort;
    auto r = proxyConnect(dial.deadline, dial.cancel.get(), &*dial.local, host, port, *dial.proxy,
                          Logger.get());
    if (!r) {
        log(LogLevel::kError, "Dial '" + host + ":" + std::to_string(port) + "' via proxy '" +
                                  dial.proxy->String() + "' error: " + r.error().text() +
                                  ", Exit Connect goroutine.");
        return r.error()
            .withStep(myutils::ErrorStep::kProxy)
            .withAddress(HostPort(host, port))
            .withProxy(dial.proxy->Describe());
    }
    dial.opened = std::move(r.value());
    return {};
}

// Resolves the remote address once and caches it in _remoteAddr, then starts a non-blocking
// connect that finishDial completes.
Status TcpClient::startDirectDial(PendingDial& dial) {
    const std::string& host = TcpConfigs.RemoteHost;
    const int64_t port = TcpConfigs.RemotePort;
    if (!dial.remote) {
        auto r = ResolveTCPAddr(TcpConfigs.Network, host, port);
        if (!r) {
            log(LogLevel::kError, "Error: " + r.error().text() + ", Exit Connect goroutine.");
            // Only a failed look-up is a network error here; a bad port or network is ours.
            Error failed = r.error().withStep(myutils::ErrorStep::kResolve);
            if (failed.isNetwork())
                failed = failed.withCauseIfUnknown(myutils::ErrorCause::kHostNotFound);
            return failed.withAddress(HostPort(host, port));
        }
        dial.remote = r.value();
        myutils::MutexLock lock(_mu);
        _remoteAddr = dial.remote;
    }
    // A wildcard local address only chooses the port; it takes the remote's family.
    const Address& local = *dial.local;
    std::optional<Address> bindTo;
    // Example: a wildcard local address with port 5000 binds the remote family's any-address on
    // port 5000, while a wildcard with port 0 binds nothing and lets the system choose.
    if (!local.IsUnspecified())
        bindTo = local;
    else if (local.Port() != 0)
        bindTo = Address::Any(dial.remote->Family(), local.Port());
    auto fd = StartDialTCP(*dial.remote, bindTo ? &*bindTo : nullptr, TcpConfigs.ReusePort);
    if (!fd) {
        log(LogLevel::kError, "Dial '" + host + ":" + std::to_string(port) +
                                  "' error: " + fd.error().text() + ", Exit Connect goroutine.");
        return fd.error().withStep(myutils::ErrorStep::kConnect).withAddress(HostPort(host, port));
    }
    dial.connecting = std::move(fd.value());
    return {};
}

// Completes a dial from either half: it waits for the direct connect or takes the proxy's stream,
// then installs it and runs TLS, limits and callbacks. The PendingDial is consumed, so its
// registration ends whichever way this returns.
Status TcpClient::finishDial(PendingDial dial) {
    const std::string& host = TcpConfigs.RemoteHost;
    const int64_t port = TcpConfigs.RemotePort;
    std::unique_ptr<Stream> opened = std::move(dial.opened);
    if (!opened) {
        auto fd = FinishDialTCP(std::move(dial.connecting), *dial.remote, dial.deadline,
                                dial.cancel.get());
        if (!fd) {
            log(LogLevel::kError, "Dial '" + host + ":" + std::to_string(port) + "' error: " +
                                      fd.error().text() + ", Exit Connect goroutine.");
            return fd.error()
                .withStep(myutils::ErrorStep::kConnect)
                .withAddress(HostPort(host, port));
        }
        opened = std::make_unique<Stream>(std::move(fd.value()));
    }
    // Buffer sizes are set before the stream is installed, so a failure here closes a stream that
    // was never seen as the connection.
    if (auto s = SetBufferSizes(opened->fd(), TcpConfigs.InBufSize, TcpConfigs.OutBufSize); !s) {
        log(LogLevel::kError, "Error: " + s.error().text() + ", Exit Connect goroutine.");
        (void)opened->Close();
        return s.error().withStep(myutils::ErrorStep::kConnect);
    }

    std::shared_ptr<Stream> stream(std::move(opened));
    {
        myutils::MutexLock lock(_mu);
        // Checked under the same lock that installs _conn. A disconnect before this point has
        // fired the canceller, and the new stream is closed here. One after it finds an open
        // connection and closes that instead.
        if (dial.cancel->Cancelled()) {
            (void)stream->Close();
            return Error::Network("dial tcp " + host + ":" + std::to_string(port) +
                                  ": operation was canceled");
        }
        _conn = stream;
        // A new stream starts with fresh buffers, no limiters and no recorded EOF; SetSpeedLimit
        // below creates limiters when the configs ask for them.
        _connState.Reset();
        _bufReader.reset();
        _bufWriter.reset();
        _limitReader.reset();
        _limitWriter.reset();
        _sawEOF = false;
    }
    // OnTcpConnected runs once TCP is up and before any TLS handshake.
    if (OnTcpConnected)
        OnTcpConnected(*this);
    if (TlsConfigs.TLSEnabled) {
        log(LogLevel::kDebug, "TLSEnabled is true, try to establish a TLS connection as 'Client'");
        // On failure startTls has already closed and dropped the stream, so only the error needs
        // tagging.
        if (auto s = startTls(stream, dial.deadline, dial.cancel.get()); !s) {
            return s.error()
                .withStep(myutils::ErrorStep::kTls)
                .withAddress(HostPort(host, port))
                .withProxy(dial.proxy ? dial.proxy->Describe() : std::string());
        }
    }
    // SetSpeedLimit needs _conn installed and open; otherwise it would clear both limiters.
    if (TcpConfigs.MaxReadSpeed != 0 || TcpConfigs.MaxWriteSpeed != 0)
        SetSpeedLimit(TcpConfigs.MaxReadSpeed, TcpConfigs.MaxWriteSpeed);
    log(LogLevel::kDebug, "connect to " + host + ":" + std::to_string(port) + " successfully");
    if (OnConnected)
        OnConnected(*this);
    // The receive loop only runs when OnDataIn is set; without it the caller reads for itself.
    if (OnDataIn)
        startReceiveLoop();
    return {};
}

// One connect thread at a time: an earlier one is joined before the new one starts. done runs on
// the connect thread with DoConnect's result.
void TcpClient::DoConnectAsync(std::function<void(Status)> done) {
    if (_connectThread.joinable())
        _connectThread.join();
    _connectThread = std::jthread([this, done = std::move(done)] {
        Status s = DoConnect();
        if (done)
            done(s);
    });
}

// Bundles what TlsStart needs. The verify callback captures this, so the client must outlive the
// handshake. An accepted connection in the server role takes the server's current TLS context,
// read under the link's mutex.
TlsStartArgs TcpClient::tlsArgs(Deadline deadline, const Canceller* cancel) {
    TlsStartArgs args;
    args.configs = &TlsConfigs;
    args.remoteHost = TcpConfigs.RemoteHost;
    args.trustedSha256 = TrustedCertSha256;
    args.logger = Logger.get();
    args.deadline = deadline;
    args.cancel = cancel;
    if (OnVerifyPeerCertificate) {
        args.verifyPeer = [this](const std::vector<std::string>& peer,
                                 const std::vector<std::vector<std::string>>& chains) {
            return OnVerifyPeerCertificate(*this, peer, chains);
        };
    }
    if (_server && !TlsConfigs.IsClient) {
        myutils::MutexLock lock(_server->mutex);
        args.context = _server->tlsContext;
    }
    return args;
}

Status TcpClient::startTls(const std::shared_ptr<Stream>& stream, Deadline deadline,
                           const Canceller* cancel) {
    // A failed handshake closes the stream in an orderly way, not with a reset, and only if it is
    // still current.
    Status s = TlsStart(stream.get(), tlsArgs(deadline, cancel));
    if (!s)
        dropStream(stream, false);
    return s;
}

// Does nothing when stream is no longer the installed one. Unlike closeConn it fires no callbacks
// and leaves the server link alone.
void TcpClient::dropStream(const std::shared_ptr<Stream>& stream, bool reset) {
    myutils::MutexLock lock(_mu);
    if (!stream || _conn != stream)
        return;
    _connState.MarkClosed();
    if (reset)
        stream->Abort();
    else
        (void)stream->Close();
    _conn.reset();
    _bufReader.reset();
    _bufWriter.reset();
}

Status TcpClient::DoDisconnect() {
    return disconnect(false);
}

Status TcpClient::DoDisconnectWithReset() {
    return disconnect(true);
}

// With no open connection, a dial in flight is cancelled instead, and its finishDial closes any
// stream it made. This returns at once without waiting for that dial to end.
Status TcpClient::disconnect(bool reset) {
    std::shared_ptr<Canceller> cancel;
    {
        myutils::MutexLock lock(_mu);
        if (!_conn || _connState.Closed())
            cancel = _cancelDialFunc;
    }
    if (cancel) {
        cancel->Cancel();
        return {};
    }
    return closeConn(reset);
}

Status TcpClient::closeConn(bool reset) {
    myutils::MutexLock lock(_mu);
    // Only the caller whose MarkClosed succeeds goes on, so the close and its callbacks happen
    // once per connection.
    if (!_conn || !_connState.MarkClosed())
        return {};
    if (reset) {
        // The reset goes out when the last user of the stream lets go of its socket.
        _conn->Abort();
    } else if (auto s = _conn->Close(); !s) {
        log(LogLevel::kError, "Failed to disconnect the connection: " + s.error().text());
        return s;
    }
    // _conn itself stays set. GetConnected turns false through _connState, while readerMissing can
    // still tell a closed connection from none at all.
    _bufReader.reset();
    _bufWriter.reset();
    if (_server) {
        myutils::MutexLock linkLock(_server->mutex);
        if (_server->server != nullptr)
            _server->server->removeConn(*this);
    }
    // Both callbacks run while _mu is held.
    if (InnerDisconnectedFunc)
        InnerDisconnectedFunc(*this);
    if (OnDisconnected)
        OnDisconnected(*this);
    return {};
}

Status TcpClient::DoStartTLS() {
    std::shared_ptr<Stream> stream;
    {
        myutils::MutexLock lock(_mu);
        if (_conn && !_connState.Closed())
            stream = _conn;
    }
    if (!stream)
        return Error("TCP not connected");
    // No canceller is passed, so only the deadline, capped by the operation deadline, or a close
    // of the stream ends this handshake.
    Status started = startTls(stream, capped(DeadlineAfter(TcpConfigs.ConnectTimeout)), nullptr);
    if (!started)
        return started.error().withStep(myutils::ErrorStep::kTls);
    return started;
}

Status TcpClient::BeginTLS() {
    std::shared_ptr<Stream> stream = currentStream();
    if (!stream)
        return Error("TCP not connected");
    TlsStartArgs args = tlsArgs(DeadlineAfter(TcpConfigs.ConnectTimeout), nullptr);
    // firstFlightOnly asks TlsStart to send only the opening flight; see Stream::BeginHandshake.
    args.firstFlightOnly = true;
    return TlsStart(stream.get(), args);
}

// Sets up an accepted connection: buffer sizes, OnTcpConnected, a TLS handshake when enabled and
// speed limits. Unlike finishDial it calls neither OnConnected nor the receive loop.
Status TcpClient::sslHandshake() {
    std::shared_ptr<Stream> stream = currentStream();
    if (!stream)
        return Error("TCP not connected");
    if (auto s = SetBufferSizes(stream->fd(), TcpConfigs.InBufSize, TcpConfigs.OutBufSize); !s) {
        log(LogLevel::kError, "Error: " + s.error().text() + ", Exit Connect goroutine.");
        return s;
    }
    Deadline deadline = DeadlineAfter(TcpConfigs.ConnectTimeout);
    if (OnTcpConnected)
        OnTcpConnected(*this);
    if (TlsConfigs.TLSEnabled) {
        log(LogLevel::kDebug, "TLSEnabled is true, try to establish a TLS connection as 'Server'");
        if (auto s = startTls(stream, deadline, nullptr); !s)
            return s;
    }
    if (TcpConfigs.MaxReadSpeed != 0 || TcpConfigs.MaxWriteSpeed != 0)
        SetSpeedLimit(TcpConfigs.MaxReadSpeed, TcpConfigs.MaxWriteSpeed);
    return {};
}

void TcpClient::readFailed(const std::shared_ptr<Stream>& stream, const Error& e) {
    if (!stillConnected(stream))
        return;
    // An EOF is remembered before closing, so later buffered reads report EOF rather than a closed
    // connection. It is logged at debug level as an ordinary end.
    bool eof = IsEOF(e);
    if (eof)
        _sawEOF = true;
    (void)closeConn();
    log(eof ? LogLevel::kDebug : LogLevel::kError, "Failed to read data: " + e.text());
}

void TcpClient::writeFailed(const std::shared_ptr<Stream>& stream, const Error& e) {
    if (!stillConnected(stream))
        return;
    log(LogLevel::kError, "Failed to write data: " + e.text());
    (void)closeConn();
}

// Takes the stream and limiter under _mu and does all I/O without it, so a close from another
// thread can wake the read.
Result<size_t> TcpClient::Read(char* buf, size_t size) {
    std::shared_ptr<Stream> stream;
    std::shared_ptr<SpeedLimit> limit;
    {
        myutils::MutexLock lock(_mu);
        stream = _conn;
        limit = _limitReader;
    }
    if (!stream)
        return Error("not connected");
    auto pass = GatePass::Enter(_connState, ConnState::Side::kRead);
    if (!pass)
        return pass.error();

    Deadline deadline = capped(DeadlineAfter(TcpConfigs.RecvTimeout));
    Result<size_t> r = size_t{0};
    if (limit) {
        // With a limiter, a read asks for at most what the window allows: limit 1000 with 700
        // already counted reads at most 300 bytes. A zero allowance means the stream's stop token
        // fired during the sleep, and it is reported as a closed connection.
        int64_t allowed = limit->Acquire(stream->StopToken());
        if (allowed <= 0) {
            r = Error::Network("read: " + std::string(kClosedConnection));
        } else {
            r = stream->Read(buf, std::min(size, static_cast<size_t>(allowed)), deadline);
            if (r)
                limit->Count(static_cast<int64_t>(r.value()));
        }
    } else {
        r = stream->Read(buf, size, deadline);
    }
    if (!r) {
        readFailed(stream, r.error());
        return r.error();
    }
    // LastActiveTime only moves when bytes were actually read.
    if (r.value() > 0)
        LastActiveTime = std::chrono::steady_clock::now();
    return r;
}

Result<size_t> TcpClient::Write(std::string_view data) {
    std::shared_ptr<Stream> stream;
    std::shared_ptr<SpeedLimit> limit;
    {
        myutils::MutexLock lock(_mu);
        stream = _conn;
        limit = _limitWriter;
    }
    if (!stream)
        return Error("not connected");
    auto pass = GatePass::Enter(_connState, ConnState::Side::kWrite);
    if (!pass)
        return pass.error();

    // One deadline covers every piece of the write, including the sleeps between windows.
    Deadline deadline = capped(DeadlineAfter(TcpConfigs.SendTimeout));
    size_t done = 0;
    std::optional<Error> failure;
    if (limit) {
        // Data goes out in pieces no larger than each window's allowance. Example: 2500 bytes at
        // 1000 per second, starting in a fresh window, go as 1000, 1000 and 500 over three
        // windows.
        while (done < data.size()) {
            int64_t allowed = limit->Acquire(stream->StopToken());
            if (allowed <= 0) {
                failure = Error::Network("write: " + std::string(kClosedConnection));
                break;
            }
            size_t piece = std::min(data.size() - done, static_cast<size_t>(allowed));
            auto w = stream->Write(data.data() + done, piece, deadline);
            if (!w) {
                failure = w.error();
                break;
            }
            limit->Count(static_cast<int64_t>(w.value()));
            done += w.value();
        }
    } else {
        auto w = stream->Write(data.data(), data.size(), deadline);
        if (w)
            done = w.value();
        else
            failure = w.error();
    }
    // Bytes already sent count as activity even when a later piece fails.
    if (done > 0)
        LastActiveTime = std::chrono::steady_clock::now();
    if (failure) {
        writeFailed(stream, *failure);
        return *failure;
    }
    return done;
}

Result<size_t> TcpClient::WriteUrgent(std::string_view data) {
    std::shared_ptr<Stream> stream = currentStream();
    if (!stream)
        return Error("not connected");
    auto pass = GatePass::Enter(_connState, ConnState::Side::kWrite);
    if (!pass)
        return pass.error();
    // Urgent data bypasses the write limiter.
    auto w = stream->WriteUrgent(data.data(), data.size(),
                                 capped(DeadlineAfter(TcpConfigs.SendTimeout)));
    if (!w) {
        writeFailed(stream, w.error());
        return w.error();
    }
    LastActiveTime = std::chrono::steady_clock::now();
    return w;
}

Status TcpClient::WaitSendQueueDrained(std::chrono::milliseconds stallLimit) {
    std::shared_ptr<Stream> stream = currentStream();
    if (!stream)
        return Error("not connected");
    auto pass = GatePass::Enter(_connState, ConnState::Side::kWrite);
    if (!pass)
        return pass.error();
    Status drained = stream->WaitSendQueueDrained(stallLimit);
    // A stall or a close while draining closes the connection, as any failed write does.
    if (!drained)
        writeFailed(stream, drained.error());
    return drained;
}

void TcpClient::SetOperationDeadline(Deadline deadline) {
    // Stored as raw steady-clock ticks in an atomic, so any thread reads it without _mu;
    // kNoDeadline stands for none.
    _operationDeadline = deadline ? deadline->time_since_epoch().count() : kNoDeadline;
}

Deadline TcpClient::OperationDeadline() const {
    const SteadyTime::rep ticks = _operationDeadline.load();
    if (ticks == kNoDeadline)
        return std::nullopt;
    return SteadyTime(SteadyTime::duration(ticks));
}

// The earlier of d and the operation deadline, with none counting as later than any instant. With
// d none and a limit T, the result is T; with d 5 s away and the limit 2 s away, it is the limit.
Deadline TcpClient::capped(Deadline d) const {
    Deadline limit = OperationDeadline();
    if (!limit)
        return d;
    if (!d || *limit < *d)
        return limit;
    return d;
}

// Made lazily for the current open connection and shared between callers. It is absent once the
// connection is closed or missing, and readerMissing turns that into an error.
std::shared_ptr<BufReader> TcpClient::bufReader() {
    myutils::MutexLock lock(_mu);
    if (!_bufReader && _conn && !_connState.Closed())
        _bufReader = std::make_shared<BufReader>(*this);
    return _bufReader;
}

Error TcpClient::readerMissing() const {
    myutils::MutexLock lock(_mu);
    if (!_conn)
        return Error("not connected");
    // A last line without an end was returned when the stream ended; report the end now.
    if (_sawEOF)
        return Error(std::string(kEOF));
    return Error::Network(std::string(kClosedConnection));
}

Result<std::string> TcpClient::DoReadLine() {
    std::shared_ptr<BufReader> reader = bufReader();
    if (!reader)
        return readerMissing();
    bool tooLong = false;
    auto line = reader->ReadLine(&tooLong);
    // Only an over-long line closes the connection here; Read has already handled every other
    // failure through readFailed.
    if (!line && tooLong) {
        log(LogLevel::kError, "Failed to read data: " + line.error().text());
        (void)closeConn();
    }
    return line;
}

size_t TcpClient::BufferedReadBytes() const {
    myutils::MutexLock lock(_mu);
    return _bufReader ? _bufReader->Pending() : 0;
}

// Bytes already buffered by BufReader or decrypted by TLS count as readable, since a poll on the
// socket cannot see them. Otherwise it polls the socket for up to timeout, and an error or a
// timeout gives false.
bool TcpClient::WaitReadable(std::chrono::milliseconds timeout) const {
    if (BufferedReadBytes() > 0)
        return true;
    std::shared_ptr<Stream> stream = currentStream();
    if (!stream || stream->Closed())
        return false;
    if (stream->PendingTlsBytes() > 0)
        return true;
    pollfd waitFor{stream->fd(), POLLIN, 0};
    return ::poll(&waitFor, 1, static_cast<int>(timeout.count())) > 0;
}

Result<std::string> TcpClient::PeekBuffered(size_t size) {
    std::shared_ptr<BufReader> reader = bufReader();
    if (!reader)
        return readerMissing();
    return reader->Peek(size);
}

Result<size_t> TcpClient::ReadBuffered(char* buf, size_t size) {
    std::shared_ptr<BufReader> reader = bufReader();
    if (!reader)
        return readerMissing();
    return reader->Read(buf, size);
}

Status TcpClient::WriteBuffered(std::string_view data) {
    std::shared_ptr<BufWriter> writer;
    {
        myutils::MutexLock lock(_mu);
        if (!_bufWriter && _conn && !_connState.Closed())
            _bufWriter = std::make_shared<BufWriter>(*this);
        writer = _bufWriter;
    }
    // Without an open connection it falls back to Write, which reports why.
    if (!writer) {
        auto w = Write(data);
        if (!w)
            return w.error();
        return {};
    }
    return writer->Write(data);
}

Status TcpClient::Flush() {
    std::shared_ptr<BufWriter> writer;
    {
        myutils::MutexLock lock(_mu);
        writer = _bufWriter;
    }
    // With no writer there is nothing to flush, which counts as success.
    return writer ? writer->Flush() : Status();
}

// Stores the limits in TcpConfigs so a later connect applies them again. Both limiters are
// replaced, and new ones start their first window now. A limit of 0 or less, or no open
// connection, removes that limiter.
void TcpClient::SetSpeedLimit(int64_t readLimit, int64_t writeLimit) {
    TcpConfigs.MaxReadSpeed = readLimit;
    TcpConfigs.MaxWriteSpeed = writeLimit;
    myutils::MutexLock lock(_mu);
    bool open = _conn && !_connState.Closed();
    _limitReader =
        open && readLimit > 0 ? std::make_shared<SpeedLimit>(readLimit, _clock) : nullptr;
    _limitWriter =
        open && writeLimit > 0 ? std::make_shared<SpeedLimit>(writeLimit, _clock) : nullptr;
}

void TcpClient::SetTLSSessionCache(std::shared_ptr<TlsSessionCache> cache) {
    TlsConfigs.SessionCache = cache;
    if (!cache)
        return;
    TlsSession localhost = cache->Get("localhost");
    TlsSession loopback = cache->Get("127.0.0.1");
    if (localhost) {
        if (loopback == localhost) {
            log(LogLevel::kDebug, "SetTLSSessionCache: (localhost == 127.0.0.1), do nothing");
            return;
        }
        if (loopback)
            log(LogLevel::kDebug,
                "SetTLSSessionCache: SSLSession(localhost != 127.0.0.1), update "
                "SSLSession(127.0.0.1)");
        else
            log(LogLevel::kDebug,
                "SetTLSSessionCache: SSLSession(127.0.0.1) is missing, update it by "
                "SSLSession(localhost)");
        cache->Put("127.0.0.1", localhost);
    } else if (loopback) {
        cache->Put("localhost", loopback);
    }
}

// The socket's actual local IP while connected; otherwise the configured LocalHost.
std::string TcpClient::GetLocalHostIP() const {
    myutils::MutexLock lock(_mu);
    if (_conn && !_connState.Closed()) {
        if (auto a = LocalAddressOf(_conn->fd()))
            return a->IP();
    }
    return TcpConfigs.LocalHost;
}

std::string TcpClient::GetRemoteHostIP() const {
    myutils::MutexLock lock(_mu);
    return _remoteAddr ? _remoteAddr->IP() : std::string();
}

bool TcpClient::GetTLSSessionReused() const {
    std::shared_ptr<Stream> stream = currentStream();
    return stream && stream->SessionReused();
}

std::shared_ptr<Proxy> TcpClient::GetProxy() {
    myutils::MutexLock lock(_mu);
    if (!_proxy)
        _proxy = std::make_shared<Proxy>();
    return _proxy;
}

void TcpClient::SetProxy(std::shared_ptr<Proxy> proxy) {
    myutils::MutexLock lock(_mu);
    _proxy = std::move(proxy);
}

// A changed host or port drops the cached remote address, so the next dial resolves again; an
// unchanged value keeps it.
void TcpClient::SetRemoteHost(const std::string& host) {
    if (host == TcpConfigs.RemoteHost)
        return;
    TcpConfigs.RemoteHost = host;
    myutils::MutexLock lock(_mu);
    _remoteAddr.reset();
}

void TcpClient::SetRemotePort(int64_t port) {
    if (port == TcpConfigs.RemotePort)
        return;
    TcpConfigs.RemotePort = port;
    myutils::MutexLock lock(_mu);
    _remoteAddr.reset();
}

// A changed local host or port drops the cached local address, which resolveLocal rebuilds on the
// next dial.
void TcpClient::SetLocalHost(const std::string& host) {
    if (host == TcpConfigs.LocalHost)
        return;
    TcpConfigs.LocalHost = host;
    myutils::MutexLock lock(_mu);
    _localAddr.reset();
}

void TcpClient::SetLocalPort(int64_t port) {
    if (port == TcpConfigs.LocalPort)
        return;
    TcpConfigs.LocalPort = port;
    myutils::MutexLock lock(_mu);
    _localAddr.reset();
}

// A null clock restores the real one. Limiters created afterwards use the new clock, while
// existing ones keep their own.
void TcpClient::SetClock(std::shared_ptr<const myutils::Clock> clock) {
    myutils::MutexLock lock(_mu);
    _clock = clock ? std::move(clock) : myutils::Clock::Real();
}

// Replaces an earlier loop thread, joining it unless the call comes from that thread.
void TcpClient::startReceiveLoop() {
    if (_recvThread.joinable() && _recvThread.get_id() != std::this_thread::get_id()) {
        _recvThread.request_stop();
        _recvThread.join();
    }
    _recvThread = std::jthread([this](std::stop_token stop) {
        std::vector<char> buf(kReceiveLoopBuffer);
        // Runs until a stop request or a closed connection. Any read error ends the loop, and Read
        // has already closed the connection if that stream was still current.
        while (!stop.stop_requested() && GetConnected()) {
            auto r = Read(buf.data(), buf.size());
            if (!r)
                break;
            if (r.value() > 0 && OnDataIn)
                OnDataIn(*this, std::string_view(buf.data(), r.value()));
        }
    });
}

}  // namespace mynet
