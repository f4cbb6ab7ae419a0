#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "myutils/Mutex.h"

struct ssl_session_st;

namespace mynet {

class TlsCertificate;
class TlsContext;

// A resumable TLS session; the pointer keeps one reference of the OpenSSL session.
using TlsSession = std::shared_ptr<ssl_session_st>;

// Takes over one reference of session (as returned by SSL_get1_session); null stays null.
TlsSession AdoptTlsSession(ssl_session_st* session);

// What a client context depends on; connections that agree on it can share one context.
struct TlsClientContextKey {
    uint16_t versionMin = 0;
    uint16_t versionMax = 0;
    // Held, so that no other certificate can take its address while the key exists.
    std::shared_ptr<const TlsCertificate> certificate;
    bool operator==(const TlsClientContextKey&) const = default;
};

// Client sessions keyed by server name, least recently used dropped first. Shared between a
// control connection and its data connections, so every member is thread-safe.
class TlsSessionCache {
  public:
    explicit TlsSessionCache(size_t capacity);

    // The session stored under key, or null; marks it most recently used.
    TlsSession Get(const std::string& key);
    // Stores session under key as most recently used (null removes the entry), dropping the
    // least recently used entry when the cache is full.
    void Put(const std::string& key, TlsSession session);
    size_t Size() const;
    size_t Capacity() const { return _capacity; }

    // The client context connections of this cache use for key, or null. Building a context
    // loads the whole trust store, which cost more than a resumed handshake; a control
    // connection and its data connections share one instead.
    std::shared_ptr<TlsContext> ClientContext(const TlsClientContextKey& key) const;
    void SetClientContext(TlsClientContextKey key, std::shared_ptr<TlsContext> context);

  private:
    using Entry = std::pair<std::string, TlsSession>;
    const size_t _capacity;
    mutable myutils::Mutex _mutex;
    std::list<Entry> _order GUARDED_BY(_mutex);  // front is most recently used
    std::unordered_map<std::string, std::list<Entry>::iterator> _index GUARDED_BY(_mutex);
    TlsClientContextKey _clientContextKey GUARDED_BY(_mutex);
    std::shared_ptr<TlsContext> _clientContext GUARDED_BY(_mutex);
};

// A new cache holding at most capacity sessions (64 when 0).
std::shared_ptr<TlsSessionCache> NewLRUClientSessionCache(size_t capacity = 64);

}  // namespace mynet
