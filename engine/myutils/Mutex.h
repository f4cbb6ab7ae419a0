#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "myutils/ThreadAnnotations.h"

namespace myutils {

// A mutual-exclusion lock the thread-safety analysis knows: members are declared
// GUARDED_BY(it) and functions REQUIRES(it). It is a standard Lockable, so std::scoped_lock
// and CondVar work with it; prefer MutexLock, which the analysis follows.
class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { _mu.lock(); }
    void unlock() RELEASE() { _mu.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return _mu.try_lock(); }
    // Tells the analysis that the caller holds the lock where it cannot see that itself
    // (a callback run under it). Checks nothing at run time.
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

  private:
    std::mutex _mu;
};

// A reader/writer lock for the analysis: exclusive for writers, shared for readers.
class CAPABILITY("shared_mutex") SharedMutex {
  public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { _mu.lock(); }
    void unlock() RELEASE() { _mu.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { _mu.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { _mu.unlock_shared(); }

  private:
    std::shared_mutex _mu;
};

// Holds a Mutex from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : _mu(mu) { _mu.lock(); }
    ~MutexLock() RELEASE() { _mu.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& _mu;
};

// Holds a SharedMutex exclusively to the end of the scope.
class SCOPED_CAPABILITY WriterLock {
  public:
    explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : _mu(mu) { _mu.lock(); }
    ~WriterLock() RELEASE() { _mu.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

  private:
    SharedMutex& _mu;
};

// Holds a SharedMutex shared to the end of the scope.
class SCOPED_CAPABILITY ReaderLock {
  public:
    explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : _mu(mu) { _mu.lock_shared(); }
    ~ReaderLock() RELEASE() { _mu.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

  private:
    SharedMutex& _mu;
};

// A condition variable over a Mutex the caller holds. Every wait takes a predicate, checked
// with the lock held (annotate a lambda with REQUIRES(mu) when it reads guarded state), so
// that spurious wake-ups and notifications sent before the wait are handled alike. The waits
// with a stop_token also end when stop is requested.
class CondVar {
  public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    template <typename Predicate>
    void Wait(Mutex& mu, Predicate pred) REQUIRES(mu) {
        _cv.wait(mu, std::move(pred));
    }
    // Returns pred() at the end: false when stop was requested first.
    template <typename Predicate>
    bool Wait(Mutex& mu, std::stop_token stop, Predicate pred) REQUIRES(mu) {
        return _cv.wait(mu, std::move(stop), std::move(pred));
    }
    // Returns pred() at the end: false at the deadline or when stop was requested first.
    template <typename Clock, typename Duration, typename Predicate>
    bool WaitUntil(Mutex& mu, std::stop_token stop,
                   const std::chrono::time_point<Clock, Duration>& deadline, Predicate pred)
        REQUIRES(mu) {
        return _cv.wait_until(mu, std::move(stop), deadline, std::move(pred));
    }
    template <typename Rep, typename Period, typename Predicate>
    bool WaitFor(Mutex& mu, std::stop_token stop, const std::chrono::duration<Rep, Period>& d,
                 Predicate pred) REQUIRES(mu) {
        return _cv.wait_for(mu, std::move(stop), d, std::move(pred));
    }

    void NotifyOne() { _cv.notify_one(); }
    void NotifyAll() { _cv.notify_all(); }

  private:
    std::condition_variable_any _cv;
};

}  // namespace myutils
