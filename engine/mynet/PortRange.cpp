/*
 * Parses, queries and steps through a listener's allowed port set. Parse splits the text on ";",
 * turns each item into an inclusive pair, sorts the pairs and merges any that overlap or touch.
 * Contains and Next then scan the merged, ordered list.
 */
#include "mynet/PortRange.h"

#include <algorithm>
#include <charconv>

#include "myutils/Text.h"

namespace mynet {

namespace {

// Accepts only a whole, non-empty decimal from 0 to 65535. "-5", "70000", "80x" and "" all give
// nullopt. A leading '-' is read by from_chars and then rejected by the v < 0 test.
std::optional<int64_t> parsePort(const std::string& text) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < 0 || v > 65535)
        return std::nullopt;
    return v;
}

}  // namespace

std::optional<PortRange> PortRange::Parse(const std::string& text) {
    PortRange r;
    for (std::string_view itemView : myutils::SplitItems(text, ";")) {
        std::string item(itemView);
        size_t dash = item.find('-');
        if (dash == std::string::npos) {
            auto p = parsePort(item);
            if (!p)
                return std::nullopt;
            r._ranges.emplace_back(*p, *p);
            continue;
        }
        // Only the dash form trims its two sides here. "50000-" has an empty end, which becomes
        // 65535; an empty start fails, because parsePort rejects "".
        auto from = parsePort(std::string(myutils::Trim(std::string_view(item).substr(0, dash))));
        std::string toText(myutils::Trim(std::string_view(item).substr(dash + 1)));
        auto to = toText.empty() ? std::optional<int64_t>(65535) : parsePort(toText);
        if (!from || !to || *from > *to)
            return std::nullopt;
        r._ranges.emplace_back(*from, *to);
    }
    std::sort(r._ranges.begin(), r._ranges.end());
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto& range : r._ranges) {
        // Ranges that touch merge as well as ranges that overlap. For example, 50000-50010,
        // 50005-50020 and 50021 become the single range 50000-50021.
        if (!merged.empty() && range.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    r._ranges = std::move(merged);
    return r;
}

bool PortRange::Contains(int64_t port) const {
    return std::any_of(_ranges.begin(), _ranges.end(),
                       [port](const auto& r) { return port >= r.first && port <= r.second; });
}

// With the ranges 10-11 and 20-20, Next(10) is 11, Next(11) is 20 and Next(20) wraps to 10.
// Next(15) is First(), which is 10.
int64_t PortRange::Next(int64_t port) const {
    for (size_t i = 0; i < _ranges.size(); ++i) {
        if (port < _ranges[i].first || port > _ranges[i].second)
            continue;
        if (port < _ranges[i].second)
            return port + 1;
        return _ranges[(i + 1) % _ranges.size()].first;
    }
    return First();
}

}  // namespace mynet
