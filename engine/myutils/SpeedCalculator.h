#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "myutils/Clock.h"
#include "myutils/Mutex.h"

namespace myutils {

// Bytes per second over a sliding 2-second window made of 500 ms slots. Transfer threads
// report moved bytes with Update; any thread may ask for the speed. The figure is computed
// at most once per slot however often it is asked for. All functions are thread-safe.
class SpeedCalculator {
  public:
    explicit SpeedCalculator(std::shared_ptr<const Clock> clock = Clock::Real());

    // Records that n bytes were moved now; samples older than 5 seconds are dropped.
    void Update(int64_t n);
    // Average bytes per second over the two seconds before the current 500 ms slot; bytes
    // reported inside the current slot count from the next slot on. 0 without samples.
    int64_t CurrentSpeed();
    // CurrentSpeed as text with a unit and 2 decimals ("1.50 KB/s").
    std::string CurrentSpeedStr();

  private:
    void removeExpiredSamples(int64_t now) REQUIRES(_mu);

    const std::shared_ptr<const Clock> _clock;
    Mutex _mu;
    std::vector<int64_t> _samples GUARDED_BY(_mu);      // byte counts, oldest first
    std::vector<int64_t> _samplesTime GUARDED_BY(_mu);  // Unix milliseconds of each sample
    int64_t _curSpeed GUARDED_BY(_mu) = 0;
    int64_t _curSpeedTime GUARDED_BY(_mu) = 0;  // the slot _curSpeed was computed for
};

// Speed in bytes per second as text with decimals digits after the point and a unit
// (B/s, KB/s, MB/s, GB/s, TB/s; binary multiples).
std::string FormatSpeed(int64_t bytesPerSecond, int decimals);

}  // namespace myutils
