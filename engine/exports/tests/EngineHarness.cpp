/*
 * Drives one engine handle through the exported C functions and records the events it sends back,
 * plus loopback network helpers for tests. Engine registers itself in a global map so that the
 * static Sink callback, which receives only the handle, can route each event to Record. Record
 * copies and frees the engine-owned strings, stores typed events under a mutex and wakes WaitFor
 * through a condition variable. Do packs string and integer arguments into argv and lens slots and
 * collects output strings after the call. Relay and SwitchRelay run one thread per connection and
 * can reset connections on demand, with Relay also rewriting FTP passive replies. ListingServer
 * forks a Python script and reads its port from the script's first output line.
 */
#include "EngineHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "exports/ObjRefRegistry.h"
#include "testsupport/Wait.h"

namespace ravlin::testing {
namespace {

// Held across RAVLIN_CREATE in the constructor, so a Sink call from another thread for the new
// handle waits until the handle is in the map.
std::mutex gEnginesMutex;
// Lets the static Sink, which receives only a handle, find its Engine; events for handles not in
// the map are dropped.
std::map<uintptr_t, Engine*> gEngines;  // guarded by gEnginesMutex

// Takes a buffer the engine allocated, copies exactly len bytes without relying on a terminator,
// and frees the buffer, so each string slot must pass through here once.
std::string TakeString(intptr_t slot, int32_t len) {
    auto* text = reinterpret_cast<char*>(slot);
    std::string copy(text, static_cast<size_t>(len));
    RAVLIN_FREE(text);
    return copy;
}

}  // namespace

// ---- Engine ----

Engine::Engine() {
    std::lock_guard lock(gEnginesMutex);
    // Sink is passed as the event callback; the handle becomes the key that Sink looks up.
    _handle = RAVLIN_CREATE(&Engine::Sink);
    gEngines[_handle] = this;
}

Engine::~Engine() {
    // Logs off while the handle is still registered, so the events this produces are still
    // recorded.
    Do(RAVLIN_DO_LOGOFF, {std::string("*")}, 1);
    RAVLIN_DESTROY(_handle);
    std::lock_guard lock(gEnginesMutex);
    // The entry is erased only after RAVLIN_DESTROY, so events sent during destruction still reach
    // Record.
    gEngines.erase(_handle);
}

std::shared_ptr<Ravlin> Engine::object() const {
    // Resolves the handle to the shared object through the process-wide registry, not through a
    // pointer kept here.
    return exports::ObjRefRegistry::Instance().Find(_handle);
}

// Only the map lookup happens under the global lock; Record runs outside it, so a slow hook delays
// neither other engines' events nor construction.
int Engine::Sink(uintptr_t handle, int id, intptr_t* argv, int32_t* lens) {
    Engine* engine = nullptr;
    {
        std::lock_guard lock(gEnginesMutex);
        auto it = gEngines.find(handle);
        if (it != gEngines.end())
            engine = it->second;
    }
    if (engine)
        engine->Record(id, argv, lens);
    return 0;
}

// String slots go through TakeString and are freed here, while numeric slots are read as plain
// values; the slot layout is fixed per event id.
void Engine::Record(int id, intptr_t* argv, int32_t* lens) {
    std::unique_lock lock(_mutex);
    if (id == RAVLIN_EVENT_LOG) {
        _logs.push_back({TakeString(argv[0], lens[0]), TakeString(argv[1], lens[1])});
    } else if (id == RAVLIN_EVENT_TASK_UPDATE) {
        TaskEvent e;
        e.session = TakeString(argv[0], lens[0]);
        e.id = TakeString(argv[1], lens[1]);
        e.type = argv[2];
        e.local = TakeString(argv[3], lens[3]);
        e.remote = TakeString(argv[4], lens[4]);
        e.percent = argv[5];
        e.upSpeed = argv[6];
        e.downSpeed = argv[7];
        e.error = TakeString(argv[8], lens[8]);
        e.state = argv[9];
        e.startTime = argv[10];
        e.endTime = argv[11];
        e.bytesDone = argv[RAVLIN_TASK_UPDATE_SLOT_BYTES_DONE];
        e.bytesTotal = argv[RAVLIN_TASK_UPDATE_SLOT_BYTES_TOTAL];
        e.verification = TakeString(argv[RAVLIN_TASK_UPDATE_SLOT_VERIFICATION],
                                    lens[RAVLIN_TASK_UPDATE_SLOT_VERIFICATION]);
        e.errorCause = TakeString(argv[RAVLIN_TASK_UPDATE_SLOT_ERROR_CAUSE],
                                  lens[RAVLIN_TASK_UPDATE_SLOT_ERROR_CAUSE]);
        _tasks.push_back(e);
        // The hook is copied and the lock released before the call because a hook may call Tasks()
        // or another accessor, which locks _mutex again; the lock is retaken before notify_all.
        auto hook = _taskHook;
        lock.unlock();
        if (hook)
            hook(e);
        lock.lock();
    } else if (id == RAVLIN_EVENT_RECONNECT) {
        ReconnectEvent e;
        e.session = TakeString(argv[0], lens[0]);
        e.host = TakeString(argv[1], lens[1]);
        e.port = argv[2];
        e.attempt = argv[3];
        e.max = argv[4];
        e.interval = argv[5];
        e.succeeded = argv[6] != 0;
        _reconnects.push_back(e);
        // Writes into the engine's int32 buffer in slot 7 only when an answer was set and the
        // buffer has a length; because this happens before the hook runs, an AnswerReconnect made
        // inside the hook applies only to later events.
        if (_answer >= 0 && lens[7] > 0)
            reinterpret_cast<int32_t*>(argv[7])[0] = _answer;
        auto hook = _reconnectHook;
        lock.unlock();
        if (hook)
            hook(e);
        lock.lock();
    } else if (id == RAVLIN_EVENT_TEST_STEP) {
        TestStepEvent e;
        e.test =
            TakeString(argv[RAVLIN_TEST_STEP_SLOT_TEST_ID], lens[RAVLIN_TEST_STEP_SLOT_TEST_ID]);
        e.step = argv[RAVLIN_TEST_STEP_SLOT_STEP];
        e.state = argv[RAVLIN_TEST_STEP_SLOT_STATE];
        e.elapsedMs = argv[RAVLIN_TEST_STEP_SLOT_ELAPSED_MS];
        e.text = TakeString(argv[RAVLIN_TEST_STEP_SLOT_TEXT], lens[RAVLIN_TEST_STEP_SLOT_TEXT]);
        e.cause = TakeString(argv[RAVLIN_TEST_STEP_SLOT_CAUSE], lens[RAVLIN_TEST_STEP_SLOT_CAUSE]);
        _testSteps.push_back(e);
    }
    // Wakes every waiter after any event, including ids not handled above; WaitFor re-checks its
    // predicate each time.
    _changed.notify_all();
}

DoResult Engine::Do(int64_t method, const std::vector<Arg>& in, size_t slots) {
    // argv is never shorter than the inputs; for Logon, {server} with 2 slots gives argv[0] as the
    // string pointer, lens[0] as its size and argv[1] as a zeroed output slot.
    std::vector<intptr_t> argv(std::max(slots, in.size()), 0);
    std::vector<int32_t> lens(argv.size(), 0);
    std::vector<std::string> keep;
    // Reserving in.size() guarantees push_back never reallocates, so the data() pointers placed in
    // argv stay valid until RAVLIN_DO returns.
    keep.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (const auto* s = std::get_if<std::string>(&in[i])) {
            keep.push_back(*s);
            argv[i] = reinterpret_cast<intptr_t>(keep.back().data());
            lens[i] = static_cast<int32_t>(keep.back().size());
        } else {
            // An integer input goes into the slot by value and its length stays 0.
            argv[i] = static_cast<intptr_t>(std::get<int64_t>(in[i]));
        }
    }
    // Kept to tell which output slots the engine replaced with a pointer of its own.
    const auto inputs = argv;
    char* error = nullptr;
    DoResult result;
    result.rc = RAVLIN_DO(_handle, method, argv.data(), lens.data(), &error);
    if (error) {
        // The error text belongs to the engine; it is copied and then freed.
        result.error = error;
        RAVLIN_FREE(error);
    }
    // strings has an entry per slot; input slots and numeric outputs stay empty.
    result.strings.resize(argv.size());
    result.values = argv;
    // An output slot holds a fresh string when its pointer changed and its length is set.
    for (size_t i = in.size(); i < argv.size(); ++i) {
        // Only slots from in.size() on are examined, so input strings are never freed here; the
        // test accepts either a set length or a changed pointer, and for RAVLIN_DO_IS_IDLE the
        // output is a number left in values.
        if (result.rc == 0 && argv[i] != 0 && (lens[i] > 0 || argv[i] != inputs[i])) {
            bool isString = method != RAVLIN_DO_IS_IDLE;
            if (isString)
                result.strings[i] = TakeString(argv[i], lens[i]);
        }
    }
    return result;
}

