#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "myfile/UniqueFd.h"
#include "mynet/LogConfigs.h"
#include "myutils/Mutex.h"

namespace myutils {
class Clock;
}

namespace mydatetime {
struct CivilTime;
}

namespace mynet {

// How much a line matters; a line is written when its level is at most the configured
// LogConfigs::LogLevel, whose numbers these are.
enum class LogLevel : int {
    kError = 1,
    kInfo = 2,
    kDebug = 3,
};

// The engine's logger. A root owns the output state (file, lock, closer thread); children
// made with CreateChild carry only their header and write through their root, so every line
// of a tree goes, whole and in order, to the same outputs. Log may be called from any thread.
//
// Files are named by local date (2023_01_12.log); a full file continues in 2023_01_12-1.log,
// -2.log, ...; the folder is pruned to LogFileMaxCount dated files; an open file is closed
// by the root's closer thread after 5 seconds without lines. When a file cannot be opened
// or its size read, the line still goes to the other outputs and the failure is reported
// once per file on standard error.
class MyLogger : public std::enable_shared_from_this<MyLogger> {
  public:
    // A root logger with fresh default LogConfigs and empty prefix and suffix.
    static std::shared_ptr<MyLogger> NewMyLogger();
    // A root logger sharing configs (fresh defaults when null).
    static std::shared_ptr<MyLogger> NewMyLogger(std::shared_ptr<LogConfigs> configs);
    // A root logger sharing configs whose time stamps, day changes and closer follow clock.
    static std::shared_ptr<MyLogger> NewMyLogger(std::shared_ptr<LogConfigs> configs,
                                                 std::shared_ptr<const myutils::Clock> clock);

    // Stops the closer thread (a root is destroyed only after all its children) and closes
    // the file.
    ~MyLogger();
    MyLogger(const MyLogger&) = delete;
    MyLogger& operator=(const MyLogger&) = delete;

    void Log(LogLevel level, std::string_view text);
    void LogError(std::string_view text) { Log(LogLevel::kError, text); }
    void LogInfo(std::string_view text) { Log(LogLevel::kInfo, text); }
    void LogDebug(std::string_view text) { Log(LogLevel::kDebug, text); }
    // A level given as a number: only for lines from outside the engine (the C interface
    // passes any integer); the engine's own lines use LogLevel.
    void Log(int level, std::string_view text);

    // Whether a line of level would be written; callers check before building costly text.
    bool Enabled(LogLevel level) const;

    // A child whose suffix is this logger's suffix followed by suffix, same prefix, same
    // Configs record, writing through this logger's root.
    std::shared_ptr<MyLogger> CreateChild(std::string_view suffix);

    // Name (without folder) of the log file the tree has open, empty when none is.
    std::string OpenLogFileName();

  private:
    explicit MyLogger(std::shared_ptr<const myutils::Clock> clock);

    MyLogger& _RootLogger() { return _rootLogger ? *_rootLogger : *this; }
    // Makes _fileHandle the file for the line's local date, opening, rotating and pruning as
    // needed; leaves it empty when no file can be opened.
    void _RootRefreshLogFile(const LogConfigs& configs, const mydatetime::CivilTime& local)
        REQUIRES(_mu);
    // Body of the closer thread.
    void closeWhenIdle(std::stop_token stop);
    // Writes what + detail to standard error unless already said for key.
    void reportOnce(const std::string& key, std::string_view what, const std::string& detail)
        REQUIRES(_mu);

    // Constant after construction
    const std::shared_ptr<const myutils::Clock> _clock;

    // Root state below is guarded by the root's _mu; children leave theirs unused.
    myutils::Mutex _mu;
    std::string _buf GUARDED_BY(_mu);  // the line being built, reused for every line
    myfile::UniqueFd _fileHandle GUARDED_BY(_mu);
    std::string _filename GUARDED_BY(_mu);
    // When the open file is to be closed; empty while no closer thread runs.
    std::optional<std::chrono::steady_clock::time_point> _closeFileTime GUARDED_BY(_mu);
    // Files whose failure was already reported.
    std::set<std::string> _reportedFailures GUARDED_BY(_mu);

  public:
    std::shared_ptr<LogConfigs> Configs;
    std::string HeaderPrefix;
    std::string HeaderSuffix;

  private:
    std::shared_ptr<MyLogger> _rootLogger;  // null for a root; constant after construction
    // Declared last so that it is stopped and joined before the state it uses goes away.
    std::jthread _closer GUARDED_BY(_mu);
};

}  // namespace mynet
