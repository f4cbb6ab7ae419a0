/*
 * Runs a TLS handshake on a Stream in the client or server role. It builds or reuses an OpenSSL
 * context, then creates one SSL object with a HandshakeState attached at ex-data index 0. The
 * message, certificate-verification and new-session callbacks all reach their data through that
 * state. TlsStart either resumes an SSL object that the stream began earlier or prepares a new
 * one, runs Stream::Handshake, and on failure picks the most specific cause. That cause is, in
 * this order, an error the verification callback recorded, OpenSSL's verify result, or a
 * plain-text reply where a TLS record was due.
 */
#include "mynet/TlsHandshake.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "mynet/Address.h"
#include "mynet/MyLogger.h"
#include "mynet/Stream.h"
#include "mynet/TlsCertificate.h"

namespace mynet {

using myutils::Error;
using myutils::Result;
using myutils::Status;

namespace {

// This message is returned both by TlsContext::Make and by TlsStart's early check in the server
// role.
constexpr std::string_view kNoCertificate = "server must include at least one certificate";
constexpr std::string_view kHookMissing =
    "OnVerifyPeerCertificate must be set when VerifyClient is true";

// What the callbacks of one SSL object need; reached through SSL_get_app_data and kept alive
// by the stream for as long as the SSL object exists.
struct HandshakeState {
    // Copied from TlsStartArgs and cleared after a successful handshake, so the caller's captured
    // objects are never reached later.
    PeerCertificateCheck verifyPeer;
    // False when InsecureSkipVerify is set and in the server role. With false, verifyCertificates
    // skips X509_verify_cert and hands the hook no chains.
    bool verifyChain = false;
    std::string trustedSha256;  // normalised; empty when nothing is pinned
    std::string host;           // the name or address the certificate was checked against
    // Set by verifyCertificates when it rejects a peer. TlsStart prefers this error over any error
    // OpenSSL reports.
    std::optional<Error> hookError;
    std::shared_ptr<TlsSessionCache> cache;  // null unless sessions are to be stored
    std::string cacheKey;
    // The first record header the peer sent, as it came: tells a plain-text peer (an FTP
    // greeting where a TLS record was due) from a TLS peer that refused the handshake.
    std::string firstHeaderIn;
};

// Only incoming record headers (writeP 0) are kept, and only the first one, so later records never
// overwrite the bytes that tell an FTP greeting from a refused handshake.
void recordFirstHeader(int writeP, int, int contentType, const void* buf, size_t len, SSL* ssl,
                       void*) {
    if (writeP != 0 || contentType != SSL3_RT_HEADER)
        return;
    auto* state = static_cast<HandshakeState*>(SSL_get_ex_data(ssl, 0));
    if (state != nullptr && state->firstHeaderIn.empty())
        state->firstHeaderIn.assign(static_cast<const char*>(buf), len);
}

// An FTP reply's start ("220 ", "421-") instead of a TLS record header.
bool looksLikeFtpReply(std::string_view bytes) {
    // For example, "220 " and "421-" match. A TLS record header starts with a content-type byte
    // rather than three ASCII digits, so it never matches.
    if (bytes.size() < 4)
        return false;
    for (size_t i = 0; i < 3; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9')
            return false;
    }
    return bytes[3] == ' ' || bytes[3] == '-';
}

// The cause of a handshake that failed without a certificate decision.
Error handshakeFailure(const HandshakeState& state, const Error& e, const Canceller* cancel) {
    // A cancelled handshake keeps its own error, so a cancellation is never reported as a
    // plain-text server or as a handshake failure.
    if (cancel != nullptr && cancel->Cancelled())
        return e;
    if (looksLikeFtpReply(state.firstHeaderIn))
        return e.withCause(myutils::ErrorCause::kPlainGreetingOnTlsPort);
    return e.withCauseIfUnknown(myutils::ErrorCause::kTlsHandshakeFailed);
}

std::string sslError() {
    // The error is only peeked at, not removed. TlsContext::Make clears the queue before and after
    // its work so that the reason shown belongs to its own calls.
    unsigned long e = ERR_peek_last_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return reason != nullptr ? reason : "unknown error";
}

std::string derOf(X509* cert) {
    // The certificate is encoded in two passes, first for the length and then into the buffer.
    // i2d_X509 advances the pointer it is given, so a copy of the buffer start is passed.
    int len = i2d_X509(cert, nullptr);
    if (len <= 0)
        return {};
    std::string der(static_cast<size_t>(len), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    return der;
}

std::vector<std::string> derOfStack(STACK_OF(X509) * certs) {
    std::vector<std::string> out;
    // A null stack gives an empty vector instead of failing.
    for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i)
        out.push_back(derOf(sk_X509_value(certs, i)));
    return out;
}

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Names are printed in escaped ASCII, so anything else here is a stray byte.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// RFC 2253 form with non-ASCII bytes escaped, so the text is plain ASCII.
std::string nameText(const X509_NAME* name) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // A missing name, a failed allocation or a failed print all give an empty string, which
    // appendJsonString then writes as "".
    if (!bio || name == nullptr || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return {};
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied before the BIO is
    // freed on return.
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

std::string timeText(const ASN1_TIME* time) {
    struct tm parts {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    char text[32];
    // With a four-digit year the text is 20 characters, well within the 32-byte buffer. An
    // unconvertible time yields an empty string instead.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The error of a certificate that failed verification; its format is part of ravlin.h.
Error untrustedError(const HandshakeState& state, X509* leaf, int code, const std::string& sha) {
    // The keys are always written in the same order. trustedSha256 is added only when a
    // fingerprint was pinned, and the same test chooses between the "changed" and "not trusted"
    // prefixes.
    std::string json = "{\"sha256\":";
    appendJsonString(json, sha);
    json += ",\"subject\":";
    appendJsonString(json, nameText(X509_get_subject_name(leaf)));
    json += ",\"issuer\":";
    appendJsonString(json, nameText(X509_get_issuer_name(leaf)));
    json += ",\"notBefore\":";
    appendJsonString(json, timeText(X509_get0_notBefore(leaf)));
    json += ",\"notAfter\":";
    appendJsonString(json, timeText(X509_get0_notAfter(leaf)));
    json += ",\"host\":";
    appendJsonString(json, state.host);
    json += ",\"reason\":";
    appendJsonString(json, X509_verify_cert_error_string(code));
    json += ",\"code\":" + std::to_string(code);
    if (!state.trustedSha256.empty()) {
        json += ",\"trustedSha256\":";
        appendJsonString(json, state.trustedSha256);
    }
    json += '}';
    const std::string_view prefix =
        state.trustedSha256.empty() ? kCertNotTrustedPrefix : kCertChangedPrefix;
    return Error::Certificate(std::string(prefix) + json);
}

// Replaces OpenSSL's chain check so that the hook sees the peer's certificates and the
// verified chain, and so that a client without verification still consults the hook.
int verifyCertificates(X509_STORE_CTX* storeCtx, void*) {
    // The SSL object is found through the store context's ex-data. Without a HandshakeState, 0 is
    // returned, which rejects the peer.
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* state = ssl != nullptr ? static_cast<HandshakeState*>(SSL_get_ex_data(ssl, 0)) : nullptr;
    if (state == nullptr)
        return 0;
    std::vector<std::vector<std::string>> chains;
    if (state->verifyChain) {
        // Only a successful chain verification contributes a chain. The hook therefore receives at
        // most one chain, and none when verification is off or was overridden by a pinned
        // fingerprint.
        if (X509_verify_cert(storeCtx) == 1) {
            chains.push_back(derOfStack(X509_STORE_CTX_get0_chain(storeCtx)));
        } else {
            X509* leaf = X509_STORE_CTX_get0_cert(storeCtx);
            const std::string sha = CertificateSha256(leaf);
            // The peer is rejected when no fingerprint is pinned, or when the leaf's digest
            // differs from the pinned one. In either case the JSON error is kept for TlsStart.
            if (state->trustedSha256.empty() || sha != state->trustedSha256) {
                state->hookError =
                    untrustedError(*state, leaf, X509_STORE_CTX_get_error(storeCtx), sha);
                return 0;
            }
            // The user trusts this very certificate; no chain was verified.
            X509_STORE_CTX_set_error(storeCtx, X509_V_OK);
        }
    }
    if (state->verifyPeer) {
        // When the untrusted stack is empty, only the leaf certificate is passed to the hook, so
        // the hook always receives at least one entry.
        STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(storeCtx);
        std::vector<std::string> peer = derOfStack(untrusted);
        if (peer.empty())
            peer.push_back(derOf(X509_STORE_CTX_get0_cert(storeCtx)));
        Status verdict = state->verifyPeer(peer, chains);
        if (!verdict) {
            state->hookError = verdict.error();
            // An application-verification error is set so that OpenSSL's verify result also
            // records the rejection, while the hook's own error stays in hookError.
            X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
    }
    return 1;
}

// Called by OpenSSL for each new client session. Returning 1 tells OpenSSL the reference now
// belongs to the cache; returning 0 without a cache leaves the reference with OpenSSL.
int storeNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* state = static_cast<HandshakeState*>(SSL_get_ex_data(ssl, 0));
    if (state == nullptr || !state->cache)
        return 0;
    state->cache->Put(state->cacheKey, AdoptTlsSession(session));
    return 1;  // the cache took the reference
}

void log(MyLogger* logger, LogLevel level, const std::string& text) {
    if (logger != nullptr && logger->Enabled(level))
        logger->Log(level, text);
}

// The error is logged at error level and returned unchanged, so callers can log and return in one
// step.
Status fail(MyLogger* logger, Error e) {
    log(logger, LogLevel::kError, "Start TLS failed with error: " + e.text());
    return e;
}

// The context of the connection's session cache when it fits the settings, else a new one
// that the cache keeps for the next handshake.
Result<std::shared_ptr<TlsContext>> clientContext(const TlsConfigs& configs) {
    // The cache holds a single context. A connection whose versions or certificate differ builds a
    // new one and replaces the cached one. For example, alternating between two VersionMax values
    // rebuilds the context on every switch.
    TlsClientContextKey key{configs.VersionMin, configs.VersionMax, configs.PrivateCert};
    TlsSessionCache* cache = configs.SessionCache.get();
    if (cache != nullptr) {
        if (auto shared = cache->ClientContext(key))
            return shared;
    }
    auto made = TlsContext::Make(configs);
    if (made && cache != nullptr)
        cache->SetClientContext(std::move(key), made.value());
    return made;
}

// A new SSL object for the role of args.configs, with the state its callbacks use.
Result<std::pair<std::unique_ptr<SSL, decltype(&SSL_free)>, std::shared_ptr<HandshakeState>>>
prepareSsl(const TlsStartArgs& args) {
    const TlsConfigs& configs = *args.configs;
    std::shared_ptr<TlsContext> context = args.context;
    // In the client role args.context is never used, and the client context comes through the
    // session cache. In the server role a new context is made only when none was passed.
    if (!context || configs.IsClient) {
        auto made = configs.IsClient ? clientContext(configs) : TlsContext::Make(configs);
        if (!made)
            return made.error();
        context = made.value();
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context->get()), &SSL_free);
    if (!ssl)
        return Error("tls: " + sslError());
    auto state = std::make_shared<HandshakeState>();
    state->verifyPeer = args.verifyPeer;
    // Only a raw pointer is stored. The shared_ptr returned alongside it must outlive the SSL
    // object, or the callbacks would read freed state.
    SSL_set_ex_data(ssl.get(), 0, state.get());

    if (configs.IsClient) {
        SSL_set_connect_state(ssl.get());
        SSL_set_msg_callback(ssl.get(), &recordFirstHeader);
        std::string serverName = configs.ServerName.empty() ? args.remoteHost : configs.ServerName;
        // SNI is sent only for a host name, since SNI carries names rather than IP literals. An IP
        // address is instead checked against the certificate's IP entries below.
        bool isIP = ParseIP(serverName);
        if (!serverName.empty() && !isIP)
            SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(serverName.c_str()));
        state->verifyChain = !configs.InsecureSkipVerify;
        state->trustedSha256 = NormalizeSha256Fingerprint(args.trustedSha256);
        state->host = serverName;
        if (state->verifyChain) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
            // With this flag, wildcards that cover only part of a label (such as "w*" in a name)
            // are not accepted when matching the host.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            int ok = isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0);
            if (ok != 1)
                return Error("tls: invalid server name '" + serverName + "'");
        }
        // Sessions are stored and looked up under the server name actually used. A later
        // connection to the same name can then resume the session that storeNewSession saved.
        if (configs.SessionResumption && configs.SessionCache) {
            state->cache = configs.SessionCache;
            state->cacheKey = serverName;
            if (TlsSession previous = configs.SessionCache->Get(serverName))
                SSL_set_session(ssl.get(), previous.get());
        }
    } else {
        SSL_set_accept_state(ssl.get());
    }

    return std::make_pair(std::move(ssl), std::move(state));
}

}  // namespace

TlsContext::~TlsContext() {
    SSL_CTX_free(_ctx);
}

Result<std::shared_ptr<TlsContext>> TlsContext::Make(const TlsConfigs& configs) {
    // A server context cannot be built without its own certificate.
    if (!configs.IsClient && !configs.PrivateCert)
        return Error(std::string(kNoCertificate));
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(configs.IsClient ? TLS_client_method() : TLS_server_method());
    if (raw == nullptr)
        return Error("tls: " + sslError());
    // The context is wrapped right away, so each failure return below frees it.
    std::shared_ptr<TlsContext> ctx(new TlsContext(raw));
    // Versions are given as wire values, for example 0x0301 for TLS 1.0 up to 0x0303 for TLS 1.2.
    // OpenSSL refuses values it does not know.
    if (SSL_CTX_set_min_proto_version(raw, configs.VersionMin) != 1 ||
        SSL_CTX_set_max_proto_version(raw, configs.VersionMax) != 1)
        return Error("tls: unsupported protocol versions");
    // Servers that drop the data connection without close_notify end a transfer normally.
    SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // Writes may complete partly, and a retried write may pass the same data from a different
    // buffer address without failing.
    SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (const TlsCertificate* own = configs.PrivateCert.get()) {
        if (SSL_CTX_use_certificate(raw, own->Certificate()) != 1 ||
            SSL_CTX_use_PrivateKey(raw, own->PrivateKey()) != 1)
            return Error("tls: failed to use the certificate: " + sslError());
        STACK_OF(X509)* chain = own->Chain();
        for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
            // Intermediates are added in the order the certificate file listed them, after the
            // leaf and key are set.
            if (SSL_CTX_add1_chain_cert(raw, sk_X509_value(chain, i)) != 1)
                return Error("tls: failed to use the certificate chain: " + sslError());
        }
    }
    // The verification callback runs in both roles, so the hook is consulted in server mode too
    // whenever a client certificate is verified.
    SSL_CTX_set_cert_verify_callback(raw, &verifyCertificates, nullptr);
    if (configs.IsClient) {
        // Honours SSL_CERT_FILE and SSL_CERT_DIR, so a custom trust store can be supplied.
        SSL_CTX_set_default_verify_paths(raw);
        SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
        // Sessions are not kept in the context's internal store. They reach the connection's
        // TlsSessionCache only through storeNewSession.
        SSL_CTX_set_session_cache_mode(raw,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(raw, &storeNewSession);
    } else {
        static constexpr unsigned char kSessionContext[] = "mynet";
        // A server context needs a session ID context before it can resume sessions. The length
        // excludes the string's terminating zero.
        SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1);
        SSL_CTX_set_verify(raw,
                           configs.ClientAuth ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                              : SSL_VERIFY_NONE,
                           nullptr);
    }
    // Leftover errors, for example from loading the default trust paths, are cleared so that later
    // sslError calls do not report them.
    ERR_clear_error();
    return ctx;
}

