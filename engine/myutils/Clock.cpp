/*
 * Provides the machine clock and a hand-driven clock behind one Clock interface. RealClock reads
 * std::chrono and localtime_r and is shared as a single process-wide instance. TestClock keeps
 * steady time, system time and offset under one mutex, and advance and setUnixMillis notify a
 * condition variable so that threads blocked in sleepUntil re-check their deadline.
 */
#include "myutils/Clock.h"

#include <ctime>

namespace myutils {

namespace {

class RealClock final : public Clock {
  public:
    std::chrono::steady_clock::time_point steadyNow() const override {
        return std::chrono::steady_clock::now();
    }
    std::chrono::system_clock::time_point systemNow() const override {
        return std::chrono::system_clock::now();
    }
    // Uses the tm_gmtoff field filled by localtime_r. For a zone two hours ahead of UTC it gives
    // 7200 seconds. If the conversion fails it gives 0, meaning UTC.
    std::chrono::seconds localOffset(std::chrono::system_clock::time_point t) const override {
        const std::time_t secs = std::chrono::system_clock::to_time_t(t);
        std::tm tm{};
        if (localtime_r(&secs, &tm) == nullptr)
            return std::chrono::seconds(0);
        return std::chrono::seconds(tm.tm_gmtoff);
    }
    bool sleepUntil(std::chrono::steady_clock::time_point deadline,
                    std::stop_token stop) const override {
        // The mutex and condition variable are local and nobody else notifies them. With a
        // predicate that is always false, only the deadline or the stop token ends the wait.
        Mutex m;
        CondVar cv;
        MutexLock lock(m);
        // No notifier but the stop token: the wait ends at the deadline or on stop.
        cv.WaitUntil(m, stop, deadline, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

std::shared_ptr<const Clock> Clock::Real() {
    // A function-local static is created once, even when several threads call Real at the same
    // time.
    static const auto clock = std::make_shared<const RealClock>();
    return clock;
}

int64_t UnixMillis(const Clock& clock) {
    // duration_cast truncates, so 1.9 ms past a whole millisecond counts as 1 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock.systemNow().time_since_epoch())
        .count();
}

TestClock::TestClock(int64_t unixMillis)
    // Steady time starts well away from its epoch so that no instant of it looks like "unset".
    : _steady(std::chrono::hours(1000)), _system(std::chrono::milliseconds(unixMillis)) {}

std::chrono::steady_clock::time_point TestClock::steadyNow() const {
    MutexLock lock(_mutex);
    return _steady;
}

std::chrono::system_clock::time_point TestClock::systemNow() const {
    MutexLock lock(_mutex);
    return _system;
}

std::chrono::seconds TestClock::localOffset(std::chrono::system_clock::time_point) const {
    MutexLock lock(_mutex);
    return _offset;
}

bool TestClock::sleepUntil(std::chrono::steady_clock::time_point deadline,
                           std::stop_token stop) const {
    MutexLock lock(_mutex);
    return _changed.Wait(_mutex, std::move(stop),
                         [&]() REQUIRES(_mutex) { return _steady >= deadline; });
}

void TestClock::advance(std::chrono::milliseconds d) {
    {
        MutexLock lock(_mutex);
        // Zero or negative steps are ignored, so neither time ever moves backwards.
        if (d.count() > 0) {
            _steady += d;
            _system += d;
        }
    }
    // Notifies after the lock is released, so woken sleepers can take the mutex at once to
    // re-check their deadline.
    _changed.NotifyAll();
}

void TestClock::setUnixMillis(int64_t unixMillis) {
    {
        MutexLock lock(_mutex);
        const std::chrono::system_clock::time_point next{std::chrono::milliseconds(unixMillis)};
        // Moving wall time 5 s forward moves steady time 5 s as well. Moving it back changes only
        // wall time, so steady time stays put.
        if (next > _system)
            _steady += next - _system;
        _system = next;
    }
    _changed.NotifyAll();
}

void TestClock::setLocalOffset(std::chrono::seconds offset) {
    MutexLock lock(_mutex);
    _offset = offset;
}

}  // namespace myutils
