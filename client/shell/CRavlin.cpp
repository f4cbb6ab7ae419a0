#include "shell/CRavlin.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ravlin.h"
#include "shell/EngineErrors.h"

namespace {

bool isFingerprint(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return hex.match(text).hasMatch();
}

}  // namespace

std::optional<CertificateProblem> CertificateProblem::fromLogonError(const QString& errorText) {
    CertificateProblem problem;
    QString json;
    const QString notTrusted = QStringLiteral(RAVLIN_CERT_NOT_TRUSTED_PREFIX);
    const QString changed = QStringLiteral(RAVLIN_CERT_CHANGED_PREFIX);
    if (errorText.startsWith(notTrusted)) {
        problem.kind = Kind::NotTrusted;
        json = errorText.mid(notTrusted.size());
    } else if (errorText.startsWith(changed)) {
        problem.kind = Kind::Changed;
        json = errorText.mid(changed.size());
    } else {
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    problem.sha256 = object.value(QStringLiteral("sha256")).toString().toLower();
    problem.subject = object.value(QStringLiteral("subject")).toString();
    problem.issuer = object.value(QStringLiteral("issuer")).toString();
    problem.notBefore = object.value(QStringLiteral("notBefore")).toString();
    problem.notAfter = object.value(QStringLiteral("notAfter")).toString();
    problem.host = object.value(QStringLiteral("host")).toString();
    problem.reason = object.value(QStringLiteral("reason")).toString();
    problem.code = object.value(QStringLiteral("code")).toInt();
    problem.trustedSha256 = object.value(QStringLiteral("trustedSha256")).toString().toLower();
    // Without the fingerprint there is nothing the user could check or trust.
    if (!isFingerprint(problem.sha256))
        return std::nullopt;
    if (problem.kind == Kind::Changed && !isFingerprint(problem.trustedSha256))
        return std::nullopt;
    return problem;
}

bool isTlsNotOffered(const QString& errorText) {
    return errorText.startsWith(QStringLiteral(RAVLIN_TLS_NOT_OFFERED_PREFIX));
}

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

void freeSlots(intptr_t* argv, std::initializer_list<int> textSlots) {
    for (int slot : textSlots)
        RAVLIN_FREE(reinterpret_cast<void*>(argv[slot]));
}

const char* slotText(const intptr_t* argv, int slot) {
    return reinterpret_cast<const char*>(argv[slot]);
}

int slotInt(const intptr_t* argv, int slot) {
    return static_cast<int>(argv[slot]);
}

int64_t slotInt64(const intptr_t* argv, int slot) {
    return static_cast<int64_t>(argv[slot]);
}

// The one place where the engine's task numbers become the program's own enums.
TaskKind taskKindFromEngine(int type) {
    switch (type) {
        case RAVLIN_TASK_TYPE_DOWNLOAD_FOLDER:
            return TaskKind::DownloadFolder;
        case RAVLIN_TASK_TYPE_DOWNLOAD_FILE:
            return TaskKind::DownloadFile;
        case RAVLIN_TASK_TYPE_UPLOAD_FOLDER:
            return TaskKind::UploadFolder;
        case RAVLIN_TASK_TYPE_UPLOAD_FILE:
            return TaskKind::UploadFile;
        case RAVLIN_TASK_TYPE_DELETE:
            return TaskKind::Delete;
        default:
            return TaskKind::Unknown;
    }
}

TaskState taskStateFromEngine(int state) {
    switch (state) {
        case RAVLIN_TASK_STATE_RUNNING:
            return TaskState::Running;
        case RAVLIN_TASK_STATE_ENDED:
            return TaskState::Ended;
        default:
            return TaskState::NotReported;
    }
}

}  // namespace

// The argv/lens arrays of one RAVLIN_DO call, as long as the method's layout in ravlin.h, every
// slot zero until filled: an output slot left alone by a failed call reads as empty.
class CRavlin::Call {
  public:
    explicit Call(size_t slotCount) : _argv(slotCount, 0), _lens(slotCount, 0) {}

