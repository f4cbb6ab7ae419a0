#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mynet/TlsCertificate.h"
#include "mynet/TlsSessionCache.h"

namespace mynet {

// TLS settings of one connection or listener. A listener's record is copied to each accepted
// connection; the copies share SessionCache (a pointer), never duplicate it.
struct TlsConfigs {
    // Handshake right after the TCP connection is up; also set by every successful handshake.
    bool TLSEnabled = false;
    bool IsClient = true;
    // Own certificate: required in the server role, offered as client certificate otherwise.
    std::shared_ptr<const TlsCertificate> PrivateCert;
    bool ClientAuth = false;          // server role: demand a client certificate
    bool InsecureSkipVerify = false;  // client role: accept any certificate and host name
    std::string ServerName;           // client role; empty means the remote host
    uint16_t VersionMin = 0x0301;     // TLS 1.0
    uint16_t VersionMax = 0x0303;     // TLS 1.2
    bool SessionResumption = false;   // client role: resume through SessionCache
    std::shared_ptr<TlsSessionCache> SessionCache;
};

// Defaults for the given role, with a new least-recently-used cache of 64 sessions.
inline TlsConfigs NewTlsConfigs(bool isClient) {
    TlsConfigs c;
    c.IsClient = isClient;
    c.SessionCache = NewLRUClientSessionCache(64);
    return c;
}

}  // namespace mynet
