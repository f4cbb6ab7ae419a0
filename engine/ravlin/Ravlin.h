#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "myutils/Error.h"
#include "ravlin/EngineEvents.h"
#include "ravlin/Properties.h"

namespace ravlin {

struct AppConfig;
struct Session;

// The engine's root object behind one handle: settings, open sessions and the event hooks.
// Every method may be called from any thread.
class Ravlin {
public:
    Ravlin();
    ~Ravlin();
    Ravlin(const Ravlin&) = delete;
    Ravlin& operator=(const Ravlin&) = delete;

    // Set once by the owner before the object is shared; called on the thread that raises
    // the event.
    HandLog OnLog;
    HandTaskUpdate OnTaskUpdate;
    HandReconnect OnReconnect;

    // Property access by kind and prop. Reads return nothing for an unknown kind or prop
    // (and for an index beyond the list); writes of those are ignored.
    std::optional<PropertyType> PropertyTypeOf(int64_t kind, int64_t prop) const;
    std::optional<PropertyValue> GetProperty(int64_t kind, int64_t index, int64_t prop) const;
    void SetProperty(int64_t kind, int64_t index, int64_t prop, const PropertyValue& value);

    myutils::Result<std::string> DoLogon(const std::string& serverName);
    myutils::Status DoLogoff(const std::string& sessionName);
    myutils::Result<std::string> DoList(const std::string& sessionName);
    myutils::Status DoChangeDir(const std::string& sessionName, const std::string& path);
    myutils::Status DoMkDir(const std::string& sessionName, const std::string& path);
    myutils::Status DoRename(const std::string& sessionName, const std::string& from,
                             const std::string& to);
    myutils::Result<std::string> DoRemoveAsync(const std::string& sessionName, bool isDir,
                                               const std::string& remotePath);
    myutils::Result<std::string> DoDownloadAsync(const std::string& sessionName, bool isDir,
                                                 const std::string& localPath,
                                                 const std::string& remotePath);
    myutils::Result<std::string> DoUploadAsync(const std::string& sessionName, bool isDir,
                                               const std::string& localPath,
                                               const std::string& remotePath);
    myutils::Status DoCancelTask(const std::string& sessionName, const std::string& taskId);
    myutils::Status DoRemoveFinTask(const std::string& sessionName, const std::string& taskId);
    // Loads from the file at pathOrText, or from the text itself when no such file exists.
    myutils::Status DoLoadSetting(const std::string& pathOrText);
    myutils::Status DoSaveSetting(const std::string& path);
    myutils::Status DoLog(const std::string& sessionName, int64_t level, const std::string& text);
    // "" or "*": whether every open session is idle (true when none is open).
    myutils::Result<bool> DoIsIdle(const std::string& sessionName);
    myutils::Result<std::string> DoCurrentSpeed();

private:
    std::shared_ptr<Session> FindSession(const std::string& name) const;

    mutable std::shared_mutex _configMutex;
    std::unique_ptr<AppConfig> _config;  // guarded by _configMutex

    mutable std::mutex _sessionsMutex;
    std::vector<std::shared_ptr<Session>> _sessions;  // guarded by _sessionsMutex
};

}  // namespace ravlin
