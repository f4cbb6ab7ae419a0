#include "ravlin/Ravlin.h"

#include <algorithm>

#include "ravlin/AppConfig.h"
#include "ravlin/Session.h"
#include "ravlin/SettingsFile.h"

namespace ravlin {
namespace {

constexpr int64_t kKindApp = 1;
constexpr int64_t kKindServer = 2;
constexpr int64_t kKindSession = 3;
constexpr int64_t kKindTask = 4;
constexpr int64_t kKindLog = 5;
constexpr int64_t kPropCount = 0;

myutils::Error InvalidSessionName() { return myutils::Error("invalid session name"); }

// Operations whose machinery is not part of the engine yet fail plainly rather than pretend.
myutils::Error NotAvailable(const char* operation) {
    return myutils::Error(std::string(operation) + " is not available in this engine version");
}

}  // namespace

Ravlin::Ravlin() : _config(std::make_unique<AppConfig>()) {}

Ravlin::~Ravlin() = default;

std::optional<PropertyType> Ravlin::PropertyTypeOf(int64_t kind, int64_t prop) const {
    switch (kind) {
        case kKindApp: return AppPropertyType(prop);
        case kKindServer: return prop == kPropCount ? PropertyType::Integer
                                                    : ServerPropertyType(prop);
        case kKindLog: return LogPropertyType(prop);
        default: return std::nullopt;
    }
}

std::optional<PropertyValue> Ravlin::GetProperty(int64_t kind, int64_t index, int64_t prop) const {
    if (index < 0) return std::nullopt;
    auto position = static_cast<size_t>(index);
    switch (kind) {
        case kKindApp: {
            std::shared_lock lock(_configMutex);
            return ReadAppProperty(*_config, prop);
        }
        case kKindServer: {
            std::shared_lock lock(_configMutex);
            if (prop == kPropCount) return static_cast<int64_t>(_config->FtpConfigs.size());
            return ReadServerProperty(*_config, position, prop);
        }
        case kKindSession: {
            std::lock_guard lock(_sessionsMutex);
            if (prop == kPropCount) return static_cast<int64_t>(_sessions.size());
            if (position >= _sessions.size()) return std::nullopt;
            return ReadSessionProperty(*_sessions[position], prop);
        }
        case kKindTask:
            // Tasks are reported through events only; the table stays empty.
            if (prop == kPropCount) return int64_t{0};
            return std::nullopt;
        case kKindLog: {
            std::shared_lock lock(_configMutex);
            return ReadLogProperty(*_config, prop);
        }
        default: return std::nullopt;
    }
}

void Ravlin::SetProperty(int64_t kind, int64_t index, int64_t prop, const PropertyValue& value) {
    if (index < 0) return;
    auto position = static_cast<size_t>(index);
    std::unique_lock lock(_configMutex);
    switch (kind) {
        case kKindApp: WriteAppProperty(*_config, prop, value); break;
        case kKindServer:
            if (prop != kPropCount) {
                WriteServerProperty(*_config, position, prop, value);
            } else if (const auto* count = std::get_if<int64_t>(&value); count && *count >= 0) {
                _config->FtpConfigs.clear();
                for (int64_t i = 0; i < *count; ++i) _config->FtpConfigs.push_back(newFtpConfig());
            }
            break;
        case kKindLog: WriteLogProperty(*_config, prop, value); break;
        default: break;
    }
}

myutils::Result<std::string> Ravlin::DoLogon(const std::string& serverName) {
    std::shared_ptr<FtpConfig> config;
    {
        std::shared_lock lock(_configMutex);
        config = GetFtpConfig(*_config, serverName);
    }
    if (!config) return myutils::Error("invalid server setting name: \"" + serverName + "\"");
    if (auto valid = validate(*config); !valid) return valid.error();
    return NotAvailable("logon");
}

myutils::Status Ravlin::DoLogoff(const std::string& sessionName) {
    std::lock_guard lock(_sessionsMutex);
    if (sessionName == "*") {
        _sessions.clear();
        return {};
    }
    auto it = std::find_if(_sessions.begin(), _sessions.end(),
                           [&](const auto& s) { return s->Name == sessionName; });
    if (it == _sessions.end()) return InvalidSessionName();
    _sessions.erase(it);
    return {};
}

myutils::Result<std::string> Ravlin::DoList(const std::string& sessionName) {
    if (!FindSession(sessionName)) return InvalidSessionName();
    return NotAvailable("listing");
}

myutils::Status Ravlin::DoChangeDir(const std::string& sessionName, const std::string&) {
    if (!FindSession(sessionName)) return InvalidSessionName();
    return NotAvailable("changing directory");
}

myutils::Status Ravlin::DoMkDir(const std::string& sessionName, const std::string&) {
    if (!FindSession(sessionName)) return InvalidSessionName();
    return NotAvailable("creating a directory");
}

myutils::Status Ravlin::DoRename(const std::string& sessionName, const std::string&,
                                 const std::string&) {
    if (!FindSession(sessionName)) return InvalidSessionName();
    return NotAvailable("renaming");
}

myutils::Result<std::string> Ravlin::DoRemoveAsync(const std::string& sessionName, bool,
                                                   const std::string&) {
    if (!FindSession(sessionName)) return InvalidSessionName();
    return NotAvailable("removing");
}

myutils::Result<std::string> Ravlin::DoDownloadAsync(const std::string& sessionName, bool,
                                                     const std::string&, const std::string&) {
    if (!FindSession(sessionName)) return InvalidSessionName();
    return NotAvailable("downloading");
}

myutils::Result<std::string> Ravlin::DoUploadAsync(const std::string& sessionName, bool,
                                                   const std::string&, const std::string&) {
    if (!FindSession(sessionName)) return InvalidSessionName();
    return NotAvailable("uploading");
}

myutils::Status Ravlin::DoCancelTask(const std::string& sessionName, const std::string&) {
    if (!FindSession(sessionName)) return InvalidSessionName();
    return NotAvailable("cancelling a task");
}

myutils::Status Ravlin::DoRemoveFinTask(const std::string& sessionName, const std::string&) {
    if (!FindSession(sessionName)) return InvalidSessionName();
    return NotAvailable("removing a finished task");
}

myutils::Status Ravlin::DoLoadSetting(const std::string& pathOrText) {
    auto text = ReadSettingsSource(pathOrText);
    if (!text) return text.error();  // the previous settings stay
    auto fresh = std::make_unique<AppConfig>();
    // The defaults replace the old settings even when the text turns out to be bad.
    auto parsed = ParseSettings(text.value(), *fresh);
    if (!parsed) fresh = std::make_unique<AppConfig>();
    {
        std::unique_lock lock(_configMutex);
        _config = std::move(fresh);
    }
    return parsed;
}

myutils::Status Ravlin::DoSaveSetting(const std::string& path) {
    myutils::Result<std::string> text = std::string();
    {
        std::shared_lock lock(_configMutex);
        text = FormatSettings(*_config);
    }
    if (!text) return text.error();
    return WriteSettingsFile(path, text.value());
}

myutils::Status Ravlin::DoLog(const std::string& sessionName, int64_t, const std::string&) {
    if (!FindSession(sessionName)) return InvalidSessionName();
    return NotAvailable("session logging");
}

myutils::Result<bool> Ravlin::DoIsIdle(const std::string& sessionName) {
    if (sessionName.empty() || sessionName == "*") {
        std::lock_guard lock(_sessionsMutex);
        return _sessions.empty();
    }
    if (!FindSession(sessionName)) return InvalidSessionName();
    return NotAvailable("the idle check");
}

myutils::Result<std::string> Ravlin::DoCurrentSpeed() { return NotAvailable("speed measurement"); }

std::shared_ptr<Session> Ravlin::FindSession(const std::string& name) const {
    std::lock_guard lock(_sessionsMutex);
    for (const auto& session : _sessions) {
        if (session->Name == name) return session;
    }
    return nullptr;
}

}  // namespace ravlin
