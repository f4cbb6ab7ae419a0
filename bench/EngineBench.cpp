// Drives the engine through its six exported functions for the benchmark command: one
// download, upload or listing per process, so that the process's peak resident memory is the
// workload's own. Prints one JSON line.
//
//   ravlin_bench download|upload|list --host H --port P --user U --password W
//                [--tls] [--conns N] --remote R [--local L]
//
// A remote path ending with "/" is a folder for downloads; a local path ending with "/" is a
// folder for uploads.

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ravlin.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string command, host, user, password, remote, local;
    int64_t port = 21;
    int64_t conns = 5;
    bool tls = false;
};

// The sink has no user pointer, so the one task this process waits for is tracked here.
struct TaskWatch {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;    // guarded by mutex
    std::string error;    // guarded by mutex
    int64_t percent = 0;  // guarded by mutex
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

int Sink(uintptr_t, int eventId, intptr_t* argv, int32_t* lens) {
    if (eventId != RAVLIN_EVENT_TASK_UPDATE) {
        Release(argv, {0, 1});  // session and line, or session and host
        return 0;
    }
    // Slots: session, id, type, local, remote, percent, up, down, error, state, start, end.
    {
        std::lock_guard lock(watch.mutex);
        watch.percent = argv[5];
        std::string error = Copy(argv[8], lens[8]);
        if (!error.empty() && watch.error.empty())
            watch.error = error;
        if (argv[9] == 3 || !error.empty()) {
            watch.done = true;
            watch.ended.notify_all();
        }
    }
    Release(argv, {0, 1, 3, 4, 8});
    return 0;
}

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

    // Runs a method with string and integer inputs plus outputs output slots; returns the
    // string outputs, or the error text.
    struct Outcome {
        bool ok = false;
        std::string error;
        std::vector<std::string> outputs;
    };
    Outcome Do(int64_t method, const std::vector<std::string>& strings, std::optional<int64_t> flag,
               size_t outputs) {
        std::vector<intptr_t> argv;
        std::vector<int32_t> lens;
        for (size_t i = 0; i < strings.size(); ++i) {
            argv.push_back(reinterpret_cast<intptr_t>(strings[i].data()));
            lens.push_back(static_cast<int32_t>(strings[i].size()));
            if (i == 0 && flag) {
                argv.push_back(static_cast<intptr_t>(*flag));
                lens.push_back(0);
            }
        }
        const size_t firstOutput = argv.size();
        argv.resize(firstOutput + outputs, 0);
        lens.resize(firstOutput + outputs, 0);
        char* error = nullptr;
        Outcome outcome;
        outcome.ok = RAVLIN_DO(_handle, method, argv.data(), lens.data(), &error) == 0;
        if (error) {
            outcome.error = error;
            RAVLIN_FREE(error);
        }
        for (size_t i = firstOutput; outcome.ok && i < argv.size(); ++i) {
            outcome.outputs.push_back(Copy(argv[i], lens[i]));
            if (argv[i])
                RAVLIN_FREE(reinterpret_cast<void*>(argv[i]));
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
        else
            return std::nullopt;
    }
    if (options.host.empty() || options.remote.empty() ||
        (options.command != "list" && options.local.empty()))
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

long PeakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s download|upload|list --host H --port P --user U --password W "
                     "[--tls] [--conns N] --remote R [--local L]\n",
                     argv[0]);
        return 2;
    }
    Engine engine;
    engine.SetInt(RAVLIN_KIND_LOG, RAVLIN_LOG_LEVEL, 1);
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

    auto logon = engine.Do(RAVLIN_DO_LOGON, {"bench"}, std::nullopt, 1);
    if (!logon.ok)
        return Fail("logon: " + logon.error);
    const std::string session = logon.outputs[0];

    const auto start = Clock::now();
    size_t entries = 0;
    if (options->command == "list") {
        auto changed = engine.Do(RAVLIN_DO_CHANGE_DIR, {session, options->remote}, std::nullopt, 0);
        if (!changed.ok)
            return Fail("change folder: " + changed.error);
        auto listed = engine.Do(RAVLIN_DO_LIST, {session}, std::nullopt, 1);
        if (!listed.ok)
            return Fail("list: " + listed.error);
        for (char c : listed.outputs[0])
            entries += c == '\n';
    } else if (options->command == "download" || options->command == "upload") {
        const bool download = options->command == "download";
        const std::string& folderSide = download ? options->remote : options->local;
        const bool folder = !folderSide.empty() && folderSide.back() == '/';
        auto queued = engine.Do(download ? RAVLIN_DO_DOWNLOAD_ASYNC : RAVLIN_DO_UPLOAD_ASYNC,
                                {session, options->local, options->remote}, folder ? 1 : 0, 1);
        if (!queued.ok)
            return Fail(options->command + ": " + queued.error);
        std::unique_lock lock(watch.mutex);
        // Bounded: a benchmark run that hangs must end by itself.
        if (!watch.ended.wait_for(lock, std::chrono::minutes(30), [] { return watch.done; }))
            return Fail(options->command + ": no end within 30 minutes");
        if (!watch.error.empty())
            return Fail(options->command + ": " + watch.error);
        if (watch.percent != 100)
            return Fail(options->command + ": ended at " + std::to_string(watch.percent) + "%");
    } else {
        return Fail("unknown command " + options->command);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    (void)engine.Do(RAVLIN_DO_LOGOFF, {session}, std::nullopt, 0);
    const uintmax_t bytes = options->command == "list" ? 0 : LocalBytes(options->local);
    std::printf(
        "{\"ok\": true, \"seconds\": %.4f, \"bytes\": %ju, \"entries\": %zu, "
        "\"peak_rss_kib\": %ld}\n",
        seconds, bytes, entries, PeakRssKib());
    return 0;
}