void Engine::SetInt(int64_t kind, int64_t index, int64_t prop, int64_t value) {
    // An integer is passed with length 0.
    RAVLIN_SET(_handle, kind, index, prop, value, 0, nullptr);
}

void Engine::SetString(int64_t kind, int64_t index, int64_t prop, const std::string& value) {
    // The string goes in as its pointer cast to int64 with its size as length; the pointer is
    // valid only for this call.
    RAVLIN_SET(_handle, kind, index, prop,
               static_cast<int64_t>(reinterpret_cast<intptr_t>(value.data())),
               static_cast<int32_t>(value.size()), nullptr);
}

int64_t Engine::GetInt(int64_t kind, int64_t index, int64_t prop) {
    int32_t len = 0;
    int64_t reserved = 0;
    // Returns the raw value; the length and reserved outputs are not used.
    return RAVLIN_GET(_handle, kind, index, prop, &len, &reserved);
}

std::string Engine::GetString(int64_t kind, int64_t index, int64_t prop) {
    int32_t len = 0;
    int64_t reserved = 0;
    // A zero pointer means no string and gives ""; any other value is taken and freed.
    intptr_t p = RAVLIN_GET(_handle, kind, index, prop, &len, &reserved);
    if (p == 0)
        return "";
    return TakeString(p, len);
}

