#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mynet {

// Settings of a logger tree, shared by pointer between a root logger and its children.
struct LogConfigs {
    int64_t LogLevel = 2;  // a line of level L is written when L <= LogLevel; 0 silences all
    std::string LogFolder;  // empty: no file output
    int64_t LogFileMaxSize = 20971520;
    int64_t LogFileMaxCount = 50;
    std::string LogFilename = "YYYY_MM_dd.log";  // kept with the settings, not used for naming
    int64_t LogOutFlag = 0;
    std::function<void(int level, const std::string& line)> OnLog;
};

}  // namespace mynet
