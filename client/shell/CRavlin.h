#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "shell/EngineErrors.h"
#include "shell/FailureCause.h"
#include "shell/TaskInfo.h"

namespace api {

// Receives the engine's events. Called on the engine thread that raised the event, possibly on
// several threads at once; every operation must return promptly. Strings are valid only during
// the call; a null string stands for an empty one.
class IRavlinEvents {
  public:
    virtual void onLog(const char* sessionName, const char* line) = 0;
    // type and state come mapped from the engine's numbers. bytesDone and bytesTotal (-1
    // while unknown) count the bytes of the task's files. verification tells how the files of
    // a finished task were checked (a hash algorithm's name such as "SHA-256", "size" or
    // "skipped": see transferCheckOf), empty when they were not; errorCause is the cause of
    // the task's error as a JSON object ("category", "cause", "step", "code", "reply", ...),
    // empty when there is none.
    virtual void onTaskUpdate(const char* sessionName, const char* taskId, TaskKind type,
                              const char* localPath, const char* remotePath, int percent,
                              int64_t uploadSpeed, int64_t downloadSpeed, const char* error,
                              TaskState state, int64_t startTime, int64_t endTime,
                              int64_t bytesDone, int64_t bytesTotal, const char* verification,
                              const char* errorCause) = 0;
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

// The typed properties of each kind, one row per property: (type, getter, setter, prop) for
// the settings, (type, getter, prop) for the read-only lists. Expanded below into the
// declarations, in CRavlin.cpp into the definitions and in the wrapper's test into a round trip
// of every row, so a property is named, typed and numbered in this one place. The prop column
// names the engine's constants, so only files that include ravlin.h (the wrapper's source and
// its test) may expand a table with it; this header leaves that column unused and does not
// include ravlin.h, which keeps the engine's C names out of the rest of the program.
#define CRAVLIN_APP_CONFIG_PROPS(X)                                                 \
    X(std::string, language, setLanguage, RAVLIN_APP_LANGUAGE)                      \
    X(int, connectTimeout, setConnectTimeout, RAVLIN_APP_CONNECT_TIMEOUT)           \
    X(int, readTimeout, setReadTimeout, RAVLIN_APP_READ_TIMEOUT)                    \
    X(int, fileSizeFormat, setFileSizeFormat, RAVLIN_APP_FILE_SIZE_FORMAT)          \
    X(int, fileSizePrecision, setFileSizePrecision, RAVLIN_APP_FILE_SIZE_PRECISION) \
    X(bool, verifyTransfers, setVerifyTransfers, RAVLIN_APP_VERIFY_TRANSFERS)

// proxyType: "socks5", "socks4", "socks4a" or "http"; an engine without the property reads "".
// trustedCertSha256: SHA-256 fingerprint (hex) of the certificate trusted for this server; ""
// for none.
#define CRAVLIN_FTP_CONFIG_PROPS(X)                                                  \
    X(std::string, name, setName, RAVLIN_SERVER_NAME)                                \
    X(std::string, user, setUser, RAVLIN_SERVER_USER)                                \
    X(std::string, password, setPassword, RAVLIN_SERVER_PASSWORD)                    \
    X(std::string, remoteHost, setRemoteHost, RAVLIN_SERVER_REMOTE_HOST)             \
    X(int, remotePort, setRemotePort, RAVLIN_SERVER_REMOTE_PORT)                     \
    X(int, sslMode, setSslMode, RAVLIN_SERVER_SSL_MODE)                              \
    X(std::string, downloadFolder, setDownloadFolder, RAVLIN_SERVER_DOWNLOAD_FOLDER) \
    X(bool, activeMode, setActiveMode, RAVLIN_SERVER_ACTIVE_MODE)                    \
    X(bool, preserveFileTime, setPreserveFileTime, RAVLIN_SERVER_PRESERVE_FILE_TIME) \
    X(int, maxConnCnt, setMaxConnCnt, RAVLIN_SERVER_MAX_CONN_CNT)                    \
    X(int, keepAlive, setKeepAlive, RAVLIN_SERVER_KEEP_ALIVE)                        \
    X(bool, useProxy, setUseProxy, RAVLIN_SERVER_USE_PROXY)                          \
    X(std::string, proxyHost, setProxyHost, RAVLIN_SERVER_PROXY_HOST)                \
    X(int, proxyPort, setProxyPort, RAVLIN_SERVER_PROXY_PORT)                        \
    X(std::string, proxyUser, setProxyUser, RAVLIN_SERVER_PROXY_USER)                \
    X(std::string, proxyPassword, setProxyPassword, RAVLIN_SERVER_PROXY_PASSWORD)    \
    X(bool, dontPromptInsecureConnection, setDontPromptInsecureConnection,           \
      RAVLIN_SERVER_DONT_PROMPT_INSECURE_CONNECTION)                                 \
    X(std::string, proxyType, setProxyType, RAVLIN_SERVER_PROXY_TYPE)                \
    X(std::string, trustedCertSha256, setTrustedCertSha256, RAVLIN_SERVER_TRUSTED_CERT_SHA256)

#define CRAVLIN_LOG_CONFIG_PROPS(X)                                         \
    X(int, logLevel, setLogLevel, RAVLIN_LOG_LEVEL)                         \
    X(std::string, logFolder, setLogFolder, RAVLIN_LOG_FOLDER)              \
    X(int64_t, logFileMaxSize, setLogFileMaxSize, RAVLIN_LOG_FILE_MAX_SIZE) \
    X(int, logFileMaxCount, setLogFileMaxCount, RAVLIN_LOG_FILE_MAX_COUNT)

#define CRAVLIN_SESSION_PROPS(X)                                          \
    X(std::string, name, RAVLIN_SESSION_NAME)                             \
    X(std::string, serverSettingName, RAVLIN_SESSION_SERVER_SETTING_NAME) \
    X(std::string, remotePath, RAVLIN_SESSION_REMOTE_PATH)

#define CRAVLIN_TASK_PROPS(X)                              \
    X(std::string, sessionName, RAVLIN_TASK_SESSION_NAME)  \
    X(std::string, taskId, RAVLIN_TASK_ID)                 \
    X(int, type, RAVLIN_TASK_TYPE)                         \
    X(std::string, localPath, RAVLIN_TASK_LOCAL_PATH)      \
    X(std::string, remotePath, RAVLIN_TASK_REMOTE_PATH)    \
    X(int, percent, RAVLIN_TASK_PERCENT)                   \
    X(int64_t, uploadSpeed, RAVLIN_TASK_UPLOAD_SPEED)      \
    X(int64_t, downloadSpeed, RAVLIN_TASK_DOWNLOAD_SPEED)  \
    X(std::string, error, RAVLIN_TASK_ERROR)               \
    X(int, state, RAVLIN_TASK_STATE)                       \
    X(int64_t, startTime, RAVLIN_TASK_START_TIME)          \
    X(int64_t, endTime, RAVLIN_TASK_END_TIME)              \
    X(int64_t, bytesDone, RAVLIN_TASK_BYTES_DONE)          \
    X(int64_t, bytesTotal, RAVLIN_TASK_BYTES_TOTAL)        \
    X(std::string, verification, RAVLIN_TASK_VERIFICATION) \
    X(std::string, errorCause, RAVLIN_TASK_ERROR_CAUSE)

// What a setter of a property of type T takes: texts are borrowed, the rest by value.
template <typename T>
using PropArg = std::conditional_t<std::is_same_v<T, std::string>, std::string_view, T>;

#define CRAVLIN_DECLARE_SETTING(Type, getter, setter, prop) \
    Type getter() const;                                    \
    void setter(PropArg<Type> value) const;
#define CRAVLIN_DECLARE_LIST_ITEM(Type, getter, prop) Type getter(int index) const;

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