void Engine::SetServers(const std::vector<Server>& servers) {
    // The count is set first, then each index is filled property by property.
    SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT, static_cast<int64_t>(servers.size()));
    for (size_t i = 0; i < servers.size(); ++i) {
        const auto& s = servers[i];
        const auto index = static_cast<int64_t>(i);
        SetString(RAVLIN_KIND_SERVER, index, RAVLIN_SERVER_NAME, s.name);
        SetString(RAVLIN_KIND_SERVER, index, RAVLIN_SERVER_REMOTE_HOST, s.host);
        SetInt(RAVLIN_KIND_SERVER, index, RAVLIN_SERVER_REMOTE_PORT, s.port);
        SetString(RAVLIN_KIND_SERVER, index, RAVLIN_SERVER_USER, s.user);
        SetString(RAVLIN_KIND_SERVER, index, RAVLIN_SERVER_PASSWORD, s.password);
        std::string downloadFolder = s.downloadFolder;
        if (downloadFolder.empty()) {
            // The TempDir is kept in _downloadFolders so the folder lives as long as the Engine;
            // each call without a folder adds one more.
            _downloadFolders.push_back(std::make_unique<TempDir>("ravlin-downloads"));
            downloadFolder = _downloadFolders.back()->path();
        }
        SetString(RAVLIN_KIND_SERVER, index, RAVLIN_SERVER_DOWNLOAD_FOLDER, downloadFolder);
        SetInt(RAVLIN_KIND_SERVER, index, RAVLIN_SERVER_MAX_CONN_CNT, s.maxConn);
    }
}

std::string Engine::Logon(const std::string& server) {
    // Slot 0 is the server name, slot 1 receives the session id; on failure the test records a
    // nonfatal failure and "" is returned.
    auto r = Do(RAVLIN_DO_LOGON, {server}, 2);
    EXPECT_EQ(r.rc, 0) << r.error;
    return r.strings[1];
}

std::string Engine::List(const std::string& session) {
    // Slot 1 receives the listing text for the session.
    auto r = Do(RAVLIN_DO_LIST, {session}, 2);
    EXPECT_EQ(r.rc, 0) << r.error;
    return r.strings[1];
}

