#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mynet/Socket.h"
#include "myutils/Error.h"

namespace mynet {

class MyLogger;
class Stream;

// How a connection reaches its peer; Type 0 connects directly.
struct Proxy {
    static constexpr int64_t kNone = 0;
    static constexpr int64_t kSocks4 = 1;
    static constexpr int64_t kSocks4a = 2;
    static constexpr int64_t kSocks5 = 3;
    static constexpr int64_t kHttp = 4;

    std::string UserName;  // SOCKS5 user, HTTP Basic user; empty for none
    std::string Password;
    std::string Host;  // host name or IP literal
    int64_t Port = 0;
    int64_t Type = kNone;

    // "(Socks5)10.0.0.2:1080"; the type name is empty for unknown types. Never shows the
    // password.
    std::string String() const;
    // "socks5 127.0.0.1:1080", "http [::1]:3128": how errors name the proxy; empty for a
    // direct connection. Never shows the password.
    std::string Describe() const;
};

// "host:port", with the host in brackets when it is an IPv6 literal.
std::string HostPort(const std::string& host, int64_t port);

// Connects to proxy within deadline (bound to local when given), then runs the handshake of
// its type for host:port. Types other than 1 to 4 return the proxy socket without a
// handshake. cancel aborts the connect and the handshake from another thread.
myutils::Result<std::unique_ptr<Stream>> proxyConnect(Deadline deadline, const Canceller* cancel,
                                                      const Address* local, const std::string& host,
                                                      int64_t port, const Proxy& proxy,
                                                      MyLogger* logger);

// The handshakes on a socket already connected to the proxy. Their own refusals are not
// network errors; errors of the socket are. Each reads exactly the proxy's answer, so bytes
// the target sends right after it stay in the stream.
myutils::Status connectSOCKS4(Stream& stream, const Proxy& proxy, const std::string& host,
                              int64_t port, MyLogger* logger, bool socks4a, Deadline deadline);
myutils::Status connectSOCKS5(Stream& stream, const Proxy& proxy, const std::string& host,
                              int64_t port, MyLogger* logger, Deadline deadline);
myutils::Status connectHTTPTunnel(Stream& stream, const Proxy& proxy, const std::string& host,
                                  int64_t port, MyLogger* logger, Deadline deadline);

}  // namespace mynet
