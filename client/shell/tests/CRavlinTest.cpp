// The wrapper against the real engine: properties, method errors, the settings file, events
// through the C sink, and the engine's error texts it reads for the windows.
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ravlin.h"
#include "shell/CRavlin.h"
#include "shell/EngineErrors.h"
#include "shell/tests/CertificateErrors.h"

namespace {

// Gives the texts that the receiver's record lines and the expected lines use. Unknown, and any
// value outside the enum, reads unknown.
const char* kindName(TaskKind kind) {
    switch (kind) {
        case TaskKind::DownloadFolder:
            return "download folder";
        case TaskKind::DownloadFile:
            return "download file";
        case TaskKind::UploadFolder:
            return "upload folder";
        case TaskKind::UploadFile:
            return "upload file";
        case TaskKind::Delete:
            return "delete";
        case TaskKind::Unknown:
            break;
    }
    return "unknown";
}

// Likewise for states: NotReported, and any value outside the enum, falls through to not reported.
const char* stateName(TaskState state) {
    switch (state) {
        case TaskState::Running:
            return "running";
        case TaskState::Ended:
            return "ended";
        case TaskState::NotReported:
            break;
    }
    return "not reported";
}

using testcerts::certError;
using testcerts::certificate;
using testcerts::kOtherSha;
using testcerts::kSha;

// Records every event as one line of fields joined by |, so a test compares whole lines with the
// expected texts.
struct RecordingReceiver : api::IRavlinEvents {
    virtual ~RecordingReceiver() = default;

    std::vector<std::string> logs;
    std::vector<std::string> tasks;
    std::vector<std::string> reconnects;
    // When set, the receiver answers a reconnect by writing 1 into the first answer slot.
    bool stop = false;

    void onLog(const char* session, const char* line) override {
        logs.push_back(std::string(session) + "|" + line);
    }
    void onTaskUpdate(const char* session, const char* taskId, TaskKind type, const char* localPath,
                      const char* remotePath, int percent, int64_t up, int64_t down,
                      const char* error, TaskState state, int64_t start, int64_t end,
                      int64_t bytesDone, int64_t bytesTotal, const char* verification,
                      const char* errorCause) override {
        // Every text is appended to a std::string, so none of them may be null when the sink calls
        // this.
        tasks.push_back(std::string(session) + "|" + taskId + "|" + kindName(type) + "|" +
                        localPath + "|" + remotePath + "|" + std::to_string(percent) + "|" +
                        std::to_string(up) + "|" + std::to_string(down) + "|" + error + "|" +
                        stateName(state) + "|" + std::to_string(start) + "|" + std::to_string(end) +
                        "|" + std::to_string(bytesDone) + "|" + std::to_string(bytesTotal) + "|" +
                        verification + "|" + errorCause);
    }
    void onReconnect(const char* session, const char* host, int port, int cur, int max,
                     int interval, bool reconnected, int32_t* answers, int count) override {
        // Only the answer count is recorded, not the answers; cur and max are joined as cur/max.
        reconnects.push_back(std::string(session) + "|" + host + "|" + std::to_string(port) + "|" +
                             std::to_string(cur) + "/" + std::to_string(max) + "|" +
                             std::to_string(interval) + "|" + (reconnected ? "yes" : "no") + "|" +
                             std::to_string(count));
        // The answer goes into the caller's array, which the test reads back after the sink
        // returns.
        if (stop && count > 0)
            answers[0] = 1;
    }
};

// A C-heap copy as the engine makes it; the sink is expected to free it.
intptr_t engineString(const char* text) {
    // Copies the text with its terminator onto the C heap and passes the pointer as an integer,
    // the form event slots take.
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return reinterpret_cast<intptr_t>(copy);
}

// Byte length without the terminator, as the sink's length arrays take it.
int32_t len(const char* text) {
    return static_cast<int32_t>(std::strlen(text));
}

// One row of a wrapper property table, driven through a real engine handle: write the row's
// plain or marked value, and ask whether the row reads that value back.
struct PropertyRow {
    // Used as the label in failure messages: the getter's name.
    std::string name;
    std::function<void(bool marked)> write;
    std::function<bool(bool marked)> reads;
};

// A marked value no default has, wider than 32 bits where the type allows, and the plain one.
template <typename T>
T valueOf(bool marked) {
    if constexpr (std::is_same_v<T, std::string>) {
        return marked ? "marked \xc3\xa9" : "";
    } else if constexpr (std::is_same_v<T, bool>) {
        return marked;
    } else if constexpr (std::is_same_v<T, int64_t>) {
        // The plain values are the empty string, false and 0. The 64-bit marked value is above
        // 2^32, so a value cut to 32 bits no longer compares equal.
        return marked ? int64_t{5'000'000'123} : 0;
    } else {
        return marked ? 4242 : 0;
    }
}

template <typename T, typename Group, typename Write, typename Read>
PropertyRow rowOf(const char* name, const Group& group, Write write, Read read) {
    // Both lambdas copy the group and the accessors, so the rows stay usable after the group's
    // block ends.
    return {name, [group, write](bool marked) { write(group, valueOf<T>(marked)); },
            [group, read](bool marked) { return read(group) == valueOf<T>(marked); }};
}

// Expands one entry of the wrapper's property lists into a row on the enclosing group, named after
// the getter. It needs a local rows and a local group in scope.
#define PROPERTY_ROW(Type, getter, setter, prop)                                  \
    rows.push_back(rowOf<Type>(                                                   \
        #getter, group, [](const auto& g, api::PropArg<Type> v) { g.setter(v); }, \
        [](const auto& g) { return g.getter(); }));

}  // namespace

class CRavlinTest : public QObject {
    Q_OBJECT

