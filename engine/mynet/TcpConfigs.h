#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mynet {

// Socket settings of one connection or listener. Durations are kept in milliseconds so that
// callers can ask for short waits (a 5 ms reply poll); a time-out of 0 means no limit.
struct TcpConfigs {
    std::string RemoteHost;
    int64_t RemotePort = 0;
    std::string LocalHost;  // empty binds any address
    int64_t LocalPort = 0;  // 0 lets the system choose
    // "tcp4" or "tcp6"; rewritten when RemoteHost or LocalHost is an IP literal.
    std::string Network = "tcp4";
    std::chrono::milliseconds IdleTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds SendTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds RecvTimeout{std::chrono::seconds(60)};
    // Budget for dialling, the proxy handshake and the TLS handshake of one connect.
    std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(5)};
    // Socket buffer sizes; 0 leaves them to the kernel, which grows a connection's window
    // with its bandwidth-delay product. A fixed size switches that growth off and caps a
    // transfer at about the size per round trip (192 KiB: some 10 MB/s at 20 ms and 3 MB/s
    // at 60 ms, whatever the link).
    int64_t InBufSize = 0;
    int64_t OutBufSize = 0;
    int64_t MaxReadSpeed = 0;  // bytes per second; 0 = no limit
    int64_t MaxWriteSpeed = 0;
    bool ReusePort = false;  // SO_REUSEADDR before binding
};

// Client defaults with the peer filled in.
inline TcpConfigs NewTcpConfigs(std::string host, int64_t port) {
    TcpConfigs c;
    c.RemoteHost = std::move(host);
    c.RemotePort = port;
    return c;
}

// Listener defaults: small socket buffers for the accepted connections.
inline TcpConfigs NewListenerTcpConfigs() {
    TcpConfigs c;
    c.InBufSize = 4096;
    c.OutBufSize = 4096;
    return c;
}

}  // namespace mynet
