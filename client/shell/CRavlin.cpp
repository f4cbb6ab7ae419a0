#include "shell/CRavlin.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ravlin.h"

namespace api {
namespace {

// The sink holds the lock shared while it calls a receiver, so a wrapper that is being
// destroyed waits for events already in flight instead of leaving them a dangling receiver.
std::shared_mutex registryMutex;
std::vector<std::pair<uintptr_t, CRavlin*>> wrapperRegistry;

struct LastError {
    int code = 0;
    std::string text;
};

// Workers and the GUI thread call the same wrapper at once; each keeps the error of its own
// calls so that no thread reads an error another thread caused.
thread_local std::unordered_map<const CRavlin*, LastError> lastErrors;

std::string takeEngineString(intptr_t value, int32_t length) {
    auto* text = reinterpret_cast<char*>(value);
    if (!text)
        return {};
    std::string copy(text, static_cast<size_t>(std::max(length, 0)));
    RAVLIN_FREE(text);
    return copy;
}

void freeSlots(intptr_t* argv, std::initializer_list<int> slots) {
    for (int slot : slots)
        RAVLIN_FREE(reinterpret_cast<void*>(argv[slot]));
}

const char* slotText(const intptr_t* argv, int slot) {
    return reinterpret_cast<const char*>(argv[slot]);
}

int slotInt(const intptr_t* argv, int slot) {
    return static_cast<int>(argv[slot]);
}

}  // namespace

// The argv/lens arrays of one RAVLIN_DO call: the inputs, then the zeroed output slot.
class CRavlin::Call {
  public:
    Call& text(std::string_view value) {
        _argv.push_back(reinterpret_cast<intptr_t>(value.data()));
        _lens.push_back(static_cast<int32_t>(value.size()));
        return *this;
    }
    Call& integer(int64_t value) {
        _argv.push_back(static_cast<intptr_t>(value));
        _lens.push_back(0);
        return *this;
    }

    int run(const CRavlin& wrapper, int64_t method) {
        _argv.push_back(0);
        _lens.push_back(0);
        char* error = nullptr;
        auto code = static_cast<int>(
            RAVLIN_DO(wrapper._handle, method, _argv.data(), _lens.data(), &error));
        LastError& last = lastErrors[&wrapper];
        last.code = code;
        if (code != 0) {
            last.text = error ? std::string(error) : std::string();
        } else {
            last.text.clear();
        }
        RAVLIN_FREE(error);
        return code;
    }

    std::string takeOutputText() {
        std::string out = takeEngineString(_argv.back(), _lens.back());
        _argv.back() = 0;
        return out;
    }
    int64_t outputInteger() const { return static_cast<int64_t>(_argv.back()); }

