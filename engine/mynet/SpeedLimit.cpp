/*
 * Keeps a per-second byte budget shared by threads. allowance restarts the window once a full
 * second has passed since _start and reports what remains of it. Acquire sleeps once until the
 * window ends when nothing remains, and Count adds the bytes actually moved.
 */
#include "mynet/SpeedLimit.h"

namespace mynet {

SpeedLimit::SpeedLimit(int64_t limit, std::shared_ptr<const myutils::Clock> clock)
    : _limit(limit), _clock(std::move(clock)), _start(_clock->steadyNow()) {}

int64_t SpeedLimit::allowance(std::chrono::steady_clock::time_point* windowEnd) {
    myutils::MutexLock lock(_mutex);
    auto now = _clock->steadyNow();
    if (now - _start >= std::chrono::seconds(1)) {
        _start = now;
        _count = 0;
        ++_windows;
    }
    *windowEnd = _start + std::chrono::seconds(1);
    // The result is clamped at 0, so a count past the limit never gives a negative allowance; with
    // limit 1000, a count of 1000 or 1200 both give 0.
    return _count < _limit ? _limit - _count : 0;
}

int64_t SpeedLimit::Acquire(std::stop_token stop) {
    std::chrono::steady_clock::time_point windowEnd;
    int64_t allowed = allowance(&windowEnd);
    if (allowed > 0)
        return allowed;
    if (!_clock->sleepUntil(windowEnd, stop))
        return 0;
    return allowance(&windowEnd);
}

void SpeedLimit::Count(int64_t n) {
    if (n <= 0)
        return;
    myutils::MutexLock lock(_mutex);
    _count += n;
}

int64_t SpeedLimit::Windows() const {
    myutils::MutexLock lock(_mutex);
    return _windows;
}

}  // namespace mynet
