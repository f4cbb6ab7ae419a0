/*
 * Runs a scripted FTP server for tests on a loopback port. The constructor binds a listener and
 * starts a thread running run(), which accepts one control connection per script, either one after
 * another or each on its own thread, and hands it to serve(). serve() sends the first step's reply
 * as a greeting, then for each later step reads one command line, records it, stops on a prefix
 * mismatch and sends the reply, optionally driving a passive data connection. Recorded lines,
 * counters and flags sit behind _mutex for the const accessors, and _done and _finished tell
 * waiting callers when scripts have ended.
 */
#include "FakeFtpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "testsupport/Wait.h"

namespace myftp::testing {
namespace {

// Bound on each single poll in this file except run's concurrent accepts, so a silent client ends
// a script instead of hanging the test.
constexpr int kWaitMs = 5000;

// Port 0 lets the kernel choose a free port, which getsockname then reads back into port; any
// failed step throws.
int ListenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("fake server: cannot listen");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Returns -1 when nothing connects within timeoutMs, when poll fails or when accept4 fails.
int AcceptWithin(int listenFd, int timeoutMs) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return -1;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // Replies sent back to back must not wait for the client's delayed acknowledgement.
    int on = 1;
    if (fd >= 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Loops because send may take only part of the bytes; MSG_NOSIGNAL turns a write to a gone peer
// into an error instead of SIGPIPE.
bool SendAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One line without its end, or nothing on time-out or close. urgent is set when the read
// position reached urgent data (the control socket keeps it inline); waited when the line
// was not there yet, so that the server had to wait for it.
std::optional<std::string> ReadLine(int fd, std::string& pending, bool* urgent = nullptr,
                                    bool* waited = nullptr) {
    // Each round either returns a line or appends one read of up to 4096 bytes, so a line that
    // never ends is given up after 1000 reads.
    for (int rounds = 0; rounds < 1000; ++rounds) {
        // Bytes after the line stay in pending for the next call, so commands that arrived
        // together are returned without another wait, leaving waited false.
        if (size_t end = pending.find("\r\n"); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 2);
            return line;
        }
        if (waited != nullptr)
            *waited = true;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0)
            return std::nullopt;
        // A read stops at the urgent mark, so checking before each read finds it.
        if (urgent != nullptr && ::sockatmark(fd) == 1)
            *urgent = true;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return std::nullopt;
        pending.append(buffer, static_cast<size_t>(n));
    }
    return std::nullopt;
}

// The line without Telnet commands: IAC (0xff) and the byte after it.
std::string WithoutTelnet(const std::string& line) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
        // An IAC skips itself and the following byte, so "A", IAC, x, "B" gives "AB"; an IAC as
        // the last byte just ends the loop.
        if (static_cast<unsigned char>(line[i]) == 0xff)
            ++i;
        else
            text.push_back(line[i]);
    }
    return text;
}

