/*
 * Wraps POSIX sockets for the engine. Deadlines are optional steady_clock points, and UniqueFd
 * owns one descriptor. A Canceller is an eventfd that WaitFd polls next to the watched socket. A
 * TCP dial is split into StartDialTCP, which issues a non-blocking connect, and FinishDialTCP,
 * which waits for it and reads SO_ERROR; DialTCP runs both in order. Failures become network
 * errors tagged with causes such as refusal, no route or timeout.
 */
#include "mynet/Socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace mynet {

using myutils::Error;
using myutils::Result;
using myutils::Status;

// A zero or negative duration means no deadline, and WaitFd then waits without limit.
Deadline DeadlineAfter(std::chrono::milliseconds d) {
    if (d.count() <= 0)
        return std::nullopt;
    return std::chrono::steady_clock::now() + d;
}

// The self-move check matters: reset would otherwise close the descriptor it is about to keep.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (_fd >= 0)
        ::close(_fd);
    _fd = fd;
}

// The eventfd is non-blocking so Cancel's write never blocks. Once written, it polls readable
// (POLLIN) for every waiter.
Result<std::shared_ptr<Canceller>> Canceller::Make() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return Error("eventfd: " + ErrnoText(errno));
    return std::shared_ptr<Canceller>(new Canceller(UniqueFd(fd)));
}

void Canceller::Cancel() {
    // exchange makes only the first Cancel write to the eventfd.
    if (_cancelled.exchange(true))
        return;
    uint64_t one = 1;
    // The counter only has to become readable; a full counter is readable already.
    [[maybe_unused]] auto n = ::write(_fd.get(), &one, sizeof one);
}

std::string ErrnoText(int err) {
    char buf[256] = {};
    // This is the GNU strerror_r, which returns a pointer to the message; that may be a static
    // string rather than buf.
    std::string text = strerror_r(err, buf, sizeof buf);
    // Engine messages are lower-case phrases ("connection refused").
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// fds[0] is the watched descriptor and the cancellers' eventfds follow it. A canceller that has
// already fired fails before any poll.
Status WaitFd(int fd, short events, Deadline deadline,
              std::initializer_list<const Canceller*> cancellers, std::string_view op,
              std::string_view cancelText) {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{fd, events, 0});
    for (const Canceller* c : cancellers) {
        if (c == nullptr)
            continue;
        if (c->Cancelled())
            return Error::Network(std::string(op) + ": " + std::string(cancelText));
        fds.push_back(pollfd{c->fd(), POLLIN, 0});
    }
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            // Rounding up keeps 0.3 ms left as a 1 ms wait instead of 0, which would spin until
            // the deadline.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Error::Network(std::string(op) + ": i/o timeout").withTimedOut();
            timeoutMs = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
        }
        int rc = ::poll(fds.data(), fds.size(), timeoutMs);
        if (rc < 0) {
            // A signal restarts the wait, and the remaining time is recomputed.
            if (errno == EINTR)
                continue;
            return Error::Network(std::string(op) + ": poll: " + ErrnoText(errno));
        }
        // Cancellers are checked before the descriptor, so a cancel wins when both are ready at
        // once.
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents != 0)
                return Error::Network(std::string(op) + ": " + std::string(cancelText));
        }
        // rc == 0 is a poll timeout. The loop then finds no time left and returns the i/o timeout
        // error.
        if (rc > 0 && fds[0].revents != 0)
            return {};
    }
}

namespace {

// The cause of a refused connect, from what the kernel said.
Error connectError(const std::string& context, int err) {
    Error e = Error::Network(context + ": connect: " + ErrnoText(err));
    switch (err) {
        case ECONNREFUSED:
            return e.withCause(myutils::ErrorCause::kConnectionRefused);
        case EHOSTUNREACH:
        case ENETUNREACH:
            return e.withCause(myutils::ErrorCause::kNoRoute);
        case ETIMEDOUT:
            return e.withCause(myutils::ErrorCause::kConnectTimeout).withTimedOut();
        default:
            return e;
    }
}

}  // namespace

Result<UniqueFd> DialTCP(const Address& remote, const Address* local, bool reuseAddr,
                         Deadline deadline, const Canceller* cancel) {
    auto started = StartDialTCP(remote, local, reuseAddr);
    if (!started)
        return started;
    return FinishDialTCP(std::move(started.value()), remote, deadline, cancel);
}

Result<UniqueFd> StartDialTCP(const Address& remote, const Address* local, bool reuseAddr) {
    std::string context = "dial tcp " + remote.ToString();
    // The socket is non-blocking, so connect returns EINPROGRESS and FinishDialTCP does the
    // waiting.
    UniqueFd fd(::socket(remote.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return Error::Network(context + ": socket: " + ErrnoText(errno));
    if (reuseAddr) {
        int one = 1;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            return Error::Network(context + ": setsockopt: " + ErrnoText(errno));
    }
    if (local != nullptr && local->IsValid()) {
        if (::bind(fd.get(), local->Sockaddr(), local->Length()) != 0)
            return Error::Network(context + ": bind: " + ErrnoText(errno));
    }
    // A failure to set TCP_NODELAY is ignored, and the dial goes on.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // An interrupted non-blocking connect keeps going in the background, so EINTR is handled like
    // EINPROGRESS.
    if (::connect(fd.get(), remote.Sockaddr(), remote.Length()) != 0 && errno != EINPROGRESS &&
        errno != EINTR)
        return connectError(context, errno);
    return fd;
}

Result<UniqueFd> FinishDialTCP(UniqueFd fd, const Address& remote, Deadline deadline,
                               const Canceller* cancel) {
    std::string context = "dial tcp " + remote.ToString();
    // The socket turns writable when the connect has either succeeded or failed; SO_ERROR then
    // tells which.
    if (auto s = WaitFd(fd.get(), POLLOUT, deadline, {cancel}, context, "operation was canceled");
        !s) {
        // A deadline hit while waiting is tagged as a connect timeout. A cancel keeps only its
        // network error.
        if (s.error().timedOut())
            return s.error().withCause(myutils::ErrorCause::kConnectTimeout);
        return s.error();
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0)
        return connectError(context, err);
    return fd;
}

Status SetBufferSizes(int fd, int64_t inSize, int64_t outSize) {
    auto set = [fd](int option, int64_t size) -> Status {
        // Zero or a negative size leaves the kernel's default buffer size.
        if (size <= 0)
            return {};
        int value = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0)
            return Error::Network("setsockopt: " + ErrnoText(errno));
        return {};
    };
    if (auto s = set(SO_RCVBUF, inSize); !s)
        return s;
    return set(SO_SNDBUF, outSize);
}

void CloseWithReset(UniqueFd fd) {
    if (!fd.valid())
        return;
    // Lingering with a zero timeout makes the close send a reset and drop any unsent data instead
    // of closing gracefully.
    linger l{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd.reset();
}

// SIOCOUTQ gives the bytes still in the socket's send queue. Where it does not exist, the result
// is nullopt.
std::optional<int64_t> SendQueueBytes(int fd) {
#ifdef SIOCOUTQ
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0)
        return std::nullopt;
    return queued;
#else
    (void)fd;
    return std::nullopt;
#endif
}

std::optional<Address> LocalAddressOf(int fd) {
    // sockaddr_storage is large enough for any address family getsockname can return.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::nullopt;
    return Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

std::optional<Address> PeerAddressOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::nullopt;
    return Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace mynet
