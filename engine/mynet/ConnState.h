#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "mynet/Stream.h"
#include "myutils/Error.h"

namespace mynet {

// The read/write gate of a connection: refuses new reads and writes once the connection is
// closed. The counts of readers and writers in progress are kept for inspection only.
// All members are thread-safe.
class ConnState {
  public:
    // Fail with "use of closed network connection" (a network error) once closed.
    myutils::Status LockRead() { return lock(_readers); }
    myutils::Status LockWrite() { return lock(_writers); }
    void UnlockRead() { unlock(_readers); }
    void UnlockWrite() { unlock(_writers); }

    // Closes the gate; returns whether it was open before.
    bool MarkClosed() {
        std::lock_guard lock(_mutex);
        return !std::exchange(_closed, true);
    }
    bool Closed() const {
        std::lock_guard lock(_mutex);
        return _closed;
    }
    // Opens the gate for a new stream, counts back to 0.
    void Reset() {
        std::lock_guard lock(_mutex);
        _closed = false;
        _readers = 0;
        _writers = 0;
    }
    int32_t Readers() const {
        std::lock_guard lock(_mutex);
        return _readers;
    }
    int32_t Writers() const {
        std::lock_guard lock(_mutex);
        return _writers;
    }

  private:
    myutils::Status lock(int32_t& count) {
        std::lock_guard lock(_mutex);
        if (_closed)
            return myutils::Error::Network(std::string(kClosedConnection));
        ++count;
        return {};
    }
    void unlock(int32_t& count) {
        std::lock_guard lock(_mutex);
        --count;
    }

    mutable std::mutex _mutex;
    // State below is guarded by _mutex.
    int32_t _writers = 0;
    int32_t _readers = 0;
    bool _closed = true;
};

}  // namespace mynet
