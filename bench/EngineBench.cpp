// Drives the engine through its six exported functions for the benchmark command: one
// download, upload or listing per process, so that the process's peak resident memory is the
// workload's own. Prints one JSON line.
//
//   ravlin_bench download|upload|list|second-download|second-upload|queue-download
//                --host H --port P --user U --password W [--tls] [--conns N]
//                --remote R [--local L] [--names FILE]
//
// A remote path ending with "/" is a folder for downloads; a local path ending with "/" is a
// folder for uploads. The second-* commands move the file twice on one session: a first task
// (to R.first or L.first), then, once it has ended and a second has passed, the second task
// (to R or L), the way the desktop program's user queues one after another. Their "seconds"
// is the second task's, from queuing to its end, and "queued_ns" the moment it was queued
// (CLOCK_MONOTONIC), for comparing with what the benchmark's relay saw on the wire.
// queue-download queues one single-file download task per line of FILE (R + name to
// L + name) at once, as a user who selects many files does, and waits for all of them.
//
// Besides the peak, the JSON line gives the resident memory after the log-on, before the
// work ("base_rss_kib"), and after the work once its tasks were removed from the finished
// list or the listing's text was released ("after_rss_kib"): what the engine keeps.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ravlin.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string command, host, user, password, remote, local, names;
    int64_t port = 21;
    int64_t conns = 5;
    bool tls = false;
};

struct TaskState {
    bool done = false;
    std::string error;
    int64_t percent = 0;
};

// The sink has no user pointer, so the tasks this process waits for are tracked here, by
// task id: an update can arrive before the call that queued the task has returned its id.
struct TaskWatch {
    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::string, TaskState> tasks;  // guarded by mutex
} watch;

std::string Copy(intptr_t value, int32_t len) {
    if (value == 0)
        return {};
    return {reinterpret_cast<const char*>(value), static_cast<size_t>(len)};
}

// The strings inside events are the receiver's to release.
void Release(intptr_t* argv, std::initializer_list<int> stringSlots) {
    for (int slot : stringSlots)
        RAVLIN_FREE(reinterpret_cast<void*>(argv[slot]));
}

// The state of a task's last update.
constexpr intptr_t kTaskEnded = 3;

int Sink(uintptr_t, int eventId, intptr_t* argv, int32_t* lens) {
    if (eventId == RAVLIN_EVENT_LOG) {
        // TARNWICK_BENCH_LOG=1 shows the engine's log on stderr, for a row that looks off.
        static const bool show = std::getenv("TARNWICK_BENCH_LOG") != nullptr;
        if (show)
            std::fprintf(stderr, "%s\n",
                         Copy(argv[RAVLIN_LOG_SLOT_LINE], lens[RAVLIN_LOG_SLOT_LINE]).c_str());
        Release(argv, {RAVLIN_LOG_SLOT_SESSION_NAME, RAVLIN_LOG_SLOT_LINE});
        return 0;
    }
    if (eventId == RAVLIN_EVENT_RECONNECT) {
        Release(argv, {RAVLIN_RECONNECT_SLOT_SESSION_NAME, RAVLIN_RECONNECT_SLOT_REMOTE_HOST});
        return 0;
    }
    if (eventId != RAVLIN_EVENT_TASK_UPDATE)
        return 0;
    {
        std::lock_guard lock(watch.mutex);
        TaskState& task =
            watch.tasks[Copy(argv[RAVLIN_TASK_UPDATE_SLOT_ID], lens[RAVLIN_TASK_UPDATE_SLOT_ID])];
        task.percent = argv[RAVLIN_TASK_UPDATE_SLOT_PERCENT];
        std::string error =
            Copy(argv[RAVLIN_TASK_UPDATE_SLOT_ERROR], lens[RAVLIN_TASK_UPDATE_SLOT_ERROR]);
        if (!error.empty() && task.error.empty())
            task.error = error;
        if (argv[RAVLIN_TASK_UPDATE_SLOT_STATE] == kTaskEnded || !error.empty()) {
            task.done = true;
            watch.ended.notify_all();
        }
    }
    Release(argv, {RAVLIN_TASK_UPDATE_SLOT_SESSION_NAME, RAVLIN_TASK_UPDATE_SLOT_ID,
                   RAVLIN_TASK_UPDATE_SLOT_LOCAL_PATH, RAVLIN_TASK_UPDATE_SLOT_REMOTE_PATH,
                   RAVLIN_TASK_UPDATE_SLOT_ERROR});
    return 0;
}

