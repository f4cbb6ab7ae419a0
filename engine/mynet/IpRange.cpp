/*
 * Parses address lists into canonical single IPs and byte-string ranges that IpRange::Contains
 * tests against, and keeps a lock-guarded map of blocked addresses with expiry instants.
 * BlockedIPMap remembers the earliest expiry so that lookups skip the purge scan until some entry
 * is due.
 */
#include "mynet/IpRange.h"

#include "mynet/Address.h"
#include "myutils/Text.h"

namespace mynet {

using myutils::Error;
using myutils::Result;

Result<IpRange> IpRange::Parse(const std::string& definition) {
    IpRange r;
    r._definition = definition;
    for (std::string_view itemView : myutils::SplitItems(definition, ",;")) {
        std::string item(itemView);
        size_t dash = item.find('-');
        // Singles are stored in IP()'s text form, so "::0:1" and "::1" land on the same key that
        // Contains looks up.
        if (dash == std::string::npos) {
            std::string bytes;
            if (!ParseIP(item, &bytes))
                return Error("invalid IP address '" + item + "'");
            auto canonical = Address::FromIP(item, 0);
            r._ips.insert(canonical->IP());
            continue;
        }
        // Ranges hold IPBytes forms in network order, so byte-string comparison follows numeric
        // order; the size check refuses mixing 4- and 16-byte forms, and from > to refuses a
        // reversed range.
        std::string from, to;
        if (!ParseIP(myutils::Trim(std::string_view(item).substr(0, dash)), &from) ||
            !ParseIP(myutils::Trim(std::string_view(item).substr(dash + 1)), &to) ||
            from.size() != to.size() || from > to)
            return Error("invalid IP range '" + item + "'");
        r._ranges.emplace_back(from, to);
    }
    return r;
}

bool IpRange::Contains(const std::string& ip) const {
    if (_definition.empty())
        return false;
    // Text that is no IP literal is matched only as written.
    auto a = Address::FromIP(ip, 0);
    if (!a)
        return _ips.count(ip) != 0;
    if (_ips.count(a->IP()) != 0 || _ips.count(ip) != 0)
        return true;
    std::string bytes = a->IPBytes();
    // An address is tested only against ranges of its own byte length.
    for (const auto& [from, to] : _ranges) {
        if (bytes.size() == from.size() && bytes >= from && bytes <= to)
            return true;
    }
    return false;
}

void BlockedIPMap::Block(const std::string& ip, TimePoint until) {
    myutils::MutexLock lock(_mutex);
    _until[ip] = until;
    // _earliest only moves earlier here; if an overwrite lengthens the earliest block, the purge
    // in IsBlocked recomputes it.
    if (!_earliest || until < *_earliest)
        _earliest = until;
}

bool BlockedIPMap::IsBlocked(const std::string& ip, TimePoint now) {
    myutils::MutexLock lock(_mutex);
    // The scan runs only once an expiry is due, and rebuilds _earliest from the surviving entries,
    // or leaves it empty when none survive.
    if (_earliest && *_earliest <= now) {
        _earliest.reset();
        for (auto it = _until.begin(); it != _until.end();) {
            if (it->second <= now) {
                it = _until.erase(it);
            } else {
                if (!_earliest || it->second < *_earliest)
                    _earliest = it->second;
                ++it;
            }
        }
    }
    auto it = _until.find(ip);
    // An entry expiring exactly at now counts as no longer blocked.
    return it != _until.end() && it->second > now;
}

size_t BlockedIPMap::Size() const {
    myutils::MutexLock lock(_mutex);
    return _until.size();
}

}  // namespace mynet
