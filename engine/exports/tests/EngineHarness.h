#pragma once

// Drives one engine object through the six exported functions and records its events, plus
// the loopback helpers the session and task tests share: a relay that cuts connections, a
// clock that skips waits and a scripted server for listings no real server sends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "myutils/Clock.h"
#include "ravlin.h"
#include "testsupport/TempDir.h"

namespace ravlin {
class Ravlin;
}

namespace ravlin::testing {

using testsupport::TempDir;

struct LogEvent {
    std::string session;
    std::string line;
};

struct TaskEvent {
    std::string session, id;
    int64_t type = 0;
    std::string local, remote;
    int64_t percent = 0, upSpeed = 0, downSpeed = 0;
    std::string error;
    int64_t state = 0, startTime = 0, endTime = 0;
    int64_t bytesDone = 0, bytesTotal = -1;
    std::string verification;
    std::string errorCause;
};

struct ReconnectEvent {
    std::string session, host;
    int64_t port = 0, attempt = 0, max = 0, interval = 0;
    bool succeeded = false;
};

struct TestStepEvent {
    std::string test;
    int64_t step = 0, state = 0, elapsedMs = 0;
    std::string text, cause;
};

// The outcome of one RAVLIN_DO call: result, error text and the output slots.
struct DoResult {
    int64_t rc = 0;
    std::string error;
    std::vector<std::string> strings;  // string outputs by slot ("" elsewhere)
    std::vector<intptr_t> values;      // raw slots after the call
};

using Arg = std::variant<std::string, int64_t>;

class Engine {
  public:
    Engine();
    // Logs every session off, then destroys the handle.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    uintptr_t handle() const { return _handle; }
    std::shared_ptr<Ravlin> object() const;

    // Runs a method with the given inputs; slots says how long argv is (inputs + outputs).
    DoResult Do(int64_t method, const std::vector<Arg>& in, size_t slots);

    void SetInt(int64_t kind, int64_t index, int64_t prop, int64_t value);
    void SetString(int64_t kind, int64_t index, int64_t prop, const std::string& value);
    int64_t GetInt(int64_t kind, int64_t index, int64_t prop);
    std::string GetString(int64_t kind, int64_t index, int64_t prop);

    // Replaces the server list with one entry per element; an entry without a download
    // folder gets a fresh one, removed with the engine.
    struct Server {
        std::string name, host;
        int port = 21;
        std::string user, password, downloadFolder;
        int64_t maxConn = 5;
    };
    void SetServers(const std::vector<Server>& servers);

    // Convenience wrappers; they fail the test on an unexpected error.
    std::string Logon(const std::string& server);
    std::string List(const std::string& session);
    // Queues the task and waits (bounded) until it reports state 3 or an error, which ends it.
    TaskEvent RunTask(int64_t method, const std::vector<Arg>& in);
    TaskEvent WaitTaskEnd(const std::string& id);
    // Waits (bounded) until pred holds for the events seen so far.
    bool WaitFor(const std::function<bool()>& pred,
                 std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits (bounded) until the task with id has reported moving something (a percent above
    // 0), so that it is known to be in the middle of its transfer.
    bool WaitForProgress(const std::string& id);

    std::vector<LogEvent> Logs();
    std::vector<TaskEvent> Tasks(const std::string& id = "");
    std::vector<ReconnectEvent> Reconnects();
    std::vector<TestStepEvent> TestSteps();
    void ClearEvents();
    // What the Reconnect receiver writes into element 0 (-1: leaves it untouched).
    void AnswerReconnect(int value);
    // Called inside the sink for every TaskUpdate, on the engine's thread.
    void OnTask(std::function<void(const TaskEvent&)> hook);
    // Called inside the sink for every Reconnect event, on the engine's thread, before the
    // engine reads the answer back.
    void OnReconnect(std::function<void(const ReconnectEvent&)> hook);

  private:
    static int Sink(uintptr_t handle, int id, intptr_t* argv, int32_t* lens);
    void Record(int id, intptr_t* argv, int32_t* lens);

    uintptr_t _handle = 0;
    std::mutex _mutex;
    std::condition_variable _changed;
    // guarded by _mutex
    std::vector<LogEvent> _logs;
    std::vector<TaskEvent> _tasks;
    std::vector<ReconnectEvent> _reconnects;
    std::vector<TestStepEvent> _testSteps;
    int _answer = -1;
    std::function<void(const TaskEvent&)> _taskHook;
    std::function<void(const ReconnectEvent&)> _reconnectHook;
    std::vector<std::unique_ptr<TempDir>> _downloadFolders;
};

// A clock whose waits return at once: each sleepUntil moves its time to the deadline and
// records how long the wait would have been.
class SkippingClock final : public myutils::Clock {
  public:
    std::chrono::steady_clock::time_point steadyNow() const override;
    std::chrono::system_clock::time_point systemNow() const override;
    std::chrono::seconds localOffset(std::chrono::system_clock::time_point t) const override;
    bool sleepUntil(std::chrono::steady_clock::time_point deadline,
                    std::stop_token stop) const override;
    std::vector<std::chrono::seconds> Waits() const;

  private:
    mutable std::mutex _mutex;
    mutable std::chrono::milliseconds _skipped{0};     // guarded by _mutex
    mutable std::vector<std::chrono::seconds> _waits;  // guarded by _mutex
};

// A TCP relay on 127.0.0.1 in front of an FTP server. Passive replies (227) are rewritten
// so that data connections pass through the relay too. A cut resets the client's data and
// control connections, as a broken network does.
class Relay {
  public:
    Relay(std::string host, int port);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return _port; }
    // The next data connection that moves more than bytes (either way) is cut after them.
    void CutDataAfter(int64_t bytes);
    // The next control connection whose server side sends more than bytes is cut.
    void CutControlAfter(int64_t bytes);
    // New connections are refused (the listener closes) or accepted again.
    void SetRefusing(bool refusing);
    int ControlConnections() const;
    int Cuts() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    int _port = 0;
};

// A TCP relay on 127.0.0.1 that forwards bytes unchanged (TLS passes through) to a server
// port on 127.0.0.1 that can be changed for the connections that follow, as when a name
// starts to point at another machine.
class SwitchRelay {
  public:
    explicit SwitchRelay(int targetPort);
    ~SwitchRelay();
    SwitchRelay(const SwitchRelay&) = delete;
    SwitchRelay& operator=(const SwitchRelay&) = delete;

    int port() const { return _port; }
    // New connections go to targetPort.
    void Retarget(int targetPort);
    // Resets every connection relayed so far, as a broken network does.
    void Break();

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    int _port = 0;
};

// A scripted multi-connection FTP server (a Python script) that answers every MLSD with
// listing, the lines given as they are. Its home is empty, so every RETR fails with 550.
// mode "pasv-port-0" answers PASV with port 0, as a broken server behind NAT does.
class ListingServer {
  public:
    explicit ListingServer(const std::vector<std::string>& listing, const std::string& mode = "");
    ~ListingServer();
    int port() const { return _port; }

  private:
    int _pid = -1;
    int _stdin = -1;
    int _port = 0;
};

// Writes size bytes of a pattern that differs per file, creating parent folders.
void WriteFile(const std::string& path, size_t size, unsigned seed);
std::string ReadFile(const std::string& path);

}  // namespace ravlin::testing
