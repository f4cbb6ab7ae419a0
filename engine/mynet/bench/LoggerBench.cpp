// Lines per second of a child logger writing to a log file with the OnLog hook set, the
// way a data connection logs during a transfer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "mynet/MyLogger.h"

namespace {

namespace fs = std::filesystem;

fs::path& benchFolder() {
    static fs::path folder = [] {
        std::string tmpl = (fs::temp_directory_path() / "logger-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        return fs::path(tmpl);
    }();
    return folder;
}

std::atomic<int64_t> hookedBytes{0};

// One session tree shared by every benchmark thread.
std::shared_ptr<mynet::MyLogger> sessionRoot() {
    static std::shared_ptr<mynet::MyLogger> root = [] {
        auto configs = mynet::NewLogConfigs();
        configs->LogFolder = (benchFolder() / "s1").string();
        configs->OnLog = [](int, const std::string& line) {
            hookedBytes.fetch_add(static_cast<int64_t>(line.size()), std::memory_order_relaxed);
        };
        auto logger = mynet::MyLogger::NewMyLogger(configs);
        logger->HeaderPrefix = "[s1]";
        return logger;
    }();
    return root;
}

void BM_ChildLoggerToFileWithOnLog(benchmark::State& state) {
    auto child = sessionRoot()->CreateChild("[DI]");
    const std::string text =
        "RETR /pub/releases/archive-2023-01-12.tar.gz: 150 Opening BINARY mode";
    for (auto _ : state)
        child->LogInfo(text);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("lines");
}
BENCHMARK(BM_ChildLoggerToFileWithOnLog)->Threads(1)->Threads(4)->UseRealTime();

// The cost of a line that the level filters out: what debug logging costs when it is off.
void BM_FilteredLine(benchmark::State& state) {
    auto child = sessionRoot()->CreateChild("[DI]");
    for (auto _ : state)
        child->LogDebug("not written");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredLine);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(benchFolder(), ec);
    return 0;
}
