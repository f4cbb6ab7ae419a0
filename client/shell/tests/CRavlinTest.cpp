// The wrapper against the real engine: properties, method errors, the settings file and
// events through the C sink.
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

namespace {

struct RecordingReceiver : api::IRavlinEvents {
    virtual ~RecordingReceiver() = default;

    std::vector<std::string> logs;
    std::vector<std::string> tasks;
    std::vector<std::string> reconnects;
    bool stop = false;

    void onLog(const char* session, const char* line) override {
        logs.push_back(std::string(session) + "|" + line);
    }
    void onTaskUpdate(const char* session, const char* taskId, int type, const char* localPath,
                      const char* remotePath, int percent, int64_t up, int64_t down,
                      const char* error, int state, int64_t start, int64_t end) override {
        tasks.push_back(std::string(session) + "|" + taskId + "|" + std::to_string(type) + "|" +
                        localPath + "|" + remotePath + "|" + std::to_string(percent) + "|" +
                        std::to_string(up) + "|" + std::to_string(down) + "|" + error + "|" +
                        std::to_string(state) + "|" + std::to_string(start) + "|" +
                        std::to_string(end));
    }
    void onReconnect(const char* session, const char* host, int port, int cur, int max,
                     int interval, bool reconnected, int32_t* answers, int count) override {
        reconnects.push_back(std::string(session) + "|" + host + "|" + std::to_string(port) + "|" +
                             std::to_string(cur) + "/" + std::to_string(max) + "|" +
                             std::to_string(interval) + "|" + (reconnected ? "yes" : "no") + "|" +
                             std::to_string(count));
        if (stop && count > 0)
            answers[0] = 1;
    }
};

// A C-heap copy as the engine makes it; the sink is expected to free it.
intptr_t engineString(const char* text) {
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return reinterpret_cast<intptr_t>(copy);
}

int32_t len(const char* text) {
    return static_cast<int32_t>(std::strlen(text));
}

// One row of a wrapper property table, driven through a real engine handle: write the row's
// plain or marked value, and ask whether the row reads that value back.
struct PropertyRow {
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
        return marked ? int64_t{5'000'000'123} : 0;
    } else {
        return marked ? 4242 : 0;
    }
}

template <typename T, typename Group, typename Write, typename Read>
PropertyRow rowOf(const char* name, const Group& group, Write write, Read read) {
    return {name, [group, write](bool marked) { write(group, valueOf<T>(marked)); },
            [group, read](bool marked) { return read(group) == valueOf<T>(marked); }};
}

#define PROPERTY_ROW(Type, getter, setter, prop)                                  \
    rows.push_back(rowOf<Type>(                                                   \
        #getter, group, [](const auto& g, api::PropArg<Type> v) { g.setter(v); }, \
        [](const auto& g) { return g.getter(); }));

}  // namespace

class CRavlinTest : public QObject {
    Q_OBJECT

  private slots:
    void propertiesReadBackWhatWasWritten() {
        api::CRavlin ravlin(nullptr);
        const api::AppConfigProps app = ravlin.appConfig();
        QCOMPARE(app.language(), std::string("English"));
        app.setLanguage("Chinese");
        app.setConnectTimeout(17);
        QCOMPARE(app.language(), std::string("Chinese"));
        QCOMPARE(app.connectTimeout(), 17);

        const api::FtpConfigList servers = ravlin.ftpConfigs();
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
        QCOMPARE(ravlin.sessions().name(3), std::string());
    }

    // Each settable row of the wrapper's tables alone carries the marked value: a row on
    // another row's prop, on a prop the engine does not have, or of the wrong type shows.
    void everyPropertyRowRoundTripsAlone() {
        api::CRavlin ravlin(nullptr);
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
        for (const PropertyRow& row : rows)
            row.write(false);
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
        QCOMPARE(ravlin.ftpConfigs().item(0).remotePort(), 21);
    }

    void failedCallsKeepTheirErrorUntilTheNextSuccess() {
        api::CRavlin ravlin(nullptr);
        QCOMPARE(ravlin.doLogon("no such server"), std::string());
        QCOMPARE(ravlin.lastErrorCode(), -1);
        QVERIFY(ravlin.lastErrorText().find("no such server") != std::string::npos);

        QCOMPARE(ravlin.doLogoff("nobody"), -1);
        QCOMPARE(ravlin.lastErrorText(), std::string("invalid session name"));
        QCOMPARE(ravlin.doList("nobody"), std::string());
        QCOMPARE(ravlin.doDownloadAsync("nobody", false, "/tmp/x", "/x"), std::string());
        QCOMPARE(ravlin.lastErrorText(), std::string("invalid session name"));

        QCOMPARE(ravlin.doLogoff("*"), 0);
        QCOMPARE(ravlin.lastErrorCode(), 0);
        QCOMPARE(ravlin.lastErrorText(), std::string());
        QVERIFY(ravlin.doIsIdle(""));
        QVERIFY(!ravlin.doIsIdle("nobody"));
    }

    void eachThreadSeesItsOwnError() {
        api::CRavlin ravlin(nullptr);
        QCOMPARE(ravlin.doLogoff("gui"), -1);
        std::string workerError;
        int workerCode = 0;
        std::thread worker([&] {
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
            api::CRavlin writer(nullptr);
            writer.ftpConfigs().setCount(1);
            writer.ftpConfigs().item(0).setName("box");
            writer.ftpConfigs().item(0).setPassword("s3cret");
            writer.appConfig().setReadTimeout(9);
            QCOMPARE(writer.doSaveSetting(path), 0);
        }
        QFile file(QString::fromStdString(path));
        QVERIFY(file.open(QIODevice::ReadOnly));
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
        const uintptr_t handle = ravlin.handle();

        intptr_t log[] = {engineString("sess"), engineString("Command: PWD")};
        int32_t logLens[] = {4, len("Command: PWD")};
        QCOMPARE(api::ravlinEventSink(handle, RAVLIN_EVENT_LOG, log, logLens), 0);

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
                           0};
        int32_t taskLens[12] = {4, 4, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0};
        api::ravlinEventSink(handle, RAVLIN_EVENT_TASK_UPDATE, task, taskLens);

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
        int32_t reconnectLens[] = {4, 9, 0, 0, 0, 0, 0, 1};
        api::ravlinEventSink(handle, RAVLIN_EVENT_RECONNECT, reconnect, reconnectLens);
        // The answer array stays the engine's: still ours to read and free.
        QCOMPARE(answers[0], 1);
        std::free(answers);

        QCOMPARE(receiver.logs, std::vector<std::string>{"sess|Command: PWD"});
        QCOMPARE(receiver.tasks,
                 std::vector<std::string>{"sess|id-1|2|/l|/r|42|1000|2000||1|1700000000000|0"});
        QCOMPARE(receiver.reconnects, std::vector<std::string>{"sess|ftp.local|21|2/5|5|no|1"});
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
        QCOMPARE(api::ravlinEventSink(ravlin.handle(), 99, nothing, noLens), 0);
        QVERIFY(receiver.logs.empty());
    }
};

QTEST_GUILESS_MAIN(CRavlinTest)
#include "CRavlinTest.moc"
