/*
 * Wraps the ravlin engine's C interface for the rest of the program. Each CRavlin operation fills
 * one Call with argv/lens slots, runs it through RAVLIN_DO and records the outcome in the calling
 * thread's own error entry for that wrapper; after a failure it asks the engine for the cause JSON
 * at once and keeps it by error text so other threads can find it later. Events come back through
 * ravlinEventSink, which finds the wrapper by handle in a registry under a shared lock, turns
 * engine numbers into the program's enums, hands the event to the receiver and frees the event's
 * strings. PropertyGroup and its subclasses read and write engine settings addressed by kind,
 * index and property, with accessors generated from the engine's property lists. Connection tests
 * register a step listener only for the length of their call.
 */
#include "shell/CRavlin.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ravlin.h"
#include "shell/EngineErrors.h"

namespace {

// True only for exactly 64 hex digits of either case, the length of a SHA-256 written in hex; the
// anchors reject longer or padded text, and the static regex is compiled once.
bool isFingerprint(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return hex.match(text).hasMatch();
}

}  // namespace

// Recognizes the two certificate prefixes at the start of a logon error and parses the JSON after
// them. Any other text, broken JSON, a non-object or a malformed fingerprint gives nullopt.
// Example: the not-trusted prefix followed by {"sha256":"AB…64 hex…","host":"h"} gives kind
// NotTrusted, sha256 in lower case and host "h", with the other fields empty.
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
    // fromJson fills this in, so the check below can tell a parse failure from a document that
    // merely is not an object.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    // Lowercased so that fingerprints compare equal whatever case the engine wrote; a missing key
    // gives an empty string, which the fingerprint check then rejects.
    problem.sha256 = object.value(QStringLiteral("sha256")).toString().toLower();
    problem.subject = object.value(QStringLiteral("subject")).toString();
    problem.issuer = object.value(QStringLiteral("issuer")).toString();
    problem.notBefore = object.value(QStringLiteral("notBefore")).toString();
    problem.notAfter = object.value(QStringLiteral("notAfter")).toString();
    problem.host = object.value(QStringLiteral("host")).toString();
    problem.reason = object.value(QStringLiteral("reason")).toString();
    // A missing or non-numeric code reads as 0.
    problem.code = object.value(QStringLiteral("code")).toInt();
    problem.trustedSha256 = object.value(QStringLiteral("trustedSha256")).toString().toLower();
    // Without the fingerprint there is nothing the user could check or trust.
    if (!isFingerprint(problem.sha256))
        return std::nullopt;
    // A changed certificate must also carry the fingerprint that was trusted before; for
    // NotTrusted, trustedSha256 is not checked and may stay empty.
    if (problem.kind == Kind::Changed && !isFingerprint(problem.trustedSha256))
        return std::nullopt;
    return problem;
}

// Only the prefix is checked; the rest of the text is not parsed.
bool isTlsNotOffered(const QString& errorText) {
    return errorText.startsWith(QStringLiteral(RAVLIN_TLS_NOT_OFFERED_PREFIX));
}

// Example: "" gives None, "size" gives Size, "skipped" gives Skipped, and any other word, such as
// an algorithm name, gives Hash.
TransferCheck transferCheckOf(const QString& verification) {
    // The engine names the hash algorithm it used; these two words are its other answers.
    if (verification.isEmpty())
        return TransferCheck::None;
    if (verification == QLatin1String("size"))
        return TransferCheck::Size;
    if (verification == QLatin1String("skipped"))
        return TransferCheck::Skipped;
    return TransferCheck::Hash;
}

