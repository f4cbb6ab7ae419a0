/*
 * Wraps a sockaddr_storage holding either an IPv4 or an IPv6 endpoint, with _length recording
 * which structure was filled and 0 meaning no address. Addresses are built from socket structures,
 * IP literals or the wildcard, and every accessor branches on the stored family, giving empty
 * text, port 0 or no bytes for an empty Address. ResolveTCPAddr takes literals directly, gives the
 * wildcard for an empty host, and otherwise asks the system resolver and keeps its first IPv4 or
 * IPv6 answer.
 */
#include "mynet/Address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace mynet {

namespace {

// True when the first 12 bytes match the IPv4-mapped prefix, so the last 4 bytes hold the IPv4
// address.
bool isMappedV4(const in6_addr& a) {
    static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

// A length shorter than the family's full structure is refused rather than read past; only that
// structure's own size is copied into _storage.
std::optional<Address> Address::FromSockaddr(const sockaddr* sa, socklen_t len) {
    if (sa == nullptr)
        return std::nullopt;
    Address a;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&a._storage, sa, sizeof(sockaddr_in));
        a._length = sizeof(sockaddr_in);
        return a;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&a._storage, sa, sizeof(sockaddr_in6));
        a._length = sizeof(sockaddr_in6);
        return a;
    }
    return std::nullopt;
}

std::optional<Address> Address::FromIP(std::string_view ip, uint16_t port) {
    std::string text(ip);
    Address a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a._storage);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a._length = sizeof(sockaddr_in);
        return a;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a._storage);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a._length = sizeof(sockaddr_in6);
        return a;
    }
    return std::nullopt;
}

Address Address::Any(int family, uint16_t port) {
    Address a;
    // Any family other than AF_INET6 gives the IPv4 wildcard.
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a._storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        v6->sin6_port = htons(port);
        a._length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a._storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        v4->sin_port = htons(port);
        a._length = sizeof(sockaddr_in);
    }
    a._printWithoutHost = true;
    return a;
}

// For an empty Address neither branch runs and the zeroed buffer yields "".
std::string Address::IP() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (Family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&_storage);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    } else if (Family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&_storage);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    return text;
}

// 0 for an empty Address, and SetPort leaves such an Address untouched.
uint16_t Address::Port() const {
    if (Family() == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&_storage)->sin_port);
    if (Family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&_storage)->sin6_port);
    return 0;
}

void Address::SetPort(uint16_t port) {
    if (Family() == AF_INET)
        reinterpret_cast<sockaddr_in*>(&_storage)->sin_port = htons(port);
    else if (Family() == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&_storage)->sin6_port = htons(port);
}

std::string Address::ToString() const {
    std::string port = std::to_string(Port());
    // Appending, rather than "literal" + string, also keeps g++ 12's -Wrestrict quiet at -O3.
    std::string text;
    if (!_printWithoutHost)
        text = Family() == AF_INET6 ? std::string("[").append(IP()).append("]") : IP();
    return text.append(":").append(port);
}

std::string Address::IPBytes() const {
    if (Family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&_storage);
        return std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
    }
    if (Family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&_storage);
        const auto* bytes = reinterpret_cast<const char*>(v6->sin6_addr.s6_addr);
        if (isMappedV4(v6->sin6_addr))
            return std::string(bytes + 12, 4);
        return std::string(bytes, 16);
    }
    return {};
}

bool Address::IsUnspecified() const {
    std::string bytes = IPBytes();
    return !bytes.empty() && bytes.find_first_not_of('\0') == std::string::npos;
}

bool ParseIP(std::string_view text, std::string* bytes) {
    auto a = Address::FromIP(text, 0);
    if (!a)
        return false;
    if (bytes != nullptr)
        *bytes = a->IPBytes();
    return true;
}

myutils::Result<Address> ResolveTCPAddr(std::string& network, const std::string& host,
                                        int64_t port) {
    // Checked on the 64-bit value before narrowing, so 65536 is refused instead of wrapping to 0.
    if (port < 0 || port > 65535)
        return myutils::Error("invalid port " + std::to_string(port));
    auto p = static_cast<uint16_t>(port);
    if (auto literal = Address::FromIP(host, p)) {
        bool fourBytes = literal->IPBytes().size() == 4;
        network = (fourBytes && host.find(':') == std::string::npos) ? "tcp4" : "tcp6";
        return *literal;
    }
    int family = AF_UNSPEC;
    if (network == "tcp4")
        family = AF_INET;
    else if (network == "tcp6")
        family = AF_INET6;
    else if (network != "tcp")
        return myutils::Error("unknown network " + network);
    // "tcp6" gives the IPv6 wildcard, "tcp" and "tcp4" the IPv4 one.
    if (host.empty())
        return Address::Any(family == AF_INET6 ? AF_INET6 : AF_INET, p);

    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // Frees the answer list on every return below; a null list is not passed to freeaddrinfo.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    std::string context = "lookup " + host;
    if (rc != 0) {
        // The not-found codes share one text, so callers see "lookup <host>: no such host"
        // whichever of them the resolver returned.
        std::string detail = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY
                                 ? "no such host"
                                 : gai_strerror(rc);
        return myutils::Error::Network(context + ": " + detail);
    }
    // No service was asked for, so the port is set here on the first IPv4 or IPv6 entry in
    // resolver order; a list with neither ends as no such host.
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        auto a = Address::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
        if (!a)
            continue;
        a->SetPort(p);
        return *a;
    }
    return myutils::Error::Network(context + ": no such host");
}

}  // namespace mynet