TaskEvent Engine::RunTask(int64_t method, const std::vector<Arg>& in) {
    // The task id is the single output right after the inputs: with three inputs argv has four
    // slots and the id is in strings[3].
    const size_t out = in.size();
    auto r = Do(method, in, out + 1);
    EXPECT_EQ(r.rc, 0) << r.error;
    return WaitTaskEnd(r.strings[out]);
}

TaskEvent Engine::WaitTaskEnd(const std::string& id) {
    TaskEvent last;
    // A task ends with exactly one update in state 3, which carries its error if it failed;
    // the desktop program waits for nothing else.
    bool ended = WaitFor([&] {
        for (const auto& e : Tasks(id)) {
            if (e.id == id && e.state == RAVLIN_TASK_STATE_ENDED) {
                last = e;
                return true;
            }
        }
        return false;
    });
    // A timeout records a failure and returns a default TaskEvent.
    EXPECT_TRUE(ended) << "task " << id << " did not end";
    // Counts end events for the id, expecting exactly one after an end, or none after a timeout.
    int ends = 0;
    for (const auto& e : Tasks(id))
        ends += e.state == RAVLIN_TASK_STATE_ENDED ? 1 : 0;
    EXPECT_EQ(ends, ended ? 1 : 0) << "task " << id;
    return last;
}

bool Engine::WaitForProgress(const std::string& id) {
    // True once any event for the id reports percent above 0; it uses the default 60 second limit.
    return WaitFor([&] {
        const auto events = Tasks(id);
        return std::any_of(events.begin(), events.end(),
                           [](const TaskEvent& e) { return e.percent > 0; });
    });
}

// The predicate is checked before any wait, so an already true condition returns at once.
bool Engine::WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // pred runs without the lock: it may read the events through the accessors.
    while (!pred()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        std::unique_lock lock(_mutex);
        // Each wait is capped at 50 ms because the predicate runs unlocked and a notify between it
        // and this wait would be missed; the cap bounds that delay.
        _changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
    return true;
}

std::vector<LogEvent> Engine::Logs() {
    std::lock_guard lock(_mutex);
    // Accessors return copies so callers can iterate without holding _mutex.
    return _logs;
}

std::vector<TaskEvent> Engine::Tasks(const std::string& id) {
    std::lock_guard lock(_mutex);
    std::vector<TaskEvent> chosen;
    for (const auto& e : _tasks) {
        // An empty id selects every task event.
        if (id.empty() || e.id == id)
            chosen.push_back(e);
    }
    return chosen;
}

std::vector<ReconnectEvent> Engine::Reconnects() {
    std::lock_guard lock(_mutex);
    return _reconnects;
}

std::vector<TestStepEvent> Engine::TestSteps() {
    std::lock_guard lock(_mutex);
    return _testSteps;
}

void Engine::ClearEvents() {
    // Hooks and the reconnect answer survive a clear.
    std::lock_guard lock(_mutex);
    _testSteps.clear();
    _logs.clear();
    _tasks.clear();
    _reconnects.clear();
}

void Engine::AnswerReconnect(int value) {
    std::lock_guard lock(_mutex);
    // Any negative value makes Record leave the engine's buffer untouched.
    _answer = value;
}

void Engine::OnTask(std::function<void(const TaskEvent&)> hook) {
    std::lock_guard lock(_mutex);
    // Record copies the hook per event, so a replacement applies from the next event on.
    _taskHook = std::move(hook);
}

void Engine::OnReconnect(std::function<void(const ReconnectEvent&)> hook) {
    std::lock_guard lock(_mutex);
    _reconnectHook = std::move(hook);
}

// ---- SkippingClock ----

std::chrono::steady_clock::time_point SkippingClock::steadyNow() const {
    std::lock_guard lock(_mutex);
    // Real time plus every skipped wait, so time still moves between sleeps.
    return std::chrono::steady_clock::now() + _skipped;
}

std::chrono::system_clock::time_point SkippingClock::systemNow() const {
    std::lock_guard lock(_mutex);
    return std::chrono::system_clock::now() + _skipped;
}

std::chrono::seconds SkippingClock::localOffset(std::chrono::system_clock::time_point t) const {
    // The local offset comes from the real clock; skipped time does not affect it.
    return Real()->localOffset(t);
}