  private slots:
    void propertiesReadBackWhatWasWritten() {
        // A null receiver: this test uses properties only, no events.
        api::CRavlin ravlin(nullptr);
        const api::AppConfigProps app = ravlin.appConfig();
        QCOMPARE(app.language(), std::string("English"));
        app.setLanguage("Chinese");
        app.setConnectTimeout(17);
        QCOMPARE(app.language(), std::string("Chinese"));
        QCOMPARE(app.connectTimeout(), 17);

        const api::FtpConfigList servers = ravlin.ftpConfigs();
        // setCount grows the list, and new entries read the defaults, as item 0 shows below with
        // port 21 and no proxy.
        QCOMPARE(servers.count(), 0);
        servers.setCount(2);
        QCOMPARE(servers.count(), 2);
        const api::FtpConfigProps second = servers.item(1);
        second.setName("S\xc3\xa9rveur \xe6\x9c\x8d");  // UTF-8 passes through unchanged
        second.setUseProxy(true);
        second.setRemotePort(2121);
        QCOMPARE(second.name(), std::string("S\xc3\xa9rveur \xe6\x9c\x8d"));
        QVERIFY(second.useProxy());
        QCOMPARE(second.remotePort(), 2121);
        // Writes to item 1 leave item 0 alone.
        QVERIFY(!servers.item(0).useProxy());
        QCOMPARE(servers.item(0).remotePort(), 21);

        // An empty text reads as empty, not as a stale buffer.
        second.setName("");
        QCOMPARE(second.name(), std::string());

        const api::LogConfigProps log = ravlin.logConfigs();
        log.setLogFolder("/tmp/logs");
        log.setLogLevel(3);
        QCOMPARE(log.logFolder(), std::string("/tmp/logs"));
        QCOMPARE(log.logLevel(), 3);
        QCOMPARE(ravlin.sessions().count(), 0);
        QCOMPARE(ravlin.tasks().count(), 0);
        // An index past the end reads as an empty name.
        QCOMPARE(ravlin.sessions().name(3), std::string());
    }

