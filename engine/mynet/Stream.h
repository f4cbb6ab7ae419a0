#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>

#include "mynet/Socket.h"
#include "myutils/Error.h"
#include "myutils/Mutex.h"

struct ssl_st;

namespace mynet {

// One connected TCP socket, plain or wrapped in TLS once a handshake has attached an SSL
// object. One thread may read while another writes; Close may be called from any thread and
// wakes every waiting read, write or handshake at once. The descriptor itself is released on
// destruction, so a thread still inside a call never sees it reused.
class Stream {
  public:
    explicit Stream(UniqueFd fd);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Reads at most size bytes (at least one) before deadline. End of stream is the
    // non-network error "EOF"; a time-out, a socket error or a closed stream are network errors.
    myutils::Result<size_t> Read(char* buf, size_t size, Deadline deadline);
    // Writes all size bytes before deadline; fails as Read does.
    myutils::Result<size_t> Write(const char* data, size_t size, Deadline deadline);
    // Write with the bytes sent as TCP urgent data (the last byte becomes the urgent mark).
    // TLS has no urgent data: on a TLS stream the bytes go in-band like any write.
    myutils::Result<size_t> WriteUrgent(const char* data, size_t size, Deadline deadline);

    // Runs the TLS handshake with ssl (already configured for its role); on success the stream
    // takes ownership of ssl, on failure the caller keeps it (to read its verify result).
    // tlsState (data the SSL object's callbacks point to) lives as long as the stream from then
    // on. extraCancel, when given, also aborts it. The error says where it failed: socket, time
    // budget or peer alert (network errors) or a local rejection (not).
    myutils::Status Handshake(ssl_st* ssl, std::shared_ptr<void> tlsState, Deadline deadline,
                              const Canceller* extraCancel);

    // A client's first flight (the ClientHello) sent ahead of Handshake, without waiting for
    // the answer: it then travels while the caller waits for something else (an FTP data
    // connection's go-ahead). The stream owns ssl from here until TakeBegunHandshake; an error
    // is returned for the log and reported again by the Handshake that follows.
    myutils::Status BeginHandshake(ssl_st* ssl, std::shared_ptr<void> tlsState);
    struct BegunHandshake {
        ssl_st* ssl = nullptr;  // owned by the caller once taken
        std::shared_ptr<void> tlsState;
    };
    // The handshake BeginHandshake started, to be finished by Handshake; empty if none.
    BegunHandshake TakeBegunHandshake();

    // Waits until the peer has acknowledged every byte written, as long as the queue keeps
    // shrinking: fails with "write: i/o timeout" once stallLimit passed without progress (0:
    // no limit), and at once when the stream is closed. Succeeds at once where the system
    // cannot tell the queue's size.
    myutils::Status WaitSendQueueDrained(std::chrono::milliseconds stallLimit);

    // Sends a TLS close_notify when possible, then shuts the socket down in both directions.
    // Idempotent; later calls on the stream fail with "use of closed network connection".
    myutils::Status Close();
    bool Closed() const { return !_canceller || _canceller->Cancelled(); }
    // Closes without an orderly shutdown: the peer gets a reset once the stream is destroyed.
    // A TLS session stays resumable.
    void Abort();

    // A second canceller that aborts waits while set (a connect budget during a proxy
    // handshake); set and cleared only while no other thread uses the stream.
    void SetExtraCanceller(const Canceller* cancel) { _extraCancel = cancel; }

    bool IsTls() const;
    // Bytes TLS has already decrypted and holds for the next read; 0 for plain streams.
    size_t PendingTlsBytes() const;
    // Whether the TLS handshake resumed an earlier session; false for plain streams.
    bool SessionReused() const;
    int fd() const { return _fd.get(); }
    // Requested on Close: sleeps tied to this stream (bandwidth limits) end with it.
    std::stop_token StopToken() const { return _stop.get_token(); }

  private:
    myutils::Status attachSocket(ssl_st* ssl);
    myutils::Result<size_t> readOnce(char* buf, size_t size, Deadline deadline);
    myutils::Result<size_t> writeAll(const char* data, size_t size, Deadline deadline,
                                     int sendFlags);

    UniqueFd _fd;
    std::shared_ptr<Canceller> _canceller;
    const Canceller* _extraCancel = nullptr;
    std::stop_source _stop;
    // SSL objects are not safe for concurrent use; every SSL call is made under _sslMutex and
    // waits for the socket happen outside it, so a waiting reader never blocks a writer.
    mutable myutils::Mutex _sslMutex;
    ssl_st* _ssl GUARDED_BY(_sslMutex) = nullptr;  // set once by Handshake
    // Destroyed after _ssl is freed.
    std::shared_ptr<void> _tlsState GUARDED_BY(_sslMutex);
    BegunHandshake _begun GUARDED_BY(_sslMutex);
    std::atomic<bool> _isTls{false};
};

// The error text of a read at end of stream.
inline constexpr std::string_view kEOF = "EOF";
inline bool IsEOF(const myutils::Error& e) {
    return !e.isNetwork() && e.text() == kEOF;
}
// The error of every call on a closed connection (a network error).
inline constexpr std::string_view kClosedConnection = "use of closed network connection";

}  // namespace mynet
