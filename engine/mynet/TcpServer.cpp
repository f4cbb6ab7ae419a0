/*
 * Runs a TCP listener: DoStartListen resolves and caches the listen address, binds the first free
 * port of LocalPortRange and hands the socket to an accept thread. That thread screens each
 * accepted socket against the connection limits, wraps it in a TcpClient and passes it to a
 * worker, where handleConnection applies the block, allow and deny lists, copies the hooks, runs
 * the TLS handshake and registers the connection. Registering starts an idle checker that
 * disconnects stale connections and ends once none are left. Listening state and the register sit
 * under _mu; the idle checker's state sits under _idleMutex, which is always taken first.
 */
#include "mynet/TcpServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "mynet/MyLogger.h"
#include "mynet/PortRange.h"
#include "mynet/Stream.h"
#include "mynet/TlsHandshake.h"

namespace mynet {

using myutils::Error;
using myutils::Result;
using myutils::Status;

namespace {

// Pause between idle rounds, so an idle connection is closed at most about this long after its
// IdleTimeout passes.
constexpr auto kIdleCheckInterval = std::chrono::milliseconds(200);

// Every failure is prefixed with "listen tcp <address>", and the UniqueFd closes the socket on
// each early return. The setsockopt result is not checked.
Result<UniqueFd> listenOn(const Address& address) {
    std::string context = "listen tcp " + address.ToString();
    UniqueFd fd(::socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return Error::Network(context + ": socket: " + ErrnoText(errno));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), address.Sockaddr(), address.Length()) != 0)
        return Error::Network(context + ": bind: " + ErrnoText(errno));
    if (::listen(fd.get(), SOMAXCONN) != 0)
        return Error::Network(context + ": " + ErrnoText(errno));
    return fd;
}

}  // namespace

// Listener defaults give accepted connections 4096-byte socket buffers; the link's back pointer
// lets connections reach this listener until the destructor clears it.
TcpServer::TcpServer()
    : TcpConfigs(NewListenerTcpConfigs()),
      TlsConfigs(NewTlsConfigs(false)),
      Logger(MyLogger::NewMyLogger()),
      _link(std::make_shared<ServerLink>()) {
    _link->server = this;
}

// Order matters. Listening stops first, so no new connection arrives. The closed flag is set under
// _idleMutex, so a worker that is still registering starts no new checker. The thread is moved out
// under the lock but joined outside it, because idleCheckLoop needs _idleMutex to exit. Workers
// are joined before the link is cut.
TcpServer::~TcpServer() {
    DoStopListen();
    {
        myutils::MutexLock lock(_idleMutex);
        _idleCheckClosed = true;
        _idleThread.request_stop();
    }
    _idleWake.NotifyAll();
    std::jthread idle;
    {
        myutils::MutexLock lock(_idleMutex);
        idle = std::move(_idleThread);
    }
    if (idle.joinable())
        idle.join();
    _workers.JoinAll();
    myutils::MutexLock lock(_link->mutex);
    _link->server = nullptr;
}

std::shared_ptr<TcpServer> TcpServer::NewTcpServer() {
    return std::make_shared<TcpServer>();
}

void TcpServer::log(LogLevel level, const std::string& text) const {
    if (Logger && Logger->Enabled(level))
        Logger->Log(level, text);
}

// A loop that ended by itself still holds its jthread, which is joined outside _mu because its
// exit path also takes _mu.
Status TcpServer::DoStartListen() {
    std::optional<Address> local;
    std::jthread ended;  // a loop that ended by itself (listen-once, accept error)
    {
        myutils::MutexLock lock(_mu);
        if (_isListening)
            return {};
        local = _localAddr;
        ended = std::move(_acceptThread);
    }
    if (ended.joinable())
        ended.join();
    // The resolved address is cached until SetLocalHost or SetLocalPort clears it.
    if (!local) {
        auto r = ResolveTCPAddr(TcpConfigs.Network, TcpConfigs.LocalHost, TcpConfigs.LocalPort);
        if (!r)
            return r.error();
        local = r.value();
        myutils::MutexLock lock(_mu);
        _localAddr = local;
    }
    Address address = *local;
    std::optional<PortRange> range;
    if (!LocalPortRange.empty())
        range = PortRange::Parse(LocalPortRange);
    // An empty range counts as no range, so only LocalPort is tried.
    if (range && range->Empty())
        range.reset();
    int64_t firstPort = range ? range->Next(TcpConfigs.LocalPort) : TcpConfigs.LocalPort;
    address.SetPort(static_cast<uint16_t>(firstPort));
    auto listened = listenOn(address);
    // The loop ends on success or when Next returns firstPort again; with no range only one port
    // is tried, and the last error is returned.
    for (int64_t port = firstPort; !listened && range;) {
        port = range->Next(port);
        if (port == firstPort)
            break;
        address.SetPort(static_cast<uint16_t>(port));
        listened = listenOn(address);
    }
    if (!listened) {
        log(LogLevel::kError, "ListenTCP error: " + listened.error().text() + " failed to listen.");
        return listened.error();
    }
    // On failure here the listening socket is closed by its UniqueFd before anything is published.
    auto stopper = Canceller::Make();
    if (!stopper)
        return stopper.error();
    UniqueFd fd = std::move(listened.value());
    auto bound = LocalAddressOf(fd.get());
    log(LogLevel::kInfo,
        "Listening on " + (bound ? bound->ToString() : address.ToString()) + "...");
    // The bound address, flag, stopper and thread are set together under _mu; from here the accept
    // thread alone owns the listening socket.
    myutils::MutexLock lock(_mu);
    _boundAddr = bound;
    _isListening = true;
    _stopAccept = stopper.value();
    _acceptThread = std::jthread([this, fd = std::make_shared<UniqueFd>(std::move(fd)),
                                  stop = stopper.value()](std::stop_token token) mutable {
        acceptLoop(token, std::move(*fd), stop);
    });
    return {};
}