bool SkippingClock::sleepUntil(std::chrono::steady_clock::time_point deadline,
                               std::stop_token stop) const {
    // Never blocks; it returns false only if stop was requested before the call.
    if (stop.stop_requested())
        return false;
    std::lock_guard lock(_mutex);
    const auto now = std::chrono::steady_clock::now() + _skipped;
    // A deadline at or before the skewed now records nothing; 30 s ahead adds 30000 ms to _skipped
    // and 30 s to _waits, while 1499 ms records 1 s and waits under 500 ms record 0 s.
    if (deadline > now) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        _skipped += wait;
        _waits.push_back(std::chrono::round<std::chrono::seconds>(wait));
    }
    return true;
}

std::vector<std::chrono::seconds> SkippingClock::Waits() const {
    std::lock_guard lock(_mutex);
    // Returns a copy of the waits in the order they were requested.
    return _waits;
}

// ---- Relay ----

namespace {

// The zeroed address has port 0, so the kernel chooses the port, which getsockname reads back into
// port; returns the listening fd or -1.
int Listen(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    port = ntohs(address.sin_port);
    return fd;
}

// inet_pton takes only a dotted IPv4 address; connect blocks until it succeeds or fails, returning
// -1 on failure.
int Dial(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes with a reset, as a broken network path shows itself to the peer.
void Reset(int fd) {
    // A zero linger timeout makes close send a reset and discard unsent data instead of an orderly
    // FIN.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial
        // sends loop until all bytes go out.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Shared by the acceptor and all handler threads; cutData and cutControl are -1 while disarmed,
// and listenFd is atomic because SetRefusing swaps it while AcceptLoop reads it.
struct Relay::Impl {
    std::string host;
    int port = 0;
    std::atomic<int> listenFd{-1};
    int listenPort = 0;
    std::atomic<int64_t> cutData{-1};
    std::atomic<int64_t> cutControl{-1};
    std::atomic<int> controls{0};
    std::atomic<int> cuts{0};
    std::atomic<bool> refusing{false};

    std::mutex mutex;
    std::vector<std::jthread> threads;  // guarded by mutex
    std::jthread acceptor;

    // Each handler runs on its own jthread, kept until the destructor; the vector only grows.
    void Spawn(std::function<void(std::stop_token)> fn) {
        std::lock_guard lock(mutex);
        threads.emplace_back(std::move(fn));
    }

    void AcceptLoop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            int fd = listenFd.load();
            // While refusing, the loop waits in 100 ms steps for a new listener or a stop.
            if (fd < 0) {
                (void)testsupport::WaitUntil(
                    [&] { return listenFd.load() >= 0 || stop.stop_requested(); },
                    std::chrono::milliseconds(100));
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            // The 100 ms poll timeout lets a stop request be noticed without a connection
            // arriving.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // Each accepted client is paired with a fresh server connection; if the server cannot
            // be reached the client is reset.
            int server = Dial(host, port);
            if (server < 0) {
                Reset(client);
                continue;
            }
            ++controls;
            Spawn([this, client, server](std::stop_token s) { Control(s, client, server); });
        }
    }

    // Rewrites a 227 reply to a data listener of ours that forwards to the server's one.
    std::string RewritePassive(const std::string& line, std::stop_token stop) {
        const auto open = line.find('(');
        const auto close = line.find(')', open);
        if (open == std::string::npos || close == std::string::npos)
            return line;
        int h1, h2, h3, h4, p1, p2;
        // Anything that is not six comma-separated numbers leaves the reply unchanged.
        if (std::sscanf(line.c_str() + open + 1, "%d,%d,%d,%d,%d,%d", &h1, &h2, &h3, &h4, &p1,
                        &p2) != 6)
            return line;
        const std::string target = std::to_string(h1) + "." + std::to_string(h2) + "." +
                                   std::to_string(h3) + "." + std::to_string(h4);
        const int targetPort = p1 * 256 + p2;
        int ourPort = 0;
        int listener = Listen(ourPort);
        if (listener < 0)
            return line;
        Spawn([this, listener, target, targetPort](std::stop_token s) {
            pollfd p{listener, POLLIN, 0};
            int client = -1;
            // Waits at most 100 polls of 100 ms for a single data connection, then closes the
            // listener, so each 227 reply serves one connection.
            for (int i = 0; i < 100 && !s.stop_requested() && client < 0; ++i) {
                if (::poll(&p, 1, 100) > 0)
                    client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            }
            ::close(listener);
            if (client < 0)
                return;
            int server = Dial(target, targetPort);
            if (server < 0) {
                Reset(client);
                return;
            }
            Data(s, client, server);
        });
        (void)stop;
        // Our port 40000 is sent as 156,64, since 40000/256 = 156 and 40000%256 = 64.
        return "227 Entering Passive Mode (127,0,0,1," + std::to_string(ourPort / 256) + "," +
               std::to_string(ourPort % 256) + ")";
    }

    // Moved on by a data cut: the control connections opened before it are reset with it.
    std::atomic<int> generation{0};

    // Forwards both directions; the limit counts bytes moved either way on this connection.
    void Data(std::stop_token stop, int client, int server) {
        int64_t moved = 0;
        bool cut = false;
        bool cutTowardClient = false;
        char buf[16384];
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (!stop.stop_requested()) {
            if (::poll(p, 2, 100) <= 0)
                continue;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    done = true;
                    break;
                }
                size_t send = static_cast<size_t>(n);
                const int64_t limit = cutData.load();
                // Example: limit 100000, moved 98304 and a 16384-byte chunk send 1696 bytes,
                // reaching the limit exactly; a limit of 0 cuts on the first chunk without sending
                // anything.
                if (limit >= 0 && moved + n > limit) {
                    send = static_cast<size_t>(limit - moved);
                    cut = true;
                    cutTowardClient = i == 1;
                }
                SendAll(p[1 - i].fd, buf, send);
                moved += static_cast<int64_t>(send);
                if (cut) {
                    done = true;
                }
            }
            if (done)
                break;
        }
        if (cut) {
            // An orderly close delivers every byte forwarded so far (a reset would let the
            // kernel drop what the client had not read yet). A download's control connection
            // is reset only once the client has read to the end and closed its side: reset
            // earlier, it can break the wait for "150" before any byte was read, and the
            // resume position would be a matter of timing. Bounded, as every wait here.
            if (cutTowardClient) {
                ::shutdown(client, SHUT_WR);
                pollfd closing{client, POLLIN, 0};
                for (int i = 0; i < 100 && !stop.stop_requested(); ++i) {
                    if (::poll(&closing, 1, 20) > 0 && ::recv(client, buf, sizeof buf, 0) <= 0)
                        break;
                }
            }
            ::close(client);
            // The generation is bumped before cutData is cleared, so a control connection holding
            // back a 226 sees the reset before its wait ends and never forwards it; clearing
            // cutData disarms the cut for later data connections.
            ++generation;
            cutData = -1;
            ++cuts;
            ::close(server);
            return;
        }
        ::close(client);
        ::close(server);
    }