// The pause follows every byte, the last included: five bytes at 100 ms take about 500 ms.
bool SendDripping(int fd, const std::string& bytes, int pauseMs) {
    for (char byte : bytes) {
        if (!SendAll(fd, std::string(1, byte)))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

}  // namespace

FakeFtpServer::FakeFtpServer(std::vector<Step> script)
    : FakeFtpServer(Sequence{}, {std::move(script)}) {}

// _port is filled before the thread starts, so port() is valid once construction returns; the
// thread is started last, after every member it reads.
FakeFtpServer::FakeFtpServer(Sequence, std::vector<std::vector<Step>> scripts, bool concurrent)
    : _scripts(std::move(scripts)), _concurrent(concurrent) {
    _listenFd = ListenLoopback(_port);
    _thread = std::jthread([this] { run(); });
}

std::unique_ptr<FakeFtpServer> FakeFtpServer::Connections(std::vector<std::vector<Step>> scripts) {
    return std::unique_ptr<FakeFtpServer>(new FakeFtpServer(Sequence{}, std::move(scripts)));
}

std::unique_ptr<FakeFtpServer> FakeFtpServer::Concurrent(std::vector<std::vector<Step>> scripts) {
    return std::unique_ptr<FakeFtpServer>(new FakeFtpServer(Sequence{}, std::move(scripts), true));
}

int FakeFtpServer::Accepted() const {
    std::lock_guard lock(_mutex);
    return _accepted;
}

// Assigning an empty jthread joins the old thread; the listener is closed only after that, so run
// never polls a closed descriptor.
FakeFtpServer::~FakeFtpServer() {
    // Wakes a wait for a connection that will not come.
    ::shutdown(_listenFd, SHUT_RDWR);
    _thread = {};
    ::close(_listenFd);
}

int FakeFtpServer::Waits() const {
    std::lock_guard lock(_mutex);
    return _waits;
}

// Each accessor returns a copy taken under the lock, so tests can read while server threads still
// append.
std::vector<std::string> FakeFtpServer::Received() const {
    std::lock_guard lock(_mutex);
    return _received;
}

std::vector<std::string> FakeFtpServer::RawReceived() const {
    std::lock_guard lock(_mutex);
    return _rawReceived;
}

std::string FakeFtpServer::DataReceived() const {
    std::lock_guard lock(_mutex);
    return _dataReceived;
}

// Held data connections are written only after their control connection closes, so this waits for
// run to end; the wait's result is ignored, so a late server yields 0.
int FakeFtpServer::HeldDataWriteErrno() const {
    (void)testsupport::WaitUntil([this] {
        std::lock_guard lock(_mutex);
        return _finished;
    });
    std::lock_guard lock(_mutex);
    return _heldDataWriteErrno;
}

bool FakeFtpServer::UrgentSeen() const {
    std::lock_guard lock(_mutex);
    return _urgentSeen;
}

// Returns false if neither the last script nor run has set _done within 5 s.
bool FakeFtpServer::WaitDone() {
    return testsupport::WaitUntil(
        [this] {
            std::lock_guard lock(_mutex);
            return _done;
        },
        std::chrono::seconds(5));
}

void FakeFtpServer::run() {
    constexpr int kConcurrentWaitMs = 30000;
    std::vector<std::jthread> sessions;
    for (size_t i = 0; i < _scripts.size(); ++i) {
        // A failed accept still reaches serve with -1, so a last script marks _done, and the loop
        // then stops; later scripts are never served.
        int control = AcceptWithin(_listenFd, _concurrent ? kConcurrentWaitMs : kWaitMs);
        if (control >= 0) {
            int on = 1;
            ::setsockopt(control, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
            std::lock_guard lock(_mutex);
            ++_accepted;
        }
        const bool last = i + 1 == _scripts.size();
        if (_concurrent && control >= 0)
            sessions.emplace_back([this, control, i, last] { serve(control, _scripts[i], last); });
        else
            serve(control, _scripts[i], last);
        if (control < 0)
            break;
    }
    // Each session joins before _done and _finished are set, so Waits and data results are
    // complete by then.
    sessions.clear();  // joins them
    std::lock_guard lock(_mutex);
    _done = true;
    _finished = true;
}

void FakeFtpServer::serve(int control, const std::vector<Step>& script, bool last) {
    auto record = [this](const std::string& raw, bool urgent) {
        std::lock_guard lock(_mutex);
        _rawReceived.push_back(raw);
        _received.push_back(WithoutTelnet(raw));
        _urgentSeen = _urgentSeen || urgent;
    };
    std::vector<int> dataFds;
    int dataListen = -1;
    std::string pending;
    bool cut = false;
    // The first step is the greeting and reads nothing; an empty expect matches any line because
    // rfind of "" at 0 is 0.
    for (size_t i = 0; control >= 0 && i < script.size(); ++i) {
        const Step& step = script[i];
        if (i > 0) {
            bool urgent = false;
            bool waited = false;
            auto line = ReadLine(control, pending, &urgent, &waited);
            if (!line)
                break;
            record(*line, urgent);
            if (waited) {
                std::lock_guard lock(_mutex);
                ++_waits;
            }
            // rfind with position 0 tests only whether the line starts with expect.
            if (WithoutTelnet(*line).rfind(step.expect, 0) != 0)
                break;
        }
        std::string reply = step.reply;
        if (step.pasv) {
            int dataPort = 0;
            if (dataListen >= 0)
                ::close(dataListen);
            // Each PASV step opens a fresh listener and closes the earlier one.
            dataListen = ListenLoopback(dataPort);
            // The port is split into high and low bytes: 50000 gives 195,80, since 195*256+80 is
            // 50000.
            reply = "227 Entering Passive Mode (" + step.pasvHost + "," +
                    std::to_string(dataPort / 256) + "," + std::to_string(dataPort % 256) +
                    ").\r\n";
        }
        if (!(step.dripMs > 0 ? SendDripping(control, reply, step.dripMs)
                              : SendAll(control, reply)))
            break;
        // The reason for a reset is already waiting when the client notices the reset, so the
        // client's short look for a reply finds it whatever the scheduling.
        if (step.resetData)
            SendAll(control, step.afterData);
        auto sendFinal = [&] {
            return step.dripMs > 0 ? SendDripping(control, step.afterData, step.dripMs)
                                   : SendAll(control, step.afterData);
        };
        if (step.endlessLine && dataListen >= 0) {
            int data = AcceptWithin(dataListen, kWaitMs);
            const std::string line = *step.endlessLine + "\r\n";
            std::string chunk;
            // Whole lines are repeated to at least 64 KiB: a 10-byte line plus CRLF is 12 bytes,
            // giving 5462 copies, 65544 bytes.
            while (chunk.size() < 65536)
                chunk += line;
            constexpr size_t kMaxBytes = 16u << 20;
            // sent counts whole chunks, so sending stops once at least 16 MiB have gone out, or
            // when the client closes and a send fails.
            for (size_t sent = 0; data >= 0 && sent < kMaxBytes; sent += chunk.size()) {
                pollfd p{data, POLLOUT, 0};
                if (::poll(&p, 1, kWaitMs) <= 0 || !SendAll(data, chunk))
                    break;
            }
            if (data >= 0)
                ::close(data);
            if (!step.afterData.empty())
                sendFinal();
        }
        if (step.receiveData && dataListen >= 0) {
            int data = AcceptWithin(dataListen, kWaitMs);
            std::string got;
            // Reads until the client closes, a read times out, or 100000 reads have happened.
            for (int rounds = 0; data >= 0 && rounds < 100000; ++rounds) {
                pollfd p{data, POLLIN, 0};
                if (::poll(&p, 1, kWaitMs) <= 0)
                    break;
                char buffer[65536];
                ssize_t n = ::recv(data, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                got.append(buffer, static_cast<size_t>(n));
            }
            if (data >= 0)
                ::close(data);
            {
                std::lock_guard lock(_mutex);
                _dataReceived += got;
            }
            // With an empty afterData, SendAll sends nothing and returns true.
            sendFinal();
        }
        if (step.dataPayload && dataListen >= 0) {
            int data = AcceptWithin(dataListen, kWaitMs);
            if (data >= 0) {
                SendAll(data, *step.dataPayload);
                if (step.closeData) {
                    if (step.resetData) {
                        // SO_LINGER with a zero timeout makes close send a reset instead of a FIN.
                        linger abortive{1, 0};
                        ::setsockopt(data, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                    }
                    ::close(data);
                    if (!step.afterData.empty() && !step.resetData)
                        sendFinal();
                } else {
                    // Kept open past the script; written to after the control connection closes.
                    dataFds.push_back(data);
                }
            }
        }
        // Any steps after this one are not run.
        if (step.closeControl) {
            cut = true;
            break;
        }
    }
    // Only the last script's session sets _done, so in concurrent mode earlier sessions may still
    // be running when WaitDone returns.
    if (last) {
        std::lock_guard lock(_mutex);
        _done = true;
    }
    // A FIN now; the socket stays open to read whatever the client still sends, so that its
    // close is not answered with a reset.
    if (cut)
        ::shutdown(control, SHUT_WR);
    // Hold the connection until the client closes it, so the client sees replies, not a reset.
    if (control >= 0) {
        // Records up to 10 more lines, each waited for at most 5 s, ending as soon as the client
        // closes.
        for (int rounds = 0; rounds < 10; ++rounds) {
            bool urgent = false;
            auto line = ReadLine(control, pending, &urgent);
            if (!line)
                break;
            record(*line, urgent);
        }
        ::close(control);
    }
    // Writes 4096-byte chunks until send fails, at most 1000 of them; only the first failing errno
    // across all sessions is kept.
    for (int fd : dataFds) {
        const std::string chunk(4096, 'w');
        for (int rounds = 0; rounds < 1000; ++rounds) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kWaitMs) <= 0)
                break;
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
                std::lock_guard lock(_mutex);
                if (_heldDataWriteErrno == 0)
                    _heldDataWriteErrno = errno;
                break;
            }
        }
        ::close(fd);
    }
    if (dataListen >= 0)
        ::close(dataListen);
}

}  // namespace myftp::testing