namespace api {
namespace {

// The sink holds the lock shared while it calls a receiver, so a wrapper that is being
// destroyed waits for events already in flight instead of leaving them a dangling receiver.
std::shared_mutex registryMutex;
// Pairs of engine handle and wrapper, appended by the constructor and removed by the destructor;
// the sink searches it in order by handle.
std::vector<std::pair<uintptr_t, CRavlin*>> wrapperRegistry;

// The outcome of this thread's latest call on one wrapper; code 0 means it succeeded and both
// strings are then empty.
struct LastError {
    int code = 0;
    std::string text;
    std::string cause;  // the engine's JSON, "" when it named none
};

// Workers and the GUI thread call the same wrapper at once; each keeps the error of its own
// calls so that no thread reads an error another thread caused.
thread_local std::unordered_map<const CRavlin*, LastError> lastErrors;

// Copies length bytes from an engine-allocated string and frees it with RAVLIN_FREE; a null
// pointer gives "". The length, not a terminator, bounds the copy, and a negative length copies
// nothing.
std::string takeEngineString(intptr_t value, int32_t length) {
    auto* text = reinterpret_cast<char*>(value);
    if (!text)
        return {};
    std::string copy(text, static_cast<size_t>(std::max(length, 0)));
    RAVLIN_FREE(text);
    return copy;
}

// The causes of the latest failures by their error text, newest first: a window shows the text
// a worker thread handed over and finds the cause again by it.
constexpr size_t kRecentCauseCount = 32;
std::mutex recentCausesMutex;
std::deque<std::pair<std::string, std::string>> recentCauses;  // guarded by recentCausesMutex

// Removes any earlier entry with the same text first, so each text appears once and its newest
// cause wins. An empty cause only removes the old entry, so a later failure with the same text and
// no cause never finds a stale one. The 33rd distinct text pushes the oldest off the back.
void rememberCause(const std::string& text, const std::string& cause) {
    if (text.empty())
        return;
    std::lock_guard lock(recentCausesMutex);
    std::erase_if(recentCauses, [&text](const auto& entry) { return entry.first == text; });
    if (cause.empty())
        return;
    recentCauses.emplace_front(text, cause);
    if (recentCauses.size() > kRecentCauseCount)
        recentCauses.pop_back();
}

// The running connection tests' step receivers, by handle and test id.
struct TestListener {
    // Engine handle of the wrapper that started the test, so tests with the same id on different
    // wrappers stay apart.
    uintptr_t handle;
    std::string testId;
    // Shared so forwardTestStep can copy it out under the lock and call it after releasing, even
    // if the listener is erased meanwhile.
    std::shared_ptr<std::function<void(const TestStepReport&)>> onStep;
};
std::mutex testListenersMutex;
std::vector<TestListener> testListeners;  // guarded by testListenersMutex

// Frees the listed slots as engine strings; only text slots may be listed, since integer slots
// hold values rather than pointers.
void freeSlots(intptr_t* argv, std::initializer_list<int> textSlots) {
    for (int slot : textSlots)
        RAVLIN_FREE(reinterpret_cast<void*>(argv[slot]));
}

const char* slotText(const intptr_t* argv, int slot) {
    return reinterpret_cast<const char*>(argv[slot]);
}

// Narrows the slot to int; values outside int's range do not survive.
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

// The one place where the program's rules for existing targets become the engine's numbers
// and back; Ask is the settings' -1.
constexpr struct {
    ExistingRule rule;
    int64_t engine;
} kExistingRules[] = {
    {ExistingRule::Ask, -1},
    {ExistingRule::Overwrite, RAVLIN_EXISTING_OVERWRITE},
    {ExistingRule::Resume, RAVLIN_EXISTING_RESUME},
    {ExistingRule::Rename, RAVLIN_EXISTING_RENAME},
    {ExistingRule::Skip, RAVLIN_EXISTING_SKIP},
    {ExistingRule::OverwriteIfNewer, RAVLIN_EXISTING_OVERWRITE_IF_NEWER},
    {ExistingRule::OverwriteIfSizeDiffers, RAVLIN_EXISTING_OVERWRITE_IF_SIZE_DIFFERS},
};

// A rule missing from the table gives -1, the same number as Ask.
int64_t existingRuleToEngine(ExistingRule rule) {
    for (const auto& row : kExistingRules) {
        if (row.rule == rule)
            return row.engine;
    }
    return -1;
}

// An engine number not in the table falls back to Ask, as does -1. Example: RAVLIN_EXISTING_SKIP
// gives Skip, and Skip maps back to RAVLIN_EXISTING_SKIP.
ExistingRule existingRuleFromEngine(int64_t value) {
    for (const auto& row : kExistingRules) {
        if (row.engine == value)
            return row.rule;
    }
    return ExistingRule::Ask;
}

// Unknown step numbers give nullopt, which makes forwardTestStep drop the event.
std::optional<TestStepReport::Step> testStepFromEngine(int step) {
    switch (step) {
        case RAVLIN_TEST_STEP_RESOLVE:
            return TestStepReport::Step::Resolve;
        case RAVLIN_TEST_STEP_CONNECT:
            return TestStepReport::Step::Connect;
        case RAVLIN_TEST_STEP_GREETING:
            return TestStepReport::Step::Greeting;
        case RAVLIN_TEST_STEP_TLS:
            return TestStepReport::Step::Tls;
        case RAVLIN_TEST_STEP_LOGON:
            return TestStepReport::Step::Logon;
        case RAVLIN_TEST_STEP_FEATURES:
            return TestStepReport::Step::Features;
        case RAVLIN_TEST_STEP_LIST_ROOT:
            return TestStepReport::Step::ListRoot;
        case RAVLIN_TEST_STEP_DATA_CONNECTION:
            return TestStepReport::Step::DataConnection;
        default:
            return std::nullopt;
    }
}

// Unknown state numbers give nullopt, dropping the event the same way.
std::optional<TestStepReport::State> testStateFromEngine(int state) {
    switch (state) {
        case RAVLIN_TEST_STATE_STARTED:
            return TestStepReport::State::Started;
        case RAVLIN_TEST_STATE_PASSED:
            return TestStepReport::State::Passed;
        case RAVLIN_TEST_STATE_FAILED:
            return TestStepReport::State::Failed;
        case RAVLIN_TEST_STATE_SKIPPED:
            return TestStepReport::State::Skipped;
        default:
            return std::nullopt;
    }
}

// Copies lens[slot] bytes without freeing them; the sink frees the event's text slots after
// forwarding.
std::string slotString(const intptr_t* argv, const int32_t* lens, int slot) {
    const char* text = slotText(argv, slot);
    return text ? std::string(text, static_cast<size_t>(std::max(lens[slot], 0))) : std::string();
}

// Hands a test step event to the receiver of its test; a step of a number this program does
// not know (a newer engine) is left out.
void forwardTestStep(uintptr_t handle, const intptr_t* argv, const int32_t* lens) {
    const std::string testId = slotString(argv, lens, RAVLIN_TEST_STEP_SLOT_TEST_ID);
    std::shared_ptr<std::function<void(const TestStepReport&)>> onStep;
    {
        // The lock covers only the lookup; the callback runs after it is released, so a callback
        // that starts or ends a test cannot block on this mutex.
        std::lock_guard lock(testListenersMutex);
        for (const TestListener& listener : testListeners) {
            // The loop does not stop at a match, so when two listeners share handle and id the
            // later one receives the step.
            if (listener.handle == handle && listener.testId == testId)
                onStep = listener.onStep;
        }
    }
    const auto step = testStepFromEngine(slotInt(argv, RAVLIN_TEST_STEP_SLOT_STEP));
    const auto state = testStateFromEngine(slotInt(argv, RAVLIN_TEST_STEP_SLOT_STATE));
    // Nothing is reported when no test is listening, the function is empty, or the step or state
    // number is unknown.
    if (!onStep || !*onStep || !step || !state)
        return;
    TestStepReport report;
    report.step = *step;
    report.state = *state;
    report.elapsedMs = slotInt64(argv, RAVLIN_TEST_STEP_SLOT_ELAPSED_MS);
    report.text = QString::fromStdString(slotString(argv, lens, RAVLIN_TEST_STEP_SLOT_TEXT));
    // An event without a cause gives an empty byte array to parse.
    report.cause = FailureCause::fromJson(
        QByteArray::fromStdString(slotString(argv, lens, RAVLIN_TEST_STEP_SLOT_CAUSE)));
    (*onStep)(report);
}

// Any other state number, including none, becomes NotReported.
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
    // Every slot starts at zero, so an output the engine did not fill reads as a null pointer or
    // 0.
    explicit Call(size_t slotCount) : _argv(slotCount, 0), _lens(slotCount, 0) {}

