#include "mynet/Stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace mynet {

using myutils::Error;
using myutils::Result;
using myutils::Status;

namespace {

// OpenSSL's read buffer once read-ahead is on: several records per system call.
constexpr size_t kTlsReadAhead = 128 * 1024;

std::string lastSslErrorText() {
    unsigned long e = ERR_peek_last_error();
    if (e == 0)
        return "unknown error";
    const char* reason = ERR_reason_error_string(e);
    return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
}

// Whether the queued OpenSSL error came from outside this process: an alert sent by the peer
// or the socket ending in the middle of the protocol.
bool sslErrorFromPeer() {
    unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) != ERR_LIB_SSL)
        return false;
    int reason = ERR_GET_REASON(e);
    return reason >= SSL_AD_REASON_OFFSET || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Socket I/O for OpenSSL through send(MSG_NOSIGNAL)/recv: OpenSSL's own socket BIO writes
// with write(), which raises SIGPIPE (ending the process) when the peer has already gone.
int socketFd(BIO* bio) {
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int bioWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(socketFd(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bioRead(BIO* bio, char* buf, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(socketFd(bio), buf, static_cast<size_t>(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mynet socket");
        BIO_meth_set_write(m, &bioWrite);
        BIO_meth_set_read(m, &bioRead);
        BIO_meth_set_ctrl(m, &bioCtrl);
        return m;
    }();
    return method;
}

}  // namespace

Stream::Stream(UniqueFd fd) : _fd(std::move(fd)) {
    auto c = Canceller::Make();
    // Without a canceller the stream could not be woken; a descriptor shortage makes every
    // later call fail as closed instead.
    if (c)
        _canceller = c.value();
}

Stream::~Stream() {
    if (_ssl != nullptr)
        SSL_free(_ssl);
    _ssl = nullptr;
    if (_begun.ssl != nullptr)
        SSL_free(_begun.ssl);
    _begun.ssl = nullptr;
}

size_t Stream::PendingTlsBytes() const {
    if (!_isTls)
        return 0;
    myutils::MutexLock lock(_sslMutex);
    const int pending = _ssl ? SSL_pending(_ssl) : 0;
    return pending > 0 ? static_cast<size_t>(pending) : 0;
}

bool Stream::IsTls() const {
    return _isTls.load();
}

bool Stream::SessionReused() const {
    myutils::MutexLock lock(_sslMutex);
    return _ssl != nullptr && SSL_session_reused(_ssl) == 1;
}

Result<size_t> Stream::Read(char* buf, size_t size, Deadline deadline) {
    Result<size_t> r = readOnce(buf, size, deadline);
    // Whatever the socket said after a local close (the peer's close_notify, a reset), the
    // reader's answer is that the connection was closed here.
    if (!r && Closed())
        return Error::Network("read: " + std::string(kClosedConnection));
    return r;
}

Result<size_t> Stream::readOnce(char* buf, size_t size, Deadline deadline) {
    if (!_canceller || _canceller->Cancelled())
        return Error::Network("read: " + std::string(kClosedConnection));
    if (size == 0)
        return size_t{0};
    for (;;) {
        short waitFor = POLLIN;
        if (_isTls) {
            myutils::MutexLock lock(_sslMutex);
            ERR_clear_error();
            size_t got = 0;
            int rc = SSL_read_ex(_ssl, buf, size, &got);
            if (rc == 1) {
                // A record carries at most 16 KiB. Records that have already arrived join it,
                // so that a caller reading 64 KiB pieces gets them whole rather than quarters.
                // A failure here is left for the next read, which meets it again.
                size_t more = 0;
                while (got < size && SSL_has_pending(_ssl) == 1 &&
                       SSL_read_ex(_ssl, buf + got, size - got, &more) == 1)
                    got += more;
                ERR_clear_error();
                return got;
            }
            int err = SSL_get_error(_ssl, rc);
            int savedErrno = errno;
            if (err == SSL_ERROR_ZERO_RETURN)
                return Error(std::string(kEOF));
            if (err == SSL_ERROR_WANT_WRITE)
                waitFor = POLLOUT;
            else if (err == SSL_ERROR_SYSCALL)
                return savedErrno == 0 ? Error(std::string(kEOF))
                                       : Error::Network("read: " + ErrnoText(savedErrno));
            else if (err != SSL_ERROR_WANT_READ)
                return Error::Network("read: tls: " + lastSslErrorText());
        } else {
            ssize_t n = ::recv(_fd.get(), buf, size, 0);
            if (n > 0)
                return static_cast<size_t>(n);
            if (n == 0)
                return Error(std::string(kEOF));
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return Error::Network("read: " + ErrnoText(errno));
        }
        if (auto s = WaitFd(_fd.get(), waitFor, deadline, {_canceller.get(), _extraCancel}, "read");
            !s)
            return s.error();
    }
}

Result<size_t> Stream::Write(const char* data, size_t size, Deadline deadline) {
    Result<size_t> r = writeAll(data, size, deadline, 0);
    if (!r && Closed())
        return Error::Network("write: " + std::string(kClosedConnection));
    return r;
}

Result<size_t> Stream::WriteUrgent(const char* data, size_t size, Deadline deadline) {
    Result<size_t> r = writeAll(data, size, deadline, MSG_OOB);
    if (!r && Closed())
        return Error::Network("write: " + std::string(kClosedConnection));
    return r;
}

Result<size_t> Stream::writeAll(const char* data, size_t size, Deadline deadline, int sendFlags) {
    size_t done = 0;
    while (done < size) {
        if (!_canceller || _canceller->Cancelled())
            return Error::Network("write: " + std::string(kClosedConnection));
        short waitFor = POLLOUT;
        if (_isTls) {
            myutils::MutexLock lock(_sslMutex);
            ERR_clear_error();
            size_t put = 0;
            int rc = SSL_write_ex(_ssl, data + done, size - done, &put);
            if (rc == 1) {
                done += put;
                continue;
            }
            int err = SSL_get_error(_ssl, rc);
            int savedErrno = errno;
            if (err == SSL_ERROR_WANT_READ)
                waitFor = POLLIN;
            else if (err == SSL_ERROR_SYSCALL)
                return Error::Network("write: " + (savedErrno == 0 ? std::string("broken pipe")
                                                                   : ErrnoText(savedErrno)));
            else if (err != SSL_ERROR_WANT_WRITE)
                return Error::Network("write: tls: " + lastSslErrorText());
        } else {
            ssize_t n = ::send(_fd.get(), data + done, size - done, MSG_NOSIGNAL | sendFlags);
            if (n >= 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return Error::Network("write: " + ErrnoText(errno));
        }
        if (auto s =
                WaitFd(_fd.get(), waitFor, deadline, {_canceller.get(), _extraCancel}, "write");
            !s)
            return s.error();
    }
    return done;
}

Status Stream::Handshake(ssl_st* ssl, std::shared_ptr<void> tlsState, Deadline deadline,
                         const Canceller* extraCancel) {
    if (_isTls)
        return {};
    if (!_canceller || _canceller->Cancelled())
        return Error::Network("tls: " + std::string(kClosedConnection));
    // A handshake BeginHandshake started has its socket attached already.
    if (SSL_get_rbio(ssl) == nullptr) {
        if (Status attached = attachSocket(ssl); !attached)
            return attached;
    }
    for (;;) {
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl);
        if (rc == 1)
            break;
        int err = SSL_get_error(ssl, rc);
        int savedErrno = errno;
        short waitFor = 0;
        if (err == SSL_ERROR_WANT_READ) {
            waitFor = POLLIN;
        } else if (err == SSL_ERROR_WANT_WRITE) {
            waitFor = POLLOUT;
        } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
            return Error::Network("tls: handshake: " + (savedErrno == 0
                                                            ? std::string("unexpected EOF")
                                                            : ErrnoText(savedErrno)));
        } else if (sslErrorFromPeer()) {
            return Error::Network("tls: handshake: " + lastSslErrorText());
        } else {
            return Error("tls: handshake: " + lastSslErrorText());
        }
        if (auto s = WaitFd(_fd.get(), waitFor, deadline, {_canceller.get(), extraCancel},
                            "tls: handshake", "operation was canceled");
            !s)
            return s.error();
    }
    myutils::MutexLock lock(_sslMutex);
    _ssl = ssl;
    _tlsState = std::move(tlsState);
    _isTls = true;
    return {};
}

Status Stream::attachSocket(ssl_st* ssl) {
    BIO* bio = BIO_new(socketMethod());
    if (bio == nullptr)
        return Error("tls: " + lastSslErrorText());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(_fd.get())));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    // Without read-ahead OpenSSL asks the socket for each record's 5-byte header and then for
    // its body: two system calls per 16 KiB. With it, one read takes in what has arrived.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, kTlsReadAhead);
    return {};
}

