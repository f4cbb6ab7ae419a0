#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "myutils/Error.h"

namespace mynet {

// A resolved TCP endpoint: an IPv4 or IPv6 address and a port.
class Address {
  public:
    Address() = default;

    // The address of a socket API structure; none for families other than IPv4 and IPv6.
    static std::optional<Address> FromSockaddr(const sockaddr* sa, socklen_t len);
    // The address of an IP literal ("192.0.2.7", "::1"); none when the text is no literal.
    static std::optional<Address> FromIP(std::string_view ip, uint16_t port);
    // The wildcard address of family (AF_INET or AF_INET6) with port; prints as ":port".
    static Address Any(int family, uint16_t port);

    int Family() const { return _storage.ss_family; }
    const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(&_storage); }
    socklen_t Length() const { return _length; }
    bool IsValid() const { return _length != 0; }

    // The IP as text ("192.0.2.7", "::1"); IPv4-mapped addresses print in their IPv6 form.
    std::string IP() const;
    uint16_t Port() const;
    void SetPort(uint16_t port);
    // "192.0.2.7:21", "[::1]:21", or ":21" for a wildcard made by Any.
    std::string ToString() const;
    // 4 bytes for IPv4 and IPv4-mapped IPv6 addresses, 16 for other IPv6 addresses.
    std::string IPBytes() const;
    bool IsUnspecified() const;

  private:
    sockaddr_storage _storage{};
    socklen_t _length = 0;
    bool _printWithoutHost = false;
};

// Whether text is an IP literal; sets bytes to its 4-byte (IPv4 or IPv4-mapped) or 16-byte form.
bool ParseIP(std::string_view text, std::string* bytes = nullptr);

// Resolves host and port for network ("tcp4" IPv4 only, "tcp6" IPv6 only, "tcp" either).
// An IP literal is taken as it is and rewrites network to "tcp4" when it has a 4-byte form and
// no ':' in its text, "tcp6" otherwise. An empty host gives the wildcard address. Failures
// ("lookup ...") are network errors. Blocks in the system resolver; any thread.
myutils::Result<Address> ResolveTCPAddr(std::string& network, const std::string& host,
                                        int64_t port);

}  // namespace mynet
