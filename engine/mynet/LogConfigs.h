#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mynet {

// Settings of a logger tree, shared by pointer between a root logger and its children. Set
// up before the loggers use it and read by them without a lock.
struct LogConfigs {
    int64_t LogLevel = 2;   // a line of level L is written when L <= LogLevel; 0 silences all
    std::string LogFolder;  // empty: no file output
    int64_t LogFileMaxSize = 20971520;  // a file of this size or more is not written further
    int64_t LogFileMaxCount = 50;       // most dated log files kept in LogFolder
    std::string LogFilename = "YYYY_MM_dd.log";  // kept with the settings, not used for naming
    // Outputs, a bit set: 1 log file, 2 standard output, 4 OnLog. 0 picks the file when
    // LogFolder is set plus OnLog when set, and standard output when neither is.
    int64_t LogOutFlag = 0;
    // Called with each whole line (final line feed included) on the logging thread, with the
    // tree's lock held: it must not log through the same tree.
    std::function<void(int level, const std::string& line)> OnLog;
};

// A fresh record with the defaults above.
inline std::shared_ptr<LogConfigs> NewLogConfigs() {
    return std::make_shared<LogConfigs>();
}

}  // namespace mynet