  private:
    std::vector<intptr_t> _argv;
    std::vector<int32_t> _lens;
};

extern "C" int ravlinEventSink(uintptr_t handle, int eventId, intptr_t* argv, int32_t* lens) {
    std::shared_lock lock(registryMutex);
    IRavlinEvents* receiver = nullptr;
    for (const auto& [registered, wrapper] : wrapperRegistry) {
        if (registered == handle) {
            receiver = wrapper->events();
            break;
        }
    }
    // The event's strings are ours even when nobody listens; unknown events have no known
    // layout and are left alone.
    switch (eventId) {
        case RAVLIN_EVENT_LOG:
            if (receiver)
                receiver->onLog(slotText(argv, 0), slotText(argv, 1));
            freeSlots(argv, {0, 1});
            break;
        case RAVLIN_EVENT_TASK_UPDATE:
            if (receiver) {
                receiver->onTaskUpdate(
                    slotText(argv, 0), slotText(argv, 1), slotInt(argv, 2), slotText(argv, 3),
                    slotText(argv, 4), slotInt(argv, 5), static_cast<int64_t>(argv[6]),
                    static_cast<int64_t>(argv[7]), slotText(argv, 8), slotInt(argv, 9),
                    static_cast<int64_t>(argv[10]), static_cast<int64_t>(argv[11]));
            }
            freeSlots(argv, {0, 1, 3, 4, 8});
            break;
        case RAVLIN_EVENT_RECONNECT:
            if (receiver) {
                receiver->onReconnect(slotText(argv, 0), slotText(argv, 1), slotInt(argv, 2),
                                      slotInt(argv, 3), slotInt(argv, 4), slotInt(argv, 5),
                                      argv[6] == 1, reinterpret_cast<int32_t*>(argv[7]), lens[7]);
            }
            freeSlots(argv, {0, 1});
            break;
        default:
            break;
    }
    return 0;
}

PropertyGroup::PropertyGroup(uintptr_t handle, int64_t kind, int64_t index)
    : _handle(handle), _kind(kind), _index(index) {}

std::string PropertyGroup::getString(int64_t prop) const {
    int32_t length = 0;
    intptr_t value = RAVLIN_GET(_handle, _kind, _index, prop, &length, nullptr);
    return takeEngineString(value, length);
}

int64_t PropertyGroup::getInteger(int64_t prop) const {
    int32_t length = 0;
    return static_cast<int64_t>(RAVLIN_GET(_handle, _kind, _index, prop, &length, nullptr));
}

bool PropertyGroup::getBool(int64_t prop) const {
    return getInteger(prop) == 1;
}

void PropertyGroup::setString(int64_t prop, std::string_view value) const {
    RAVLIN_SET(_handle, _kind, _index, prop, reinterpret_cast<intptr_t>(value.data()),
               static_cast<int32_t>(value.size()), nullptr);
}

void PropertyGroup::setInteger(int64_t prop, int64_t value) const {
    RAVLIN_SET(_handle, _kind, _index, prop, value, 0, nullptr);
}

void PropertyGroup::setBool(int64_t prop, bool value) const {
    setInteger(prop, value ? 1 : 0);
}

AppConfigProps::AppConfigProps(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_APP, 0) {}
std::string AppConfigProps::language() const {
    return getString(RAVLIN_APP_LANGUAGE);
}
void AppConfigProps::setLanguage(std::string_view v) const {
    setString(RAVLIN_APP_LANGUAGE, v);
}
int AppConfigProps::connectTimeout() const {
    return static_cast<int>(getInteger(RAVLIN_APP_CONNECT_TIMEOUT));
}
void AppConfigProps::setConnectTimeout(int v) const {
    setInteger(RAVLIN_APP_CONNECT_TIMEOUT, v);
}
int AppConfigProps::readTimeout() const {
    return static_cast<int>(getInteger(RAVLIN_APP_READ_TIMEOUT));
}
void AppConfigProps::setReadTimeout(int v) const {
    setInteger(RAVLIN_APP_READ_TIMEOUT, v);
}
int AppConfigProps::fileSizeFormat() const {
    return static_cast<int>(getInteger(RAVLIN_APP_FILE_SIZE_FORMAT));
}
void AppConfigProps::setFileSizeFormat(int v) const {
    setInteger(RAVLIN_APP_FILE_SIZE_FORMAT, v);
}
int AppConfigProps::fileSizePrecision() const {
    return static_cast<int>(getInteger(RAVLIN_APP_FILE_SIZE_PRECISION));
}
void AppConfigProps::setFileSizePrecision(int v) const {
    setInteger(RAVLIN_APP_FILE_SIZE_PRECISION, v);
}

FtpConfigProps::FtpConfigProps(uintptr_t handle, int index)
    : PropertyGroup(handle, RAVLIN_KIND_SERVER, index) {}
std::string FtpConfigProps::name() const {
    return getString(RAVLIN_SERVER_NAME);
}
void FtpConfigProps::setName(std::string_view v) const {
    setString(RAVLIN_SERVER_NAME, v);
}
std::string FtpConfigProps::user() const {
    return getString(RAVLIN_SERVER_USER);
}
void FtpConfigProps::setUser(std::string_view v) const {
    setString(RAVLIN_SERVER_USER, v);
}
std::string FtpConfigProps::password() const {
    return getString(RAVLIN_SERVER_PASSWORD);
}
void FtpConfigProps::setPassword(std::string_view v) const {
    setString(RAVLIN_SERVER_PASSWORD, v);
}
std::string FtpConfigProps::remoteHost() const {
    return getString(RAVLIN_SERVER_REMOTE_HOST);
}
void FtpConfigProps::setRemoteHost(std::string_view v) const {
    setString(RAVLIN_SERVER_REMOTE_HOST, v);
}
int FtpConfigProps::remotePort() const {
    return static_cast<int>(getInteger(RAVLIN_SERVER_REMOTE_PORT));
}
void FtpConfigProps::setRemotePort(int v) const {
    setInteger(RAVLIN_SERVER_REMOTE_PORT, v);
}
int FtpConfigProps::sslMode() const {
    return static_cast<int>(getInteger(RAVLIN_SERVER_SSL_MODE));
}
void FtpConfigProps::setSslMode(int v) const {
    setInteger(RAVLIN_SERVER_SSL_MODE, v);
}
std::string FtpConfigProps::downloadFolder() const {
    return getString(RAVLIN_SERVER_DOWNLOAD_FOLDER);
}
void FtpConfigProps::setDownloadFolder(std::string_view v) const {
    setString(RAVLIN_SERVER_DOWNLOAD_FOLDER, v);
}
bool FtpConfigProps::activeMode() const {
    return getBool(RAVLIN_SERVER_ACTIVE_MODE);
}
void FtpConfigProps::setActiveMode(bool v) const {
    setBool(RAVLIN_SERVER_ACTIVE_MODE, v);
}
bool FtpConfigProps::preserveFileTime() const {
    return getBool(RAVLIN_SERVER_PRESERVE_FILE_TIME);
}
void FtpConfigProps::setPreserveFileTime(bool v) const {
    setBool(RAVLIN_SERVER_PRESERVE_FILE_TIME, v);
}
int FtpConfigProps::maxConnCnt() const {
    return static_cast<int>(getInteger(RAVLIN_SERVER_MAX_CONN_CNT));
}
void FtpConfigProps::setMaxConnCnt(int v) const {
    setInteger(RAVLIN_SERVER_MAX_CONN_CNT, v);
}
int FtpConfigProps::keepAlive() const {
    return static_cast<int>(getInteger(RAVLIN_SERVER_KEEP_ALIVE));
}
void FtpConfigProps::setKeepAlive(int v) const {
    setInteger(RAVLIN_SERVER_KEEP_ALIVE, v);
}
bool FtpConfigProps::useProxy() const {
    return getBool(RAVLIN_SERVER_USE_PROXY);
}
void FtpConfigProps::setUseProxy(bool v) const {
    setBool(RAVLIN_SERVER_USE_PROXY, v);
}
std::string FtpConfigProps::proxyHost() const {
    return getString(RAVLIN_SERVER_PROXY_HOST);
}
void FtpConfigProps::setProxyHost(std::string_view v) const {
    setString(RAVLIN_SERVER_PROXY_HOST, v);
}
int FtpConfigProps::proxyPort() const {
    return static_cast<int>(getInteger(RAVLIN_SERVER_PROXY_PORT));
}
void FtpConfigProps::setProxyPort(int v) const {
    setInteger(RAVLIN_SERVER_PROXY_PORT, v);
}
std::string FtpConfigProps::proxyUser() const {
    return getString(RAVLIN_SERVER_PROXY_USER);
}
void FtpConfigProps::setProxyUser(std::string_view v) const {
    setString(RAVLIN_SERVER_PROXY_USER, v);
}
std::string FtpConfigProps::proxyPassword() const {
    return getString(RAVLIN_SERVER_PROXY_PASSWORD);
}
void FtpConfigProps::setProxyPassword(std::string_view v) const {
    setString(RAVLIN_SERVER_PROXY_PASSWORD, v);
}
bool FtpConfigProps::dontPromptInsecureConnection() const {
    return getBool(RAVLIN_SERVER_DONT_PROMPT_INSECURE_CONNECTION);
}
void FtpConfigProps::setDontPromptInsecureConnection(bool v) const {
    setBool(RAVLIN_SERVER_DONT_PROMPT_INSECURE_CONNECTION, v);
}
std::string FtpConfigProps::proxyType() const {
    return getString(RAVLIN_SERVER_PROXY_TYPE);
}
void FtpConfigProps::setProxyType(std::string_view v) const {
    setString(RAVLIN_SERVER_PROXY_TYPE, v);
}
std::string FtpConfigProps::trustedCertSha256() const {
    return getString(RAVLIN_SERVER_TRUSTED_CERT_SHA256);
}
void FtpConfigProps::setTrustedCertSha256(std::string_view v) const {
    setString(RAVLIN_SERVER_TRUSTED_CERT_SHA256, v);
}

FtpConfigList::FtpConfigList(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_SERVER, 0) {}
int FtpConfigList::count() const {
    return static_cast<int>(getInteger(RAVLIN_PROP_COUNT));
}
void FtpConfigList::setCount(int v) const {
    setInteger(RAVLIN_PROP_COUNT, v);
}
FtpConfigProps FtpConfigList::item(int index) const {
    return FtpConfigProps(handle(), index);
}

SessionList::SessionList(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_SESSION, 0) {}
int SessionList::count() const {
    return static_cast<int>(getInteger(RAVLIN_PROP_COUNT));
}
std::string SessionList::name(int index) const {
    return PropertyGroup(handle(), RAVLIN_KIND_SESSION, index).getString(RAVLIN_SESSION_NAME);
}
std::string SessionList::serverSettingName(int index) const {
    return PropertyGroup(handle(), RAVLIN_KIND_SESSION, index)
        .getString(RAVLIN_SESSION_SERVER_SETTING_NAME);
}
std::string SessionList::remotePath(int index) const {
    return PropertyGroup(handle(), RAVLIN_KIND_SESSION, index)
        .getString(RAVLIN_SESSION_REMOTE_PATH);
}

TaskList::TaskList(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_TASK, 0) {}
PropertyGroup TaskList::at(int index) const {
    return PropertyGroup(handle(), RAVLIN_KIND_TASK, index);
}
int TaskList::count() const {
    return static_cast<int>(getInteger(RAVLIN_PROP_COUNT));
}
std::string TaskList::sessionName(int i) const {
    return at(i).getString(RAVLIN_TASK_SESSION_NAME);
}
std::string TaskList::taskId(int i) const {
    return at(i).getString(RAVLIN_TASK_ID);
}
int TaskList::type(int i) const {
    return static_cast<int>(at(i).getInteger(RAVLIN_TASK_TYPE));
}
std::string TaskList::localPath(int i) const {
    return at(i).getString(RAVLIN_TASK_LOCAL_PATH);
}
std::string TaskList::remotePath(int i) const {
    return at(i).getString(RAVLIN_TASK_REMOTE_PATH);
}
int TaskList::percent(int i) const {
    return static_cast<int>(at(i).getInteger(RAVLIN_TASK_PERCENT));
}
int64_t TaskList::uploadSpeed(int i) const {
    return at(i).getInteger(RAVLIN_TASK_UPLOAD_SPEED);
}
int64_t TaskList::downloadSpeed(int i) const {
    return at(i).getInteger(RAVLIN_TASK_DOWNLOAD_SPEED);
}
std::string TaskList::error(int i) const {
    return at(i).getString(RAVLIN_TASK_ERROR);
}
int TaskList::state(int i) const {
    return static_cast<int>(at(i).getInteger(RAVLIN_TASK_STATE));
}
int64_t TaskList::startTime(int i) const {
    return at(i).getInteger(RAVLIN_TASK_START_TIME);
}
int64_t TaskList::endTime(int i) const {
    return at(i).getInteger(RAVLIN_TASK_END_TIME);
}

LogConfigProps::LogConfigProps(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_LOG, 0) {}
int LogConfigProps::logLevel() const {
    return static_cast<int>(getInteger(RAVLIN_LOG_LEVEL));
}
void LogConfigProps::setLogLevel(int v) const {
    setInteger(RAVLIN_LOG_LEVEL, v);
}
std::string LogConfigProps::logFolder() const {
    return getString(RAVLIN_LOG_FOLDER);
}
void LogConfigProps::setLogFolder(std::string_view v) const {
    setString(RAVLIN_LOG_FOLDER, v);
}
int64_t LogConfigProps::logFileMaxSize() const {
    return getInteger(RAVLIN_LOG_FILE_MAX_SIZE);
}
void LogConfigProps::setLogFileMaxSize(int64_t v) const {
    setInteger(RAVLIN_LOG_FILE_MAX_SIZE, v);
}
int LogConfigProps::logFileMaxCount() const {
    return static_cast<int>(getInteger(RAVLIN_LOG_FILE_MAX_COUNT));
}
void LogConfigProps::setLogFileMaxCount(int v) const {
    setInteger(RAVLIN_LOG_FILE_MAX_COUNT, v);
}

CRavlin::CRavlin(IRavlinEvents* receiver) : _events(receiver) {
    // Registered before the handle exists, the sink could not find this wrapper; events
    // cannot arrive before RAVLIN_CREATE returns, so registering right after is enough.
    _handle = RAVLIN_CREATE(&ravlinEventSink);
    std::unique_lock lock(registryMutex);
    wrapperRegistry.emplace_back(_handle, this);
}

CRavlin::~CRavlin() {
    {
        std::unique_lock lock(registryMutex);
        auto it = std::find_if(wrapperRegistry.begin(), wrapperRegistry.end(),
                               [this](const auto& entry) { return entry.second == this; });
        if (it != wrapperRegistry.end())
            wrapperRegistry.erase(it);
    }
    RAVLIN_DESTROY(_handle);
    lastErrors.erase(this);
}

std::string CRavlin::doLogon(std::string_view serverName) {
    Call call;
    call.text(serverName).run(*this, RAVLIN_DO_LOGON);
    return call.takeOutputText();
}

int CRavlin::doLogoff(std::string_view sessionName) {
    return Call().text(sessionName).run(*this, RAVLIN_DO_LOGOFF);
}

std::string CRavlin::doList(std::string_view sessionName) {
    Call call;
    call.text(sessionName).run(*this, RAVLIN_DO_LIST);
    return call.takeOutputText();
}

int CRavlin::doChangeDir(std::string_view sessionName, std::string_view remotePath) {
    return Call().text(sessionName).text(remotePath).run(*this, RAVLIN_DO_CHANGE_DIR);
}

int CRavlin::doMkDir(std::string_view sessionName, std::string_view remotePath) {
    return Call().text(sessionName).text(remotePath).run(*this, RAVLIN_DO_MKDIR);
}

int CRavlin::doRename(std::string_view sessionName, std::string_view oldPath,
                      std::string_view newPath) {
    return Call().text(sessionName).text(oldPath).text(newPath).run(*this, RAVLIN_DO_RENAME);
}

std::string CRavlin::doRemoveAsync(std::string_view sessionName, bool isDir,
                                   std::string_view remotePath) {
    Call call;
    call.text(sessionName)
        .integer(isDir ? 1 : 0)
        .text(remotePath)
        .run(*this, RAVLIN_DO_REMOVE_ASYNC);
    return call.takeOutputText();
}

std::string CRavlin::doDownloadAsync(std::string_view sessionName, bool isDir,
                                     std::string_view localPath, std::string_view remotePath) {
    Call call;
    call.text(sessionName)
        .integer(isDir ? 1 : 0)
        .text(localPath)
        .text(remotePath)
        .run(*this, RAVLIN_DO_DOWNLOAD_ASYNC);
    return call.takeOutputText();
}

std::string CRavlin::doUploadAsync(std::string_view sessionName, bool isDir,
                                   std::string_view localPath, std::string_view remotePath) {
    Call call;
    call.text(sessionName)
        .integer(isDir ? 1 : 0)
        .text(localPath)
        .text(remotePath)
        .run(*this, RAVLIN_DO_UPLOAD_ASYNC);
    return call.takeOutputText();
}

int CRavlin::doCancelTask(std::string_view sessionName, std::string_view taskId) {
    return Call().text(sessionName).text(taskId).run(*this, RAVLIN_DO_CANCEL_TASK);
}

int CRavlin::doRemoveFinTask(std::string_view sessionName, std::string_view taskId) {
    return Call().text(sessionName).text(taskId).run(*this, RAVLIN_DO_REMOVE_FIN_TASK);
}

int CRavlin::doLoadSetting(std::string_view path) {
    return Call().text(path).run(*this, RAVLIN_DO_LOAD_SETTING);
}

int CRavlin::doSaveSetting(std::string_view path) {
    return Call().text(path).run(*this, RAVLIN_DO_SAVE_SETTING);
}

int CRavlin::doLog(std::string_view sessionName, int level, std::string_view text) {
    return Call().text(sessionName).integer(level).text(text).run(*this, RAVLIN_DO_LOG);
}

bool CRavlin::doIsIdle(std::string_view sessionName) {
    Call call;
    if (call.text(sessionName).run(*this, RAVLIN_DO_IS_IDLE) != 0)
        return false;
    return call.outputInteger() == 1;
}

std::string CRavlin::doCurrentSpeed() {
    Call call;
    call.run(*this, RAVLIN_DO_CURRENT_SPEED);
    return call.takeOutputText();
}

int CRavlin::lastErrorCode() const {
    auto it = lastErrors.find(this);
    return it == lastErrors.end() ? 0 : it->second.code;
}

std::string CRavlin::lastErrorText() const {
    auto it = lastErrors.find(this);
    return it == lastErrors.end() ? std::string() : it->second.text;
}

}  // namespace api
