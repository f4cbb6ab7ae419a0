#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "mynet/Stream.h"
#include "myutils/Error.h"
#include "myutils/Mutex.h"

namespace mynet {

// The read/write gate of a connection: refuses new reads and writes once the connection is
// closed. The counts of readers and writers in progress are kept for inspection only.
// All members are thread-safe.
class ConnState {
  public:
    enum class Side { kRead, kWrite };

    // Fail with "use of closed network connection" (a network error) once closed.
    myutils::Status LockRead() { return lock(Side::kRead); }
    myutils::Status LockWrite() { return lock(Side::kWrite); }
    void UnlockRead() { unlock(Side::kRead); }
    void UnlockWrite() { unlock(Side::kWrite); }

    // Closes the gate; returns whether it was open before.
    bool MarkClosed() {
        myutils::MutexLock lock(_mutex);
        return !std::exchange(_closed, true);
    }
    bool Closed() const {
        myutils::MutexLock lock(_mutex);
        return _closed;
    }
    // Opens the gate for a new stream, counts back to 0.
    void Reset() {
        myutils::MutexLock lock(_mutex);
        _closed = false;
        _readers = 0;
        _writers = 0;
    }
    int32_t Readers() const {
        myutils::MutexLock lock(_mutex);
        return _readers;
    }
    int32_t Writers() const {
        myutils::MutexLock lock(_mutex);
        return _writers;
    }

  private:
    myutils::Status lock(Side side) {
        myutils::MutexLock lock(_mutex);
        if (_closed)
            return myutils::Error::Network(std::string(kClosedConnection));
        ++count(side);
        return {};
    }
    void unlock(Side side) {
        myutils::MutexLock lock(_mutex);
        --count(side);
    }
    int32_t& count(Side side) REQUIRES(_mutex) { return side == Side::kRead ? _readers : _writers; }

    mutable myutils::Mutex _mutex;
    int32_t _writers GUARDED_BY(_mutex) = 0;
    int32_t _readers GUARDED_BY(_mutex) = 0;
    bool _closed GUARDED_BY(_mutex) = true;
};

// One read or write slot of a gate, held from a successful Enter to the end of the scope.
class GatePass {
  public:
    // Takes a slot of side, or fails as ConnState::LockRead/LockWrite do.
    static myutils::Result<GatePass> Enter(ConnState& gate, ConnState::Side side) {
        myutils::Status s = side == ConnState::Side::kRead ? gate.LockRead() : gate.LockWrite();
        if (!s)
            return s.error();
        return GatePass(gate, side);
    }
    GatePass(GatePass&& other) noexcept
        : _gate(std::exchange(other._gate, nullptr)), _side(other._side) {}
    GatePass& operator=(GatePass&&) = delete;
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;
    ~GatePass() {
        if (_gate == nullptr)
            return;
        if (_side == ConnState::Side::kRead)
            _gate->UnlockRead();
        else
            _gate->UnlockWrite();
    }

  private:
    GatePass(ConnState& gate, ConnState::Side side) : _gate(&gate), _side(side) {}

    ConnState* _gate;
    ConnState::Side _side;
};

}  // namespace mynet