    void Control(std::stop_token stop, int client, int server) {
        // Connections accepted after a data cut take the new generation and are not reset by it.
        const int mine = generation;
        auto resetControls = [&] { return generation != mine; };
        int64_t fromServer = 0;
        std::string pending;
        char buf[4096];
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        bool cut = false;
        while (!stop.stop_requested() && !cut) {
            if (resetControls()) {
                cut = true;
                break;
            }
            // The 20 ms poll bounds how late a generation change is noticed.
            if (::poll(p, 2, 20) <= 0)
                continue;
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0 || !SendAll(server, buf, static_cast<size_t>(n)))
                    break;
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(server, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                // Server bytes are gathered into CRLF-ended lines so 227 replies can be rewritten
                // and the control limit counted per whole line; an incomplete line waits in
                // pending.
                pending.append(buf, static_cast<size_t>(n));
                size_t end;
                while ((end = pending.find("\r\n")) != std::string::npos) {
                    std::string line = pending.substr(0, end);
                    pending.erase(0, end + 2);
                    if (line.starts_with("227 "))
                        line = RewritePassive(line, stop);
                    // While a data cut is armed, the end of the transfer is held back: a
                    // broken network loses it, and the client must see only the breakage.
                    if (line.starts_with("226")) {
                        (void)testsupport::WaitUntil([&] {
                            return cutData < 0 || resetControls() || stop.stop_requested();
                        });
                    }
                    if (resetControls()) {
                        cut = true;
                        break;
                    }
                    line += "\r\n";
                    const int64_t limit = cutControl.load();
                    // Example: limit 50, fromServer 40 and an 8-byte line give 48 and it is sent;
                    // a following 10-byte line would reach 58, so it is withheld and the
                    // connection cut; the limit is cleared so only one connection is cut.
                    if (limit >= 0 && fromServer + static_cast<int64_t>(line.size()) > limit) {
                        cutControl = -1;
                        cut = true;
                        break;
                    }
                    fromServer += static_cast<int64_t>(line.size());
                    if (!SendAll(client, line.data(), line.size()))
                        break;
                }
            }
        }
        if (cut) {
            // A reset caused by a data cut was already counted there; only a cut from this
            // connection's own limit is counted here.
            if (!resetControls())
                ++cuts;
            Reset(client);
        } else {
            ::close(client);
        }
        ::close(server);
    }
};