// Cancelling the stopper wakes the accept loop's WaitFd. The join is skipped on the loop's own
// thread, since a thread cannot join itself.
void TcpServer::DoStopListen() {
    std::jthread loop;
    {
        myutils::MutexLock lock(_mu);
        _isListening = false;
        _boundAddr.reset();
        if (_stopAccept)
            _stopAccept->Cancel();
        _stopAccept.reset();
        loop = std::move(_acceptThread);
    }
    // The loop owns the listening socket and closes it as it ends.
    if (loop.joinable() && loop.get_id() != std::this_thread::get_id())
        loop.join();
}

void TcpServer::acceptLoop(std::stop_token stop, UniqueFd listener,
                           std::shared_ptr<Canceller> stopper) {
    // Shared state is cleared only while _stopAccept is still this loop's stopper, so a later
    // listen's state is never touched.
    auto stopListening = [&] {
        myutils::MutexLock lock(_mu);
        if (_stopAccept == stopper) {
            _isListening = false;
            _boundAddr.reset();
            _stopAccept.reset();
        }
        listener.reset();
    };
    while (!stop.stop_requested()) {
        log(LogLevel::kDebug, "Start accept...");
        Deadline deadline = DeadlineAfter(AcceptTimeout);
        Status ready = WaitFd(listener.get(), POLLIN, deadline, {stopper.get()}, "accept");
        // Checked before looking at the wait result, so a stop wins over a pending connection,
        // which is closed with the listener.
        if (stopper->Cancelled())
            return;
        UniqueFd conn;
        if (ready) {
            conn.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!conn.valid()) {
                // Transient cases, such as a peer that aborted before accept4, are retried without
                // ending the loop.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                    errno == ECONNABORTED)
                    continue;
                ready = Error::Network("accept: " + ErrnoText(errno));
            }
        }
        // Any other failure of the wait or of accept4 ends listening; IsListening then reports
        // false.
        if (!ready) {
            log(LogLevel::kError,
                "Accept error: " + ready.error().text() + " Listener goroutine exit.");
            stopListening();
            return;
        }
        auto peer = PeerAddressOf(conn.get());
        std::string peerIP = peer ? peer->IP() : std::string();
        // Limits are checked before wrapping, so a refused socket costs no TcpClient and no
        // worker.
        if (const char* refusal = connectionLimitReached(peerIP)) {
            CloseWithReset(std::move(conn));
            log(LogLevel::kInfo, refusal);
            continue;
        }
        // Only the wrap happens on the accept thread; handshake and hooks run on workers so a slow
        // peer does not hold up accepting.
        auto client = TcpClient::NewTcpClientWithConn(std::move(conn), *this, _link);
        log(LogLevel::kDebug, "End accept. Start hand the new connection...");
        // Closed before the hand-over, so that the connection's hooks already see a listener
        // that takes no further connections.
        if (ListenOnce) {
            stopListening();
            log(LogLevel::kDebug, "config 'ListenOnce=true', close the listener socket");
            _workers.Spawn([this, client] { handleConnection(client); });
            return;
        }
        _workers.Spawn([this, client] { handleConnection(client); });
    }
}

