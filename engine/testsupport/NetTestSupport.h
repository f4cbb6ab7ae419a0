#pragma once

// Fixtures shared by the network tests: temporary folders, a test PKI made with the openssl
// tool, loopback peers scripted in the test, and real proxy daemons started on free ports.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mynet/TlsCertificate.h"
#include "testsupport/TempDir.h"

namespace mynet::testing {

using TempDir = testsupport::TempDir;

// A test CA (trusted through SSL_CERT_FILE), a server certificate it signed for "localhost"
// and 127.0.0.1, a client certificate, and a self-signed certificate nobody trusts. Made once
// per test process.
struct TestPki {
    std::shared_ptr<const TlsCertificate> server;
    std::shared_ptr<const TlsCertificate> client;
    std::shared_ptr<const TlsCertificate> untrusted;
    std::string caFile;

    static const TestPki& Get();
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Whether the IPv6 loopback can be used here.
bool HaveIPv6Loopback();
// Tries to connect to 127.0.0.1:port until it works or budget ends.
bool WaitForPort(int port, std::chrono::milliseconds budget = std::chrono::seconds(5));
// Bytes the kernel holds for the IPv4 connection from localPort to remotePort: sent but not
// yet acknowledged by the peer, and received but not yet read. Null without such a connection.
struct SocketQueues {
    int64_t send = 0;
    int64_t receive = 0;
};
std::optional<SocketQueues> QueuedBytes(int localPort, int remotePort);

// Blocking helpers on a raw socket, with a 2 s receive time-out as a safety limit.
std::string ReadExact(int fd, size_t n);
std::string ReadUntil(int fd, const std::string& end, size_t limit = 65536);
void WriteAll(int fd, const std::string& bytes);

// Accepts connections on 127.0.0.1 (or ::1) and runs script on each, one thread per
// connection; the socket closes when the script returns. Stops and joins on destruction.
class ScriptedPeer {
  public:
    using Script = std::function<void(int fd)>;
    explicit ScriptedPeer(Script script, bool ipv6 = false, int maxConnections = 8);
    ~ScriptedPeer();
    int port() const { return _port; }
    int accepted() const { return _accepted.load(); }

  private:
    Script _script;
    int _listenFd = -1;
    int _port = 0;
    std::atomic<int> _accepted{0};
    std::atomic<bool> _stop{false};
    std::vector<std::jthread> _sessions;
    std::jthread _acceptThread;
};

// An FTP-like target: greets with "220 ready\r\n" at once, then echoes every line.
std::unique_ptr<ScriptedPeer> StartGreetingEcho(bool ipv6 = false);

// A listener whose backlog is full, so further connects stay unanswered until they time out.
class SilentTarget {
  public:
    SilentTarget();
    ~SilentTarget();
    int port() const { return _port; }

  private:
    int _listenFd = -1;
    int _port = 0;
    std::vector<int> _fillers;
};

// A daemon started for a test in its own process group, stopped with it on destruction.
class ChildProcess {
  public:
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    bool running() const { return _pid > 0; }

  private:
    pid_t _pid = -1;
};

// Real proxies from the system, each on a free loopback port with a generated configuration.
struct ProxyDaemon {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<ChildProcess> process;
    int port = 0;
    bool ok() const { return process && process->running() && port != 0; }
};
ProxyDaemon StartMicrosocks(const std::string& user, const std::string& password);
ProxyDaemon StartDante();
ProxyDaemon StartTinyproxy(const std::string& user, const std::string& password);

}  // namespace mynet::testing
