#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mynet/Address.h"
#include "mynet/IpRange.h"
#include "mynet/TcpClient.h"
#include "mynet/TcpConfigs.h"
#include "mynet/TlsConfigs.h"
#include "mynet/WorkerThreads.h"
#include "myutils/Error.h"
#include "myutils/Mutex.h"

namespace mynet {

class MyLogger;
enum class LogLevel : int;
class TlsContext;
class TcpServer;

// What an accepted connection keeps of its listener: a pointer cleared when the listener is
// destroyed, and the listener's shared server-role TLS context.
struct ServerLink {
    myutils::Mutex mutex;
    TcpServer* server GUARDED_BY(mutex) = nullptr;
    std::shared_ptr<TlsContext> tlsContext GUARDED_BY(mutex);  // made on first use
};

// Listens on a local address, screens and wraps each accepted socket in a TcpClient, runs its
// set-up and TLS handshake, registers it and closes it when idle.
//
// Threads: the accept loop, each connection's set-up, the idle checker and its disconnects run
// on threads this listener owns and joins on destruction. Hooks run on those threads; they
// must not destroy the listener. Public members may be called from any thread; the settings
// fields are read when listening starts and by each accepted connection.
class TcpServer {
  public:
    TcpServer();
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    static std::shared_ptr<TcpServer> NewTcpServer();

    mynet::TcpConfigs TcpConfigs;  // LocalHost/LocalPort: listen address
    mynet::TlsConfigs TlsConfigs;  // server role by default; copied to accepted connections
    std::shared_ptr<MyLogger> Logger;
    std::string LocalPortRange;  // "50000-50010;50020"; empty uses LocalPort
    int64_t MaxConnections = 0;  // 0 = no limit
    int64_t MaxConnectionsPerIP = 0;
    std::chrono::milliseconds AcceptTimeout{0};  // per accept; 0 = none
    bool ListenOnce = false;

    TcpClient::DataInHook OnDataIn;
    TcpClient::Hook OnTcpConnected;
    TcpClient::Hook OnConnected;
    TcpClient::Hook OnDisconnected;
    TcpClient::VerifyHook OnVerifyPeerCertificate;
    // After the handshake; clearing permit drops the connection unregistered.
    std::function<void(TcpClient&, bool& permit)> InnerConnectingFunc;
    std::function<void(TcpClient&)> InnerConnectedFunc;  // after registration

    // Starts listening and accepting; no effect when already listening. Returns the listen
    // error after trying every port of LocalPortRange.
    myutils::Status DoStartListen();
    // Stops accepting and closes the listening socket before returning; connections stay.
    void DoStopListen();
    // Disconnects every registered connection (failures are logged).
    void DoDisconnectConnections();
    void DoShutDown();

    bool IsListening() const;
    // The listening socket's IP, or LocalHost when not listening.
    std::string GetListeningIP() const;
    // The listening socket's port, or LocalPort when not listening.
    int64_t GetListeningPort() const;
    // Changing the listen host or port drops the cached listen address.
    void SetLocalHost(const std::string& host);
    void SetLocalPort(int64_t port);

    // Address lists (IpRange::Parse format); an empty text removes the list.
    myutils::Status SetAllowedIPs(const std::string& definition);
    myutils::Status SetDeniedIPs(const std::string& definition);
    // Refuses ip until now + d.
    void BlockIP(const std::string& ip, std::chrono::milliseconds d);

    size_t ConnectionCount() const;
    std::vector<std::shared_ptr<TcpClient>> Connections() const;

  private:
    friend class TcpClient;

    void acceptLoop(std::stop_token stop, UniqueFd listener, std::shared_ptr<Canceller> stopper);
    void handleConnection(std::shared_ptr<TcpClient> client);
    // The log line of a refusal when the connection limits are reached, else null.
    const char* connectionLimitReached(const std::string& peerIP) const;
    bool isDenied(const std::string& ip) const;
    // Replaces one of the address lists; an empty definition removes it.
    myutils::Status setIPList(std::optional<IpRange> TcpServer::*list,
                              const std::string& definition);
    void registerConn(const std::shared_ptr<TcpClient>& client);
    // Called by a registered connection that closed.
    void removeConn(const TcpClient& client);
    void idleCheckLoop(std::stop_token stop);
    void log(LogLevel level, const std::string& text) const;
    std::shared_ptr<TlsContext> serverTlsContext();

    std::shared_ptr<ServerLink> _link;  // constant after construction
    mutable myutils::Mutex _mu;
    std::optional<Address> _localAddr GUARDED_BY(_mu);
    std::optional<Address> _boundAddr GUARDED_BY(_mu);  // set while listening
    bool _isListening GUARDED_BY(_mu) = false;
    std::map<std::string, std::shared_ptr<TcpClient>> _conns GUARDED_BY(_mu);
    std::shared_ptr<Canceller> _stopAccept GUARDED_BY(_mu);
    std::optional<IpRange> _allowedIPs GUARDED_BY(_mu);
    std::optional<IpRange> _deniedIPs GUARDED_BY(_mu);
    std::jthread _acceptThread GUARDED_BY(_mu);

    BlockedIPMap _blockedIPs;
    // Taken before _mu.
    myutils::Mutex _idleMutex;
    bool _goCheckIdleTimeRunning GUARDED_BY(_idleMutex) = false;
    // Set by the destructor: a connection a worker registers after that starts no idle check,
    // whose thread would outlive the members it waits on.
    bool _idleCheckClosed GUARDED_BY(_idleMutex) = false;
    std::jthread _idleThread GUARDED_BY(_idleMutex);
    // Only for the idle checker's pause between rounds, which destruction cuts short.
    myutils::Mutex _idleWaitMutex;
    myutils::CondVar _idleWake;
    WorkerThreads _workers;
};

}  // namespace mynet