Status TlsStart(Stream* stream, const TlsStartArgs& args) {
    if (stream == nullptr)
        return Error("TCP not connected");
    // An existing TLS stream returns success without touching the settings or the SSL object.
    if (stream->IsTls())
        return {};
    TlsConfigs& configs = *args.configs;
    if (!configs.IsClient && !configs.PrivateCert)
        return fail(args.logger, Error(std::string(kNoCertificate)));
    // The server's client authentication relies on the hook, so it is refused before any OpenSSL
    // object is created.
    if (!configs.IsClient && configs.ClientAuth && !args.verifyPeer)
        return fail(args.logger, Error(std::string(kHookMissing)));

    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
    std::shared_ptr<HandshakeState> state;
    // A handshake begun earlier continues with its own SSL object and state. That state, including
    // its hook and pinned fingerprint, comes from the first call, not from args here.
    if (Stream::BegunHandshake begun = stream->TakeBegunHandshake(); begun.ssl != nullptr) {
        ssl.reset(begun.ssl);
        state = std::static_pointer_cast<HandshakeState>(std::move(begun.tlsState));
    } else {
        auto prepared = prepareSsl(args);
        if (!prepared)
            return fail(args.logger, prepared.error());
        std::tie(ssl, state) = std::move(prepared).value();
    }
    // Ownership of the SSL object and its state passes to the stream, which will finish the
    // handshake in a later TlsStart.
    if (args.firstFlightOnly) {
        if (!configs.IsClient)
            return Error("tls: only a client speaks first");
        Status begun = stream->BeginHandshake(ssl.release(), std::move(state));
        if (!begun)
            log(args.logger, LogLevel::kDebug, "Early TLS hello failed: " + begun.error().text());
        return begun;
    }

    // The error queue is cleared so that reasons read after a failure belong to this handshake.
    ERR_clear_error();
    Status done = stream->Handshake(ssl.get(), state, args.deadline, args.cancel);
    if (!done) {
        // An error set by the verification callback is the most precise cause, so it is reported
        // first.
        if (state->hookError) {
            Error refused = *state->hookError;
            if (refused.isCertificate())
                refused = refused.withCause(myutils::ErrorCause::kCertificate);
            return fail(args.logger, refused.withStep(myutils::ErrorStep::kTls));
        }
        long verify = SSL_get_verify_result(ssl.get());
        // The verify result is consulted only for non-network failures, since a dropped connection
        // after verification would otherwise be reported as a certificate error.
        if (!done.error().isNetwork() && verify != X509_V_OK)
            return fail(args.logger, Error(std::string("tls: failed to verify certificate: ") +
                                           X509_verify_cert_error_string(verify))
                                         .withCause(myutils::ErrorCause::kCertificate)
                                         .withStep(myutils::ErrorStep::kTls));
        return fail(
            args.logger,
            handshakeFailure(*state, done.error(), args.cancel).withStep(myutils::ErrorStep::kTls));
    }
    ssl.release();  // owned by the stream now
    // The chain hook refers to the caller's objects; nothing may call it after this point.
    state->verifyPeer = nullptr;
    // Marking the settings as TLS-enabled only after success lets callers read TLSEnabled as "this
    // connection is encrypted".
    configs.TLSEnabled = true;
    log(args.logger, LogLevel::kDebug, "Start TLS successfully");
    return {};
}

}  // namespace mynet
