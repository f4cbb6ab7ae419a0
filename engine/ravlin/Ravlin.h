#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "myutils/Error.h"
#include "myutils/Mutex.h"
#include "myutils/SpeedCalculator.h"
#include "ravlin/EngineEvents.h"
#include "ravlin/ListingText.h"
#include "ravlin/Properties.h"

namespace myutils {
class Clock;
}

namespace mynet {
struct LogConfigs;
}

namespace ravlin {

struct AppConfig;
struct Session;
class TestCanceller;

// Most server entries a count write creates (kind 2, prop 0); a larger count is clamped to it,
// so that one integer from the caller cannot ask for unbounded memory.
inline constexpr int64_t kMaxServerCount = 100000;

// What the user allowed for one logon only. The session's own copy of the entry takes it; the
// saved entry never does, so nothing of it can reach the settings file.
struct LogonConsent {
    // A certificate fingerprint trusted for this session's connections as if it were the
    // entry's TrustedCertSha256; empty keeps the entry's own.
    std::string trustedSha256Once = {};
    // The session may fall back to plain FTP when the server offers no TLS, as if the entry
    // allowed it.
    bool allowPlainOnce = false;
};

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
    HandTestStep OnTestStep;

    // Property access by kind and prop. Reads return nothing for an unknown kind or prop
    // (and for an index beyond the list); writes of those are ignored. A server count above
    // kMaxServerCount makes kMaxServerCount entries and says so on standard error.
    std::optional<PropertyType> PropertyTypeOf(int64_t kind, int64_t prop) const;
    std::optional<PropertyValue> GetProperty(int64_t kind, int64_t index, int64_t prop) const;
    void SetProperty(int64_t kind, int64_t index, int64_t prop, const PropertyValue& value);

    myutils::Result<std::string> DoLogon(const std::string& serverName,
                                         const LogonConsent& consent = {});
    myutils::Status DoLogoff(const std::string& sessionName);
    myutils::Result<ListingText> DoList(const std::string& sessionName);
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
    // A download or upload (RAVLIN_DIRECTION_*) whose transfers treat an existing target by
    // rule (RAVLIN_EXISTING_*); an unknown direction or rule is refused.
    myutils::Result<std::string> DoQueueTransfer(const std::string& sessionName, int64_t direction,
                                                 bool isDir, const std::string& localPath,
                                                 const std::string& remotePath, int64_t rule);
    myutils::Status DoCancelTask(const std::string& sessionName, const std::string& taskId);
    myutils::Status DoRemoveFinTask(const std::string& sessionName, const std::string& taskId);
    // Loads from the file at pathOrText, or from the text itself when no such file exists.
    myutils::Status DoLoadSetting(std::string pathOrText);
    myutils::Status DoSaveSetting(const std::string& path);
    myutils::Status DoLog(const std::string& sessionName, int64_t level, const std::string& text);
    // "" or "*": whether every open session is idle (true when none is open).
    myutils::Result<bool> DoIsIdle(const std::string& sessionName);
    myutils::Result<std::string> DoCurrentSpeed();
    // Tries the server entry in entryJson (passwords as typed) step by step with the
    // application's time-outs, raising OnTestStep; opens no session and saves nothing. A
    // test id already running is refused.
    myutils::Status DoTestConnection(const std::string& testId, const std::string& entryJson);
    // Ends the running test of that id at once; an unknown id does nothing.
    void DoCancelTest(const std::string& testId);

    // The clock of reconnection waits and task times; the machine's clock unless a test
    // sets another before the first logon.
    void SetClock(std::shared_ptr<const myutils::Clock> clock);
    std::shared_ptr<const myutils::Clock> GetClock() const;
    // The application's LogLevel at this moment.
    int64_t CurrentLogLevel() const;
    // A copy of the application's log settings at this moment.
    mynet::LogConfigs LogConfigsCopy() const;
    // The engine-wide speed calculators; they lock themselves.
    myutils::SpeedCalculator& UpSpeedCalc() { return _upSpeedCalc; }
    myutils::SpeedCalculator& DownSpeedCalc() { return _downSpeedCalc; }
    // The open session of that name, or null. Any thread.
    std::shared_ptr<Session> FindSession(const std::string& name) const;

  private:
    struct Reservation {
        std::string Name;
        std::string ServerSettingName;
    };

    // Picks the next session name for the entry and reserves it.
    std::string ReserveSessionName(const std::string& serverName) REQUIRES(_sessionsMutex);
    void ReleaseReservation(const std::string& name) REQUIRES(_sessionsMutex);

    mutable myutils::SharedMutex _configMutex;
    std::unique_ptr<AppConfig> _config GUARDED_BY(_configMutex);

    mutable myutils::Mutex _sessionsMutex;
    std::vector<std::shared_ptr<Session>> _sessions GUARDED_BY(_sessionsMutex);
    // Names chosen by logons still running, so that parallel logons never share one.
    std::vector<Reservation> _reserved GUARDED_BY(_sessionsMutex);

    // The connection tests running, by test id.
    myutils::Mutex _testsMutex;
    std::map<std::string, std::shared_ptr<TestCanceller>> _tests GUARDED_BY(_testsMutex);

    mutable myutils::Mutex _clockMutex;
    std::shared_ptr<const myutils::Clock> _clock GUARDED_BY(_clockMutex);

    myutils::SpeedCalculator _downSpeedCalc;
    myutils::SpeedCalculator _upSpeedCalc;
};

}  // namespace ravlin
