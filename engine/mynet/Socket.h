#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mynet/Address.h"
#include "myutils/Error.h"

namespace mynet {

using SteadyTime = std::chrono::steady_clock::time_point;
// An instant after which a network step fails with "i/o timeout"; none waits without limit.
using Deadline = std::optional<SteadyTime>;

// now + d, or none when d is not positive (a zero time-out means no limit).
Deadline DeadlineAfter(std::chrono::milliseconds d);

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : _fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    int release() { return std::exchange(_fd, -1); }
    void reset(int fd = -1);

  private:
    int _fd = -1;
};

// A one-way cancellation signal that poll() can watch beside a socket, so that another thread
// can abort a connect, handshake or read at once. Cancel and Cancelled are thread-safe.
class Canceller {
  public:
    // Fails only when the system is out of descriptors.
    static myutils::Result<std::shared_ptr<Canceller>> Make();

    void Cancel();
    bool Cancelled() const { return _cancelled.load(); }
    int fd() const { return _fd.get(); }

  private:
    explicit Canceller(UniqueFd fd) : _fd(std::move(fd)) {}
    UniqueFd _fd;
    std::atomic<bool> _cancelled{false};
};

// The text of an errno value ("connection refused").
std::string ErrnoText(int err);

// Waits until fd is ready for events (POLLIN/POLLOUT). Fails with "<op>: i/o timeout" when
// the deadline passes and with "<op>: <cancelText>" when one of the cancellers fires; both
// are network errors.
myutils::Status WaitFd(int fd, short events, Deadline deadline,
                       std::initializer_list<const Canceller*> cancellers, std::string_view op,
                       std::string_view cancelText = "use of closed network connection");

// Opens a non-blocking TCP socket to remote within deadline, bound to local when given, with
// SO_REUSEADDR before binding when reuseAddr. Errors read "dial tcp <addr>: <detail>" and are
// network errors; a fired canceller gives "operation was canceled".
myutils::Result<UniqueFd> DialTCP(const Address& remote, const Address* local, bool reuseAddr,
                                  Deadline deadline, const Canceller* cancel);
// DialTCP in two halves: the first starts the connect and returns without waiting, so the
// kernel's handshake overlaps with what the caller does next; the second waits for it.
myutils::Result<UniqueFd> StartDialTCP(const Address& remote, const Address* local, bool reuseAddr);
myutils::Result<UniqueFd> FinishDialTCP(UniqueFd fd, const Address& remote, Deadline deadline,
                                        const Canceller* cancel);

// Sets the receive and send buffer sizes (a size <= 0 leaves that one alone).
myutils::Status SetBufferSizes(int fd, int64_t inSize, int64_t outSize);

// Bytes of a connected TCP socket that the peer has not acknowledged yet (sent or still
// waiting to be sent); none where the system cannot tell.
std::optional<int64_t> SendQueueBytes(int fd);

// Closes fd with a reset (linger 0) instead of an orderly shutdown.
void CloseWithReset(UniqueFd fd);

// Local and peer address of a connected socket; none on failure.
std::optional<Address> LocalAddressOf(int fd);
std::optional<Address> PeerAddressOf(int fd);

}  // namespace mynet
