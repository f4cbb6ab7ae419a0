#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace testsupport {

// Checks condition until it holds or deadline passes, with short pauses in between; returns
// whether it held. Tests wait for what they need to be true instead of sleeping for a time
// that is too short on a loaded machine and too long everywhere else.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::steady_clock::time_point deadline);
// The same with a budget counted from now (10 s by default: a safety limit, not a timing).
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds budget = std::chrono::seconds(10));

// The kernel's id of the calling thread, for ThreadIsBlocked on another thread.
pid_t CurrentThreadId();
// Whether thread tid of this process sleeps in the kernel (a poll, a read, a lock wait). A
// test that must act while another thread blocks waits for this instead of for a time.
bool ThreadIsBlocked(pid_t tid);

}  // namespace testsupport
