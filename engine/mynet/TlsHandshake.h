#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mynet/Socket.h"
#include "mynet/TlsConfigs.h"
#include "myutils/Error.h"

struct ssl_ctx_st;

namespace mynet {

class MyLogger;
class Stream;

// Consulted during a handshake with the peer's certificates (DER bytes, leaf first) and the
// chains standard verification built (empty when it is off); an error rejects the peer.
using PeerCertificateCheck =
    std::function<myutils::Status(const std::vector<std::string>& peerCertificates,
                                  const std::vector<std::vector<std::string>>& verifiedChains)>;

// An OpenSSL context for one role, built from TLS settings. A listener shares one server
// context between its accepted connections so that their sessions can be resumed.
class TlsContext {
  public:
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Fails when a setting is refused by OpenSSL (versions, certificate) or, in the server
    // role, when no certificate is set ("server must include at least one certificate").
    static myutils::Result<std::shared_ptr<TlsContext>> Make(const TlsConfigs& configs);
    ssl_ctx_st* get() const { return _ctx; }

  private:
    explicit TlsContext(ssl_ctx_st* ctx) : _ctx(ctx) {}
    ssl_ctx_st* _ctx;
};

// A client handshake whose peer certificate fails the chain or host check fails with one of
// these prefixes followed by a JSON object describing the certificate (see ravlin.h):
// the first when no fingerprint is trusted, the second when another one is.
inline constexpr std::string_view kCertNotTrustedPrefix = "certificate not trusted: ";
inline constexpr std::string_view kCertChangedPrefix = "certificate changed: ";

// Everything one handshake needs besides the stream.
struct TlsStartArgs {
    TlsConfigs* configs = nullptr;  // role settings; TLSEnabled is set on success
    std::string remoteHost;         // server name when ServerName is empty
    MyLogger* logger = nullptr;
    PeerCertificateCheck verifyPeer;
    // Client role: a SHA-256 fingerprint (any form NormalizeSha256Fingerprint takes) whose
    // certificate is accepted although the chain or host check fails. It only adds trust: a
    // certificate that passes the checks is accepted whatever this holds. Ignored when it is
    // not a fingerprint.
    std::string trustedSha256;
    Deadline deadline;
    const Canceller* cancel = nullptr;
    // A prepared context for the server role; made from configs when null.
    std::shared_ptr<TlsContext> context;
    // Client role: only send the first flight now (see Stream::BeginHandshake); a later
    // TlsStart on the same stream finishes the handshake with the settings given here.
    bool firstFlightOnly = false;
};

// Runs the handshake on stream in the role of args.configs. A stream that is already TLS is
// left as it is. On failure the caller must close the stream; the error is logged at level 1.
// Called on the connecting thread; the stream must not be read or written meanwhile.
myutils::Status TlsStart(Stream* stream, const TlsStartArgs& args);

}  // namespace mynet
