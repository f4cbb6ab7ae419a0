#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "myutils/Mutex.h"

namespace mynet {

// Threads started for short jobs (connection set-up, disconnects), owned here and joined:
// finished ones when the next job starts, the rest on destruction. A job must not destroy the
// group it runs in. Thread-safe.
class WorkerThreads {
  public:
    WorkerThreads() = default;
    ~WorkerThreads() { JoinAll(); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    void Spawn(std::function<void()> job) {
        myutils::MutexLock lock(_mutex);
        for (auto it = _workers.begin(); it != _workers.end();) {
            if (it->done->load())
                it = _workers.erase(it);  // joins a thread that has already returned
            else
                ++it;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        _workers.push_back(Worker{done, std::jthread([job = std::move(job), done] {
                                      job();
                                      done->store(true);
                                  })});
    }

    // Waits for every job; jobs may still start new ones meanwhile.
    void JoinAll() {
        for (;;) {
            std::list<Worker> taken;
            {
                myutils::MutexLock lock(_mutex);
                if (_workers.empty())
                    return;
                taken.swap(_workers);
            }
            taken.clear();  // joins
        }
    }

  private:
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    myutils::Mutex _mutex;
    std::list<Worker> _workers GUARDED_BY(_mutex);
};

}  // namespace mynet
