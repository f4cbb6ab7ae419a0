/*
 * Builds the network test fixtures on plain POSIX sockets and child processes. A single
 * loopback-listener helper serves FreePort, HaveIPv6Loopback, ScriptedPeer and SilentTarget.
 * TestPki::Get shells out to the openssl tool once per process and sets SSL_CERT_FILE, so it must
 * run before any TLS client context that should trust the test CA is created. The proxy starters
 * each pick a free port, write a configuration into a TempDir, fork the daemon and wait for its
 * port; a port of 0 in the result means it never answered.
 */
#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testsupport/Wait.h"

namespace mynet::testing {

namespace {

// Applied to every accepted socket, so a script blocked in recv or send gets an error after 2 s
// instead of hanging its session thread and the destructor that joins it.
void setTimeouts(int fd) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Port 0 lets the kernel choose; the real port is written through boundPort. Returns -1 on
// failure, leaving boundPort untouched.
int listenLoopback(bool ipv6, int port, int backlog, int* boundPort) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Lets bind succeed on a port whose earlier connections are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    // Needed to learn the kernel's choice when port was 0: asking for 0 and getting, say, 41234
    // reports 41234.
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *boundPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

// Any nonzero status, openssl's included, throws, so PKI setup fails at the failing step instead
// of later loading files that were never written.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

}  // namespace

// The lambda runs once, under static-initialisation rules. dir is static too, so the keys, PEM
// files and caFile stay on disk until the process exits.
const TestPki& TestPki::Get() {
    static const TestPki pki = [] {
        static TempDir dir;
        auto f = [&](const char* name) { return dir.file(name); };
        // Discards openssl's chatter; failures still surface through run's status check.
        std::string q = " 2>/dev/null";
        std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        run("openssl req -x509" + ec + " -keyout " + f("ca.key") + " -out " + f("ca.pem") +
            " -days 2 -subj /CN=Mynet-Test-CA -addext basicConstraints=critical,CA:TRUE" +
            " -addext keyUsage=critical,keyCertSign,cRLSign" + q);
        writeFile(f("server.ext"),
                  "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                  "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
        writeFile(f("client.ext"), "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n");
        // The same request-then-sign steps for each identity; -CAcreateserial makes the serial
        // file beside ca.pem on the first signing.
        for (std::string who : {"server", "client"}) {
            run("openssl req -new" + ec + " -keyout " + dir.file(who + ".key") + " -out " +
                dir.file(who + ".csr") + " -subj /CN=" + who + q);
            run("openssl x509 -req -in " + dir.file(who + ".csr") + " -CA " + f("ca.pem") +
                " -CAkey " + f("ca.key") + " -CAcreateserial -days 2 -out " +
                dir.file(who + ".pem") + " -extfile " + dir.file(who + ".ext") + q);
        }
        // Carries the same names as the server certificate, so a connection presenting it can fail
        // only on trust, not on the name.
        run("openssl req -x509" + ec + " -keyout " + f("self.key") + " -out " + f("self.pem") +
            " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1" + q);
        TestPki p;
        // A certificate that the library cannot load aborts setup with the library's own error
        // text.
        auto load = [&](const char* who) {
            auto c = TlsCertificate::FromPem(readFile(dir.file(std::string(who) + ".pem")),
                                             readFile(dir.file(std::string(who) + ".key")));
            if (!c)
                throw std::runtime_error(c.error().text());
            return c.value();
        };
        p.server = load("server");
        p.client = load("client");
        p.untrusted = load("self");
        p.caFile = f("ca.pem");
        // Read by every new TLS client context through OpenSSL's default paths.
        ::setenv("SSL_CERT_FILE", p.caFile.c_str(), 1);
        return p;
    }();
    return pki;
}

// Returns 0 when no listener could be made. The port is released at once, so another process may
// take it before the caller binds.
int FreePort() {
    int port = 0;
    int fd = listenLoopback(false, 0, 1, &port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// Fails where IPv6 is disabled or ::1 is not configured.
bool HaveIPv6Loopback() {
    int port = 0;
    int fd = listenLoopback(true, 0, 1, &port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Each attempt uses a fresh socket; a refused connect returns false and WaitUntil retries until
// the budget ends. A success leaves the daemon one connection that closes without data.
bool WaitForPort(int port, std::chrono::milliseconds budget) {
    return testsupport::WaitUntil(
        [port] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            return ok;
        },
        budget);
}

// IPv4 only, and the first row whose two ports match wins, whatever its addresses or state. For
// example, local "0100007F:1F90" gives port 0x1F90 = 8080, and queues "00000000:0000000A" give
// send 0 and receive 10.
std::optional<SocketQueues> QueuedBytes(int localPort, int remotePort) {
    // Rows of /proc/net/tcp: "sl local_address rem_address st tx_queue:rx_queue ...", the
    // addresses as hex "IP:PORT" and the queues in hex.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues;
        row >> slot >> local >> remote >> state >> queues;
        // An address without a colon yields -1, which never matches a real port.
        auto portOf = [](const std::string& address) {
            const size_t colon = address.find(':');
            return colon == std::string::npos ? -1
                                              : std::stoi(address.substr(colon + 1), nullptr, 16);
        };
        const size_t colon = queues.find(':');
        if (portOf(local) != localPort || portOf(remote) != remotePort ||
            colon == std::string::npos)
            continue;
        return SocketQueues{std::stoll(queues.substr(0, colon), nullptr, 16),
                            std::stoll(queues.substr(colon + 1), nullptr, 16)};
    }
    return std::nullopt;
}

// Loops because recv may return less than asked. It stops early on EOF, an error or the 2 s
// time-out, so the result can be shorter than n.
std::string ReadExact(int fd, size_t n) {
    std::string out;
    while (out.size() < n) {
        char buf[4096];
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// Reads one byte per recv, so nothing past the terminator is taken from the socket and the next
// read still sees it. The result may lack `end` after EOF, a time-out or reaching the limit.
std::string ReadUntil(int fd, const std::string& end, size_t limit) {
    std::string out;
    while (out.size() < limit && !out.ends_with(end)) {
        char c;
        if (::recv(fd, &c, 1, 0) != 1)
            break;
        out += c;
    }
    return out;
}

// MSG_NOSIGNAL makes a closed peer give EPIPE instead of SIGPIPE ending the test process. On an
// error it returns quietly with only part of the data written.
void WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

ScriptedPeer::ScriptedPeer(Script script, bool ipv6, int maxConnections)
    : _script(std::move(script)) {
    _listenFd = listenLoopback(ipv6, 0, 16, &_port);
    if (_listenFd < 0)
        throw std::runtime_error("ScriptedPeer: cannot listen");
    _acceptThread = std::jthread([this, maxConnections] {
        for (int i = 0; i < maxConnections && !_stop; ++i) {
            pollfd p{_listenFd, POLLIN, 0};
            int rc = 0;
            // Bounded: a peer left waiting gives up after 30 s.
            for (int spins = 0; spins < 600 && !_stop && (rc = ::poll(&p, 1, 50)) == 0; ++spins) {
            }
            // A poll error or the full wait ends accepting for good; later connects then sit
            // unaccepted in the backlog.
            if (_stop || rc <= 0)
                return;
            // A failed accept still uses up one of the maxConnections rounds.
            int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++_accepted;
            setTimeouts(fd);
            // Only the accept thread appends to _sessions, and the destructor clears it only after
            // joining that thread, so no lock is needed.
            _sessions.emplace_back([this, fd] {
                _script(fd);
                ::close(fd);
            });
        }
    });
}

// Stopping and joining the accept thread first ensures no session is appended while clearing.
// Clearing joins every session jthread, and the listener closes last.
ScriptedPeer::~ScriptedPeer() {
    _stop = true;
    _acceptThread.join();
    _sessions.clear();
    ::close(_listenFd);
}

// Each complete line is echoed unchanged, for at most 100 lines. A partial line at EOF or after a
// time-out ends the session without an echo.
std::unique_ptr<ScriptedPeer> StartGreetingEcho(bool ipv6) {
    return std::make_unique<ScriptedPeer>(
        [](int fd) {
            WriteAll(fd, "220 ready\r\n");
            for (int i = 0; i < 100; ++i) {
                std::string line = ReadUntil(fd, "\n");
                if (line.empty() || !line.ends_with("\n"))
                    return;
                WriteAll(fd, line);
            }
        },
        ipv6);
}

SilentTarget::SilentTarget() {
    // Backlog 0 asks for the smallest accept queue. Nothing ever accepts, so completed handshakes
    // stay queued.
    _listenFd = listenLoopback(false, 0, 0, &_port);
    // Fill the accept queue so that the kernel drops further SYNs.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so connect returns at once instead of waiting on a handshake the kernel
        // may never finish.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(_port));
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        _fillers.push_back(fd);
    }
    // The queue is full once a filler's handshake has completed.
    testsupport::WaitUntil([this] {
        for (int fd : _fillers) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            // Writable with SO_ERROR 0 means the handshake completed; writable with an error means
            // the connect failed.
            if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
                return true;
        }
        return false;
    });
}

SilentTarget::~SilentTarget() {
    for (int fd : _fillers)
        ::close(fd);
    ::close(_listenFd);
}

// The char* array is built before fork, so the child only redirects output and execs. setpgid runs
// in both parent and child, so the group exists whichever runs first. If exec fails, the child
// exits with 127. If fork fails, _pid stays -1 and running() is false.
ChildProcess::ChildProcess(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid > 0)
        ::setpgid(pid, pid);
    _pid = pid;
}

// Signals the whole group, waits up to 2 s for the child to exit, then kills the group and blocks
// until the child is reaped.
ChildProcess::~ChildProcess() {
    if (_pid <= 0)
        return;
    ::kill(-_pid, SIGTERM);
    if (testsupport::WaitUntil([this] { return ::waitpid(_pid, nullptr, WNOHANG) == _pid; },
                               std::chrono::seconds(2)))
        return;
    ::kill(-_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
}

namespace {

// The daemon is forked before the port is checked; if WaitForPort's 5 s default passes, port is 0
// and ok() is false. The process is still stopped when the ProxyDaemon is destroyed.
ProxyDaemon started(std::unique_ptr<TempDir> dir, std::vector<std::string> argv, int port) {
    ProxyDaemon d;
    d.dir = std::move(dir);
    d.process = std::make_unique<ChildProcess>(std::move(argv));
    d.port = WaitForPort(port) ? port : 0;
    return d;
}

}  // namespace

ProxyDaemon StartMicrosocks(const std::string& user, const std::string& password) {
    int port = FreePort();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    // With an empty user, microsocks gets no credentials and runs without authentication.
    if (!user.empty()) {
        argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    return started(std::make_unique<TempDir>(), argv, port);
}

ProxyDaemon StartDante() {
    int port = FreePort();
    auto dir = std::make_unique<TempDir>();
    std::string conf =
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " +
        std::to_string(port) +
        "\n"
        "external: 127.0.0.1\n"
        "clientmethod: none\n"
        "socksmethod: none\n";
    // The user lines are written only when running as root.
    if (::geteuid() == 0)
        conf += "user.privileged: root\nuser.unprivileged: nobody\n";
    conf +=
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    writeFile(dir->file("sockd.conf"), conf);
    std::vector<std::string> argv = {
        "danted", "-f", dir->file("sockd.conf"), "-p", dir->file("sockd.pid"), "-N", "1"};
    return started(std::move(dir), argv, port);
}

// BasicAuth is always written, with whatever user and password are passed. -d keeps tinyproxy in
// the foreground, so the forked pid is the process that ChildProcess signals.
ProxyDaemon StartTinyproxy(const std::string& user, const std::string& password) {
    int port = FreePort();
    auto dir = std::make_unique<TempDir>();
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nLogLevel Error\n"
                       "MaxClients 10\nBasicAuth " +
                       user + " " + password + "\n";
    if (::geteuid() == 0)
        conf += "User nobody\nGroup nogroup\n";
    writeFile(dir->file("tinyproxy.conf"), conf);
    std::vector<std::string> argv = {"tinyproxy", "-d", "-c", dir->file("tinyproxy.conf")};
    return started(std::move(dir), argv, port);
}

}  // namespace mynet::testing
