#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mynet/LogConfigs.h"

namespace mynet {

// The engine's logger. A root owns the output state (file, lock, closer thread); children
// made with CreateChild carry only their header and write through their root, so every line
// of a tree goes, whole and in order, to the same outputs. Log may be called from any thread.
class MyLogger {
public:
    // A root logger with fresh default LogConfigs and empty prefix and suffix.
    static std::shared_ptr<MyLogger> NewMyLogger();
    // A root logger sharing configs.
    static std::shared_ptr<MyLogger> NewMyLogger(std::shared_ptr<LogConfigs> configs);

    void Log(int level, std::string_view text);
    void LogError(std::string_view text) { Log(1, text); }
    void LogInfo(std::string_view text) { Log(2, text); }
    void LogDebug(std::string_view text) { Log(3, text); }

    // Whether a line of level would be written; callers check before building costly text.
    bool Enabled(int level) const;

    // A child whose suffix is this logger's suffix followed by suffix, same prefix, same
    // Configs record, writing through this logger's root.
    std::shared_ptr<MyLogger> CreateChild(std::string_view suffix);

    std::shared_ptr<LogConfigs> Configs;
    std::string HeaderPrefix;
    std::string HeaderSuffix;

    // (implementation members are added by the logger's implementation)
};

}  // namespace mynet