Relay::Relay(std::string host, int port) : _impl(std::make_unique<Impl>()) {
    _impl->host = std::move(host);
    _impl->port = port;
    // The listener exists before the acceptor starts, and Listen fills _port with the chosen port.
    _impl->listenFd = Listen(_port);
    _impl->listenPort = _port;
    _impl->acceptor = std::jthread([this](std::stop_token s) { _impl->AcceptLoop(s); });
}

Relay::~Relay() {
    // The acceptor stops first so it adds no new control handlers while the others stop.
    _impl->acceptor.request_stop();
    _impl->acceptor.join();
    {
        std::lock_guard lock(_impl->mutex);
        for (auto& t : _impl->threads)
            t.request_stop();
    }
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(_impl->mutex);
        // Threads are moved out under the lock and joined outside it, because a Control handler
        // calls Spawn, which takes the same mutex.
        threads.swap(_impl->threads);
    }
    threads.clear();
    if (_impl->listenFd >= 0)
        ::close(_impl->listenFd);
}

void Relay::CutDataAfter(int64_t bytes) {
    // Armed at once, it applies to the next chunk any data connection reads, including one already
    // open.
    _impl->cutData = bytes;
}
void Relay::CutControlAfter(int64_t bytes) {
    _impl->cutControl = bytes;
}

void Relay::SetRefusing(bool refusing) {
    if (refusing) {
        // exchange lets only one caller close the old listener; AcceptLoop then waits for a new
        // one.
        int fd = _impl->listenFd.exchange(-1);
        if (fd >= 0)
            ::close(fd);
    } else if (_impl->listenFd < 0) {
        int port = 0;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binds the same port as before so clients keep using port(); a bind failure records a
        // nonfatal test failure.
        address.sin_port = htons(static_cast<uint16_t>(_port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 64) == 0) {
            _impl->listenFd = fd;
        } else {
            ADD_FAILURE() << "the relay cannot listen again: " << std::strerror(errno);
            ::close(fd);
        }
        (void)port;
    }
}

int Relay::ControlConnections() const {
    // Counts every control connection whose server side was reached, including ones since closed.
    return _impl->controls;
}
int Relay::Cuts() const {
    return _impl->cuts;
}

// ---- SwitchRelay ----

struct SwitchRelay::Impl {
    // Read at each accept, so Retarget affects only connections made afterwards.
    std::atomic<int> target{0};
    // Break increments it; each pump compares it with the value it started with.
    std::atomic<int> generation{0};
    int listenFd = -1;
    std::mutex mutex;
    std::vector<std::jthread> pumps;  // guarded by mutex
    std::jthread acceptor;