    // Stores a pointer to the caller's bytes, not a copy, so the viewed text must outlive run; the
    // length travels in lens, so no terminator is needed. at() throws for a slot past the method's
    // count.
    Call& text(size_t slot, std::string_view value) {
        _argv.at(slot) = reinterpret_cast<intptr_t>(value.data());
        _lens.at(slot) = static_cast<int32_t>(value.size());
        return *this;
    }
    // Length 0 marks the slot as a plain value rather than text.
    Call& integer(size_t slot, int64_t value) {
        _argv.at(slot) = static_cast<intptr_t>(value);
        _lens.at(slot) = 0;
        return *this;
    }

    // Runs the method and records its code in the calling thread's entry for this wrapper. On
    // failure it copies the error text, fetches the cause and remembers the pair for other
    // threads; on success it clears both strings. The engine's error string is freed after copying
    // in every case.
    int run(const CRavlin& wrapper, int64_t method) {
        char* error = nullptr;
        auto code = static_cast<int>(
            RAVLIN_DO(wrapper._handle, method, _argv.data(), _lens.data(), &error));
        LastError& last = lastErrors[&wrapper];
        last.code = code;
        if (code != 0) {
            last.text = error ? std::string(error) : std::string();
            // Asked at once: the engine keeps only the latest failure of this thread.
            last.cause = method == RAVLIN_DO_LAST_ERROR ? std::string() : fetchCause(wrapper);
            rememberCause(last.text, last.cause);
        } else {
            last.text.clear();
            last.cause.clear();
        }
        RAVLIN_FREE(error);
        return code;
    }

