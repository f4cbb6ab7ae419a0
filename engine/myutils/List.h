#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "myutils/Mutex.h"

namespace myutils {

// A list of references (shared pointers, ids...) shared between threads. Readers (Count,
// Foreach) run in parallel; writers (Add, RemoveBy, Reset) exclusively. Foreach holds the
// read lock while the callback runs, so the callback must not change the same list; walking
// another list inside it is fine.
template <typename T>
class List {
  public:
    // Number of elements.
    size_t Count() const {
        ReaderLock lock(_mu);
        return _count;
    }

    // Slots allocated: 0 before the first Add, then 8, 16, 32, ...
    size_t Capacity() const {
        ReaderLock lock(_mu);
        return _capacity;
    }

    // Appends value at the end.
    void Add(T value) {
        WriterLock lock(_mu);
        if (_count == _capacity)
            grow();
        _list[_count++] = std::move(value);
    }

    // Removes the first element for which pred returns true, keeping the order of the
    // others; returns whether one was removed.
    bool RemoveBy(const std::function<bool(const T&)>& pred) {
        WriterLock lock(_mu);
        const std::ptrdiff_t at = indexOfFromBy(pred, 0);
        if (at < 0)
            return false;
        for (auto i = static_cast<size_t>(at); i + 1 < _count; ++i)
            _list[i] = std::move(_list[i + 1]);
        --_count;
        _list[_count] = T{};  // let go of the removed reference now
        return true;
    }

    // Removes all elements and frees the storage.
    void Reset() {
        WriterLock lock(_mu);
        _list.reset();
        _capacity = 0;
        _count = 0;
    }

    // Calls fn with each element front to back; fn may set stop to end the walk after the
    // current element.
    void Foreach(const std::function<void(const T&, bool& stop)>& fn) const {
        ReaderLock lock(_mu);
        bool stop = false;
        for (size_t i = 0; i < _count && !stop; ++i)
            fn(_list[i], stop);
    }

  private:
    // Position of the first match at or after start (negative counts as 0), or -1.
    std::ptrdiff_t indexOfFromBy(const std::function<bool(const T&)>& pred,
                                 std::ptrdiff_t start) const REQUIRES_SHARED(_mu) {
        for (auto i = static_cast<size_t>(start < 0 ? 0 : start); i < _count; ++i) {
            if (pred(_list[i]))
                return static_cast<std::ptrdiff_t>(i);
        }
        return -1;
    }

    void grow() REQUIRES(_mu) {
        const size_t capacity = _capacity == 0 ? 8 : _capacity * 2;
        auto list = std::make_unique<T[]>(capacity);
        for (size_t i = 0; i < _count; ++i)
            list[i] = std::move(_list[i]);
        _list = std::move(list);
        _capacity = capacity;
    }

    mutable SharedMutex _mu;
    std::unique_ptr<T[]> _list GUARDED_BY(_mu);
    size_t _capacity GUARDED_BY(_mu) = 0;
    size_t _count GUARDED_BY(_mu) = 0;
};

}  // namespace myutils
