#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "myutils/Error.h"
#include "myutils/Mutex.h"

namespace mynet {

// A list of addresses: single IPs and inclusive ranges.
class IpRange {
  public:
    // Parses items separated by "," or ";": an IP ("192.0.2.7", "::1") or a range of two
    // IPs of the same family joined by "-". Blank items are skipped; fails on anything else.
    static myutils::Result<IpRange> Parse(const std::string& definition);

    // Whether ip (text) is in the list; never for an empty definition.
    bool Contains(const std::string& ip) const;
    const std::string& Definition() const { return _definition; }

  private:
    std::string _definition;
    std::set<std::string> _ips;
    std::vector<std::pair<std::string, std::string>> _ranges;  // start and end address bytes
};

// Addresses refused until an expiry instant. Thread-safe.
class BlockedIPMap {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    void Block(const std::string& ip, TimePoint until);
    // Whether ip is blocked at now; purges expired entries once the earliest expiry passed.
    bool IsBlocked(const std::string& ip, TimePoint now);
    size_t Size() const;

  private:
    mutable myutils::Mutex _mutex;
    std::map<std::string, TimePoint> _until GUARDED_BY(_mutex);
    std::optional<TimePoint> _earliest GUARDED_BY(_mutex);
};

}  // namespace mynet
