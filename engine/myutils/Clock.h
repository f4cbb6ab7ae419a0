#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "myutils/Mutex.h"

namespace myutils {

// The engine's one source of time. Code that reads the time or waits for an instant takes a
// Clock, so tests can step through slots, midnight and idle periods without sleeping.
// All functions may be called from any thread.
class Clock {
  public:
    virtual ~Clock() = default;

    // Monotonic time, for deadlines and idle periods.
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
    // Wall-clock time (UTC instant).
    virtual std::chrono::system_clock::time_point systemNow() const = 0;
    // How far the local time zone is ahead of UTC at t (negative west of Greenwich).
    virtual std::chrono::seconds localOffset(std::chrono::system_clock::time_point t) const = 0;
    // Blocks until steadyNow() has reached deadline or stop is requested. Returns true when
    // the deadline was reached, false when stop was requested first.
    virtual bool sleepUntil(std::chrono::steady_clock::time_point deadline,
                            std::stop_token stop) const = 0;

    // The process-wide clock of the machine; never null, lives for the whole process.
    static std::shared_ptr<const Clock> Real();
};

// Wall-clock time as milliseconds since 1970-01-01 UTC.
int64_t UnixMillis(const Clock& clock);

// A clock that stands still until told to move. Steady and system time advance together;
// the local offset is fixed (UTC unless set). Threads blocked in sleepUntil wake when the
// time they wait for is reached by advance or set.
class TestClock final : public Clock {
  public:
    // Starts at the given wall-clock instant (milliseconds since 1970-01-01 UTC).
    explicit TestClock(int64_t unixMillis = 1673530000000);

    std::chrono::steady_clock::time_point steadyNow() const override;
    std::chrono::system_clock::time_point systemNow() const override;
    std::chrono::seconds localOffset(std::chrono::system_clock::time_point t) const override;
    bool sleepUntil(std::chrono::steady_clock::time_point deadline,
                    std::stop_token stop) const override;

    // Moves both steady and system time forward by d (d must not be negative).
    void advance(std::chrono::milliseconds d);
    // Sets the wall-clock time; steady time moves forward by the same amount when the new
    // time is later and stays put otherwise (it never runs backwards).
    void setUnixMillis(int64_t unixMillis);
    void setLocalOffset(std::chrono::seconds offset);

  private:
    mutable Mutex _mutex;
    mutable CondVar _changed;
    std::chrono::steady_clock::time_point _steady GUARDED_BY(_mutex);
    std::chrono::system_clock::time_point _system GUARDED_BY(_mutex);
    std::chrono::seconds _offset GUARDED_BY(_mutex){0};
};

}  // namespace myutils