    // Takes the engine string out of an output slot and zeroes the slot so the same string is
    // never taken twice; after a failed call the slot is still zero and the result is "".
    std::string takeText(size_t slot) {
        std::string out = takeEngineString(_argv.at(slot), _lens.at(slot));
        _argv.at(slot) = 0;
        return out;
    }
    int64_t integerAt(size_t slot) const { return static_cast<int64_t>(_argv.at(slot)); }

  private:
    // The cause of the calling thread's latest failed call; "" from an engine without it.
    static std::string fetchCause(const CRavlin& wrapper) {
        intptr_t argv[RAVLIN_DO_LAST_ERROR_SLOT_COUNT] = {};
        int32_t lens[RAVLIN_DO_LAST_ERROR_SLOT_COUNT] = {};
        char* error = nullptr;
        const int64_t code = RAVLIN_DO(wrapper._handle, RAVLIN_DO_LAST_ERROR, argv, lens, &error);
        RAVLIN_FREE(error);
        // The cause slot is taken even when the query failed, so any string it holds is freed; the
        // failure then yields "".
        std::string cause = takeEngineString(argv[RAVLIN_DO_LAST_ERROR_OUT_CAUSE],
                                             lens[RAVLIN_DO_LAST_ERROR_OUT_CAUSE]);
        return code == 0 ? cause : std::string();
    }

    std::vector<intptr_t> _argv;
    std::vector<int32_t> _lens;
};

// Holds the registry shared for the whole event, so a wrapper's destructor, which needs the lock
// exclusively, waits until the receiver returns. The receiver stays null when no wrapper is
// registered for the handle. Every event returns 0.
extern "C" int ravlinEventSink(uintptr_t handle, int eventId, intptr_t* argv, int32_t* lens) {
    std::shared_lock lock(registryMutex);
    IRavlinEvents* receiver = nullptr;
    for (const auto& [registered, wrapper] : wrapperRegistry) {
        if (registered == handle) {
            // The first registered pair with this handle wins.
            receiver = wrapper->events();
            break;
        }
    }
    // The event's strings are ours even when nobody listens; unknown events have no known
    // layout and are left alone.
    switch (eventId) {
        case RAVLIN_EVENT_LOG:
            if (receiver) {
                // The text pointers are valid only during this call, since they are freed right
                // after it; a receiver that keeps them must copy.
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
                    slotInt64(argv, RAVLIN_TASK_UPDATE_SLOT_END_TIME),
                    slotInt64(argv, RAVLIN_TASK_UPDATE_SLOT_BYTES_DONE),
                    slotInt64(argv, RAVLIN_TASK_UPDATE_SLOT_BYTES_TOTAL),
                    slotText(argv, RAVLIN_TASK_UPDATE_SLOT_VERIFICATION),
                    slotText(argv, RAVLIN_TASK_UPDATE_SLOT_ERROR_CAUSE));
            }
            // Every text slot of the update is freed whether or not a receiver took the event; the
            // numeric slots hold no pointers.
            freeSlots(argv,
                      {RAVLIN_TASK_UPDATE_SLOT_SESSION_NAME, RAVLIN_TASK_UPDATE_SLOT_ID,
                       RAVLIN_TASK_UPDATE_SLOT_LOCAL_PATH, RAVLIN_TASK_UPDATE_SLOT_REMOTE_PATH,
                       RAVLIN_TASK_UPDATE_SLOT_ERROR, RAVLIN_TASK_UPDATE_SLOT_VERIFICATION,
                       RAVLIN_TASK_UPDATE_SLOT_ERROR_CAUSE});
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
        case RAVLIN_EVENT_TEST_STEP:
            // Test steps go to the receiver the test was started with, not to the wrapper's.
            forwardTestStep(handle, argv, lens);
            // The test's id, text and cause are freed here after forwardTestStep has copied them.
            freeSlots(argv, {RAVLIN_TEST_STEP_SLOT_TEST_ID, RAVLIN_TEST_STEP_SLOT_TEXT,
                             RAVLIN_TEST_STEP_SLOT_CAUSE});
            break;
        default:
            break;
    }
    return 0;
}