    void AcceptLoop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{listenFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            int server = Dial("127.0.0.1", target);
            if (server < 0) {
                Reset(client);
                continue;
            }
            std::lock_guard lock(mutex);
            pumps.emplace_back(
                [this, client, server](std::stop_token s) { Pump(s, client, server); });
        }
    }

    // Moves bytes both ways until either side closes, the relay stops or Break is called.
    void Pump(std::stop_token stop, int client, int server) {
        // Pumps started after a Break take the new generation and are not reset by it.
        const int mine = generation;
        char buf[16384];
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        bool broken = false;
        while (!stop.stop_requested()) {
            if (generation != mine) {
                broken = true;
                break;
            }
            // The 20 ms poll bounds how late a Break is noticed.
            if (::poll(p, 2, 20) <= 0)
                continue;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                done = n <= 0 || !SendAll(p[1 - i].fd, buf, static_cast<size_t>(n));
            }
            if (done)
                break;
        }
        // A Break resets the client as a broken network would; any other end closes it in order.
        if (broken)
            Reset(client);
        else
            ::close(client);
        ::close(server);
    }
};

SwitchRelay::SwitchRelay(int targetPort) : _impl(std::make_unique<Impl>()) {
    _impl->target = targetPort;
    _impl->listenFd = Listen(_port);
    _impl->acceptor = std::jthread([this](std::stop_token s) { _impl->AcceptLoop(s); });
}

SwitchRelay::~SwitchRelay() {
    _impl->acceptor.request_stop();
    _impl->acceptor.join();
    std::vector<std::jthread> pumps;
    {
        std::lock_guard lock(_impl->mutex);
        pumps.swap(_impl->pumps);
    }
    // Each jthread destructor requests stop and joins, so clearing the swapped vector stops every
    // pump.
    pumps.clear();
    if (_impl->listenFd >= 0)
        ::close(_impl->listenFd);
}

void SwitchRelay::Retarget(int targetPort) {
    _impl->target = targetPort;
}

void SwitchRelay::Break() {
    ++_impl->generation;
}

// ---- ListingServer ----

ListingServer::ListingServer(const std::vector<std::string>& listing, const std::string& mode) {
    int toChild[2], fromChild[2];
    // Close-on-exec is set on all pipe ends; the duplicates made by dup2 in the child do not carry
    // it, so only stdin and stdout survive the exec. If a pipe cannot be made, the object keeps
    // pid -1 and port 0.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
        return;
    const std::string script = std::string(TARNWICK_RAVLIN_FIXTURES_DIR) + "/listing_server.py";
    // Each listing line becomes its own argument after the script path.
    std::vector<std::string> args = {"/usr/bin/python3", script};
    args.insert(args.end(), listing.begin(), listing.end());
    std::vector<char*> argv;
    // argv is built before fork, so the child only redirects and calls execv.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    _pid = ::fork();
    if (_pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        if (!mode.empty())
            ::setenv("LISTING_SERVER_MODE", mode.c_str(), 1);
        // The script's stderr goes to /dev/null.
        int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet >= 0)
            ::dup2(quiet, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The write end of the script's stdin stays open until the destructor closes it.
    _stdin = toChild[1];
    std::string line;
    char c;
    pollfd p{fromChild[0], POLLIN, 0};
    // Reads the first output line one byte at a time, at most 16 characters, each read waiting up
    // to 20 s.
    while (line.size() < 16 && ::poll(&p, 1, 20000) > 0 && ::read(fromChild[0], &c, 1) == 1 &&
           c != '\n')
        line += c;
    ::close(fromChild[0]);
    // A missing or non-numeric line gives port 0.
    _port = std::atoi(line.c_str());
}

ListingServer::~ListingServer() {
    // Closing stdin first gives the script end of input before it is waited for.
    if (_stdin >= 0)
        ::close(_stdin);
    if (_pid > 0) {
        int status = 0;
        const bool ended = testsupport::WaitUntil(
            [&] { return ::waitpid(_pid, &status, WNOHANG) != 0; }, std::chrono::seconds(5));
        if (!ended) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
        }
    }
}

// ---- files ----

void WriteFile(const std::string& path, size_t size, unsigned seed) {
    // Creates any missing parent folders first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string data(size, '\0');
    // Each byte is the top 8 bits of a 32-bit multiply-add recurrence started from seed, so the
    // same seed and size always give the same bytes, and a shorter file is a prefix of a longer
    // one with the same seed.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        data[i] = static_cast<char>(x >> 24);
    }
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

std::string ReadFile(const std::string& path) {
    // Reads the whole file in binary; a file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace ravlin::testing
