// A delay line between FTP clients and a local server, so that the benchmark can measure
// over a link with a round-trip time on a machine that only has loopback and no traffic
// shaping. One thread, epoll.
//
//   latency_relay --listen A --upstream B --control LPORT:UPORT [--passive FIRST-LAST]
//                 --rtt-ms N [--window BYTES] [--log FILE] [--max-seconds S]
//
// It accepts the control connection on A:LPORT and relays it to B:UPORT, and every
// connection to A:p for p in FIRST..LAST to B:p: the server is told to advertise A for its
// passive data connections and to take them on the same ports, which also works when TLS
// hides the PASV replies from the relay. What the link costs:
//   - each direction is delayed by RTT/2: bytes read at t are written at t + RTT/2;
//   - a new connection pays its handshake: the upstream connection is opened when the
//     client's final ACK would reach the server (one round trip plus half of one after the
//     client's connect), and the client's early bytes wait for it;
//   - at most --window bytes per direction are in flight, counted from the moment they are
//     read until the acknowledgement would be back (RTT after reading), so a large transfer
//     runs like a window-limited TCP flow instead of filling an endless buffer.
// On the control connection it writes, until AUTH, the time (CLOCK_MONOTONIC nanoseconds)
// each command line is first seen and the command's name (never its argument, which for
// PASS is the password) to --log: "<ns> <connection> <VERB>".
//
// Prints "ready" once listening; ends at EOF on stdin, on SIGTERM/SIGINT, or after
// --max-seconds (default two hours).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Nanos = int64_t;
constexpr Nanos kNever = INT64_MAX;
constexpr size_t kReadSize = 64 * 1024;

Nanos Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Options {
    std::string listen = "127.0.0.2", upstream = "127.0.0.1", log;
    int controlPort = 0, upstreamControlPort = 0, firstPassive = 0, lastPassive = -1;
    Nanos rtt = 0;
    size_t window = 4 << 20;
    Nanos maxLifetime = 2LL * 3600 * 1'000'000'000;
};

struct Chunk {
    Nanos due = 0;
    std::string bytes;  // empty: the source's end, passed on as a half close
    size_t written = 0;
};

// One direction of a relayed connection.
struct Direction {
    std::deque<Chunk> queue;
    std::deque<std::pair<Nanos, size_t>> acks;  // when in-flight bytes stop counting
    size_t inFlight = 0;
    bool sourceEnded = false;
    bool ended = false;         // the half close reached the destination
    bool writeBlocked = false;  // the destination's buffer was full at the last write
};

struct Pipe {
    uint64_t id = 0;
    int client = -1, server = -1;
    int upstreamPort = 0;
    bool control = false;
    bool logging = false;  // control connection still in the clear
    bool connecting = false, connected = false;
    Nanos connectAt = 0;
    Direction up, down;  // client to server, server to client
    std::string line;    // the control command being read
    uint32_t clientEvents = 0, serverEvents = 0;
    bool failed = false;
};

volatile sig_atomic_t stopRequested = 0;
void OnSignal(int) {
    stopRequested = 1;
}

bool ParsePair(const char* text, char sep, int& a, int& b) {
    char* end = nullptr;
    a = static_cast<int>(std::strtol(text, &end, 10));
    if (*end != sep)
        return false;
    b = static_cast<int>(std::strtol(end + 1, &end, 10));
    return *end == '\0';
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--listen")
            o.listen = value;
        else if (name == "--upstream")
            o.upstream = value;
        else if (name == "--control") {
            if (!ParsePair(value, ':', o.controlPort, o.upstreamControlPort))
                return false;
        } else if (name == "--passive") {
            if (!ParsePair(value, '-', o.firstPassive, o.lastPassive))
                return false;
        } else if (name == "--rtt-ms")
            o.rtt = static_cast<Nanos>(std::strtod(value, nullptr) * 1e6);
        else if (name == "--window")
            o.window = std::strtoull(value, nullptr, 10);
        else if (name == "--log")
            o.log = value;
        else if (name == "--max-seconds")
            o.maxLifetime = static_cast<Nanos>(std::strtod(value, nullptr) * 1e9);
        else
            return false;
    }
    return argc % 2 == 1 && o.controlPort > 0 && o.upstreamControlPort > 0 && o.window > 0 &&
           o.lastPassive - o.firstPassive < 10000;
}

sockaddr_in Address(const std::string& host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    return addr;
}