    // Each settable row of the wrapper's tables alone carries the marked value: a row on
    // another row's prop, on a prop the engine does not have, or of the wrong type shows.
    void everyPropertyRowRoundTripsAlone() {
        api::CRavlin ravlin(nullptr);
        // Two entries, so item 1 exists for the rows below.
        ravlin.ftpConfigs().setCount(2);
        std::vector<PropertyRow> rows;
        {
            const api::AppConfigProps group = ravlin.appConfig();
            CRAVLIN_APP_CONFIG_PROPS(PROPERTY_ROW)
        }
        {
            // Index 1, so an accessor that ignores the index shows too.
            const api::FtpConfigProps group = ravlin.ftpConfigs().item(1);
            CRAVLIN_FTP_CONFIG_PROPS(PROPERTY_ROW)
        }
        {
            const api::LogConfigProps group = ravlin.logConfigs();
            CRAVLIN_LOG_CONFIG_PROPS(PROPERTY_ROW)
        }
        // All rows start plain, so only the marked row may differ from its plain value.
        for (const PropertyRow& row : rows)
            row.write(false);
        // For n rows this makes n marked writes and n by n checks. Each row is set back to plain
        // before the next one, so at most one row is marked at a time.
        for (const PropertyRow& marked : rows) {
            marked.write(true);
            for (const PropertyRow& row : rows) {
                const bool isMarked = &row == &marked;
                const std::string failure = isMarked
                                                ? row.name + " does not read back what it wrote"
                                                : row.name + " changed by writing " + marked.name;
                QVERIFY2(row.reads(isMarked), failure.c_str());
            }
            marked.write(false);
        }
        // Item 0 was never written, so its default port must have outlived every write to item 1.
        QCOMPARE(ravlin.ftpConfigs().item(0).remotePort(), 21);
    }

    // The program's rules for existing targets are stored as the engine's numbers, and a
    // number the program does not know reads as the question.
    void existingRulesAreTheEngineNumbers_data() {
        QTest::addColumn<ExistingRule>("rule");
        QTest::addColumn<int>("engine");
        // Ask has no engine constant and is stored as -1.
        QTest::newRow("ask") << ExistingRule::Ask << -1;
        QTest::newRow("overwrite") << ExistingRule::Overwrite << int{RAVLIN_EXISTING_OVERWRITE};
        QTest::newRow("resume") << ExistingRule::Resume << int{RAVLIN_EXISTING_RESUME};
        QTest::newRow("rename") << ExistingRule::Rename << int{RAVLIN_EXISTING_RENAME};
        QTest::newRow("skip") << ExistingRule::Skip << int{RAVLIN_EXISTING_SKIP};
        QTest::newRow("if newer") << ExistingRule::OverwriteIfNewer
                                  << int{RAVLIN_EXISTING_OVERWRITE_IF_NEWER};
        QTest::newRow("if size differs") << ExistingRule::OverwriteIfSizeDiffers
                                         << int{RAVLIN_EXISTING_OVERWRITE_IF_SIZE_DIFFERS};
    }

    void existingRulesAreTheEngineNumbers() {
        QFETCH(ExistingRule, rule);
        QFETCH(int, engine);
        api::CRavlin ravlin(nullptr);
        // A raw view of the same app group, to read the stored number without the wrapper's
        // mapping.
        const api::PropertyGroup raw(ravlin.handle(), RAVLIN_KIND_APP, 0);
        ravlin.appConfig().setExistingFileRule(rule);
        QCOMPARE(raw.getInteger(RAVLIN_APP_EXISTING_FILE_RULE), int64_t{engine});
        QCOMPARE(ravlin.appConfig().existingFileRule(), rule);
        // 42 is no rule the program knows, so it must read as Ask.
        raw.setInteger(RAVLIN_APP_EXISTING_FILE_RULE, 42);
        QCOMPARE(ravlin.appConfig().existingFileRule(), ExistingRule::Ask);
    }

