#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace api {

// Receives the engine's events. Called on the engine thread that raised the event, possibly on
// several threads at once; every operation must return promptly. Strings are valid only during
// the call; a null string stands for an empty one.
class IRavlinEvents {
  public:
    virtual void onLog(const char* sessionName, const char* line) = 0;
    virtual void onTaskUpdate(const char* sessionName, const char* taskId, int type,
                              const char* localPath, const char* remotePath, int percent,
                              int64_t uploadSpeed, int64_t downloadSpeed, const char* error,
                              int state, int64_t startTime, int64_t endTime) = 0;
    // answers belongs to the engine: the receiver may change its elements (1 in element 0
    // asks the engine to stop reconnecting) but must not free it or keep it.
    virtual void onReconnect(const char* sessionName, const char* host, int port, int curRetryCount,
                             int maxRetryCount, int retryInterval, bool reconnected,
                             int32_t* answers, int answerCount) = 0;

  protected:
    ~IRavlinEvents() = default;
};

// The C event sink handed to RAVLIN_CREATE: finds the wrapper of the handle and forwards the
// event to its receiver, then releases the event's strings. Always answers 0.
extern "C" int ravlinEventSink(uintptr_t handle, int eventId, intptr_t* argv, int32_t* lens);

// Reads and writes the properties of one kind (and index) of an engine object. Cheap to copy;
// reading never fails (an unknown property reads as empty or 0).
class PropertyGroup {
  public:
    PropertyGroup(uintptr_t handle, int64_t kind, int64_t index);

    std::string getString(int64_t prop) const;
    int64_t getInteger(int64_t prop) const;
    bool getBool(int64_t prop) const;
    void setString(int64_t prop, std::string_view value) const;
    void setInteger(int64_t prop, int64_t value) const;
    void setBool(int64_t prop, bool value) const;
    uintptr_t handle() const { return _handle; }

  private:
    uintptr_t _handle;
    int64_t _kind;
    int64_t _index;
};

// Kind 1: the application settings.
class AppConfigProps : private PropertyGroup {
  public:
    explicit AppConfigProps(uintptr_t handle);
    std::string language() const;
    void setLanguage(std::string_view value) const;
    int connectTimeout() const;
    void setConnectTimeout(int value) const;
    int readTimeout() const;
    void setReadTimeout(int value) const;
    int fileSizeFormat() const;
    void setFileSizeFormat(int value) const;
    int fileSizePrecision() const;
    void setFileSizePrecision(int value) const;
};

// Kind 2, one saved server entry.
class FtpConfigProps : private PropertyGroup {
  public:
    FtpConfigProps(uintptr_t handle, int index);
    std::string name() const;
    void setName(std::string_view value) const;
    std::string user() const;
    void setUser(std::string_view value) const;
    std::string password() const;
    void setPassword(std::string_view value) const;
    std::string remoteHost() const;
    void setRemoteHost(std::string_view value) const;
    int remotePort() const;
    void setRemotePort(int value) const;
    int sslMode() const;
    void setSslMode(int value) const;
    std::string downloadFolder() const;
    void setDownloadFolder(std::string_view value) const;
    bool activeMode() const;
    void setActiveMode(bool value) const;
    bool preserveFileTime() const;
    void setPreserveFileTime(bool value) const;
    int maxConnCnt() const;
    void setMaxConnCnt(int value) const;
    int keepAlive() const;
    void setKeepAlive(int value) const;
    bool useProxy() const;
    void setUseProxy(bool value) const;
    std::string proxyHost() const;
    void setProxyHost(std::string_view value) const;
    int proxyPort() const;
    void setProxyPort(int value) const;
    std::string proxyUser() const;
    void setProxyUser(std::string_view value) const;
    std::string proxyPassword() const;
    void setProxyPassword(std::string_view value) const;
    bool dontPromptInsecureConnection() const;
    void setDontPromptInsecureConnection(bool value) const;
    // "socks5", "socks4", "socks4a" or "http"; an engine without the property reads "".
    std::string proxyType() const;
    void setProxyType(std::string_view value) const;
    // SHA-256 fingerprint (hex) of the certificate trusted for this server; "" for none.
    std::string trustedCertSha256() const;
    void setTrustedCertSha256(std::string_view value) const;
};