void Tune(int fd) {
    // Forwarded bytes go out at their due time, not when Nagle lets them.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class Relay {
  public:
    explicit Relay(Options options) : _o(std::move(options)) {}
    ~Relay() {
        for (auto& [fd, port] : _listeners)
            close(fd);
        for (auto& pipe : _pipes)
            Close(*pipe);
        if (_epoll >= 0)
            close(_epoll);
        if (_log)
            std::fclose(_log);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool Start() {
        _epoll = epoll_create1(EPOLL_CLOEXEC);
        if (_epoll < 0)
            return Fail("epoll_create1");
        if (!_o.log.empty() && !(_log = std::fopen(_o.log.c_str(), "w")))
            return Fail("open " + _o.log);
        if (!Listen(_o.controlPort, _o.upstreamControlPort))
            return false;
        for (int port = _o.firstPassive; port <= _o.lastPassive; ++port) {
            if (!Listen(port, port))
                return false;
        }
        epoll_event stdinEvent{EPOLLIN, {.fd = STDIN_FILENO}};
        epoll_ctl(_epoll, EPOLL_CTL_ADD, STDIN_FILENO, &stdinEvent);
        return true;
    }

    void Run() {
        const Nanos end = Now() + _o.maxLifetime;
        std::vector<epoll_event> events(64);
        while (!stopRequested && !_stdinClosed && Now() < end) {
            const Nanos now = Now();
            Service(now);
            UpdateInterest();
            const Nanos wake = std::min(NextWake(), end);
            timespec timeout{};
            const Nanos wait = std::max<Nanos>(0, wake - Now());
            timeout.tv_sec = wait / 1'000'000'000;
            timeout.tv_nsec = wait % 1'000'000'000;
            const int n = epoll_pwait2(_epoll, events.data(), static_cast<int>(events.size()),
                                       wake == kNever ? nullptr : &timeout, nullptr);
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<size_t>(i)].data.fd;
                if (fd == STDIN_FILENO) {
                    char buffer[256];
                    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                        _stdinClosed = true;
                } else if (auto it = _listeners.find(fd); it != _listeners.end()) {
                    Accept(fd, it->second);
                }
                // Relayed sockets are serviced as a whole in the next pass.
            }
        }
    }

  private:
    bool Fail(const std::string& what) {
        std::fprintf(stderr, "latency_relay: %s: %s\n", what.c_str(), std::strerror(errno));
        return false;
    }

    bool Listen(int port, int upstreamPort) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in addr = Address(_o.listen, port);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(fd, 64) != 0) {
            close(fd);
            return Fail(_o.listen + ":" + std::to_string(port));
        }
        epoll_event event{EPOLLIN, {.fd = fd}};
        epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event);
        _listeners[fd] = upstreamPort;
        return true;
    }

    void Accept(int listener, int upstreamPort) {
        // Bounded: a listen queue holds at most 64.
        for (int i = 0; i < 64; ++i) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            Tune(fd);
            auto pipe = std::make_unique<Pipe>();
            pipe->id = ++_lastId;
            pipe->client = fd;
            pipe->upstreamPort = upstreamPort;
            pipe->control = upstreamPort == _o.upstreamControlPort;
            pipe->logging = pipe->control && _log;
            pipe->connectAt = Now() + _o.rtt + _o.rtt / 2;
            epoll_event event{0, {.fd = fd}};
            epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event);
            _pipes.push_back(std::move(pipe));
        }
    }

    void Connect(Pipe& pipe) {
        pipe.server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        Tune(pipe.server);
        const sockaddr_in addr = Address(_o.upstream, pipe.upstreamPort);
        const int rc = connect(pipe.server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno != EINPROGRESS) {
            pipe.failed = true;
            return;
        }
        pipe.connecting = rc != 0;
        pipe.connected = rc == 0;
        epoll_event event{EPOLLOUT, {.fd = pipe.server}};
        epoll_ctl(_epoll, EPOLL_CTL_ADD, pipe.server, &event);
        pipe.serverEvents = EPOLLOUT;
    }

    void LogCommands(Pipe& pipe, const char* data, size_t size, Nanos now) {
        // Bounded: one pass over what was just read.
        for (size_t i = 0; i < size && pipe.logging; ++i) {
            if (data[i] != '\n') {
                if (pipe.line.size() < 16)
                    pipe.line += data[i];
                continue;
            }
            std::string verb;
            for (char c : pipe.line) {
                if (c == ' ' || c == '\r')
                    break;
                verb += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            pipe.line.clear();
            std::fprintf(_log, "%lld %llu %s\n", static_cast<long long>(now),
                         static_cast<unsigned long long>(pipe.id), verb.c_str());
            std::fflush(_log);
            // What follows AUTH is TLS.
            if (verb == "AUTH")
                pipe.logging = false;
        }
    }

    // Reads what the window allows from one side into the direction's delay line.
    void Pull(Pipe& pipe, int from, Direction& d, bool upward, Nanos now) {
        const Nanos half = _o.rtt / 2;
        for (int i = 0; i < 64 && !d.sourceEnded && d.inFlight < _o.window; ++i) {
            std::string bytes(std::min(kReadSize, _o.window - d.inFlight), '\0');
            const ssize_t n = read(from, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    pipe.failed = true;
                return;
            }
            Nanos due = now + half;
            if (upward && !pipe.connected)
                due = std::max(due, pipe.connectAt);
            if (!d.queue.empty())
                due = std::max(due, d.queue.back().due);
            if (n == 0) {
                d.sourceEnded = true;
                d.queue.push_back({due, {}, 0});
                return;
            }
            bytes.resize(static_cast<size_t>(n));
            if (upward && pipe.logging)
                LogCommands(pipe, bytes.data(), bytes.size(), now);
            d.inFlight += bytes.size();
            d.acks.emplace_back(now + _o.rtt, bytes.size());
            d.queue.push_back({due, std::move(bytes), 0});
        }
    }

    // Writes what is due from the delay line to its destination.
    void Push(Pipe& pipe, int to, Direction& d, Nanos now) {
        d.writeBlocked = false;
        while (!d.queue.empty() && d.queue.front().due <= now) {
            Chunk& chunk = d.queue.front();
            if (chunk.bytes.empty()) {
                shutdown(to, SHUT_WR);
                d.ended = true;
                d.queue.pop_front();
                continue;
            }
            const ssize_t n = send(to, chunk.bytes.data() + chunk.written,
                                   chunk.bytes.size() - chunk.written, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    d.writeBlocked = true;
                else if (errno != EINTR)
                    pipe.failed = true;
                return;
            }
            chunk.written += static_cast<size_t>(n);
            if (chunk.written == chunk.bytes.size())
                d.queue.pop_front();
        }
    }

    static void Acknowledge(Direction& d, Nanos now) {
        while (!d.acks.empty() && d.acks.front().first <= now) {
            d.inFlight -= d.acks.front().second;
            d.acks.pop_front();
        }
    }

    void Service(Nanos now) {
        for (auto& pipe : _pipes) {
            Pipe& p = *pipe;
            if (!p.connected && !p.connecting && p.server < 0 && now >= p.connectAt)
                Connect(p);
            if (p.connecting) {
                int error = 0;
                socklen_t len = sizeof error;
                getsockopt(p.server, SOL_SOCKET, SO_ERROR, &error, &len);
                sockaddr_in peer{};
                socklen_t peerLen = sizeof peer;
                if (error != 0)
                    p.failed = true;
                else if (getpeername(p.server, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) {
                    p.connecting = false;
                    p.connected = true;
                }
            }
            Acknowledge(p.up, now);
            Acknowledge(p.down, now);
            if (!p.failed)
                Pull(p, p.client, p.up, true, now);
            if (p.connected && !p.failed) {
                Pull(p, p.server, p.down, false, now);
                Push(p, p.server, p.up, now);
                Push(p, p.client, p.down, now);
            }
        }
        // Done: both halves closed, or an error (a reset ends both sides at once).
        std::erase_if(_pipes, [this](const std::unique_ptr<Pipe>& p) {
            if (!p->failed && !(p->up.ended && p->down.ended))
                return false;
            Close(*p);
            return true;
        });
    }

    void Close(Pipe& pipe) {
        for (int fd : {pipe.client, pipe.server}) {
            if (fd >= 0) {
                epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
            }
        }
        pipe.client = pipe.server = -1;
    }

    void SetInterest(int fd, uint32_t& current, uint32_t wanted) {
        if (fd < 0 || current == wanted)
            return;
        epoll_event event{wanted, {.fd = fd}};
        epoll_ctl(_epoll, EPOLL_CTL_MOD, fd, &event);
        current = wanted;
    }

    void UpdateInterest() {
        for (auto& pipe : _pipes) {
            Pipe& p = *pipe;
            auto wants = [this](const Direction& from, const Direction& to) {
                uint32_t events = 0;
                if (!from.sourceEnded && from.inFlight < _o.window)
                    events |= EPOLLIN;
                if (to.writeBlocked)
                    events |= EPOLLOUT;
                return events;
            };
            SetInterest(p.client, p.clientEvents, wants(p.up, p.down));
            if (p.server >= 0)
                SetInterest(p.server, p.serverEvents,
                            p.connecting ? EPOLLOUT : wants(p.down, p.up));
        }
    }

    Nanos NextWake() const {
        Nanos wake = kNever;
        for (const auto& pipe : _pipes) {
            const Pipe& p = *pipe;
            if (!p.connected && !p.connecting)
                wake = std::min(wake, p.connectAt);
            for (const Direction* d : {&p.up, &p.down}) {
                if (p.connected && !d->queue.empty() && !d->writeBlocked)
                    wake = std::min(wake, d->queue.front().due);
                if (!d->acks.empty() && d->inFlight >= _o.window)
                    wake = std::min(wake, d->acks.front().first);
            }
        }
        return wake;
    }

    Options _o;
    int _epoll = -1;
    std::FILE* _log = nullptr;
    std::map<int, int> _listeners;  // listening socket -> upstream port
    std::vector<std::unique_ptr<Pipe>> _pipes;
    uint64_t _lastId = 0;
    bool _stdinClosed = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --listen A --upstream B --control LPORT:UPORT "
                     "[--passive FIRST-LAST] --rtt-ms N [--window BYTES] [--log FILE] "
                     "[--max-seconds S]\n",
                     argv[0]);
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    signal(SIGPIPE, SIG_IGN);
    Relay relay(options);
    if (!relay.Start())
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    relay.Run();
    return 0;
}
