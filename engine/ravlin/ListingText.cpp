#include "ravlin/ListingText.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "mydatetime/DateTime.h"

namespace ravlin {
namespace {

constexpr std::string_view kTimePattern = "yyyy/MM/dd HH:mm:ss";
constexpr std::string_view kNoTime = "0001/01/01 00:00:00";
// The most a time takes: "yyyy/MM/dd HH:mm:ss" with a year of up to 11 characters.
constexpr size_t kMaxTime = 32;
// The most a line holds besides its name: ";false;", 20 digits, ";", the time, ";link" and
// "\r\n".
constexpr size_t kLineOverhead = 7 + 20 + 1 + kMaxTime + 5 + 2;
// The first block: a small listing fits, a large one doubles from there.
constexpr size_t kFirstCapacity = size_t{64} * 1024;

char* TwoDigits(char* out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

// "yyyy/MM/dd HH:mm:ss" in UTC, written at out; the end of what was written. Computed
// directly: the pattern's general formatter took a fifth of a large listing's time.
char* WriteTime(char* out, ListingText::Instant time) {
    using namespace std::chrono;
    const auto second = floor<seconds>(time);
    const auto day = floor<days>(second);
    const year_month_day date(day);
    const int year = static_cast<int>(date.year());
    if (year < 0 || year > 9999) {
        // Beyond what four digits hold (no clock of nanoseconds gets there): as the pattern
        // writes it.
        static const mydatetime::Pattern kPattern(kTimePattern);
        const std::string text = kPattern.Format(mydatetime::Utc(time));
        return std::copy(text.begin(), text.end(), out);
    }
    const hh_mm_ss clock(second - day);
    out = TwoDigits(out, static_cast<unsigned>(year / 100));
    out = TwoDigits(out, static_cast<unsigned>(year % 100));
    *out++ = '/';
    out = TwoDigits(out, static_cast<unsigned>(date.month()));
    *out++ = '/';
    out = TwoDigits(out, static_cast<unsigned>(date.day()));
    *out++ = ' ';
    out = TwoDigits(out, static_cast<unsigned>(clock.hours().count()));
    *out++ = ':';
    out = TwoDigits(out, static_cast<unsigned>(clock.minutes().count()));
    *out++ = ':';
    return TwoDigits(out, static_cast<unsigned>(clock.seconds().count()));
}

char* Append(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace

ListingText::~ListingText() {
    std::free(_data);
}

ListingText::ListingText(ListingText&& other) noexcept
    : _data(std::exchange(other._data, nullptr)),
      _size(std::exchange(other._size, 0)),
      _capacity(std::exchange(other._capacity, 0)) {}

ListingText& ListingText::operator=(ListingText&& other) noexcept {
    if (this != &other) {
        std::free(_data);
        _data = std::exchange(other._data, nullptr);
        _size = std::exchange(other._size, 0);
        _capacity = std::exchange(other._capacity, 0);
    }
    return *this;
}

void ListingText::reserveMore(size_t more) {
    const size_t needed = _size + more + 1;
    if (needed <= _capacity)
        return;
    // Doubling keeps the copies few; a large block is moved by the system without copying,
    // and the part not written yet takes no memory.
    const size_t capacity = std::max({needed, _capacity * 2, kFirstCapacity});
    auto* grown = static_cast<char*>(std::realloc(_data, capacity));
    if (!grown)
        std::abort();
    _data = grown;
    _capacity = capacity;
}

void ListingText::AppendLine(std::string_view name, bool isDir, uint64_t size,
                             std::optional<Instant> modified, bool isLink) {
    reserveMore(name.size() + kLineOverhead);
    char* out = Append(_data + _size, name);
    out = Append(out, isDir ? std::string_view(";true;") : std::string_view(";false;"));
    out = std::to_chars(out, out + 20, size).ptr;
    *out++ = ';';
    out = modified ? WriteTime(out, *modified) : Append(out, kNoTime);
    if (isLink)
        out = Append(out, ";link");
    out = Append(out, "\r\n");
    _size = static_cast<size_t>(out - _data);
}

void ListingText::Clear() {
    std::free(std::exchange(_data, nullptr));
    _size = _capacity = 0;
}

char* ListingText::Release() {
    if (!_data) {
        _data = static_cast<char*>(std::malloc(1));
        if (!_data)
            std::abort();
    } else if (auto* fitted = static_cast<char*>(std::realloc(_data, _size + 1))) {
        // The receiver holds the block only until it copied it, but the room beyond the text
        // need not wait for that.
        _data = fitted;
    }
    _data[_size] = '\0';
    _size = _capacity = 0;
    return std::exchange(_data, nullptr);
}

}  // namespace ravlin