Status Stream::BeginHandshake(ssl_st* ssl, std::shared_ptr<void> tlsState) {
    {
        myutils::MutexLock lock(_sslMutex);
        if (_begun.ssl != nullptr)
            SSL_free(_begun.ssl);
        _begun = {ssl, std::move(tlsState)};
    }
    if (_isTls || !_canceller || _canceller->Cancelled())
        return Error::Network("tls: " + std::string(kClosedConnection));
    if (Status attached = attachSocket(ssl); !attached)
        return attached;
    // The socket never blocks: the ClientHello goes out and OpenSSL stops where it would wait
    // for the server's answer. What remains is Handshake's.
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    int err = SSL_get_error(ssl, rc);
    if (rc == 1 || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return {};
    return Error::Network("tls: handshake: " + lastSslErrorText());
}

Stream::BegunHandshake Stream::TakeBegunHandshake() {
    myutils::MutexLock lock(_sslMutex);
    return std::exchange(_begun, {});
}

Status Stream::WaitSendQueueDrained(std::chrono::milliseconds stallLimit) {
    // Looked at a few times a second: the queue drains at the peer's pace, and a close from
    // another thread ends the wait at once through the canceller.
    constexpr auto kLookEvery = std::chrono::milliseconds(20);
    int64_t least = INT64_MAX;
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
        if (!_canceller || _canceller->Cancelled())
            return Error::Network("write: " + std::string(kClosedConnection));
        const std::optional<int64_t> queued = SendQueueBytes(_fd.get());
        if (!queued || *queued == 0)
            return {};
        const auto now = std::chrono::steady_clock::now();
        if (*queued < least) {
            least = *queued;
            lastProgress = now;
        } else if (stallLimit.count() > 0 && now - lastProgress >= stallLimit) {
            return Error::Network("write: i/o timeout (" + std::to_string(*queued) +
                                  " bytes not taken by the peer)");
        }
        pollfd cancelled{_canceller->fd(), POLLIN, 0};
        (void)::poll(&cancelled, 1, static_cast<int>(kLookEvery.count()));
    }
}

void Stream::Abort() {
    linger l{1, 0};
    ::setsockopt(_fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (_canceller)
        _canceller->Cancel();
    _stop.request_stop();
    if (_isTls) {
        // Freed without a shutdown, the session would count as broken and be dropped from
        // every cache, yet FTP servers demand it again on each data connection. Marked as
        // shut down, nothing is sent and the session stays resumable.
        myutils::MutexLock lock(_sslMutex);
        SSL_set_shutdown(_ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
}

Status Stream::Close() {
    if (!_canceller)
        return {};
    if (_canceller->Cancelled())
        return {};
    // Marked closed first, so a reader woken by what follows reports the local close.
    _canceller->Cancel();
    _stop.request_stop();
    if (_isTls) {
        myutils::MutexLock lock(_sslMutex);
        ERR_clear_error();
        // Non-blocking: a close_notify that cannot be sent right away is simply skipped.
        SSL_shutdown(_ssl);
    }
    if (::shutdown(_fd.get(), SHUT_RDWR) != 0 && errno != ENOTCONN)
        return Error::Network("close: " + ErrnoText(errno));
    return {};
}

}  // namespace mynet
