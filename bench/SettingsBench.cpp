// Times loading a settings file through the engine's exported functions, for lists of saved
// servers of growing length, and the refusal of a file nested past the depth limit. Prints one
// line per file: servers, file size, best time of the rounds, time per server and how that
// compares with the first (smallest) file's, which stays near 1.0 while loading is linear.
//
//   settings_bench [--counts 10000,40000,80000,350000] [--rounds 3] [--dir /tmp]
//
// Not a test: nothing fails on speed. It fails (exit 1) only when a load fails or loads another
// number of servers than the file holds.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ravlin.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    std::vector<long> counts{10000, 40000, 80000, 350000};
    int rounds = 3;
    fs::path dir = fs::temp_directory_path();
};

int Sink(uintptr_t, int eventId, intptr_t* argv, int32_t*) {
    // The strings inside events are the receiver's; loading settings raises none, but a log
    // line would still have to be released.
    if (eventId == RAVLIN_EVENT_LOG) {
        RAVLIN_FREE(reinterpret_cast<void*>(argv[RAVLIN_LOG_SLOT_SESSION_NAME]));
        RAVLIN_FREE(reinterpret_cast<void*>(argv[RAVLIN_LOG_SLOT_LINE]));
    }
    return 0;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--counts") {
            options.counts.clear();
            for (size_t start = 0; start <= value.size();) {
                size_t comma = std::min(value.find(',', start), value.size());
                long count = std::atol(value.substr(start, comma - start).c_str());
                if (count <= 0)
                    return std::nullopt;
                options.counts.push_back(count);
                start = comma + 1;
            }
        } else if (name == "--rounds") {
            options.rounds = std::max(1, std::atoi(value.c_str()));
        } else if (name == "--dir") {
            options.dir = value;
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || options.counts.empty())
        return std::nullopt;
    return options;
}

// A settings file as a user with many servers has it: each entry names its server, host and
// user, and carries a password of the stored form's length. The password is not one this
// engine wrote, so it is used as clear text, but only after the full decryption was tried
// and failed on its tag: the same work as opening a stored one.
uintmax_t WriteServers(const fs::path& path, long count) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "{\"FtpConfigs\":[";
    char entry[320];
    for (long i = 0; i < count; ++i) {
        std::snprintf(entry, sizeof entry,
                      "%s{\"Name\":\"server %07ld\",\"RemoteHost\":\"host%07ld.example.net\","
                      "\"Username\":\"user%07ld\",\"Password\":\"%048lx\",\"RemotePort\":21}",
                      i == 0 ? "" : ",", i, i, i, static_cast<unsigned long>(i) * 2654435761UL);
        out << entry;
    }
    out << "],\"Language\":\"English\",\"ConnectionTimeout\":5,\"ReadTimeout\":5}";
    out.close();
    return fs::file_size(path);
}

// Loads the file; the seconds it took, or nothing (with the reason printed) when the load
// failed.
std::optional<double> Load(uintptr_t handle, const std::string& path, bool expectFailure) {
    intptr_t argv[RAVLIN_DO_LOAD_SETTING_SLOT_COUNT] = {reinterpret_cast<intptr_t>(path.data())};
    int32_t lens[RAVLIN_DO_LOAD_SETTING_SLOT_COUNT] = {static_cast<int32_t>(path.size())};
    char* error = nullptr;
    const auto start = Clock::now();
    const bool ok = RAVLIN_DO(handle, RAVLIN_DO_LOAD_SETTING, argv, lens, &error) == 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (ok == expectFailure) {
        std::fprintf(stderr, "settings_bench: loading %s %s%s\n", path.c_str(),
                     ok ? "succeeded, expected a failure" : "failed: ", error ? error : "");
        RAVLIN_FREE(error);
        return std::nullopt;
    }
    RAVLIN_FREE(error);
    return seconds;
}

long PeakRssMiB() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: settings_bench [--counts N,N,...] [--rounds R] [--dir FOLDER]\n");
        return 2;
    }
    const fs::path file =
        options->dir / ("tarnwick-settings-bench-" + std::to_string(::getpid()) + ".json");
    const uintptr_t handle = RAVLIN_CREATE(&Sink);
    int status = 0;
    double firstPerServer = 0;
    std::printf("%10s %10s %12s %14s %20s %14s\n", "servers", "file MB", "load s", "us/server",
                "per server / first", "peak RSS MiB");
    for (long count : options->counts) {
        const uintmax_t bytes = WriteServers(file, count);
        double best = 1e300;
        for (int round = 0; round < options->rounds && status == 0; ++round) {
            auto seconds = Load(handle, file.string(), false);
            if (!seconds) {
                status = 1;
                break;
            }
            best = std::min(best, *seconds);
        }
        if (status != 0)
            break;
        int32_t len = 0;
        const intptr_t loaded =
            RAVLIN_GET(handle, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT, &len, nullptr);
        if (loaded != count) {
            std::fprintf(stderr, "settings_bench: loaded %ld servers of %ld\n",
                         static_cast<long>(loaded), count);
            status = 1;
            break;
        }
        const double perServer = best / static_cast<double>(count);
        if (firstPerServer == 0)
            firstPerServer = perServer;
        std::printf("%10ld %10.1f %12.3f %14.2f %20.2f %14ld\n", count,
                    static_cast<double>(bytes) / 1e6, best, perServer * 1e6,
                    perServer / firstPerServer, PeakRssMiB());
        std::fflush(stdout);
    }

    // Nesting without end: refused at the level past the limit, having read only the text.
    if (status == 0) {
        constexpr size_t kDeepBytes = 50u << 20;
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            const std::string chunk(1 << 20, '[');
            for (size_t done = 0; done < kDeepBytes; done += chunk.size())
                out << chunk;
        }
        double best = 1e300;
        for (int round = 0; round < options->rounds && status == 0; ++round) {
            auto seconds = Load(handle, file.string(), true);
            if (!seconds)
                status = 1;
            else
                best = std::min(best, *seconds);
        }
        if (status == 0)
            std::printf("nesting: %zu MiB of '[' refused in %.3f s\n", kDeepBytes >> 20, best);
    }
    RAVLIN_DESTROY(handle);
    std::error_code ec;
    fs::remove(file, ec);
    return status;
}