    Call& text(size_t slot, std::string_view value) {
        _argv.at(slot) = reinterpret_cast<intptr_t>(value.data());
        _lens.at(slot) = static_cast<int32_t>(value.size());
        return *this;
    }
    Call& integer(size_t slot, int64_t value) {
        _argv.at(slot) = static_cast<intptr_t>(value);
        _lens.at(slot) = 0;
        return *this;
    }

    int run(const CRavlin& wrapper, int64_t method) {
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

    std::string takeText(size_t slot) {
        std::string out = takeEngineString(_argv.at(slot), _lens.at(slot));
        _argv.at(slot) = 0;
        return out;
    }
    int64_t integerAt(size_t slot) const { return static_cast<int64_t>(_argv.at(slot)); }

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
            if (receiver) {
                receiver->onLog(slotText(argv, RAVLIN_LOG_SLOT_SESSION_NAME),
                                slotText(argv, RAVLIN_LOG_SLOT_LINE));
            }
            freeSlots(argv, {RAVLIN_LOG_SLOT_SESSION_NAME, RAVLIN_LOG_SLOT_LINE});
            break;
        case RAVLIN_EVENT_TASK_UPDATE:
            if (receiver) {
                receiver->onTaskUpdate(
                    slotText(argv, RAVLIN_TASK_UPDATE_SLOT_SESSION_NAME),
                    slotText(argv, RAVLIN_TASK_UPDATE_SLOT_ID),
                    taskKindFromEngine(slotInt(argv, RAVLIN_TASK_UPDATE_SLOT_TYPE)),
                    slotText(argv, RAVLIN_TASK_UPDATE_SLOT_LOCAL_PATH),
                    slotText(argv, RAVLIN_TASK_UPDATE_SLOT_REMOTE_PATH),
                    slotInt(argv, RAVLIN_TASK_UPDATE_SLOT_PERCENT),
                    slotInt64(argv, RAVLIN_TASK_UPDATE_SLOT_UPLOAD_SPEED),
                    slotInt64(argv, RAVLIN_TASK_UPDATE_SLOT_DOWNLOAD_SPEED),
                    slotText(argv, RAVLIN_TASK_UPDATE_SLOT_ERROR),
                    taskStateFromEngine(slotInt(argv, RAVLIN_TASK_UPDATE_SLOT_STATE)),
                    slotInt64(argv, RAVLIN_TASK_UPDATE_SLOT_START_TIME),
                    slotInt64(argv, RAVLIN_TASK_UPDATE_SLOT_END_TIME));
            }
            freeSlots(argv, {RAVLIN_TASK_UPDATE_SLOT_SESSION_NAME, RAVLIN_TASK_UPDATE_SLOT_ID,
                             RAVLIN_TASK_UPDATE_SLOT_LOCAL_PATH,
                             RAVLIN_TASK_UPDATE_SLOT_REMOTE_PATH, RAVLIN_TASK_UPDATE_SLOT_ERROR});
            break;
        case RAVLIN_EVENT_RECONNECT:
            if (receiver) {
                // The answer array stays the engine's: it is handed on, never freed here.
                receiver->onReconnect(
                    slotText(argv, RAVLIN_RECONNECT_SLOT_SESSION_NAME),
                    slotText(argv, RAVLIN_RECONNECT_SLOT_REMOTE_HOST),
                    slotInt(argv, RAVLIN_RECONNECT_SLOT_REMOTE_PORT),
                    slotInt(argv, RAVLIN_RECONNECT_SLOT_ATTEMPT),
                    slotInt(argv, RAVLIN_RECONNECT_SLOT_MAX_ATTEMPTS),
                    slotInt(argv, RAVLIN_RECONNECT_SLOT_INTERVAL),
                    argv[RAVLIN_RECONNECT_SLOT_SUCCEEDED] == 1,
                    reinterpret_cast<int32_t*>(argv[RAVLIN_RECONNECT_SLOT_ANSWERS]),
                    lens[RAVLIN_RECONNECT_SLOT_ANSWERS]);
            }
            freeSlots(argv,
                      {RAVLIN_RECONNECT_SLOT_SESSION_NAME, RAVLIN_RECONNECT_SLOT_REMOTE_HOST});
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

#define CRAVLIN_DEFINE_SETTING(Class, Type, getter, setter, prop) \
    Type Class::getter() const {                                  \
        return get<Type>(prop);                                   \
    }                                                             \
    void Class::setter(PropArg<Type> value) const {               \
        set<Type>(prop, value);                                   \
    }
#define CRAVLIN_DEFINE_LIST_ITEM(Class, kind, Type, getter, prop)    \
    Type Class::getter(int index) const {                            \
        return PropertyGroup(handle(), kind, index).get<Type>(prop); \
    }

#define CRAVLIN_APP_SETTING(...) CRAVLIN_DEFINE_SETTING(AppConfigProps, __VA_ARGS__)
#define CRAVLIN_FTP_SETTING(...) CRAVLIN_DEFINE_SETTING(FtpConfigProps, __VA_ARGS__)
#define CRAVLIN_LOG_SETTING(...) CRAVLIN_DEFINE_SETTING(LogConfigProps, __VA_ARGS__)
#define CRAVLIN_SESSION_ITEM(...) \
    CRAVLIN_DEFINE_LIST_ITEM(SessionList, RAVLIN_KIND_SESSION, __VA_ARGS__)
#define CRAVLIN_TASK_ITEM(...) CRAVLIN_DEFINE_LIST_ITEM(TaskList, RAVLIN_KIND_TASK, __VA_ARGS__)

AppConfigProps::AppConfigProps(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_APP, 0) {}
CRAVLIN_APP_CONFIG_PROPS(CRAVLIN_APP_SETTING)

FtpConfigProps::FtpConfigProps(uintptr_t handle, int index)
    : PropertyGroup(handle, RAVLIN_KIND_SERVER, index) {}
CRAVLIN_FTP_CONFIG_PROPS(CRAVLIN_FTP_SETTING)

FtpConfigList::FtpConfigList(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_SERVER, 0) {}
int FtpConfigList::count() const {
    return get<int>(RAVLIN_PROP_COUNT);
}
void FtpConfigList::setCount(int value) const {
    set<int>(RAVLIN_PROP_COUNT, value);
}
FtpConfigProps FtpConfigList::item(int index) const {
    return FtpConfigProps(handle(), index);
}

SessionList::SessionList(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_SESSION, 0) {}
int SessionList::count() const {
    return get<int>(RAVLIN_PROP_COUNT);
}
CRAVLIN_SESSION_PROPS(CRAVLIN_SESSION_ITEM)

TaskList::TaskList(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_TASK, 0) {}
int TaskList::count() const {
    return get<int>(RAVLIN_PROP_COUNT);
}
CRAVLIN_TASK_PROPS(CRAVLIN_TASK_ITEM)

LogConfigProps::LogConfigProps(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_LOG, 0) {}
CRAVLIN_LOG_CONFIG_PROPS(CRAVLIN_LOG_SETTING)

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

std::string CRavlin::doLogon(std::string_view serverName, std::string_view trustOnceSha256,
                             bool allowPlainOnce) {
    if (trustOnceSha256.empty() && !allowPlainOnce) {
        Call call(RAVLIN_DO_LOGON_SLOT_COUNT);
        call.text(RAVLIN_DO_LOGON_IN_SERVER_NAME, serverName).run(*this, RAVLIN_DO_LOGON);
        return call.takeText(RAVLIN_DO_LOGON_OUT_SESSION_NAME);
    }
    Call call(RAVLIN_DO_LOGON_WITH_CONSENT_SLOT_COUNT);
    call.text(RAVLIN_DO_LOGON_WITH_CONSENT_IN_SERVER_NAME, serverName)
        .text(RAVLIN_DO_LOGON_WITH_CONSENT_IN_TRUSTED_SHA256, trustOnceSha256)
        .integer(RAVLIN_DO_LOGON_WITH_CONSENT_IN_ALLOW_PLAIN, allowPlainOnce ? 1 : 0)
        .run(*this, RAVLIN_DO_LOGON_WITH_CONSENT);
    return call.takeText(RAVLIN_DO_LOGON_WITH_CONSENT_OUT_SESSION_NAME);
}

int CRavlin::doLogoff(std::string_view sessionName) {
    return Call(RAVLIN_DO_LOGOFF_SLOT_COUNT)
        .text(RAVLIN_DO_LOGOFF_IN_SESSION_NAME, sessionName)
        .run(*this, RAVLIN_DO_LOGOFF);
}

std::string CRavlin::doList(std::string_view sessionName) {
    Call call(RAVLIN_DO_LIST_SLOT_COUNT);
    call.text(RAVLIN_DO_LIST_IN_SESSION_NAME, sessionName).run(*this, RAVLIN_DO_LIST);
    return call.takeText(RAVLIN_DO_LIST_OUT_LISTING);
}

int CRavlin::doChangeDir(std::string_view sessionName, std::string_view remotePath) {
    return Call(RAVLIN_DO_CHANGE_DIR_SLOT_COUNT)
        .text(RAVLIN_DO_CHANGE_DIR_IN_SESSION_NAME, sessionName)
        .text(RAVLIN_DO_CHANGE_DIR_IN_REMOTE_PATH, remotePath)
        .run(*this, RAVLIN_DO_CHANGE_DIR);
}

int CRavlin::doMkDir(std::string_view sessionName, std::string_view remotePath) {
    return Call(RAVLIN_DO_MKDIR_SLOT_COUNT)
        .text(RAVLIN_DO_MKDIR_IN_SESSION_NAME, sessionName)
        .text(RAVLIN_DO_MKDIR_IN_REMOTE_PATH, remotePath)
        .run(*this, RAVLIN_DO_MKDIR);
}

int CRavlin::doRename(std::string_view sessionName, std::string_view oldPath,
                      std::string_view newPath) {
    return Call(RAVLIN_DO_RENAME_SLOT_COUNT)
        .text(RAVLIN_DO_RENAME_IN_SESSION_NAME, sessionName)
        .text(RAVLIN_DO_RENAME_IN_OLD_PATH, oldPath)
        .text(RAVLIN_DO_RENAME_IN_NEW_PATH, newPath)
        .run(*this, RAVLIN_DO_RENAME);
}

std::string CRavlin::doRemoveAsync(std::string_view sessionName, bool isDir,
                                   std::string_view remotePath) {
    Call call(RAVLIN_DO_REMOVE_ASYNC_SLOT_COUNT);
    call.text(RAVLIN_DO_REMOVE_ASYNC_IN_SESSION_NAME, sessionName)
        .integer(RAVLIN_DO_REMOVE_ASYNC_IN_IS_DIR, isDir ? 1 : 0)
        .text(RAVLIN_DO_REMOVE_ASYNC_IN_REMOTE_PATH, remotePath)
        .run(*this, RAVLIN_DO_REMOVE_ASYNC);
    return call.takeText(RAVLIN_DO_REMOVE_ASYNC_OUT_TASK_ID);
}

std::string CRavlin::doDownloadAsync(std::string_view sessionName, bool isDir,
                                     std::string_view localPath, std::string_view remotePath) {
    Call call(RAVLIN_DO_DOWNLOAD_ASYNC_SLOT_COUNT);
    call.text(RAVLIN_DO_DOWNLOAD_ASYNC_IN_SESSION_NAME, sessionName)
        .integer(RAVLIN_DO_DOWNLOAD_ASYNC_IN_IS_DIR, isDir ? 1 : 0)
        .text(RAVLIN_DO_DOWNLOAD_ASYNC_IN_LOCAL_PATH, localPath)
        .text(RAVLIN_DO_DOWNLOAD_ASYNC_IN_REMOTE_PATH, remotePath)
        .run(*this, RAVLIN_DO_DOWNLOAD_ASYNC);
    return call.takeText(RAVLIN_DO_DOWNLOAD_ASYNC_OUT_TASK_ID);
}

std::string CRavlin::doUploadAsync(std::string_view sessionName, bool isDir,
                                   std::string_view localPath, std::string_view remotePath) {
    Call call(RAVLIN_DO_UPLOAD_ASYNC_SLOT_COUNT);
    call.text(RAVLIN_DO_UPLOAD_ASYNC_IN_SESSION_NAME, sessionName)
        .integer(RAVLIN_DO_UPLOAD_ASYNC_IN_IS_DIR, isDir ? 1 : 0)
        .text(RAVLIN_DO_UPLOAD_ASYNC_IN_LOCAL_PATH, localPath)
        .text(RAVLIN_DO_UPLOAD_ASYNC_IN_REMOTE_PATH, remotePath)
        .run(*this, RAVLIN_DO_UPLOAD_ASYNC);
    return call.takeText(RAVLIN_DO_UPLOAD_ASYNC_OUT_TASK_ID);
}

int CRavlin::doCancelTask(std::string_view sessionName, std::string_view taskId) {
    return Call(RAVLIN_DO_CANCEL_TASK_SLOT_COUNT)
        .text(RAVLIN_DO_CANCEL_TASK_IN_SESSION_NAME, sessionName)
        .text(RAVLIN_DO_CANCEL_TASK_IN_TASK_ID, taskId)
        .run(*this, RAVLIN_DO_CANCEL_TASK);
}

int CRavlin::doRemoveFinTask(std::string_view sessionName, std::string_view taskId) {
    return Call(RAVLIN_DO_REMOVE_FIN_TASK_SLOT_COUNT)
        .text(RAVLIN_DO_REMOVE_FIN_TASK_IN_SESSION_NAME, sessionName)
        .text(RAVLIN_DO_REMOVE_FIN_TASK_IN_TASK_ID, taskId)
        .run(*this, RAVLIN_DO_REMOVE_FIN_TASK);
}

int CRavlin::doLoadSetting(std::string_view path) {
    return Call(RAVLIN_DO_LOAD_SETTING_SLOT_COUNT)
        .text(RAVLIN_DO_LOAD_SETTING_IN_PATH, path)
        .run(*this, RAVLIN_DO_LOAD_SETTING);
}

int CRavlin::doSaveSetting(std::string_view path) {
    return Call(RAVLIN_DO_SAVE_SETTING_SLOT_COUNT)
        .text(RAVLIN_DO_SAVE_SETTING_IN_PATH, path)
        .run(*this, RAVLIN_DO_SAVE_SETTING);
}

int CRavlin::doLog(std::string_view sessionName, int level, std::string_view text) {
    return Call(RAVLIN_DO_LOG_SLOT_COUNT)
        .text(RAVLIN_DO_LOG_IN_SESSION_NAME, sessionName)
        .integer(RAVLIN_DO_LOG_IN_LEVEL, level)
        .text(RAVLIN_DO_LOG_IN_TEXT, text)
        .run(*this, RAVLIN_DO_LOG);
}

bool CRavlin::doIsIdle(std::string_view sessionName) {
    Call call(RAVLIN_DO_IS_IDLE_SLOT_COUNT);
    call.text(RAVLIN_DO_IS_IDLE_IN_SESSION_NAME, sessionName);
    if (call.run(*this, RAVLIN_DO_IS_IDLE) != 0)
        return false;
    return call.integerAt(RAVLIN_DO_IS_IDLE_OUT_IDLE) == 1;
}

std::string CRavlin::doCurrentSpeed() {
    Call call(RAVLIN_DO_CURRENT_SPEED_SLOT_COUNT);
    call.run(*this, RAVLIN_DO_CURRENT_SPEED);
    return call.takeText(RAVLIN_DO_CURRENT_SPEED_OUT_SPEED);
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