    void failedCallsKeepTheirErrorUntilTheNextSuccess() {
        api::CRavlin ravlin(nullptr);
        // A failed logon returns an empty session name, error code -1, and a text that names the
        // server.
        QCOMPARE(ravlin.doLogon("no such server"), std::string());
        QCOMPARE(ravlin.lastErrorCode(), -1);
        QVERIFY(ravlin.lastErrorText().find("no such server") != std::string::npos);
        // A logon with the user's one-time answers takes the same server name, and fails alike.
        const std::string plainError = ravlin.lastErrorText();
        // Once with a pin and not plain, once with no pin and plain; both must give exactly the
        // same error text as the plain logon.
        for (const auto& [pin, plain] :
             {std::pair{std::string_view("ab"), false}, std::pair{std::string_view(), true}}) {
            QCOMPARE(ravlin.doLogon("no such server", pin, plain), std::string());
            QCOMPARE(ravlin.lastErrorCode(), -1);
            QCOMPARE(ravlin.lastErrorText(), plainError);
        }

        // Each call on an unknown session name fails, with -1 or an empty string.
        QCOMPARE(ravlin.doLogoff("nobody"), -1);
        QCOMPARE(ravlin.lastErrorText(), std::string("invalid session name"));
        QCOMPARE(ravlin.doList("nobody"), std::string());
        QCOMPARE(ravlin.doDownloadAsync("nobody", false, "/tmp/x", "/x"), std::string());
        QCOMPARE(ravlin.lastErrorText(), std::string("invalid session name"));
        QCOMPARE(ravlin.queueTransfer("nobody", TransferDirection::Upload, true, "/tmp/x", "/x",
                                      ExistingRule::Rename),
                 std::string());
        QCOMPARE(ravlin.lastErrorCode(), -1);
        QVERIFY(!ravlin.lastErrorText().empty());

        // A logoff of * succeeds with no sessions open, and that success clears both the code and
        // the text.
        QCOMPARE(ravlin.doLogoff("*"), 0);
        QCOMPARE(ravlin.lastErrorCode(), 0);
        QCOMPARE(ravlin.lastErrorText(), std::string());
        // An empty name counts as idle; an unknown session does not.
        QVERIFY(ravlin.doIsIdle(""));
        QVERIFY(!ravlin.doIsIdle("nobody"));
    }

    void eachThreadSeesItsOwnError() {
        api::CRavlin ravlin(nullptr);
        // Leaves an error on this thread first.
        QCOMPARE(ravlin.doLogoff("gui"), -1);
        std::string workerError;
        int workerCode = 0;
        std::thread worker([&] {
            // The worker's success must not clear the error this thread keeps, and this thread's
            // error must not show in the worker.
            ravlin.doLogoff("*");
            workerCode = ravlin.lastErrorCode();
            workerError = ravlin.lastErrorText();
        });
        worker.join();
        QCOMPARE(workerCode, 0);
        QCOMPARE(workerError, std::string());
        QCOMPARE(ravlin.lastErrorText(), std::string("invalid session name"));
    }

    void settingsFileRoundTrip() {
        QTemporaryDir dir;
        const std::string path = dir.filePath(QStringLiteral("FtpClient.json")).toStdString();
        {
            // The writer is destroyed before the file is read, so only the saved file carries the
            // values over.
            api::CRavlin writer(nullptr);
            writer.ftpConfigs().setCount(1);
            writer.ftpConfigs().item(0).setName("box");
            writer.ftpConfigs().item(0).setPassword("s3cret");
            writer.appConfig().setReadTimeout(9);
            QCOMPARE(writer.doSaveSetting(path), 0);
        }
        QFile file(QString::fromStdString(path));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The password must not appear as plain text in the file, yet it reads back unchanged
        // below.
        QVERIFY(!file.readAll().contains("s3cret"));

        api::CRavlin reader(nullptr);
        QCOMPARE(reader.doLoadSetting(path), 0);
        QCOMPARE(reader.ftpConfigs().count(), 1);
        QCOMPARE(reader.ftpConfigs().item(0).password(), std::string("s3cret"));
        QCOMPARE(reader.appConfig().readTimeout(), 9);

        // A folder cannot be made below a plain file.
        QCOMPARE(reader.doSaveSetting(path + "/sub/FtpClient.json"), -1);
        QCOMPARE(reader.lastErrorCode(), -1);
        QVERIFY(!reader.lastErrorText().empty());
    }

