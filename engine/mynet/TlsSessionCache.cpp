/*
 * Keeps client TLS sessions in a least-recently-used cache and stores one shared client context
 * along with its key. A list ordered from most to least recently used owns the entries, and a hash
 * map from key to list iterator finds them. Every member takes the one mutex, so several
 * connections can use the cache at the same time.
 */
#include "mynet/TlsSessionCache.h"

#include <openssl/ssl.h>

#include "mynet/TlsCertificate.h"
#include "mynet/TlsHandshake.h"

namespace mynet {

TlsSession AdoptTlsSession(ssl_session_st* session) {
    if (session == nullptr)
        return nullptr;
    // The deleter releases exactly the one reference adopted, once the last copy of the shared
    // pointer goes away.
    return TlsSession(session, [](ssl_session_st* s) { SSL_SESSION_free(s); });
}

// A capacity of 0 is treated as 64, so the cache can always hold at least one session.
TlsSessionCache::TlsSessionCache(size_t capacity) : _capacity(capacity == 0 ? 64 : capacity) {}

TlsSession TlsSessionCache::Get(const std::string& key) {
    myutils::MutexLock lock(_mutex);
    auto it = _index.find(key);
    if (it == _index.end())
        return nullptr;
    // splice moves the node to the front without invalidating the iterators stored in _index. The
    // returned copy keeps the session alive even after a later eviction.
    _order.splice(_order.begin(), _order, it->second);
    return it->second->second;
}

void TlsSessionCache::Put(const std::string& key, TlsSession session) {
    myutils::MutexLock lock(_mutex);
    auto it = _index.find(key);
    if (it != _index.end()) {
        // A null session removes an existing entry. For a key that is not present, a null session
        // is ignored below.
        if (!session) {
            _order.erase(it->second);
            _index.erase(it);
            return;
        }
        it->second->second = std::move(session);
        _order.splice(_order.begin(), _order, it->second);
        return;
    }
    if (!session)
        return;
    // With capacity 2 holding B (most recent) and A, storing C evicts A and leaves C, B.
    if (_order.size() >= _capacity) {
        _index.erase(_order.back().first);
        _order.pop_back();
    }
    _order.emplace_front(key, std::move(session));
    _index[key] = _order.begin();
}

std::shared_ptr<TlsContext> TlsSessionCache::ClientContext(const TlsClientContextKey& key) const {
    myutils::MutexLock lock(_mutex);
    // The whole key is compared, including the certificate by pointer identity, so a different
    // certificate object never matches.
    return key == _clientContextKey ? _clientContext : nullptr;
}

void TlsSessionCache::SetClientContext(TlsClientContextKey key,
                                       std::shared_ptr<TlsContext> context) {
    myutils::MutexLock lock(_mutex);
    _clientContextKey = std::move(key);
    _clientContext = std::move(context);
}

size_t TlsSessionCache::Size() const {
    myutils::MutexLock lock(_mutex);
    return _order.size();
}

std::shared_ptr<TlsSessionCache> NewLRUClientSessionCache(size_t capacity) {
    return std::make_shared<TlsSessionCache>(capacity);
}

}  // namespace mynet
