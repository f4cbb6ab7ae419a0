/*
 * Opens a TCP connection through a proxy. proxyConnect resolves and dials the proxy, then runs the
 * SOCKS4/4a, SOCKS5 or HTTP CONNECT handshake that the proxy's Type selects. Each handshake writes
 * its request and reads exactly the proxy's answer. Failures carry an ErrorCause so callers can
 * tell an unreachable proxy from refused credentials or a refused target. The caller's Canceller
 * is attached to the stream only for the length of the handshake.
 */
#include "mynet/Proxy.h"

#include <openssl/evp.h>

#include <vector>

#include "mynet/Address.h"
#include "mynet/MyLogger.h"
#include "mynet/Stream.h"

namespace mynet {

using myutils::Error;
using myutils::Result;
using myutils::Status;

namespace {

// Limit on the HTTP answer headers. If this many bytes arrive without the blank line, the answer
// counts as a refusal.
constexpr size_t kMaxHttpAnswer = 8192;

// Does nothing when no logger was given.
void log(MyLogger* logger, LogLevel level, const std::string& text) {
    if (logger != nullptr && logger->Enabled(level))
        logger->Log(level, text);
}

// Turns the write's result into a Status and keeps only its error.
Status writeAll(Stream& stream, const std::string& bytes, Deadline deadline) {
    auto w = stream.Write(bytes.data(), bytes.size(), deadline);
    if (!w)
        return w.error();
    return {};
}

// Reads exactly size bytes; *got tells how many arrived before a failure.
Status readFull(Stream& stream, unsigned char* buf, size_t size, Deadline deadline, size_t* got) {
    *got = 0;
    // *got is updated after every partial read, so a caller still knows how many bytes arrived
    // when a later read fails. socks5ReadReply and connectSOCKS4 use that count.
    while (*got < size) {
        auto r = stream.Read(reinterpret_cast<char*>(buf) + *got, size - *got, deadline);
        if (!r)
            return r.error();
        *got += r.value();
    }
    return {};
}

// The port goes in network byte order: 1080 (0x0438) becomes the bytes 0x04, 0x38.
void appendPort(std::string& out, int64_t port) {
    out += static_cast<char>((port >> 8) & 0xff);
    out += static_cast<char>(port & 0xff);
}

// SOCKS length fields are a single byte, so longer values cannot be encoded.
Status checkLength(const std::string& what, const std::string& value) {
    if (value.size() > 255)
        return Error("socks: " + what + " is longer than 255 bytes");
    return {};
}

// EVP_EncodeBlock writes 4 characters per started 3 input bytes, plus a terminating NUL, which is
// the +1. It returns the length without that NUL. For example, "ab:cd" (5 bytes) needs 8
// characters and a 9-byte buffer.
std::string base64(const std::string& in) {
    std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

// User name/password authentication (RFC 1929).
Status socks5Authenticate(Stream& stream, const Proxy& proxy, Deadline deadline) {
    // Layout: sub-negotiation version 1, then a length-prefixed user name and a length-prefixed
    // password. connectSOCKS5 has already checked that both fit a one-byte length.
    std::string auth("\x01", 1);
    auth += static_cast<char>(proxy.UserName.size());
    auth += proxy.UserName;
    auth += static_cast<char>(proxy.Password.size());
    auth += proxy.Password;
    if (auto s = writeAll(stream, auth, deadline); !s)
        return s;
    unsigned char answer[2];
    size_t got = 0;
    if (auto s = readFull(stream, answer, 2, deadline, &got); !s)
        return s;
    // Only the status byte decides: 0 means accepted. The version byte in answer[0] is not
    // checked.
    if (answer[1] != 0)
        return Error("user '" + proxy.UserName + "' is not accepted")
            .withCause(myutils::ErrorCause::kProxyAuthFailed);
    return {};
}

// SOCKS5 method negotiation: offers "no authentication" and user name/password, and logs
// on when the proxy picks the latter.
Status socks5Greet(Stream& stream, const Proxy& proxy, Deadline deadline) {
    // Version 5, two methods offered: 0 (no authentication) and 2 (user name/password).
    if (auto s = writeAll(stream, std::string("\x05\x02\x00\x02", 4), deadline); !s)
        return s;
    unsigned char answer[2];
    size_t got = 0;
    if (auto s = readFull(stream, answer, 2, deadline, &got); !s)
        return s;
    // The proxy's chosen method is in answer[1]. A proxy that accepts neither offer answers 0xFF,
    // which is reported as 255.
    const int method = answer[1];
    if (method == 2)
        return socks5Authenticate(stream, proxy, deadline);
    if (method != 0) {
        // None of the ways to log on that we offer: the proxy wants another kind.
        return Error("failed to connect to the proxy: methods are not supported(" +
                     std::to_string(method) + ")")
            .withCause(myutils::ErrorCause::kProxyAuthFailed);
    }
    return {};
}

// The CONNECT request for host:port: an IPv4 or IPv6 address as such (an IPv4-mapped form
// written as IPv6 stays IPv6), anything else as a name the proxy resolves.
std::string socks5ConnectRequest(const std::string& host, int64_t port) {
    // Version 5, command 1 (CONNECT), reserved byte 0. The address type, address and port follow.
    std::string request("\x05\x01\x00", 3);
    std::string bytes;
    if (ParseIP(host, &bytes)) {
        if (bytes.size() == 4 && host.find(':') == std::string::npos) {
            request += '\x01';
        } else {
            if (bytes.size() == 4)
                bytes = std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) + bytes;
            request += '\x04';
        }
        request += bytes;
    } else {
        // Type 3, a one-byte length and then the name. connectSOCKS5 has already checked that the
        // name is at most 255 bytes.
        request += '\x03';
        request += static_cast<char>(host.size());
        request += host;
    }
    appendPort(request, port);
    return request;
}

// The reply to CONNECT. The bound address is read (and dropped) so the tunnel starts with the
// target's bytes.
Status socks5ReadReply(Stream& stream, Deadline deadline) {
    const Error refused =
        Error("failed to connect to the proxy").withCause(myutils::ErrorCause::kProxyRefusedTarget);
    unsigned char answer[258];
    size_t got = 0;
    // A reply whose version is not 5 or whose code is not 0 (success) is the proxy refusing the
    // target. Whenever fewer than two bytes arrived, that refusal is returned; the read's own
    // error is returned only after both bytes came.
    Status head = readFull(stream, answer, 2, deadline, &got);
    if (got < 2 || answer[0] != 5 || answer[1] != 0)
        return refused;
    if (!head)
        return head;
    // The reserved byte and the address type reuse the start of the buffer.
    if (auto s = readFull(stream, answer, 2, deadline, &got); !s)
        return s;
    size_t rest = 0;
    // Bytes left to read: IPv4 is 4 + 2 port bytes, IPv6 is 16 + 2, and a name is its length + 2.
    // The largest case, 255 + 2 = 257, fits the 258-byte buffer.
    switch (answer[1]) {
        case 1:
            rest = 4 + 2;
            break;
        case 4:
            rest = 16 + 2;
            break;
        case 3:
            if (auto s = readFull(stream, answer, 1, deadline, &got); !s)
                return s;
            // A name of length 11 leaves 13 bytes to read.
            rest = size_t{answer[0]} + 2;
            break;
        default:
            return refused;
    }
    // The bound address and port are read into the buffer and dropped.
    return readFull(stream, answer, rest, deadline, &got);
}

}  // namespace

std::string Proxy::String() const {
    std::string name;
    switch (Type) {
        case kSocks4:
            name = "Socks4";
            break;
        case kSocks4a:
            name = "Socks4a";
            break;
        case kSocks5:
            name = "Socks5";
            break;
        case kHttp:
            name = "Http";
            break;
        default:
            break;
    }
    return "(" + name + ")" + Host + ":" + std::to_string(Port);
}

// Any ':' is taken as an IPv6 literal: ("::1", 3128) gives "[::1]:3128".
std::string HostPort(const std::string& host, int64_t port) {
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::string Proxy::Describe() const {
    std::string name;
    switch (Type) {
        case kSocks4:
            name = "socks4";
            break;
        case kSocks4a:
            name = "socks4a";
            break;
        case kSocks5:
            name = "socks5";
            break;
        case kHttp:
            name = "http";
            break;
        default:
            // A direct connection (kNone) or any unknown type describes as empty.
            return {};
    }
    return name + " " + HostPort(Host, Port);
}

Result<std::unique_ptr<Stream>> proxyConnect(Deadline deadline, const Canceller* cancel,
                                             const Address* local, const std::string& host,
                                             int64_t port, const Proxy& proxy, MyLogger* logger) {
    log(logger, LogLevel::kInfo,
        "connect to the proxy " + proxy.Host + ":" + std::to_string(proxy.Port));
    std::string network = "tcp";
    auto proxyAddr = ResolveTCPAddr(network, proxy.Host, proxy.Port);
    if (!proxyAddr)
        return proxyAddr.error().withCause(myutils::ErrorCause::kProxyUnreachable);
    std::optional<Address> bindTo;
    if (local != nullptr && local->IsValid()) {
        bindTo = *local;
        // A wildcard bind follows the proxy's family so that IPv6 proxies stay reachable.
        if (local->IsUnspecified() && local->Family() != proxyAddr.value().Family())
            bindTo = Address::Any(proxyAddr.value().Family(), local->Port());
        if (local->IsUnspecified() && local->Port() == 0)
            bindTo.reset();
    }
    // false: SO_REUSEADDR is not set on the proxy socket.
    auto fd = DialTCP(proxyAddr.value(), bindTo ? &*bindTo : nullptr, false, deadline, cancel);
    if (!fd) {
        // A cancelled dial keeps its error without a cause, so cancelling is not reported as an
        // unreachable proxy.
        if (cancel != nullptr && cancel->Cancelled())
            return fd.error();
        return fd.error().withCause(myutils::ErrorCause::kProxyUnreachable);
    }
    auto stream = std::make_unique<Stream>(std::move(fd.value()));
    // cancel now also aborts the handshake's reads and writes. It is detached before returning, so
    // the stream handed back no longer watches it.
    stream->SetExtraCanceller(cancel);
    Status handshake;
    switch (proxy.Type) {
        case Proxy::kSocks4:
        case Proxy::kSocks4a:
            handshake = connectSOCKS4(*stream, proxy, host, port, logger,
                                      proxy.Type == Proxy::kSocks4a, deadline);
            break;
        case Proxy::kSocks5:
            handshake = connectSOCKS5(*stream, proxy, host, port, logger, deadline);
            break;
        case Proxy::kHttp:
            handshake = connectHTTPTunnel(*stream, proxy, host, port, logger, deadline);
            break;
        default:
            // Unknown types leave handshake as a default (successful) Status, so the bare proxy
            // socket is returned.
            break;
    }
    stream->SetExtraCanceller(nullptr);
    if (!handshake) {
        (void)stream->Close();
        // The proxy went away or fell silent in the middle of its own handshake.
        if (handshake.error().isNetwork() && (cancel == nullptr || !cancel->Cancelled()))
            return handshake.error().withCauseIfUnknown(myutils::ErrorCause::kProxyUnreachable);
        return handshake.error();
    }
    // A cancel that lands just after a successful handshake still discards the connection, with
    // the same text a cancelled dial gives.
    if (cancel != nullptr && cancel->Cancelled()) {
        (void)stream->Close();
        return Error::Network("dial tcp " + proxy.Host + ":" + std::to_string(proxy.Port) +
                              ": operation was canceled");
    }
    return stream;
}

Status connectSOCKS5(Stream& stream, const Proxy& proxy, const std::string& host, int64_t port,
                     MyLogger* logger, Deadline deadline) {
    // All lengths are checked before any byte is sent, so an over-long value fails without talking
    // to the proxy.
    if (auto s = checkLength("user name", proxy.UserName); !s)
        return s;
    if (auto s = checkLength("password", proxy.Password); !s)
        return s;
    if (auto s = checkLength("host name", host); !s)
        return s;
    if (auto s = socks5Greet(stream, proxy, deadline); !s)
        return s;
    if (auto s = writeAll(stream, socks5ConnectRequest(host, port), deadline); !s)
        return s;
    if (auto s = socks5ReadReply(stream, deadline); !s)
        return s;
    log(logger, LogLevel::kInfo, "connect to the SOCKS5 proxy successfully");
    return {};
}

Status connectSOCKS4(Stream& stream, const Proxy&, const std::string& host, int64_t port,
                     MyLogger* logger, bool socks4a, Deadline deadline) {
    std::string address;
    if (socks4a) {
        if (host.size() > 255)
            return Error("socks: host name is longer than 255 bytes");
        address = std::string("\0\0\0\1", 4);
    } else {
        // SOCKS4 carries only IPv4 addresses, whatever family reached the proxy.
        std::string network = "tcp4";
        // Resolves with "tcp4", so only IPv4 results are used.
        auto resolved = ResolveTCPAddr(network, host, port);
        std::string bytes = resolved ? resolved.value().IPBytes() : std::string();
        if (bytes.size() != 4)
            return Error("no IPv4 address found for host: " + host + ":" + std::to_string(port))
                .withCause(myutils::ErrorCause::kHostNotFound);
        address = bytes;
    }
    // Version 4, command 1 (CONNECT), the port, the address and then an empty, NUL-terminated user
    // id.
    std::string request("\x04\x01", 2);
    appendPort(request, port);
    request += address;
    request += '\0';
    if (socks4a) {
        request += host;
        request += '\0';
    }
    if (auto s = writeAll(stream, request, deadline); !s)
        return s;
    // The reply is always 8 bytes: a null byte, the status, then a port and an address that are
    // ignored.
    unsigned char answer[8];
    size_t got = 0;
    Status read = readFull(stream, answer, sizeof answer, deadline, &got);
    const auto refusedTarget = [](std::string text) {
        return Status(Error(std::move(text)).withCause(myutils::ErrorCause::kProxyRefusedTarget));
    };
    const auto refusedUser = [](std::string text) {
        return Status(Error(std::move(text)).withCause(myutils::ErrorCause::kProxyAuthFailed));
    };
    // Without the status byte, the outcome is the read's error.
    if (got < 2)
        return read ? refusedTarget("socks connection request failed, unknown error") : read;
    switch (answer[1]) {
        // Success (90) needs all 8 bytes; a short read returns its error instead. Refusal codes
        // are reported even when the read stopped early.
        case 90:
            if (!read)
                return read;
            log(logger, LogLevel::kInfo, "connect to the SOCKS4/A proxy successfully");
            return {};
        case 91:
            return refusedTarget("socks connection request rejected or failed");
        // SOCKS4 knows its users through identd only: 92 and 93 are its refused log-ons.
        case 92:
            return refusedUser(
                "socks connection request rejected because SOCKS server cannot connect to "
                "identd on the client");
        case 93:
            return refusedUser(
                "socks connection request rejected because the client program and identd "
                "report different user-ids");
        default:
            return refusedTarget("socks connection request failed, unknown error");
    }
}

Status connectHTTPTunnel(Stream& stream, const Proxy& proxy, const std::string& host, int64_t port,
                         MyLogger* logger, Deadline deadline) {
    // An IPv6 literal needs brackets, or the proxy cannot tell the port from the address.
    std::string authority =
        host.find(':') != std::string::npos ? std::string("[").append(host).append("]") : host;
    authority.append(":").append(std::to_string(port));
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\n";
    // Basic credentials are sent when either field is set. User "u" with password "p" encodes
    // "u:p".
    if (!proxy.UserName.empty() || !proxy.Password.empty())
        request +=
            "Proxy-Authorization: Basic " + base64(proxy.UserName + ":" + proxy.Password) + "\r\n";
    request += "\r\n";
    if (auto s = writeAll(stream, request, deadline); !s)
        return s;

    // Byte by byte up to the blank line: the tunnel's first bytes must not be swallowed.
    std::string answer;
    Status read;
    // Stops at the blank line, at the size cap or at the first failed read.
    while (answer.size() < kMaxHttpAnswer && !answer.ends_with("\r\n\r\n")) {
        char c = 0;
        auto r = stream.Read(&c, 1, deadline);
        if (!r) {
            read = r.error();
            break;
        }
        answer += c;
    }
    size_t lineEnd = answer.find("\r\n");
    auto cause = myutils::ErrorCause::kProxyRefusedTarget;
    // A network failure before any full status line is returned as such. Any other incomplete
    // answer is treated as a refusal.
    if (!read && lineEnd == std::string::npos && read.error().isNetwork())
        return read;
    // A status counts only when the headers end with the blank line and the first line is not
    // empty.
    if (lineEnd != std::string::npos && lineEnd > 0 && answer.ends_with("\r\n\r\n")) {
        std::string statusLine = answer.substr(0, lineEnd);
        size_t first = statusLine.find(' ');
        if (first != std::string::npos) {
            // The code is the text between the first and second spaces. "HTTP/1.1 200 Connection
            // established" gives "200", and "HTTP/1.1 200" (no second space) gives "200" too.
            std::string code =
                statusLine.substr(first + 1, statusLine.find(' ', first + 1) - (first + 1));
            if (code == "200") {
                log(logger, LogLevel::kInfo, "connect to the HTTP proxy successfully");
                return {};
            }
            // 407 is the standard refusal of the credentials; some proxies answer 401.
            if (code == "407" || code == "401")
                cause = myutils::ErrorCause::kProxyAuthFailed;
        }
    }
    // The error quotes the whole answer once at least one line ended, otherwise nothing.
    return Error("failed to connect the HTTP proxy: " +
                 (lineEnd == std::string::npos ? std::string() : answer))
        .withCause(cause);
}

}  // namespace mynet
