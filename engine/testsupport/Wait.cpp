#include "testsupport/Wait.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds budget) {
    return WaitUntil(condition, std::chrono::steady_clock::now() + budget);
}

pid_t CurrentThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool ThreadIsBlocked(pid_t tid) {
    // The third field of stat is the state; the name before it is in parentheses and may
    // hold spaces, so the state is read after the last ')'.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size())
        return false;
    return stat[end + 2] == 'S';
}

}  // namespace testsupport