// Holds only the address of a settings group in the engine: the handle, the kind and the index
// within that kind; every read and write goes to the engine.
PropertyGroup::PropertyGroup(uintptr_t handle, int64_t kind, int64_t index)
    : _handle(handle), _kind(kind), _index(index) {}

// The engine returns a pointer and writes the length; takeEngineString copies and frees it.
std::string PropertyGroup::getString(int64_t prop) const {
    int32_t length = 0;
    intptr_t value = RAVLIN_GET(_handle, _kind, _index, prop, &length, nullptr);
    return takeEngineString(value, length);
}

int64_t PropertyGroup::getInteger(int64_t prop) const {
    int32_t length = 0;
    // For integer properties the returned value is the integer itself and the length is not used.
    return static_cast<int64_t>(RAVLIN_GET(_handle, _kind, _index, prop, &length, nullptr));
}

bool PropertyGroup::getBool(int64_t prop) const {
    // Only 1 reads as true; 0 and any other number read as false.
    return getInteger(prop) == 1;
}

void PropertyGroup::setString(int64_t prop, std::string_view value) const {
    // Passes pointer and size, so the text needs no terminator.
    RAVLIN_SET(_handle, _kind, _index, prop, reinterpret_cast<intptr_t>(value.data()),
               static_cast<int32_t>(value.size()), nullptr);
}

void PropertyGroup::setInteger(int64_t prop, int64_t value) const {
    // An integer is passed as the value itself with length 0, matching how Call marks non-text
    // slots.
    RAVLIN_SET(_handle, _kind, _index, prop, value, 0, nullptr);
}

void PropertyGroup::setBool(int64_t prop, bool value) const {
    setInteger(prop, value ? 1 : 0);
}

// Generates a getter and setter pair for one setting of a property group, both going through the
// group's get and set templates with the given type and property number.
#define CRAVLIN_DEFINE_SETTING(Class, Type, getter, setter, prop) \
    Type Class::getter() const {                                  \
        return get<Type>(prop);                                   \
    }                                                             \
    void Class::setter(PropArg<Type> value) const {               \
        set<Type>(prop, value);                                   \
    }
// Generates a reader for one field of a list entry by building a temporary group at that entry's
// index.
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
// The property list calls the setting macro once per application setting, defining one accessor
// pair each.
CRAVLIN_APP_CONFIG_PROPS(CRAVLIN_APP_SETTING)
ExistingRule AppConfigProps::existingFileRule() const {
    // Goes through the rule table rather than the macros so that engine numbers, including the
    // settings' -1, come back as the enum.
    return existingRuleFromEngine(getInteger(RAVLIN_APP_EXISTING_FILE_RULE));
}
void AppConfigProps::setExistingFileRule(ExistingRule rule) const {
    setInteger(RAVLIN_APP_EXISTING_FILE_RULE, existingRuleToEngine(rule));
}

// The index selects which server entry in the engine's list the accessors address.
FtpConfigProps::FtpConfigProps(uintptr_t handle, int index)
    : PropertyGroup(handle, RAVLIN_KIND_SERVER, index) {}
CRAVLIN_FTP_CONFIG_PROPS(CRAVLIN_FTP_SETTING)