    void eventsReachTheReceiverOfTheirHandle() {
        RecordingReceiver receiver;
        api::CRavlin ravlin(&receiver);
        // Every event below is addressed to this handle, and the sink finds the receiver through
        // it.
        const uintptr_t handle = ravlin.handle();

        intptr_t log[] = {engineString("sess"), engineString("Command: PWD")};
        // Lengths are the byte counts of the texts; slots that carry a number or a pointer take 0.
        int32_t logLens[] = {4, len("Command: PWD")};
        QCOMPARE(api::ravlinEventSink(handle, RAVLIN_EVENT_LOG, log, logLens), 0);

        // The slot order follows the receiver's arguments: session, id, type, paths, percent,
        // speeds, error, state, times, bytes, verification and cause. The expected line below
        // fixes what the numbers of this row read as.
        intptr_t task[] = {engineString("sess"),
                           engineString("id-1"),
                           2,
                           engineString("/l"),
                           engineString("/r"),
                           42,
                           1000,
                           2000,
                           engineString(""),
                           1,
                           1700000000000,
                           0,
                           5'000'000'123,
                           -1,
                           engineString("SHA-256"),
                           engineString("{}")};
        // Fails the build when the slot count changes.
        static_assert(std::size(task) == RAVLIN_TASK_UPDATE_SLOT_COUNT);
        // An empty text has length 0, the same as a number slot.
        int32_t taskLens[RAVLIN_TASK_UPDATE_SLOT_COUNT] = {4, 4, 0, 2, 2, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 7, 2};
        api::ravlinEventSink(handle, RAVLIN_EVENT_TASK_UPDATE, task, taskLens);

        // One slot, allocated here with malloc, set to 0 so that the receiver's write shows.
        auto* answers = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
        answers[0] = 0;
        receiver.stop = true;
        intptr_t reconnect[] = {engineString("sess"),
                                engineString("ftp.local"),
                                21,
                                2,
                                5,
                                5,
                                0,
                                reinterpret_cast<intptr_t>(answers)};
        // The answers slot has length 1, and the expected line ends with an answer count of 1.
        int32_t reconnectLens[] = {4, 9, 0, 0, 0, 0, 0, 1};
        api::ravlinEventSink(handle, RAVLIN_EVENT_RECONNECT, reconnect, reconnectLens);
        // The answer array stays the engine's: still ours to read and free.
        QCOMPARE(answers[0], 1);
        std::free(answers);

        // The log event becomes one line: session and text joined by |.
        QCOMPARE(receiver.logs, std::vector<std::string>{"sess|Command: PWD"});
        QCOMPARE(receiver.tasks,
                 std::vector<std::string>{
                     "sess|id-1|upload folder|/l|/r|42|1000|2000||running|1700000000000|0|"
                     "5000000123|-1|SHA-256|{}"});
        // Reconnected 0 reads no, and 2 and 5 read as 2/5.
        QCOMPARE(receiver.reconnects, std::vector<std::string>{"sess|ftp.local|21|2/5|5|no|1"});
    }

