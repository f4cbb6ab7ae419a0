#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "myutils/Clock.h"
#include "myutils/Mutex.h"

namespace mynet {

// Bandwidth limit of one direction in one-second windows: within a window at most Limit bytes
// move; when they have, the caller sleeps until the window ends. Thread-safe.
class SpeedLimit {
  public:
    // limit in bytes per second (> 0); the first window starts now.
    SpeedLimit(int64_t limit, std::shared_ptr<const myutils::Clock> clock);

    // Bytes allowed now: when the window is used up, sleeps once until it ends and asks again.
    // Returns 0 only when stop was requested during the sleep.
    int64_t Acquire(std::stop_token stop);
    // Counts n bytes moved in the current window.
    void Count(int64_t n);

    int64_t Limit() const { return _limit; }
    // How many windows have been started so far, the first one included.
    int64_t Windows() const;

  private:
    // Bytes left in the window, restarting it when a second has passed; sets windowEnd.
    int64_t allowance(std::chrono::steady_clock::time_point* windowEnd);

    const int64_t _limit;
    const std::shared_ptr<const myutils::Clock> _clock;
    mutable myutils::Mutex _mutex;
    int64_t _count GUARDED_BY(_mutex) = 0;
    std::chrono::steady_clock::time_point _start GUARDED_BY(_mutex);
    int64_t _windows GUARDED_BY(_mutex) = 1;
};

}  // namespace mynet