FtpConfigList::FtpConfigList(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_SERVER, 0) {}
// Read from the group at index 0 under the shared count property.
int FtpConfigList::count() const {
    return get<int>(RAVLIN_PROP_COUNT);
}
void FtpConfigList::setCount(int value) const {
    set<int>(RAVLIN_PROP_COUNT, value);
}
// Builds an accessor for the entry; the index is not checked against count.
FtpConfigProps FtpConfigList::item(int index) const {
    return FtpConfigProps(handle(), index);
}

SessionList::SessionList(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_SESSION, 0) {}
int SessionList::count() const {
    return get<int>(RAVLIN_PROP_COUNT);
}
// Defines one reader per session field from the engine's session property list.
CRAVLIN_SESSION_PROPS(CRAVLIN_SESSION_ITEM)

TaskList::TaskList(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_TASK, 0) {}
int TaskList::count() const {
    return get<int>(RAVLIN_PROP_COUNT);
}
// Defines one reader per task field from the engine's task property list.
CRAVLIN_TASK_PROPS(CRAVLIN_TASK_ITEM)

LogConfigProps::LogConfigProps(uintptr_t handle) : PropertyGroup(handle, RAVLIN_KIND_LOG, 0) {}
CRAVLIN_LOG_CONFIG_PROPS(CRAVLIN_LOG_SETTING)

CRavlin::CRavlin(IRavlinEvents* receiver) : _events(receiver) {
    // Registered before the handle exists, the sink could not find this wrapper; events
    // cannot arrive before RAVLIN_CREATE returns, so registering right after is enough.
    _handle = RAVLIN_CREATE(&ravlinEventSink);
    // Exclusive, so no sink call is scanning the registry while it grows.
    std::unique_lock lock(registryMutex);
    wrapperRegistry.emplace_back(_handle, this);
}

// Unregisters first, waiting under the exclusive lock for in-flight events, then destroys the
// engine handle, so later events find no receiver. Only the calling thread's error entry for this
// wrapper is erased.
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

// Plain logon is used when there is no fingerprint to trust once and plain text is not allowed;
// otherwise the consent method carries both. Either way the result is the session name, or "" when
// the call failed and left the slot empty.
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

// Returns the engine's code; the error text is then available from lastErrorText on the same
// thread.
int CRavlin::doLogoff(std::string_view sessionName) {
    return Call(RAVLIN_DO_LOGOFF_SLOT_COUNT)
        .text(RAVLIN_DO_LOGOFF_IN_SESSION_NAME, sessionName)
        .run(*this, RAVLIN_DO_LOGOFF);
}

// Returns the listing text the engine produced, or "" on failure.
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

// Starts a removal and returns its task id, or "" when the engine refused it.
std::string CRavlin::doRemoveAsync(std::string_view sessionName, bool isDir,
                                   std::string_view remotePath) {
    Call call(RAVLIN_DO_REMOVE_ASYNC_SLOT_COUNT);
    call.text(RAVLIN_DO_REMOVE_ASYNC_IN_SESSION_NAME, sessionName)
        .integer(RAVLIN_DO_REMOVE_ASYNC_IN_IS_DIR, isDir ? 1 : 0)
        .text(RAVLIN_DO_REMOVE_ASYNC_IN_REMOTE_PATH, remotePath)
        .run(*this, RAVLIN_DO_REMOVE_ASYNC);
    return call.takeText(RAVLIN_DO_REMOVE_ASYNC_OUT_TASK_ID);
}

// Returns the new download task's id, or "" on failure.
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

// Returns the new upload task's id, or "" on failure.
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