    // The typed forms the property tables expand to.
    template <typename T>
    T get(int64_t prop) const {
        if constexpr (std::is_same_v<T, std::string>) {
            return getString(prop);
        } else if constexpr (std::is_same_v<T, bool>) {
            return getBool(prop);
        } else {
            return static_cast<T>(getInteger(prop));
        }
    }
    template <typename T>
    void set(int64_t prop, PropArg<T> value) const {
        if constexpr (std::is_same_v<T, std::string>) {
            setString(prop, value);
        } else if constexpr (std::is_same_v<T, bool>) {
            setBool(prop, value);
        } else {
            setInteger(prop, value);
        }
    }

  private:
    uintptr_t _handle;
    int64_t _kind;
    int64_t _index;
};

// Kind 1: the application settings.
class AppConfigProps : private PropertyGroup {
  public:
    explicit AppConfigProps(uintptr_t handle);
    CRAVLIN_APP_CONFIG_PROPS(CRAVLIN_DECLARE_SETTING)
    // The default answer when a transfer's target exists; Ask puts the question. A number
    // this program does not know reads as Ask.
    ExistingRule existingFileRule() const;
    void setExistingFileRule(ExistingRule rule) const;
};

// Kind 2, one saved server entry.
class FtpConfigProps : private PropertyGroup {
  public:
    FtpConfigProps(uintptr_t handle, int index);
    CRAVLIN_FTP_CONFIG_PROPS(CRAVLIN_DECLARE_SETTING)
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
    CRAVLIN_SESSION_PROPS(CRAVLIN_DECLARE_LIST_ITEM)
};

// Kind 4, read only: the task table.
class TaskList : private PropertyGroup {
  public:
    explicit TaskList(uintptr_t handle);
    int count() const;
    CRAVLIN_TASK_PROPS(CRAVLIN_DECLARE_LIST_ITEM)
};

// Kind 5: the log settings.
class LogConfigProps : private PropertyGroup {
  public:
    explicit LogConfigProps(uintptr_t handle);
    CRAVLIN_LOG_CONFIG_PROPS(CRAVLIN_DECLARE_SETTING)
};

#undef CRAVLIN_DECLARE_SETTING
#undef CRAVLIN_DECLARE_LIST_ITEM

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
    // A logon to the named server entry. A non-empty trustOnceSha256 (a certificate
    // fingerprint) and allowPlainOnce are the user's answers for this logon only: the engine
    // uses them without writing them into the entry.
    std::string doLogon(std::string_view serverName, std::string_view trustOnceSha256 = {},
                        bool allowPlainOnce = false);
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
    // Queues a download or an upload whose existing targets are handled by rule (not Ask,
    // which fails as an invalid argument) and returns its task id; empty on failure. A
    // folder's rule applies to every file inside it.
    std::string queueTransfer(std::string_view sessionName, TransferDirection direction, bool isDir,
                              std::string_view localPath, std::string_view remotePath,
                              ExistingRule rule);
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
    // The cause of that call's failure as the engine's JSON object (category, code, cause,
    // step, address, proxy, reply, transcript), or "" when it succeeded or the engine named no
    // cause. Read from the engine right after the failure, so later calls do not disturb it.
    std::string lastErrorCause() const;
    // The cause JSON of the latest failure, of any wrapper on any thread, whose error text was
    // exactly errorText, or "" when none of the recent failures had that text. Lets a window
    // that shows an error text handed over from a worker thread explain it. Any thread.
    static std::string recentErrorCause(std::string_view errorText);

    // Tries a server entry step by step (entryJson: the settings file's server members, the
    // passwords as typed) without saving it, and returns when the test ends: 0 when every
    // step passed, -1 otherwise (lastErrorCause tells why). Blocks: call it on a worker
    // thread. onStep receives each step's start and end on engine threads while this runs.
    // testId names the test for doCancelTest; tests running at once need different ids.
    int doTestConnection(std::string_view testId, std::string_view entryJson,
                         std::function<void(const TestStepReport&)> onStep);
    // Ends the running test testId at once (it then fails as cancelled); an unknown or
    // finished test is left alone. Any thread.
    int doCancelTest(std::string_view testId);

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
