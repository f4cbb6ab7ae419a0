/*
 * Implements the engine object behind the ravlin.h interface. It holds the application settings
 * behind a reader-writer lock, the open sessions and pending logon names behind one mutex, the
 * running connection tests behind another, and a replaceable clock. Property calls address a
 * record by kind and index and go through the Properties tables. Most operations look up a session
 * by name under the sessions lock, then call it after releasing the lock, so network work does not
 * hold that lock. DoLogon copies the server entry, reserves a unique name, connects, and only then
 * lists the session.
 */
#include "ravlin/Ravlin.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "mydatetime/DateTime.h"
#include "mynet/LogConfigs.h"
#include "mynet/MyLogger.h"
#include "myutils/Clock.h"
#include "ravlin.h"
#include "ravlin/AppConfig.h"
#include "ravlin/ConnectionTest.h"
#include "ravlin/Session.h"
#include "ravlin/SettingsFile.h"

namespace ravlin {
namespace {

// These kind numbers select the record in PropertyTypeOf, GetProperty and SetProperty.
constexpr int64_t kKindApp = 1;
constexpr int64_t kKindServer = 2;
constexpr int64_t kKindSession = 3;
constexpr int64_t kKindTask = 4;
constexpr int64_t kKindLog = 5;
// Prop 0 is the row count of a list kind and lies outside the field tables.
constexpr int64_t kPropCount = 0;

myutils::Error InvalidSessionName() {
    return myutils::Error("invalid session name");
}

// A path ending with "/" names a folder in task requests.
std::string WithFolderMark(const std::string& path, bool isDir) {
    // Only folders get the mark, and never twice: 'x' becomes 'x/', while 'x/' stays as it is.
    return isDir && !path.ends_with('/') ? path + "/" : path;
}

// The N of a session name "name (N)"; 0 when the name carries no valid number.
int64_t SessionNumber(const std::string& name) {
    // Example: for 'srv (3)', open is 3 and close is 6, so the digits are '3' and the result is 3.
    // A name that begins with ' (' gives 0, because open == 0 is rejected.
    const size_t open = name.rfind(" (");
    if (open == std::string::npos || open == 0)
        return 0;
    const size_t close = name.rfind(')');
    if (close == std::string::npos || close < open + 2)
        return 0;
    const std::string_view digits(name.data() + open + 2, close - open - 2);
    int64_t number = 0;
    // from_chars must consume every character between the parentheses, so '(1a)' or '()' give 0.
    auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (failure != std::errc() || end != digits.data() + digits.size())
        return 0;
    return number;
}

}  // namespace

Ravlin::Ravlin() : _config(std::make_unique<AppConfig>()), _clock(myutils::Clock::Real()) {}

// Each session is disconnected before the list drops its reference. A session still held by a call
// in progress lives until that call returns.
Ravlin::~Ravlin() {
    // Sessions stop and join their threads here at the latest.
    myutils::MutexLock lock(_sessionsMutex);
    for (const auto& session : _sessions)
        (void)session->DoDisconnect();
    _sessions.clear();
}

std::optional<PropertyType> Ravlin::PropertyTypeOf(int64_t kind, int64_t prop) const {
    switch (kind) {
        case kKindApp:
            return AppPropertyType(prop);
        case kKindServer:
            // Only servers have a count row. The app and log records are single, so prop 0 is
            // unknown for them, and sessions and tasks have no types here.
            return prop == kPropCount ? PropertyType::Integer : ServerPropertyType(prop);
        case kKindLog:
            return LogPropertyType(prop);
        default:
            return std::nullopt;
    }
}

std::optional<PropertyValue> Ravlin::GetProperty(int64_t kind, int64_t index, int64_t prop) const {
    // A negative index is rejected for every kind, even the kinds that ignore the index.
    if (index < 0)
        return std::nullopt;
    auto position = static_cast<size_t>(index);
    switch (kind) {
        case kKindApp: {
            // Reads take the reader lock, so they can run alongside each other; only writers wait.
            myutils::ReaderLock lock(_configMutex);
            return ReadAppProperty(*_config, prop);
        }
        case kKindServer: {
            myutils::ReaderLock lock(_configMutex);
            if (prop == kPropCount)
                return static_cast<int64_t>(_config->FtpConfigs.size());
            return ReadServerProperty(*_config, position, prop);
        }
        case kKindSession: {
            myutils::MutexLock lock(_sessionsMutex);
            if (prop == kPropCount)
                return static_cast<int64_t>(_sessions.size());
            if (position >= _sessions.size())
                return std::nullopt;
            // The session is read while the sessions lock keeps the list from changing.
            return ReadSessionProperty(*_sessions[position], prop);
        }
        case kKindTask:
            // Tasks are reported through events only; the table stays empty.
            if (prop == kPropCount)
                return int64_t{0};
            return std::nullopt;
        case kKindLog: {
            myutils::ReaderLock lock(_configMutex);
            return ReadLogProperty(*_config, prop);
        }
        default:
            return std::nullopt;
    }
}

void Ravlin::SetProperty(int64_t kind, int64_t index, int64_t prop, const PropertyValue& value) {
    if (index < 0)
        return;
    auto position = static_cast<size_t>(index);
    // One writer lock covers every kind, including session and task, which are ignored here.
    myutils::WriterLock lock(_configMutex);
    switch (kind) {
        case kKindApp:
            WriteAppProperty(*_config, prop, value);
            break;
        case kKindServer:
            if (prop != kPropCount) {
                WriteServerProperty(*_config, position, prop, value);
            } else if (const auto* count = std::get_if<int64_t>(&value); count && *count >= 0) {
                const int64_t made = std::min(*count, kMaxServerCount);
                if (made < *count) {
                    // No session exists to log to; the settings belong to the whole engine.
                    std::fprintf(stderr,
                                 "ravlin: server count %lld is above the limit, %lld entries "
                                 "made\n",
                                 static_cast<long long>(*count), static_cast<long long>(made));
                }
                _config->FtpConfigs.clear();
                _config->FtpConfigs.reserve(static_cast<size_t>(made));
                for (int64_t i = 0; i < made; ++i)
                    _config->FtpConfigs.push_back(newFtpConfig());
            }
            break;
        case kKindLog:
            WriteLogProperty(*_config, prop, value);
            break;
        default:
            break;
    }
}

myutils::Result<std::string> Ravlin::DoLogon(const std::string& serverName,
                                             const LogonConsent& consent) {
    // Settings are read into locals under the reader lock and applied to the copy after the lock
    // is released.
    std::shared_ptr<FtpConfig> config;
    int64_t connectTimeout = 0;
    int64_t readTimeout = 0;
    bool verifyTransfers = true;
    {
        myutils::ReaderLock lock(_configMutex);
        if (auto entry = GetFtpConfig(*_config, serverName)) {
            // The session works on its own copy: the settings readers and writers keep the
            // shared entry, and a reload does not change an open session.
            config = std::make_shared<FtpConfig>(*entry);
        }
        connectTimeout = _config->ConnectTimeout;
        readTimeout = _config->ReadTimeout;
        verifyTransfers = _config->VerifyTransfers;
    }
    if (!config)
        return myutils::Error("invalid server setting name: \"" + serverName + "\"");
    config->ConnTimeout = connectTimeout;
    config->ReadTimeout = readTimeout;
    config->VerifyTransfers = verifyTransfers;
    // The consent affects only this session's copy. A fingerprint or plain-connection allowance
    // granted once is never written back to the shared entry.
    if (!consent.trustedSha256Once.empty())
        config->TrustedCertSha256 = consent.trustedSha256Once;
    if (consent.allowPlainOnce)
        config->DontPromptInsecureConnection = true;

    std::string name;
    {
        myutils::MutexLock lock(_sessionsMutex);
        // The name is reserved before connecting, so two concurrent logons to one entry cannot
        // choose the same name. The connection itself runs with no lock held.
        name = ReserveSessionName(serverName);
    }
    // The session gets the event receivers, not this object: a Log event follows the level
    // the application has when the line is written.
    SessionHooks hooks{
        .OnLog =
            [this, name](int level, const std::string& line) {
                // The lambda captures this; the destructor disconnects the listed sessions before
                // the engine goes away.
                if (OnLog && CurrentLogLevel() >= level)
                    OnLog(name, line);
            },
        .OnTaskUpdate = OnTaskUpdate,
        .OnReconnect = OnReconnect,
        .Clock = GetClock(),
        .UpSpeed = _upSpeedCalc,
        .DownSpeed = _downSpeedCalc,
    };
    auto session = std::make_shared<Session>(name, config, LogConfigsCopy(), std::move(hooks));
    auto connected = session->DoConnect();
    myutils::MutexLock lock(_sessionsMutex);
    // The reservation is released in both outcomes. On success the session joins the list in the
    // same locked step, so its name is never free in between.
    ReleaseReservation(name);
    if (!connected)
        return connected.error();
    _sessions.push_back(std::move(session));
    return name;
}

// The caller holds _sessionsMutex. Example: entry 'S' with 'S' and then 'S (1)' open; the last
// match is 'S (1)', so the number is 2 and the name is 'S (2)'. If the last match is a plain 'S',
// SessionNumber gives 0, so the name becomes 'S (1)'.
std::string Ravlin::ReserveSessionName(const std::string& serverName) {
    // Logons still running count as the most recent sessions of their entry.
    const std::string* last = nullptr;
    for (auto it = _reserved.rbegin(); it != _reserved.rend() && !last; ++it) {
        if (it->ServerSettingName == serverName)
            last = &it->Name;
    }
    for (auto it = _sessions.rbegin(); it != _sessions.rend() && !last; ++it) {
        if ((*it)->ServerSettingName == serverName)
            last = &(*it)->Name;
    }
    std::string name = serverName;
    // With no earlier session the bare entry name is tried first. If that name is taken, the loop
    // below moves on to ' (1)'.
    int64_t number = last ? SessionNumber(*last) + 1 : 0;
    if (last)
        name += " (" + std::to_string(number) + ")";
    // Logons finish in any order, so the most recent one may not hold the highest number:
    // step past names that are taken. Bounded by the number of open and pending sessions.
    auto taken = [&](const std::string& candidate) REQUIRES(_sessionsMutex) {
        return std::any_of(_reserved.begin(), _reserved.end(),
                           [&](const Reservation& r) { return r.Name == candidate; }) ||
               std::any_of(_sessions.begin(), _sessions.end(),
                           [&](const auto& open) { return open->Name == candidate; });
    };
    while (taken(name))
        name = serverName + " (" + std::to_string(++number) + ")";
    // The name is recorded under the same lock as the check, so the next logon sees it at once.
    _reserved.push_back({name, serverName});
    return name;
}

void Ravlin::ReleaseReservation(const std::string& name) {
    // Only the first match is erased; names in _reserved are unique because ReserveSessionName
    // checks them before adding.
    auto it = std::find_if(_reserved.begin(), _reserved.end(),
                           [&](const Reservation& r) { return r.Name == name; });
    if (it != _reserved.end())
        _reserved.erase(it);
}

myutils::Status Ravlin::DoLogoff(const std::string& sessionName) {
    // '*' disconnects every session while holding the sessions lock, so calls that look up a
    // session wait until all have stopped.
    if (sessionName == "*") {
        myutils::MutexLock lock(_sessionsMutex);
        for (const auto& session : _sessions)
            (void)session->DoDisconnect();
        _sessions.clear();
        return {};
    }
    auto session = FindSession(sessionName);
    if (!session)
        return InvalidSessionName();
    (void)session->DoDisconnect();
    myutils::MutexLock lock(_sessionsMutex);
    auto it = std::find(_sessions.begin(), _sessions.end(), session);
    if (it != _sessions.end())
        _sessions.erase(it);
    return {};
}

myutils::Result<ListingText> Ravlin::DoList(const std::string& sessionName) {
    auto session = FindSession(sessionName);
    if (!session)
        return InvalidSessionName();
    return session->DoListDirectory();
}

myutils::Status Ravlin::DoChangeDir(const std::string& sessionName, const std::string& path) {
    auto session = FindSession(sessionName);
    if (!session)
        return InvalidSessionName();
    if (auto changed = session->DoCwd(path); !changed)
        return changed;
    // The stored remote path is updated only after the server has accepted the change.
    session->SetRemotePath(path);
    return {};
}

myutils::Status Ravlin::DoMkDir(const std::string& sessionName, const std::string& path) {
    auto session = FindSession(sessionName);
    if (!session)
        return InvalidSessionName();
    return session->DoMkdir(path);
}

myutils::Status Ravlin::DoRename(const std::string& sessionName, const std::string& from,
                                 const std::string& to) {
    auto session = FindSession(sessionName);
    if (!session)
        return InvalidSessionName();
    return session->DoRename(from, to);
}

myutils::Result<std::string> Ravlin::DoRemoveAsync(const std::string& sessionName, bool isDir,
                                                   const std::string& remotePath) {
    auto session = FindSession(sessionName);
    if (!session)
        return InvalidSessionName();
    return session->DoDelete(WithFolderMark(remotePath, isDir));
}

myutils::Result<std::string> Ravlin::DoDownloadAsync(const std::string& sessionName, bool isDir,
                                                     const std::string& localPath,
                                                     const std::string& remotePath) {
    auto session = FindSession(sessionName);
    if (!session)
        return InvalidSessionName();
    return session->DoDownload(localPath, WithFolderMark(remotePath, isDir));
}

myutils::Result<std::string> Ravlin::DoUploadAsync(const std::string& sessionName, bool isDir,
                                                   const std::string& localPath,
                                                   const std::string& remotePath) {
    auto session = FindSession(sessionName);
    if (!session)
        return InvalidSessionName();
    return session->DoUpload(WithFolderMark(localPath, isDir), remotePath);
}

myutils::Result<std::string> Ravlin::DoQueueTransfer(const std::string& sessionName,
                                                     int64_t direction, bool isDir,
                                                     const std::string& localPath,
                                                     const std::string& remotePath, int64_t rule) {
    // Direction and rule are checked before the lookup, so bad arguments are reported even for an
    // unknown session. The rule must lie between OVERWRITE and OVERWRITE_IF_SIZE_DIFFERS.
    const bool known =
        (direction == RAVLIN_DIRECTION_DOWNLOAD || direction == RAVLIN_DIRECTION_UPLOAD) &&
        rule >= RAVLIN_EXISTING_OVERWRITE && rule <= RAVLIN_EXISTING_OVERWRITE_IF_SIZE_DIFFERS;
    if (!known)
        return myutils::Error("invalid arguments");
    auto session = FindSession(sessionName);
    if (!session)
        return InvalidSessionName();
    const bool upload = direction == RAVLIN_DIRECTION_UPLOAD;
    // The folder mark goes on the source side: the local path for uploads and the remote path for
    // downloads.
    return session->DoQueueTransfer(upload, upload ? WithFolderMark(localPath, isDir) : localPath,
                                    upload ? remotePath : WithFolderMark(remotePath, isDir),
                                    static_cast<int>(rule));
}

myutils::Status Ravlin::DoCancelTask(const std::string& sessionName, const std::string& taskId) {
    auto session = FindSession(sessionName);
    if (!session)
        return InvalidSessionName();
    // Returns success whether or not the task id exists.
    session->DoCancelTask(taskId);
    return {};
}

myutils::Status Ravlin::DoRemoveFinTask(const std::string& sessionName, const std::string& taskId) {
    auto session = FindSession(sessionName);
    if (!session)
        return InvalidSessionName();
    session->DoRemoveFinTask(taskId);
    return {};
}

myutils::Status Ravlin::DoLoadSetting(std::string pathOrText) {
    auto text = ReadSettingsSource(std::move(pathOrText));
    // A source that cannot be read leaves the current settings untouched.
    if (!text)
        return text.error();  // the previous settings stay
    auto fresh = std::make_unique<AppConfig>();
    // The defaults replace the old settings even when the text turns out to be bad.
    auto parsed = ParseSettings(text.value(), *fresh);
    // A partly filled record from a failed parse is thrown away, and the parse error is still
    // returned.
    if (!parsed)
        fresh = std::make_unique<AppConfig>();
    {
        myutils::WriterLock lock(_configMutex);
        // Sessions that are already open keep the copies they took in DoLogon.
        _config = std::move(fresh);
    }
    return parsed;
}

myutils::Status Ravlin::DoSaveSetting(const std::string& path) {
    // The settings are formatted under the reader lock, and the file is written after the lock is
    // released.
    myutils::Result<std::string> text = std::string();
    {
        myutils::ReaderLock lock(_configMutex);
        text = FormatSettings(*_config);
    }
    if (!text)
        return text.error();
    return WriteSettingsFile(path, text.value());
}

myutils::Status Ravlin::DoLog(const std::string& sessionName, int64_t level,
                              const std::string& text) {
    auto session = FindSession(sessionName);
    if (!session)
        return InvalidSessionName();
    // The level is clamped to the int range, so a very large level logs at INT32_MAX instead of
    // wrapping.
    session->Log(static_cast<int>(std::clamp<int64_t>(level, INT32_MIN, INT32_MAX)), text);
    return {};
}

myutils::Result<bool> Ravlin::DoIsIdle(const std::string& sessionName) {
    // An empty name or '*' asks about all sessions. With no sessions open, the answer is true.
    if (sessionName.empty() || sessionName == "*") {
        myutils::MutexLock lock(_sessionsMutex);
        return std::all_of(_sessions.begin(), _sessions.end(),
                           [](const auto& session) { return session->IsIdle(); });
    }
    auto session = FindSession(sessionName);
    if (!session)
        return InvalidSessionName();
    return session->IsIdle();
}

myutils::Result<std::string> Ravlin::DoCurrentSpeed() {
    // The two speeds are joined as 'upload,download'.
    return _upSpeedCalc.CurrentSpeedStr() + "," + _downSpeedCalc.CurrentSpeedStr();
}

myutils::Status Ravlin::DoTestConnection(const std::string& testId, const std::string& entryJson) {
    // The entry to test comes from the caller's JSON, not from the saved settings. Only the
    // timeouts are taken from the app settings.
    auto parsed = ParseTypedServerEntry(entryJson);
    if (!parsed)
        return parsed.error();
    FtpConfig& entry = *parsed.value();
    {
        myutils::ReaderLock lock(_configMutex);
        entry.ConnTimeout = _config->ConnectTimeout;
        entry.ReadTimeout = _config->ReadTimeout;
    }
    auto canceller = std::make_shared<TestCanceller>();
    {
        myutils::MutexLock lock(_testsMutex);
        // A test id must be unique while its test runs, because it is the key DoCancelTest looks
        // up.
        if (!_tests.emplace(testId, canceller).second)
            return myutils::Error("a connection test named \"" + testId + "\" is running");
    }
    // The test's lines go to the Log event under the test's id, and to no file: the entry
    // is not saved, and an id names no folder.
    auto logConfigs = std::make_shared<mynet::LogConfigs>(LogConfigsCopy());
    logConfigs->LogFolder.clear();
    logConfigs->LogOutFlag = 4;
    logConfigs->OnLog = [this, testId](int level, const std::string& line) {
        if (OnLog && CurrentLogLevel() >= level)
            OnLog(testId, line);
    };
    auto logger = mynet::MyLogger::NewMyLogger(std::move(logConfigs));
    logger->HeaderPrefix = "[" + testId + "]";
    // The test runs on the caller's thread. Its id is removed from _tests afterwards, whatever the
    // result.
    auto tested = RunConnectionTest(testId, entry, std::move(logger), OnTestStep, *canceller);
    myutils::MutexLock lock(_testsMutex);
    _tests.erase(testId);
    return tested;
}

void Ravlin::DoCancelTest(const std::string& testId) {
    std::shared_ptr<TestCanceller> canceller;
    {
        myutils::MutexLock lock(_testsMutex);
        // The canceller is copied out so that Cancel runs without the tests lock. An unknown or
        // finished id does nothing.
        if (auto it = _tests.find(testId); it != _tests.end())
            canceller = it->second;
    }
    if (canceller)
        canceller->Cancel();
}

void Ravlin::SetClock(std::shared_ptr<const myutils::Clock> clock) {
    myutils::MutexLock lock(_clockMutex);
    // Passing a null clock switches back to the real clock.
    _clock = clock ? std::move(clock) : myutils::Clock::Real();
}

std::shared_ptr<const myutils::Clock> Ravlin::GetClock() const {
    myutils::MutexLock lock(_clockMutex);
    return _clock;
}

// The reader lock is taken on every call, and this runs for each log line from sessions and tests.
int64_t Ravlin::CurrentLogLevel() const {
    myutils::ReaderLock lock(_configMutex);
    return _config->LogConfigs->LogLevel;
}

// A copy is returned, so each session or test keeps the log settings it had when it started.
mynet::LogConfigs Ravlin::LogConfigsCopy() const {
    myutils::ReaderLock lock(_configMutex);
    return *_config->LogConfigs;
}

// This is a linear search. It returns a shared owner, so a session removed from the list stays
// alive while a call is still using it.
std::shared_ptr<Session> Ravlin::FindSession(const std::string& name) const {
    myutils::MutexLock lock(_sessionsMutex);
    for (const auto& session : _sessions) {
        if (session->Name == name)
            return session;
    }
    return nullptr;
}

}  // namespace ravlin