// The direction becomes the engine's constant and the rule goes through the rule table, so Ask is
// sent as -1. Returns the queued task's id, or "" on failure.
std::string CRavlin::queueTransfer(std::string_view sessionName, TransferDirection direction,
                                   bool isDir, std::string_view localPath,
                                   std::string_view remotePath, ExistingRule rule) {
    Call call(RAVLIN_DO_QUEUE_TRANSFER_SLOT_COUNT);
    const int64_t engineDirection = direction == TransferDirection::Upload
                                        ? RAVLIN_DIRECTION_UPLOAD
                                        : RAVLIN_DIRECTION_DOWNLOAD;
    call.text(RAVLIN_DO_QUEUE_TRANSFER_IN_SESSION_NAME, sessionName)
        .integer(RAVLIN_DO_QUEUE_TRANSFER_IN_DIRECTION, engineDirection)
        .integer(RAVLIN_DO_QUEUE_TRANSFER_IN_IS_DIR, isDir ? 1 : 0)
        .text(RAVLIN_DO_QUEUE_TRANSFER_IN_LOCAL_PATH, localPath)
        .text(RAVLIN_DO_QUEUE_TRANSFER_IN_REMOTE_PATH, remotePath)
        .integer(RAVLIN_DO_QUEUE_TRANSFER_IN_RULE, existingRuleToEngine(rule))
        .run(*this, RAVLIN_DO_QUEUE_TRANSFER);
    return call.takeText(RAVLIN_DO_QUEUE_TRANSFER_OUT_TASK_ID);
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

// A failed call counts as not idle; otherwise only an output value of 1 means idle.
bool CRavlin::doIsIdle(std::string_view sessionName) {
    Call call(RAVLIN_DO_IS_IDLE_SLOT_COUNT);
    call.text(RAVLIN_DO_IS_IDLE_IN_SESSION_NAME, sessionName);
    if (call.run(*this, RAVLIN_DO_IS_IDLE) != 0)
        return false;
    return call.integerAt(RAVLIN_DO_IS_IDLE_OUT_IDLE) == 1;
}

// The code is not checked; on failure the output slot stays zero and the result is "".
std::string CRavlin::doCurrentSpeed() {
    Call call(RAVLIN_DO_CURRENT_SPEED_SLOT_COUNT);
    call.run(*this, RAVLIN_DO_CURRENT_SPEED);
    return call.takeText(RAVLIN_DO_CURRENT_SPEED_OUT_SPEED);
}

// Reads only the calling thread's entry, so a thread that has not called this wrapper sees 0.
int CRavlin::lastErrorCode() const {
    auto it = lastErrors.find(this);
    return it == lastErrors.end() ? 0 : it->second.code;
}

std::string CRavlin::lastErrorText() const {
    auto it = lastErrors.find(this);
    return it == lastErrors.end() ? std::string() : it->second.text;
}

// The cause JSON of this thread's latest failed call, or "" after a success or when none was
// given.
std::string CRavlin::lastErrorCause() const {
    auto it = lastErrors.find(this);
    return it == lastErrors.end() ? std::string() : it->second.cause;
}

// Searches the failures of every thread, newest first, by exact error text; a text not among the
// latest 32 causes gives "".
std::string CRavlin::recentErrorCause(std::string_view errorText) {
    std::lock_guard lock(recentCausesMutex);
    for (const auto& [text, cause] : recentCauses) {
        if (text == errorText)
            return cause;
    }
    return {};
}

// The listener is registered before the call so step events raised while it runs find it, and
// removed after it returns, so steps that arrive later are dropped.
int CRavlin::doTestConnection(std::string_view testId, std::string_view entryJson,
                              std::function<void(const TestStepReport&)> onStep) {
    const std::string id(testId);
    {
        std::lock_guard lock(testListenersMutex);
        testListeners.push_back(
            {_handle, id,
             std::make_shared<std::function<void(const TestStepReport&)>>(std::move(onStep))});
    }
    const int code = Call(RAVLIN_DO_TEST_CONNECTION_SLOT_COUNT)
                         .text(RAVLIN_DO_TEST_CONNECTION_IN_TEST_ID, testId)
                         .text(RAVLIN_DO_TEST_CONNECTION_IN_ENTRY, entryJson)
                         .run(*this, RAVLIN_DO_TEST_CONNECTION);
    std::lock_guard lock(testListenersMutex);
    // Removes every listener with this handle and id, including any duplicate registered by a
    // concurrent test with the same id.
    std::erase_if(testListeners, [this, &id](const TestListener& listener) {
        return listener.handle == _handle && listener.testId == id;
    });
    return code;
}

// Cancels the test by id alone; the running test's own call still removes its listener when it
// returns.
int CRavlin::doCancelTest(std::string_view testId) {
    return Call(RAVLIN_DO_CANCEL_TEST_SLOT_COUNT)
        .text(RAVLIN_DO_CANCEL_TEST_IN_TEST_ID, testId)
        .run(*this, RAVLIN_DO_CANCEL_TEST);
}

}  // namespace api