// Only registered connections count, so ones still in their handshake are not counted. Example:
// with MaxConnectionsPerIP 2 and two registered clients whose RemoteHost is the peer's IP, fromIP
// is 2 and the third is refused.
const char* TcpServer::connectionLimitReached(const std::string& peerIP) const {
    myutils::MutexLock lock(_mu);
    if (MaxConnections > 0 && static_cast<int64_t>(_conns.size()) >= MaxConnections)
        return "Reach max connections, drop the new accepted connection";
    if (MaxConnectionsPerIP > 0) {
        int64_t fromIP = 0;
        for (const auto& [name, c] : _conns)
            fromIP += c->TcpConfigs.RemoteHost == peerIP ? 1 : 0;
        if (fromIP >= MaxConnectionsPerIP)
            return "Reach max connections per IP, drop the new accepted connection";
    }
    return nullptr;
}

// The allow list, when set, refuses every IP not on it; the deny list is checked only after that.
bool TcpServer::isDenied(const std::string& ip) const {
    myutils::MutexLock lock(_mu);
    if (_allowedIPs && !_allowedIPs->Contains(ip))
        return true;
    return _deniedIPs && _deniedIPs->Contains(ip);
}

// One context is shared by all accepted connections; a failed Make leaves it null, so the next
// connection tries again.
std::shared_ptr<TlsContext> TcpServer::serverTlsContext() {
    myutils::MutexLock lock(_link->mutex);
    if (!_link->tlsContext) {
        auto made = TlsContext::Make(TlsConfigs);
        // Without a context the handshake makes its own and reports the cause.
        if (made)
            _link->tlsContext = made.value();
    }
    return _link->tlsContext;
}

// The block and deny checks run before any hook is copied, so a refused connection triggers no
// hook. Hooks are copied at this moment, so later changes to the listener's hooks reach only later
// connections.
void TcpServer::handleConnection(std::shared_ptr<TcpClient> client) {
    const std::string ip = client->TcpConfigs.RemoteHost;
    if (_blockedIPs.IsBlocked(ip, std::chrono::steady_clock::now())) {
        client->dropStream(client->currentStream(), true);
        log(LogLevel::kDebug, "ip '" + ip + "' is refused, please retry later");
        return;
    }
    if (isDenied(ip)) {
        client->dropStream(client->currentStream(), true);
        log(LogLevel::kDebug, "ip '" + ip + "' is denied, drop the connection");
        return;
    }
    client->OnTcpConnected = OnTcpConnected;
    client->OnConnected = OnConnected;
    client->OnDisconnected = OnDisconnected;
    client->OnDataIn = OnDataIn;
    client->OnVerifyPeerCertificate = OnVerifyPeerCertificate;
    if (client->TlsConfigs.TLSEnabled && !client->TlsConfigs.IsClient)
        serverTlsContext();
    if (auto s = client->sslHandshake(); !s) {
        client->dropStream(client->currentStream(), false);
        log(LogLevel::kError, "TcpServer: handshake error - " + s.error().text());
        return;
    }
    if (InnerConnectingFunc) {
        bool permit = true;
        InnerConnectingFunc(*client, permit);
        if (!permit) {
            client->dropStream(client->currentStream(), false);
            return;
        }
    }
    // Registered before OnConnected, so a close from inside that hook finds the entry for
    // removeConn.
    registerConn(client);
    if (client->OnConnected)
        client->OnConnected(*client);
    if (client->OnDataIn)
        client->startReceiveLoop();
    if (InnerConnectedFunc)
        InnerConnectedFunc(*client);
    log(LogLevel::kDebug, client->Name() + " connected");
}

// A client whose Name matches an existing entry replaces it in the register.
void TcpServer::registerConn(const std::shared_ptr<TcpClient>& client) {
    {
        myutils::MutexLock lock(_mu);
        _conns[client->Name()] = client;
    }
    myutils::MutexLock lock(_idleMutex);
    // A checker may be starting only because the previous one cleared the flag; joining it is then
    // short.
    if (_goCheckIdleTimeRunning || _idleCheckClosed)
        return;
    _goCheckIdleTimeRunning = true;
    if (_idleThread.joinable())
        _idleThread.join();  // has ended: it clears the flag as its last step
    _idleThread = std::jthread([this](std::stop_token stop) { idleCheckLoop(stop); });
}

// The entry is removed only if it holds this very client, so a closing client never removes a
// newer one registered under the same name.
void TcpServer::removeConn(const TcpClient& client) {
    std::shared_ptr<TcpClient> removed;
    {
        myutils::MutexLock lock(_mu);
        auto it = _conns.find(client.Name());
        if (it == _conns.end() || it->second.get() != &client)
            return;
        removed = std::move(it->second);
        _conns.erase(it);
    }
    log(LogLevel::kDebug, client.Name() + " disconnected");
    // The register may have held the last reference while the connection is still inside its
    // own close (on its receive loop, say): it is released on a worker thread, whose
    // destruction of the client waits for that close and that loop to finish.
    _workers.Spawn([removed = std::move(removed)]() mutable { removed.reset(); });
}