// Kind 2 as a list: the count (setting it replaces every entry by a default one) and the
// entries by index.
class FtpConfigList : private PropertyGroup {
  public:
    explicit FtpConfigList(uintptr_t handle);
    int count() const;
    void setCount(int value) const;
    FtpConfigProps item(int index) const;
};

// Kind 3, read only: the open sessions.
class SessionList : private PropertyGroup {
  public:
    explicit SessionList(uintptr_t handle);
    int count() const;
    std::string name(int index) const;
    std::string serverSettingName(int index) const;
    std::string remotePath(int index) const;
};

// Kind 4, read only: the task table.
class TaskList : private PropertyGroup {
  public:
    explicit TaskList(uintptr_t handle);
    int count() const;
    std::string sessionName(int index) const;
    std::string taskId(int index) const;
    int type(int index) const;
    std::string localPath(int index) const;
    std::string remotePath(int index) const;
    int percent(int index) const;
    int64_t uploadSpeed(int index) const;
    int64_t downloadSpeed(int index) const;
    std::string error(int index) const;
    int state(int index) const;
    int64_t startTime(int index) const;
    int64_t endTime(int index) const;

  private:
    PropertyGroup at(int index) const;
};

// Kind 5: the log settings.
class LogConfigProps : private PropertyGroup {
  public:
    explicit LogConfigProps(uintptr_t handle);
    int logLevel() const;
    void setLogLevel(int value) const;
    std::string logFolder() const;
    void setLogFolder(std::string_view value) const;
    int64_t logFileMaxSize() const;
    void setLogFileMaxSize(int64_t value) const;
    int logFileMaxCount() const;
    void setLogFileMaxCount(int value) const;
};

// Owns one engine object for its whole life and offers its methods and properties as typed
// calls. May be used from several threads at once: text results are returned by value, and
// lastErrorCode/lastErrorText report the last method call made by the calling thread.
class CRavlin {
  public:
    // Creates the engine object; events go to receiver (not owned, may be null).
    explicit CRavlin(IRavlinEvents* receiver);
    virtual ~CRavlin();
    CRavlin(const CRavlin&) = delete;
    CRavlin& operator=(const CRavlin&) = delete;

    uintptr_t handle() const { return _handle; }
    IRavlinEvents* events() const { return _events; }

    // Methods. Text results are empty on failure; codes are 0 on success and -1 on failure.
    std::string doLogon(std::string_view serverName);
    int doLogoff(std::string_view sessionName);
    std::string doList(std::string_view sessionName);
    int doChangeDir(std::string_view sessionName, std::string_view remotePath);
    int doMkDir(std::string_view sessionName, std::string_view remotePath);
    int doRename(std::string_view sessionName, std::string_view oldPath, std::string_view newPath);
    std::string doRemoveAsync(std::string_view sessionName, bool isDir,
                              std::string_view remotePath);
    std::string doDownloadAsync(std::string_view sessionName, bool isDir,
                                std::string_view localPath, std::string_view remotePath);
    std::string doUploadAsync(std::string_view sessionName, bool isDir, std::string_view localPath,
                              std::string_view remotePath);
    int doCancelTask(std::string_view sessionName, std::string_view taskId);
    int doRemoveFinTask(std::string_view sessionName, std::string_view taskId);
    int doLoadSetting(std::string_view path);
    int doSaveSetting(std::string_view path);
    int doLog(std::string_view sessionName, int level, std::string_view text);
    // True only when the engine answers 1; a failed call counts as not idle.
    bool doIsIdle(std::string_view sessionName);
    // "upload,download", e.g. "1.00 KB/s,0.00 B/s"; empty on failure.
    std::string doCurrentSpeed();

    // The result and error text of the last method call of the calling thread on this wrapper.
    int lastErrorCode() const;
    std::string lastErrorText() const;

    AppConfigProps appConfig() const { return AppConfigProps(_handle); }
    FtpConfigList ftpConfigs() const { return FtpConfigList(_handle); }
    SessionList sessions() const { return SessionList(_handle); }
    TaskList tasks() const { return TaskList(_handle); }
    LogConfigProps logConfigs() const { return LogConfigProps(_handle); }

  private:
    class Call;

    uintptr_t _handle = 0;
    IRavlinEvents* _events = nullptr;
};

}  // namespace api
