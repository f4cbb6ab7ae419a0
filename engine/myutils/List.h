#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "myutils/Mutex.h"

namespace myutils {

// A list of references (shared pointers, ids...) shared between threads. Readers (Count,
// Foreach) run in parallel; writers (Add, Remove, RemoveBy, Reset) exclusively. Foreach holds
// the read lock while the callback runs, so the callback must not change the same list;
// walking another list inside it is fine.
//
// Removing never shifts the elements behind: the slot is left empty and skipped, and the empty
// slots are squeezed out once they outnumber the elements (or when Add needs the room). A
// list that many threads take from while others walk it (the task manager's tasks) thus pays
// for a removal by the key of the element, not by its position.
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

    // Appends value at the end; returns its key, with which Remove finds it in O(log n).
    // Keys are never used twice by one list.
    uint64_t Add(T value) {
        WriterLock lock(_mu);
        // Squeezing out the empty slots pays only when it frees half of the storage;
        // else the list grows, so that each Add costs O(1) on average.
        if (_used == _capacity) {
            if (_count <= _capacity / 2 && _capacity > 0)
                compact();
            else
                grow();
        }
        const uint64_t key = _nextKey++;
        _list[_used++] = Slot{key, true, std::move(value)};
        ++_count;
        return key;
    }

    // Removes the element that Add returned key for; false when it is no longer there.
    bool Remove(uint64_t key) {
        WriterLock lock(_mu);
        Slot* begin = _list.get() + _head;
        Slot* end = _list.get() + _used;
        Slot* at = std::lower_bound(begin, end, key,
                                    [](const Slot& slot, uint64_t k) { return slot.key < k; });
        if (at == end || at->key != key || !at->live)
            return false;
        removeAt(static_cast<size_t>(at - _list.get()));
        return true;
    }

    // Removes the first element for which pred returns true, keeping the order of the
    // others; returns whether one was removed.
    bool RemoveBy(const std::function<bool(const T&)>& pred) {
        WriterLock lock(_mu);
        const std::ptrdiff_t at = indexOfFromBy(pred, 0);
        if (at < 0)
            return false;
        removeAt(static_cast<size_t>(at));
        return true;
    }

    // Removes all elements and frees the storage.
    void Reset() {
        WriterLock lock(_mu);
        _list.reset();
        _capacity = 0;
        _count = 0;
        _head = 0;
        _used = 0;
    }

    // Calls fn with each element front to back; fn may set stop to end the walk after the
    // current element.
    void Foreach(const std::function<void(const T&, bool& stop)>& fn) const {
        ReaderLock lock(_mu);
        bool stop = false;
        for (size_t i = _head; i < _used && !stop; ++i) {
            if (_list[i].live)
                fn(_list[i].value, stop);
        }
    }

  private:
    struct Slot {
        uint64_t key = 0;
        bool live = false;
        T value{};
    };

    // Position of the first match at or after the start-th element (negative counts as 0),
    // or -1.
    std::ptrdiff_t indexOfFromBy(const std::function<bool(const T&)>& pred,
                                 std::ptrdiff_t start) const REQUIRES_SHARED(_mu) {
        auto skip = static_cast<size_t>(start < 0 ? 0 : start);
        for (size_t i = _head; i < _used; ++i) {
            if (!_list[i].live)
                continue;
            if (skip > 0) {
                --skip;
                continue;
            }
            if (pred(_list[i].value))
                return static_cast<std::ptrdiff_t>(i);
        }
        return -1;
    }

    void removeAt(size_t at) REQUIRES(_mu) {
        _list[at].live = false;
        _list[at].value = T{};  // let go of the removed reference now
        --_count;
        // Empty slots at either end cost nothing to drop; those in between wait for compact.
        while (_head < _used && !_list[_head].live)
            ++_head;
        while (_used > _head && !_list[_used - 1].live)
            --_used;
        if (_count == 0) {
            _head = 0;
            _used = 0;
        } else if (_used - _head - _count > _count) {
            compact();
        }
    }

    // Moves the elements to the front, in order, leaving no empty slot between them.
    void compact() REQUIRES(_mu) {
        size_t to = 0;
        for (size_t i = _head; i < _used; ++i) {
            if (_list[i].live) {
                if (to != i)
                    _list[to] = std::move(_list[i]);
                ++to;
            }
        }
        for (size_t i = to; i < _used; ++i)
            _list[i] = Slot{};
        _head = 0;
        _used = to;
    }

    void grow() REQUIRES(_mu) {
        const size_t capacity = _capacity == 0 ? 8 : _capacity * 2;
        auto list = std::make_unique<Slot[]>(capacity);
        for (size_t i = _head; i < _used; ++i)
            list[i - _head] = std::move(_list[i]);
        _list = std::move(list);
        _used -= _head;
        _head = 0;
        _capacity = capacity;
    }

    mutable SharedMutex _mu;
    std::unique_ptr<Slot[]> _list GUARDED_BY(_mu);
    size_t _capacity GUARDED_BY(_mu) = 0;
    size_t _count GUARDED_BY(_mu) = 0;  // elements: the live slots
    // Slots [_head, _used) hold the elements and the empty slots between them, in key order.
    size_t _head GUARDED_BY(_mu) = 0;
    size_t _used GUARDED_BY(_mu) = 0;
    uint64_t _nextKey GUARDED_BY(_mu) = 1;
};

}  // namespace myutils