// The argv and lens of one method call, filled by slot.
class Args {
  public:
    explicit Args(int slotCount)
        : argv(static_cast<size_t>(slotCount), 0), lens(static_cast<size_t>(slotCount), 0) {}
    // value must outlive the call.
    Args& Text(int slot, const std::string& value) {
        argv[static_cast<size_t>(slot)] = reinterpret_cast<intptr_t>(value.data());
        lens[static_cast<size_t>(slot)] = static_cast<int32_t>(value.size());
        return *this;
    }
    Args& Integer(int slot, int64_t value) {
        argv[static_cast<size_t>(slot)] = static_cast<intptr_t>(value);
        return *this;
    }

    std::vector<intptr_t> argv;
    std::vector<int32_t> lens;
};

class Engine {
  public:
    Engine() : _handle(RAVLIN_CREATE(&Sink)) {}
    ~Engine() { RAVLIN_DESTROY(_handle); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void SetInt(int64_t kind, int64_t prop, int64_t value) {
        RAVLIN_SET(_handle, kind, 0, prop, value, 0, nullptr);
    }
    void SetString(int64_t kind, int64_t prop, const std::string& value) {
        RAVLIN_SET(_handle, kind, 0, prop,
                   static_cast<int64_t>(reinterpret_cast<intptr_t>(value.data())),
                   static_cast<int32_t>(value.size()), nullptr);
    }

    // Runs a method; returns the text output in slot textOutput (when one is given), or the
    // error text.
    struct Outcome {
        bool ok = false;
        std::string error;
        std::string output;
    };
    Outcome Do(int64_t method, Args args, std::optional<int> textOutput = std::nullopt) {
        char* error = nullptr;
        Outcome outcome;
        outcome.ok = RAVLIN_DO(_handle, method, args.argv.data(), args.lens.data(), &error) == 0;
        if (error) {
            outcome.error = error;
            RAVLIN_FREE(error);
        }
        if (outcome.ok && textOutput) {
            const auto slot = static_cast<size_t>(*textOutput);
            outcome.output = Copy(args.argv[slot], args.lens[slot]);
            if (args.argv[slot])
                RAVLIN_FREE(reinterpret_cast<void*>(args.argv[slot]));
        }
        return outcome;
    }

  private:
    uintptr_t _handle;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
    if (argc < 2)
        return std::nullopt;
    Options options;
    options.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--tls") {
            options.tls = true;
            continue;
        }
        if (i + 1 >= argc)
            return std::nullopt;
        const std::string value = argv[++i];
        if (name == "--host")
            options.host = value;
        else if (name == "--port")
            options.port = std::atoll(value.c_str());
        else if (name == "--user")
            options.user = value;
        else if (name == "--password")
            options.password = value;
        else if (name == "--conns")
            options.conns = std::atoll(value.c_str());
        else if (name == "--remote")
            options.remote = value;
        else if (name == "--local")
            options.local = value;
        else if (name == "--names")
            options.names = value;
        else
            return std::nullopt;
    }
    if (options.host.empty() || options.remote.empty() ||
        (options.command != "list" && options.local.empty()) ||
        (options.command == "queue-download" && options.names.empty()))
        return std::nullopt;
    return options;
}

std::string JsonEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
        out += c;
    }
    return out;
}

int Fail(const std::string& error) {
    std::printf("{\"ok\": false, \"error\": \"%s\"}\n", JsonEscaped(error).c_str());
    return 1;
}

// Bytes on the local side once the work is done: a file's size or a folder's total.
uintmax_t LocalBytes(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::is_regular_file(path, error))
        return fs::file_size(path, error);
    uintmax_t total = 0;
    if (fs::is_directory(path, error)) {
        for (const auto& entry : fs::recursive_directory_iterator(path, error)) {
            if (entry.is_regular_file(error))
                total += entry.file_size(error);
        }
    }
    return total;
}

struct Queued {
    std::string id;     // the task's id when it was queued
    std::string error;  // why it was not
};

