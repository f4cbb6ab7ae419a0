#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "myutils/Error.h"

namespace ravlin {

// What a TaskUpdate event carries, in slot order (RAVLIN_TASK_UPDATE_SLOT_* in ravlin.h).
struct TaskUpdate {
    std::string SessionName;
    std::string Id;
    int64_t Type = 0;
    std::string LocalPath;
    std::string RemotePath;
    int64_t Percent = 0;
    int64_t UploadSpeed = 0;
    int64_t DownloadSpeed = 0;
    std::string Error;
    int64_t State = 0;
    int64_t StartTime = 0;  // ms since the epoch, 0 when not started
    int64_t EndTime = 0;
    int64_t BytesDone = 0;    // resumed bytes count as done
    int64_t BytesTotal = -1;  // -1 while unknown
    // How the task's files were checked once it is done ("SHA-256", "size", "skipped", ...).
    std::string Verification;
    // The failure behind Error, with its cause and diagnosis; empty when none or when the
    // task ended with a text only (a cancel, a log-off).
    std::optional<myutils::Error> Cause;
};

// What a Reconnect event carries, in slot order (RAVLIN_RECONNECT_SLOT_* in ravlin.h); the
// answers travel back separately.
struct ReconnectInfo {
    std::string SessionName;
    std::string RemoteHost;
    int64_t RemotePort = 0;
    int64_t Attempt = 0;
    int64_t MaxAttempts = 0;
    int64_t IntervalSeconds = 0;
    bool Succeeded = false;
};

// What a TestStep event carries, in slot order (RAVLIN_TEST_STEP_SLOT_* in ravlin.h).
struct TestStep {
    std::string TestId;
    int64_t Step = 0;   // RAVLIN_TEST_STEP_*
    int64_t State = 0;  // RAVLIN_TEST_STATE_*
    int64_t ElapsedMs = 0;
    std::string Text;
    // The failure of a failed step; empty otherwise.
    std::optional<myutils::Error> Cause;
};

using HandLog = std::function<void(const std::string& sessionName, const std::string& line)>;
using HandTaskUpdate = std::function<void(const TaskUpdate& update)>;
// answers holds one element per question; element 0 set to true asks to stop reconnecting.
using HandTestStep = std::function<void(const TestStep& step)>;
using HandReconnect = std::function<void(const ReconnectInfo& info, std::vector<bool>& answers)>;

}  // namespace ravlin
