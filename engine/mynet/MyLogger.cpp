/*
 * Formats log lines and writes them to a daily log file, standard output and a callback, for a
 * tree of loggers whose children forward everything to one root. The root owns the lock, the line
 * buffer, the open file and the closer thread; a child contributes only its header prefix and
 * suffix. Each Log call takes the root's lock and stamps the line from one clock reading.
 * _RootRefreshLogFile then keeps, rolls over or reopens the day's file, prunes old files and arms
 * a closer thread that shuts the file after five idle seconds.
 */
#include "mynet/MyLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "mydatetime/DateTime.h"
#include "myfile/File.h"
#include "myutils/Clock.h"

namespace mynet {

namespace {

// Deadline pushed back on every line written to the file; the closer thread shuts the file once it
// passes.
constexpr auto kIdleClose = std::chrono::seconds(5);
constexpr std::string_view kStatFailed = "MyLogger: failed to get file stat - ";
constexpr std::string_view kOpenFailed = "MyLogger: failed to open log file - ";
// Every dated log file, plain or numbered.
constexpr std::string_view kLogFilesPattern = "[0-9][0-9][0-9][0-9]_[0-9][0-9]_[0-9][0-9]*.log";
// Length of "2023_01_12.log"; a numbered name carries its number from offset 11.
constexpr size_t kPlainNameLength = 14;
constexpr size_t kNumberOffset = 11;

// Writes the magnitude in decimal with leading zeros up to width, after any '-': (7, 2) gives "07"
// and (-5, 3) gives "-005"; at most 11 digits are kept.
void appendDigits(std::string& out, int value, int width) {
    char digits[12];
    int n = 0;
    auto v = static_cast<unsigned>(value < 0 ? -value : value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 11);
    if (value < 0)
        out += '-';
    for (int i = n; i < width; ++i)
        out += '0';
    while (n > 0)
        out += digits[--n];
}

// "2023_01_12"
std::string dayName(const mydatetime::CivilTime& t) {
    std::string day;
    day.reserve(10);
    appendDigits(day, t.Year, 4);
    day += '_';
    appendDigits(day, t.Month, 2);
    day += '_';
    appendDigits(day, t.Day, 2);
    return day;
}

// Shorter names first, then byte order: 2023_01_12.log < 2023_01_12-9.log < 2023_01_12-10.log.
void sortFiles(std::vector<std::string>& names) {
    // Plain byte order would put D-10.log before D-9.log; comparing lengths first keeps one day's
    // numbered files in number order.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
}

// The name after last, a full file of day: D-1.log after D.log, D-(n+1).log after D-n.log.
std::string nextName(const std::string& day, const std::string& last) {
    // For last "D-9.log" the digits from offset 11 up to ".log" parse to 9, giving "D-10.log"; a
    // plain name, or digits that do not parse to the end, count as 0 and give "D-1.log".
    int64_t number = 0;
    if (last.size() > kPlainNameLength) {
        const char* first = last.data() + kNumberOffset;
        const char* end = last.data() + last.size() - 4;  // before ".log"
        int64_t parsed = 0;
        const auto [ptr, ec] = std::from_chars(first, end, parsed);
        if (ec == std::errc() && ptr == end)
            number = parsed;
    }
    return day + "-" + std::to_string(number + 1) + ".log";
}

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the line is lost for this output only
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

MyLogger::MyLogger(std::shared_ptr<const myutils::Clock> clock) : _clock(std::move(clock)) {}

// The closer thread works on this object's members; stopping and joining it here keeps it from
// touching them after destruction.
MyLogger::~MyLogger() {
    _closer.request_stop();
    if (_closer.joinable())
        _closer.join();
}

std::shared_ptr<MyLogger> MyLogger::NewMyLogger() {
    return NewMyLogger(NewLogConfigs());
}

std::shared_ptr<MyLogger> MyLogger::NewMyLogger(std::shared_ptr<LogConfigs> configs) {
    return NewMyLogger(std::move(configs), myutils::Clock::Real());
}

// A null configs or clock falls back to defaults; the object is owned by a shared_ptr from the
// start, as CreateChild's shared_from_this requires.
std::shared_ptr<MyLogger> MyLogger::NewMyLogger(std::shared_ptr<LogConfigs> configs,
                                                std::shared_ptr<const myutils::Clock> clock) {
    std::shared_ptr<MyLogger> logger(
        new MyLogger(clock ? std::move(clock) : myutils::Clock::Real()));
    logger->Configs = configs ? std::move(configs) : NewLogConfigs();
    return logger;
}

// Same test as Log's filter, so callers can skip building text; a LogLevel of 0 or below disables
// every level.
bool MyLogger::Enabled(LogLevel level) const {
    return Configs && Configs->LogLevel > 0 && static_cast<int>(level) <= Configs->LogLevel;
}

void MyLogger::Log(LogLevel level, std::string_view text) {
    Log(static_cast<int>(level), text);
}

// Each child points at the tree's root, not at its parent, so grandchildren share the same lock
// and file; suffixes accumulate, " a" then " b" giving " a b".
std::shared_ptr<MyLogger> MyLogger::CreateChild(std::string_view suffix) {
    std::shared_ptr<MyLogger> child(new MyLogger(_clock));
    child->Configs = Configs;
    child->HeaderPrefix = HeaderPrefix;
    child->HeaderSuffix = HeaderSuffix;
    child->HeaderSuffix += suffix;
    child->_rootLogger = _rootLogger ? _rootLogger : shared_from_this();
    return child;
}

// Empty while no file is open, including after the closer has shut an idle one.
std::string MyLogger::OpenLogFileName() {
    MyLogger& root = _RootLogger();
    myutils::MutexLock lock(root._mu);
    return root._filename;
}

void MyLogger::Log(int level, std::string_view text) {
    MyLogger& root = _RootLogger();
    // Every logger of the tree serialises here and formats into the root's single buffer, which is
    // why OnLog must not log through the same tree.
    myutils::MutexLock lock(root._mu);
    const LogConfigs* configs = root.Configs.get();
    if (configs == nullptr || configs->LogLevel <= 0 || level > configs->LogLevel)
        return;

    // One reading of the clock serves the time stamp and the file's day.
    const int64_t unixMs = myutils::UnixMillis(*root._clock);
    const std::chrono::system_clock::time_point at{std::chrono::milliseconds(unixMs)};
    const auto local = mydatetime::ToCivil(
        mydatetime::DateTime{unixMs, static_cast<int32_t>(root._clock->localOffset(at).count())});

    // Reused under the lock, so the buffer keeps its capacity from line to line.
    std::string& line = root._buf;
    line.clear();
    // Line shape: prefix, "[YYYY/MM/dd hh:mm:ss.mmm]", suffix, a space, the text, then a line feed
    // unless the text already ends in one; an empty text still gives a line.
    line += HeaderPrefix;
    line += '[';
    appendDigits(line, local.Year, 4);
    line += '/';
    appendDigits(line, local.Month, 2);
    line += '/';
    appendDigits(line, local.Day, 2);
    line += ' ';
    appendDigits(line, local.Hour, 2);
    line += ':';
    appendDigits(line, local.Minute, 2);
    line += ':';
    appendDigits(line, local.Second, 2);
    line += '.';
    appendDigits(line, local.Millisecond, 3);
    line += ']';
    line += HeaderSuffix;
    line += ' ';
    line += text;
    if (text.empty() || text.back() != '\n')
        line += '\n';

    // With flag 0, a folder alone gives 1, a folder and OnLog give 5, OnLog alone 4, and neither
    // 2; an explicit file bit does nothing without a folder.
    int64_t outputs = configs->LogOutFlag;
    if (outputs == 0) {
        if (!configs->LogFolder.empty())
            outputs |= 1;
        if (configs->OnLog)
            outputs |= 4;
        if (outputs == 0)
            outputs = 2;
    }
    // Outputs go file, callback, standard output; a file that cannot be opened drops the line for
    // the file only.
    if ((outputs & 1) != 0 && !configs->LogFolder.empty()) {
        root._RootRefreshLogFile(*configs, local);
        if (root._fileHandle)
            writeAll(root._fileHandle.get(), line);
    }
    if ((outputs & 4) != 0 && configs->OnLog)
        configs->OnLog(level, line);
    if ((outputs & 2) != 0) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

void MyLogger::_RootRefreshLogFile(const LogConfigs& configs, const mydatetime::CivilTime& local) {
    const std::string day = dayName(local);
    const std::filesystem::path folder(configs.LogFolder);

    // The open file is kept when its name starts with today's day and fstat shows it under the
    // size cap; that path only pushes the idle deadline back.
    if (_fileHandle) {
        if (_filename.starts_with(day)) {
            struct stat st {};
            if (::fstat(_fileHandle.get(), &st) != 0) {
                const std::string path = (folder / _filename).string();
                // A failing stat is reported once per path, and the file is dropped so the code
                // below picks a file anew.
                reportOnce("stat " + path, kStatFailed,
                           "stat " + path + ": " + std::strerror(errno));
            } else if (st.st_size < configs.LogFileMaxSize) {
                _closeFileTime = _clock->steadyNow() + kIdleClose;
                return;
            }
        }
        // Full, of another day, or no longer measurable: continue in a fresh file.
        _fileHandle.reset();
        _filename.clear();
    }

    // Listed before the folder is created; a missing folder just gives no names.
    std::vector<std::string> names = myfile::GetFiles(configs.LogFolder, day + "*.log");
    if (!myfile::DirExists(configs.LogFolder)) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);  // a failure shows at the open below
    }
    std::string name = day + ".log";
    // The last of the day's files in sortFiles order is continued unless its size reached the cap,
    // in which case the next number follows it; with no file yet, the plain day name is used.
    if (!names.empty()) {
        sortFiles(names);
        const std::string& last = names.back();
        name = myfile::Size((folder / last).string()) >= configs.LogFileMaxSize
                   ? nextName(day, last)
                   : last;
    }