    // The engine's task numbers become the program's enums in the sink, numbers it does not
    // define included.
    void taskNumbersAreMappedOnce_data() {
        // Type numbers outside the engine's list, negative ones included, must map to unknown.
        // State numbers other than running and ended must map to not reported.
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("seen");
        QTest::newRow("download folder running")
            << int{RAVLIN_TASK_TYPE_DOWNLOAD_FOLDER} << int{RAVLIN_TASK_STATE_RUNNING}
            << "download folder|running";
        QTest::newRow("download file ended")
            << int{RAVLIN_TASK_TYPE_DOWNLOAD_FILE} << int{RAVLIN_TASK_STATE_ENDED}
            << "download file|ended";
        QTest::newRow("upload folder") << int{RAVLIN_TASK_TYPE_UPLOAD_FOLDER}
                                       << int{RAVLIN_TASK_STATE_RUNNING} << "upload folder|running";
        QTest::newRow("upload file") << int{RAVLIN_TASK_TYPE_UPLOAD_FILE}
                                     << int{RAVLIN_TASK_STATE_ENDED} << "upload file|ended";
        QTest::newRow("delete") << int{RAVLIN_TASK_TYPE_DELETE} << int{RAVLIN_TASK_STATE_RUNNING}
                                << "delete|running";
        QTest::newRow("unknown type") << 9 << int{RAVLIN_TASK_STATE_RUNNING} << "unknown|running";
        QTest::newRow("negative type") << -1 << int{RAVLIN_TASK_STATE_ENDED} << "unknown|ended";
        QTest::newRow("state zero") << int{RAVLIN_TASK_TYPE_DELETE} << 0 << "delete|not reported";
        QTest::newRow("state between")
            << int{RAVLIN_TASK_TYPE_DELETE} << 2 << "delete|not reported";
        QTest::newRow("state unknown")
            << int{RAVLIN_TASK_TYPE_DELETE} << 7 << "delete|not reported";
    }

    void taskNumbersAreMappedOnce() {
        QFETCH(int, type);
        QFETCH(int, state);
        QFETCH(QString, seen);
        RecordingReceiver receiver;
        api::CRavlin ravlin(&receiver);
        // Zeroed, so every slot not set below is 0 and every length is 0.
        intptr_t task[RAVLIN_TASK_UPDATE_SLOT_COUNT] = {};
        int32_t lens[RAVLIN_TASK_UPDATE_SLOT_COUNT] = {};
        task[RAVLIN_TASK_UPDATE_SLOT_SESSION_NAME] = engineString("s");
        task[RAVLIN_TASK_UPDATE_SLOT_ID] = engineString("t");
        // The receiver reads every text; the sink frees them.
        for (int slot : {RAVLIN_TASK_UPDATE_SLOT_LOCAL_PATH, RAVLIN_TASK_UPDATE_SLOT_REMOTE_PATH,
                         RAVLIN_TASK_UPDATE_SLOT_ERROR, RAVLIN_TASK_UPDATE_SLOT_VERIFICATION,
                         RAVLIN_TASK_UPDATE_SLOT_ERROR_CAUSE})
            task[slot] = engineString("");
        // Type and state go in as plain numbers, the way the engine's slots carry them.
        task[RAVLIN_TASK_UPDATE_SLOT_TYPE] = type;
        task[RAVLIN_TASK_UPDATE_SLOT_STATE] = state;
        api::ravlinEventSink(ravlin.handle(), RAVLIN_EVENT_TASK_UPDATE, task, lens);
        QCOMPARE(receiver.tasks.size(), size_t{1});
        // session|id|kind|local|remote|percent|up|down|error|state|...
        const QStringList fields = QString::fromStdString(receiver.tasks[0]).split('|');
        // Fields 2 and 9 are the kind and the state of the recorded line.
        QCOMPARE(fields.value(2) + "|" + fields.value(9), seen);
    }

