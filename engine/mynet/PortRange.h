#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mynet {

// Ports a listener may use: "50000-50010; 50020" (a missing end reaches 65535). Ranges are
// sorted by their first port and merged where they overlap.
class PortRange {
  public:
    // None when the text does not parse (the listener then uses its own port).
    static std::optional<PortRange> Parse(const std::string& text);

    bool Empty() const { return _ranges.empty(); }
    bool Contains(int64_t port) const;
    int64_t First() const { return _ranges.front().first; }
    // The port after port within the ranges, wrapping from the last to the first; the first
    // port when port is not in them.
    int64_t Next(int64_t port) const;
    const std::vector<std::pair<int64_t, int64_t>>& Ranges() const { return _ranges; }

  private:
    std::vector<std::pair<int64_t, int64_t>> _ranges;
};

}  // namespace mynet