// Queues one transfer.
Queued Queue(Engine& engine, const std::string& session, bool download, const std::string& local,
             const std::string& remote) {
    const std::string& folderSide = download ? remote : local;
    const bool folder = !folderSide.empty() && folderSide.back() == '/';
    const char* what = download ? "download" : "upload";
    Engine::Outcome queued;
    if (download)
        queued = engine.Do(RAVLIN_DO_DOWNLOAD_ASYNC,
                           Args(RAVLIN_DO_DOWNLOAD_ASYNC_SLOT_COUNT)
                               .Text(RAVLIN_DO_DOWNLOAD_ASYNC_IN_SESSION_NAME, session)
                               .Integer(RAVLIN_DO_DOWNLOAD_ASYNC_IN_IS_DIR, folder ? 1 : 0)
                               .Text(RAVLIN_DO_DOWNLOAD_ASYNC_IN_LOCAL_PATH, local)
                               .Text(RAVLIN_DO_DOWNLOAD_ASYNC_IN_REMOTE_PATH, remote),
                           RAVLIN_DO_DOWNLOAD_ASYNC_OUT_TASK_ID);
    else
        queued = engine.Do(RAVLIN_DO_UPLOAD_ASYNC,
                           Args(RAVLIN_DO_UPLOAD_ASYNC_SLOT_COUNT)
                               .Text(RAVLIN_DO_UPLOAD_ASYNC_IN_SESSION_NAME, session)
                               .Integer(RAVLIN_DO_UPLOAD_ASYNC_IN_IS_DIR, folder ? 1 : 0)
                               .Text(RAVLIN_DO_UPLOAD_ASYNC_IN_LOCAL_PATH, local)
                               .Text(RAVLIN_DO_UPLOAD_ASYNC_IN_REMOTE_PATH, remote),
                           RAVLIN_DO_UPLOAD_ASYNC_OUT_TASK_ID);
    if (!queued.ok)
        return {{}, std::string(what) + ": " + queued.error};
    return {queued.output, {}};
}

// Waits for the end of a queued task; an empty string when it moved everything.
std::string Wait(const std::string& id, const Clock::time_point& deadline) {
    std::unique_lock lock(watch.mutex);
    // Bounded: a benchmark run that hangs must end by itself.
    if (!watch.ended.wait_until(lock, deadline, [&id] { return watch.tasks[id].done; }))
        return "task " + id + ": no end within 30 minutes";
    const TaskState& task = watch.tasks[id];
    if (!task.error.empty())
        return "task " + id + ": " + task.error;
    if (task.percent != 100)
        return "task " + id + ": ended at " + std::to_string(task.percent) + "%";
    return {};
}

void RemoveFinished(Engine& engine, const std::string& session, const std::string& id) {
    (void)engine.Do(RAVLIN_DO_REMOVE_FIN_TASK,
                    Args(RAVLIN_DO_REMOVE_FIN_TASK_SLOT_COUNT)
                        .Text(RAVLIN_DO_REMOVE_FIN_TASK_IN_SESSION_NAME, session)
                        .Text(RAVLIN_DO_REMOVE_FIN_TASK_IN_TASK_ID, id));
}

// Queues one transfer and waits for its end; an empty string when it moved everything.
// The finished task is removed from the session's list, as the program's user does.
std::string Transfer(Engine& engine, const std::string& session, bool download,
                     const std::string& local, const std::string& remote) {
    const Queued queued = Queue(engine, session, download, local, remote);
    if (!queued.error.empty())
        return queued.error;
    std::string error = Wait(queued.id, Clock::now() + std::chrono::minutes(30));
    RemoveFinished(engine, session, queued.id);
    return error;
}

// queue-download: every name of the file as a task of its own, all queued before the
// first is waited for.
std::string QueueMany(Engine& engine, const std::string& session, const Options& options) {
    std::ifstream list(options.names);
    std::vector<std::string> ids;
    for (std::string name; std::getline(list, name);) {
        if (name.empty())
            continue;
        const Queued queued =
            Queue(engine, session, true, options.local + name, options.remote + name);
        if (!queued.error.empty())
            return queued.error;
        ids.push_back(queued.id);
    }
    if (ids.empty())
        return "no names in " + options.names;
    const auto deadline = Clock::now() + std::chrono::minutes(30);
    std::string error;
    for (const std::string& id : ids) {
        if (error.empty())
            error = Wait(id, deadline);
        RemoveFinished(engine, session, id);
    }
    return error;
}

long PeakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Resident memory now: the second field of /proc/self/statm, in pages.
long RssKib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s download|upload|list|second-download|second-upload|"
                     "queue-download --host H --port P --user U --password W [--tls] "
                     "[--conns N] --remote R [--local L] [--names FILE]\n",
                     argv[0]);
        return 2;
    }
    Engine engine;
    engine.SetInt(RAVLIN_KIND_LOG, RAVLIN_LOG_LEVEL, std::getenv("TARNWICK_BENCH_LOG") ? 3 : 1);
    // Waits for a reply or data as long as the other clients are given (lftp's net:timeout):
    // a server may think for seconds before the first line of a very long listing, and the
    // default of 5 s would measure a reconnection instead.
    engine.SetInt(RAVLIN_KIND_APP, RAVLIN_APP_READ_TIMEOUT, 60);
    engine.SetInt(RAVLIN_KIND_SERVER, RAVLIN_PROP_COUNT, 1);
    engine.SetString(RAVLIN_KIND_SERVER, RAVLIN_SERVER_NAME, "bench");
    engine.SetString(RAVLIN_KIND_SERVER, RAVLIN_SERVER_REMOTE_HOST, options->host);
    engine.SetInt(RAVLIN_KIND_SERVER, RAVLIN_SERVER_REMOTE_PORT, options->port);
    engine.SetString(RAVLIN_KIND_SERVER, RAVLIN_SERVER_USER, options->user);
    engine.SetString(RAVLIN_KIND_SERVER, RAVLIN_SERVER_PASSWORD, options->password);
    engine.SetInt(RAVLIN_KIND_SERVER, RAVLIN_SERVER_SSL_MODE, options->tls ? 2 : 0);
    engine.SetInt(RAVLIN_KIND_SERVER, RAVLIN_SERVER_MAX_CONN_CNT, options->conns);
    engine.SetInt(RAVLIN_KIND_SERVER, RAVLIN_SERVER_PRESERVE_FILE_TIME, 0);
    // Log-on insists on an existing download folder; the transfers name their own paths.
    engine.SetString(RAVLIN_KIND_SERVER, RAVLIN_SERVER_DOWNLOAD_FOLDER,
                     std::filesystem::temp_directory_path().string());

    // steady_clock is CLOCK_MONOTONIC here, the clock the relay's log uses.
    int64_t queuedNs = 0;
    const std::string server = "bench";
    auto logon =
        engine.Do(RAVLIN_DO_LOGON,
                  Args(RAVLIN_DO_LOGON_SLOT_COUNT).Text(RAVLIN_DO_LOGON_IN_SERVER_NAME, server),
                  RAVLIN_DO_LOGON_OUT_SESSION_NAME);
    if (!logon.ok)
        return Fail("logon: " + logon.error);
    const std::string session = logon.output;

    const long baseRssKib = RssKib();
    auto start = Clock::now();
    size_t entries = 0;
    if (options->command == "list") {
        auto changed = engine.Do(RAVLIN_DO_CHANGE_DIR,
                                 Args(RAVLIN_DO_CHANGE_DIR_SLOT_COUNT)
                                     .Text(RAVLIN_DO_CHANGE_DIR_IN_SESSION_NAME, session)
                                     .Text(RAVLIN_DO_CHANGE_DIR_IN_REMOTE_PATH, options->remote));
        if (!changed.ok)
            return Fail("change folder: " + changed.error);
        auto listed =
            engine.Do(RAVLIN_DO_LIST,
                      Args(RAVLIN_DO_LIST_SLOT_COUNT).Text(RAVLIN_DO_LIST_IN_SESSION_NAME, session),
                      RAVLIN_DO_LIST_OUT_LISTING);
        if (!listed.ok)
            return Fail("list: " + listed.error);
        for (char c : listed.output)
            entries += c == '\n';
        listed.output = std::string();
    } else if (options->command == "queue-download") {
        const std::string error = QueueMany(engine, session, *options);
        if (!error.empty())
            return Fail(error);
    } else if (options->command == "download" || options->command == "upload") {
        const std::string error = Transfer(engine, session, options->command == "download",
                                           options->local, options->remote);
        if (!error.empty())
            return Fail(error);
    } else if (options->command == "second-download" || options->command == "second-upload") {
        const bool download = options->command == "second-download";
        const std::string firstLocal = options->local + (download ? ".first" : "");
        const std::string firstRemote = options->remote + (download ? "" : ".first");
        std::string error = Transfer(engine, session, download, firstLocal, firstRemote);
        if (!error.empty())
            return Fail("first task: " + error);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        start = Clock::now();
        queuedNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
        error = Transfer(engine, session, download, options->local, options->remote);
        if (!error.empty())
            return Fail("second task: " + error);
    } else {
        return Fail("unknown command " + options->command);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long afterRssKib = RssKib();
    (void)engine.Do(
        RAVLIN_DO_LOGOFF,
        Args(RAVLIN_DO_LOGOFF_SLOT_COUNT).Text(RAVLIN_DO_LOGOFF_IN_SESSION_NAME, session));
    const uintmax_t bytes = options->command == "list" ? 0 : LocalBytes(options->local);
    std::printf(
        "{\"ok\": true, \"seconds\": %.4f, \"bytes\": %ju, \"entries\": %zu, "
        "\"peak_rss_kib\": %ld, \"base_rss_kib\": %ld, \"after_rss_kib\": %ld, "
        "\"queued_ns\": %lld}\n",
        seconds, bytes, entries, PeakRssKib(), baseRssKib, afterRssKib,
        static_cast<long long>(queuedNs));
    return 0;
}