    // The certificate refusals the windows answer with the certificate dialog: only a text
    // that starts with the engine's mark and describes a fingerprint counts.
    void readsTheEngineErrors_data() {
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("kind");  // -1 not a certificate problem, else the Kind
        QTest::addColumn<QString>("sha256");

        // Variants of the test certificate, each changed in one field.
        QJsonObject upper = certificate();
        upper["sha256"] = kSha.toUpper();
        QJsonObject changed = certificate();
        changed["trustedSha256"] = kOtherSha;
        QJsonObject shortSha = certificate();
        // The fingerprint is cut to 62 characters, which must be refused.
        shortSha["sha256"] = kSha.left(62);
        QJsonObject noSha = certificate();
        noSha.remove("sha256");

        QTest::newRow("not trusted")
            << certError(RAVLIN_CERT_NOT_TRUSTED_PREFIX, certificate()) << 0 << kSha;
        // An upper-case fingerprint is accepted and comes back as kSha.
        QTest::newRow("upper-case fingerprint")
            << certError(RAVLIN_CERT_NOT_TRUSTED_PREFIX, upper) << 0 << kSha;
        QTest::newRow("changed") << certError(RAVLIN_CERT_CHANGED_PREFIX, changed) << 1 << kSha;
        // A changed certificate needs the trusted fingerprint; without it, the text is no
        // certificate problem.
        QTest::newRow("changed without the trusted one")
            << certError(RAVLIN_CERT_CHANGED_PREFIX, certificate()) << -1 << QString();
        QTest::newRow("short fingerprint")
            << certError(RAVLIN_CERT_NOT_TRUSTED_PREFIX, shortSha) << -1 << QString();
        QTest::newRow("no fingerprint")
            << certError(RAVLIN_CERT_NOT_TRUSTED_PREFIX, noSha) << -1 << QString();
        // The JSON is cut off, so it does not parse.
        QTest::newRow("malformed JSON")
            << QStringLiteral(RAVLIN_CERT_NOT_TRUSTED_PREFIX "{\"sha256\": \"") + kSha << -1
            << QString();
        QTest::newRow("JSON array")
            << QStringLiteral(RAVLIN_CERT_NOT_TRUSTED_PREFIX "[1, 2]") << -1 << QString();
        QTest::newRow("prefix only")
            << QStringLiteral(RAVLIN_CERT_CHANGED_PREFIX) << -1 << QString();
        QTest::newRow("other error") << QStringLiteral("530 Login incorrect.") << -1 << QString();
        // One character before the mark is enough to refuse the text.
        QTest::newRow("prefix not at the start")
            << QStringLiteral("x") + certError(RAVLIN_CERT_NOT_TRUSTED_PREFIX, certificate()) << -1
            << QString();
        QTest::newRow("empty") << QString() << -1 << QString();
    }

    void readsTheEngineErrors() {
        QFETCH(QString, error);
        QFETCH(int, kind);
        QFETCH(QString, sha256);
        // Kind -1 in the data means no problem may be found; otherwise the number is compared with
        // the Kind's value.
        const auto problem = CertificateProblem::fromLogonError(error);
        QCOMPARE(problem.has_value(), kind >= 0);
        if (!problem)
            return;
        QCOMPARE(int(problem->kind), kind);
        QCOMPARE(problem->sha256, sha256);
        // The host and code are those the test certificate carries.
        QCOMPARE(problem->host, QStringLiteral("127.0.0.1"));
        QCOMPARE(problem->code, 18);
        // Only a changed certificate carries a trusted fingerprint to compare.
        if (kind == 1)
            QCOMPARE(problem->trustedSha256, kOtherSha);
    }

    void tlsNotOfferedOnlyAtTheStart() {
        // The mark counts only at the start of the text, not inside a server reply and not in an
        // empty text.
        QVERIFY(isTlsNotOffered(QStringLiteral(RAVLIN_TLS_NOT_OFFERED_PREFIX "500 AUTH?")));
        QVERIFY(!isTlsNotOffered(QStringLiteral("530 " RAVLIN_TLS_NOT_OFFERED_PREFIX)));
        QVERIFY(!isTlsNotOffered(QString()));
    }

    void eventsOfUnknownHandlesAreDropped() {
        RecordingReceiver receiver;
        api::CRavlin ravlin(&receiver);
        intptr_t log[] = {engineString("sess"), engineString("line")};
        int32_t lens[] = {4, 4};
        // The strings are released even so; the sanitizer build would report them otherwise.
        QCOMPARE(api::ravlinEventSink(ravlin.handle() + 1000, RAVLIN_EVENT_LOG, log, lens), 0);
        intptr_t nothing[] = {0};
        int32_t noLens[] = {0};
        // Event kind 99 also returns 0 and leaves the receiver without logs.
        QCOMPARE(api::ravlinEventSink(ravlin.handle(), 99, nothing, noLens), 0);
        QVERIFY(receiver.logs.empty());
    }
};

// Runs the tests with a core application object and no GUI.
QTEST_GUILESS_MAIN(CRavlinTest)
#include "CRavlinTest.moc"
