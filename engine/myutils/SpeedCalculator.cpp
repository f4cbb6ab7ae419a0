/*
 * Records byte counts with their clock times under a mutex and drops those older than five
 * seconds. It reports a speed summed over the two seconds before the current half-second boundary,
 * recomputed at most once per half-second. FormatSpeed prints such a rate with a binary unit.
 */
#include "myutils/SpeedCalculator.h"

#include <cstdio>

namespace myutils {

namespace {
constexpr int64_t kSlotMs = 500;
constexpr int64_t kWindowMs = 2000;
constexpr int64_t kKeepMs = 5000;
}  // namespace

SpeedCalculator::SpeedCalculator(std::shared_ptr<const Clock> clock) : _clock(std::move(clock)) {}

void SpeedCalculator::Update(int64_t n) {
    MutexLock lock(_mu);
    const int64_t now = UnixMillis(*_clock);
    _samples.push_back(n);
    _samplesTime.push_back(now);
    removeExpiredSamples(now);
}

void SpeedCalculator::removeExpiredSamples(int64_t now) {
    size_t expired = 0;
    // The scan stops at the first sample that is kept.
    while (expired < _samplesTime.size() && _samplesTime[expired] < now - kKeepMs)
        ++expired;
    if (expired == 0)
        return;
    const auto count = static_cast<std::ptrdiff_t>(expired);
    _samples.erase(_samples.begin(), _samples.begin() + count);
    _samplesTime.erase(_samplesTime.begin(), _samplesTime.begin() + count);
}

int64_t SpeedCalculator::CurrentSpeed() {
    MutexLock lock(_mu);
    const int64_t now = UnixMillis(*_clock);
    // For example, now 12345 ms gives tick 12000; samples from 10000 up to, but not including,
    // 12000 count.
    const int64_t tick = now - now % kSlotMs;
    // Within one half-second the cached value is returned.
    if (tick == _curSpeedTime)
        return _curSpeed;

    const int64_t windowStart = tick - kWindowMs;
    // When even the newest sample predates the window, all samples are dropped.
    if (!_samplesTime.empty() && _samplesTime.back() < windowStart) {
        _samples.clear();
        _samplesTime.clear();
    }
    int64_t sum = 0;
    for (size_t i = 0; i < _samples.size(); ++i) {
        if (_samplesTime[i] >= windowStart && _samplesTime[i] < tick)
            sum += _samples[i];
    }
    // Two seconds of bytes divided by two: 3,000,000 bytes give 1,500,000 B/s.
    _curSpeed = sum * 1000 / kWindowMs;
    _curSpeedTime = tick;
    return _curSpeed;
}

std::string SpeedCalculator::CurrentSpeedStr() {
    return FormatSpeed(CurrentSpeed(), 2);
}

std::string FormatSpeed(int64_t bytesPerSecond, int decimals) {
    struct Unit {
        int64_t limit;  // first value that no longer uses this unit
        double divisor;
        const char* text;
    };
    static constexpr Unit units[] = {
        {int64_t{1} << 10, 1.0, " B/s"},
        {int64_t{1} << 20, 1024.0, " KB/s"},
        {int64_t{1} << 30, 1048576.0, " MB/s"},
        {int64_t{1} << 40, 1073741824.0, " GB/s"},
    };
    double divisor = 1099511627776.0;
    const char* text = " TB/s";
    for (const Unit& u : units) {
        // Picks the first unit whose limit exceeds the value: 1536 is shown as 1536/1024, printed
        // "1.50 KB/s" with two decimals; 2^40 and above use TB/s.
        if (bytesPerSecond < u.limit) {
            divisor = u.divisor;
            text = u.text;
            break;
        }
    }
    if (decimals < 0)
        decimals = 0;
    char number[64];
    std::snprintf(number, sizeof number, "%.*f", decimals,
                  static_cast<double>(bytesPerSecond) / divisor);
    return std::string(number) + text;
}

}  // namespace myutils