    const std::string path = (folder / name).string();
    myfile::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        // Nothing is open afterwards, so this line is lost for the file and the next Log tries the
        // open again.
        reportOnce("open " + path, kOpenFailed, "open " + path + ": " + std::strerror(errno));
        return;
    }
    // Clearing the keys after a successful open lets a later failure on this path be reported
    // again.
    _reportedFailures.erase("open " + path);
    _reportedFailures.erase("stat " + path);
    _fileHandle = std::move(fd);
    _filename = name;

    // Pruning runs only when a file is opened, not on every line.
    std::vector<std::string> all = myfile::GetFiles(configs.LogFolder, kLogFilesPattern);
    // A negative count is taken as 0; the first all.size() - keep names in sortFiles order are
    // deleted except the file just opened, so with 0 only that file survives.
    const auto keep = static_cast<size_t>(std::max<int64_t>(configs.LogFileMaxCount, 0));
    if (all.size() > keep) {
        sortFiles(all);
        for (size_t i = 0; i < all.size() - keep; ++i) {
            if (all[i] == _filename)
                continue;
            ::unlink((folder / all[i]).c_str());  // one that cannot go stays; pruning goes on
        }
    }

    // A set _closeFileTime means a closer thread is still waiting; it only receives the new
    // deadline and no second thread starts.
    const bool closerRunning = _closeFileTime.has_value();
    _closeFileTime = _clock->steadyNow() + kIdleClose;
    if (!closerRunning) {
        // A previous closer has finished its work (it cleared _closeFileTime under _mu);
        // collect it before starting the next.
        if (_closer.joinable())
            _closer.join();
        _closer = std::jthread([this](std::stop_token stop) { closeWhenIdle(std::move(stop)); });
    }
}

// Sleeps without the lock so logging goes on meanwhile; each wake re-reads the deadline, which Log
// may have moved later.
void MyLogger::closeWhenIdle(std::stop_token stop) {
    for (;;) {
        std::chrono::steady_clock::time_point deadline;
        {
            myutils::MutexLock lock(_mu);
            deadline = *_closeFileTime;
        }
        if (!_clock->sleepUntil(deadline, stop))
            return;  // the root is going away
        myutils::MutexLock lock(_mu);
        // Lines logged meanwhile pushed the time back: wait again.
        if (_clock->steadyNow() >= *_closeFileTime) {
            _fileHandle.reset();
            _filename.clear();
            _closeFileTime.reset();
            return;
        }
    }
}

// The key set suppresses repeats of one failure; the message goes straight to stderr rather than
// through Log, whose lock the callers already hold.
void MyLogger::reportOnce(const std::string& key, std::string_view what,
                          const std::string& detail) {
    if (!_reportedFailures.insert(key).second)
        return;
    std::string message(what);
    message += detail;
    message += '\n';
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
}

}  // namespace mynet