// Each round collects clients with LastActiveTime + IdleTimeout < now. Example: with IdleTimeout
// 60 s and last activity at t, the client is picked in the first round after t + 60 s. The checker
// ends when stop is requested, the time-out is 0 or less, or the register is empty.
void TcpServer::idleCheckLoop(std::stop_token stop) {
    for (;;) {
        std::vector<std::shared_ptr<TcpClient>> stale;
        {
            // Deciding to end and clearing the flag happen under both locks, so a connection
            // registered meanwhile either is seen here or starts a new checker.
            myutils::MutexLock idle(_idleMutex);
            myutils::MutexLock lock(_mu);
            if (stop.stop_requested() || TcpConfigs.IdleTimeout.count() <= 0 || _conns.empty()) {
                _goCheckIdleTimeRunning = false;
                return;
            }
            auto now = std::chrono::steady_clock::now();
            for (const auto& [name, c] : _conns) {
                if (c->LastActiveTime.load() + TcpConfigs.IdleTimeout < now)
                    stale.push_back(c);
            }
        }
        // Disconnects run on workers outside both locks, because closing reaches removeConn, which
        // takes _mu.
        for (auto& c : stale)
            _workers.Spawn([c] { (void)c->DoDisconnect(); });
        stale.clear();
        myutils::MutexLock wait(_idleWaitMutex);
        // The predicate is always false, so the pause ends only after the interval or on a stop
        // request.
        _idleWake.WaitFor(_idleWaitMutex, stop, kIdleCheckInterval, [] { return false; });
    }
}

// A snapshot is used because each DoDisconnect calls back into removeConn, which takes _mu.
void TcpServer::DoDisconnectConnections() {
    std::map<std::string, std::shared_ptr<TcpClient>> copy;
    {
        myutils::MutexLock lock(_mu);
        copy = _conns;
    }
    for (const auto& [name, c] : copy) {
        if (auto s = c->DoDisconnect(); !s)
            log(LogLevel::kError,
                "TcpServer: failed to disconnect connection '" + name + "' - " + s.error().text());
    }
}

// Accepting stops first, so no connection is registered while the others are being disconnected.
void TcpServer::DoShutDown() {
    DoStopListen();
    DoDisconnectConnections();
}

bool TcpServer::IsListening() const {
    myutils::MutexLock lock(_mu);
    return _isListening;
}

std::string TcpServer::GetListeningIP() const {
    myutils::MutexLock lock(_mu);
    // While listening, the bound address reports the real values, such as the port the system
    // picked when LocalPort is 0.
    return _isListening && _boundAddr ? _boundAddr->IP() : TcpConfigs.LocalHost;
}

int64_t TcpServer::GetListeningPort() const {
    myutils::MutexLock lock(_mu);
    return _isListening && _boundAddr ? _boundAddr->Port() : TcpConfigs.LocalPort;
}

// Only the next DoStartListen is affected; a socket already listening keeps its address.
void TcpServer::SetLocalHost(const std::string& host) {
    myutils::MutexLock lock(_mu);
    if (host == TcpConfigs.LocalHost)
        return;
    TcpConfigs.LocalHost = host;
    _localAddr.reset();
}

void TcpServer::SetLocalPort(int64_t port) {
    myutils::MutexLock lock(_mu);
    if (port == TcpConfigs.LocalPort)
        return;
    TcpConfigs.LocalPort = port;
    _localAddr.reset();
}

// Parsing happens outside the lock, and a parse error leaves the current list in place.
Status TcpServer::setIPList(std::optional<IpRange> TcpServer::*list,
                            const std::string& definition) {
    std::optional<IpRange> parsed;
    if (!definition.empty()) {
        auto r = IpRange::Parse(definition);
        if (!r)
            return r.error();
        parsed = std::move(r.value());
    }
    myutils::MutexLock lock(_mu);
    this->*list = std::move(parsed);
    return {};
}

Status TcpServer::SetAllowedIPs(const std::string& definition) {
    return setIPList(&TcpServer::_allowedIPs, definition);
}

Status TcpServer::SetDeniedIPs(const std::string& definition) {
    return setIPList(&TcpServer::_deniedIPs, definition);
}

void TcpServer::BlockIP(const std::string& ip, std::chrono::milliseconds d) {
    _blockedIPs.Block(ip, std::chrono::steady_clock::now() + d);
}

size_t TcpServer::ConnectionCount() const {
    myutils::MutexLock lock(_mu);
    return _conns.size();
}

// The copy lets callers use connections without holding _mu while the register changes.
std::vector<std::shared_ptr<TcpClient>> TcpServer::Connections() const {
    myutils::MutexLock lock(_mu);
    std::vector<std::shared_ptr<TcpClient>> out;
    for (const auto& [name, c] : _conns)
        out.push_back(c);
    return out;
}

}  // namespace mynet
