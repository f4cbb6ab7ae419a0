#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct ssl_session_st;

namespace mynet {

// A resumable TLS session; the pointer keeps one reference of the OpenSSL session.
using TlsSession = std::shared_ptr<ssl_session_st>;

// Takes over one reference of session (as returned by SSL_get1_session); null stays null.
TlsSession AdoptTlsSession(ssl_session_st* session);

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

  private:
    using Entry = std::pair<std::string, TlsSession>;
    const size_t _capacity;
    mutable std::mutex _mutex;
    // State below is guarded by _mutex; front is most recently used.
    std::list<Entry> _order;
    std::unordered_map<std::string, std::list<Entry>::iterator> _index;
};

// A new cache holding at most capacity sessions (64 when 0).
std::shared_ptr<TlsSessionCache> NewLRUClientSessionCache(size_t capacity = 64);

}  // namespace mynet
