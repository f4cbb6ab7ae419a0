// The engine through its exported functions against servers that misbehave: a scripted one
// that drips its replies, a real one throttled to a slow link, a real one without TLS.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "EngineHarness.h"
#include "FakeFtpServer.h"
#include "FtpServerFixture.h"

namespace ravlin::testing {
namespace {

namespace fs = std::filesystem;
using myftp::testing::FakeFtpServer;
using myftp::testing::FtpServerProcess;
using Step = FakeFtpServer::Step;

std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The foreground connection's log-on; the workers log on with the features it learnt.
std::vector<Step> SessionLogon() {
    return {{"", "220 fake ready\r\n"},
            {"USER", "331 password please\r\n"},
            {"PASS", "230 logged in\r\n"},
            {"FEAT", "211-Features:\r\n MLSD\r\n SIZE\r\n REST STREAM\r\n211 End\r\n"},
            {"TYPE I", "200 binary\r\n"},
            {"QUIT", "221 bye\r\n"}};
}

// One entry "srv" with a single worker.
Engine::Server Entry(const std::string& host, int port, const std::string& user,
                     const std::string& password) {
    Engine::Server entry;
    entry.name = "srv";
    entry.host = host;
    entry.port = port;
    entry.user = user;
    entry.password = password;
    entry.maxConn = 1;
    return entry;
}

std::vector<Step> WorkerLogon() {
    return {{"", "220 fake ready\r\n"},
            {"USER", "331 password please\r\n"},
            {"PASS", "230 logged in\r\n"},
            {"TYPE I", "200 binary\r\n"}};
}

TEST(HostileServerTest, CancelEndsATaskInEveryPhase) {
    // The worker's server answers one step a byte every 100 ms (about 20 s for the reply), each
    // byte well within the read time-out. A cancel must end the task within 2 s whatever
    // the worker is waiting for; the foreground connection stays as it is.
    const std::string slow(200, '9');
    std::vector<Step> slowGreeting = WorkerLogon();
    slowGreeting[0].reply = "220 " + slow + "\r\n";
    const std::vector<Step> sized = Concat(WorkerLogon(), {{"SIZE", "213 3\r\n"}, Step::Pasv()});
    struct Case {
        const char* name;
        std::vector<Step> worker;
        std::string slowCommand;  // the cancel comes once the worker's server has it
    } cases[] = {
        {"worker log-on", slowGreeting, ""},
        {"SIZE", Concat(WorkerLogon(), {{"SIZE", "213 " + slow + "\r\n"}}), "SIZE"},
        {"PASV", Concat(WorkerLogon(), {{"SIZE", "213 3\r\n"}, {"PASV", "227 " + slow + "\r\n"}}),
         "PASV"},
        {"go-ahead", Concat(sized, {{"RETR", "150 " + slow + "\r\n"}}), "RETR"},
        {"final reply",
         Concat(sized, {Step("RETR", "150 go\r\n").WithData("abc", true, "226 " + slow + "\r\n")}),
         "RETR"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& step : c.worker) {
            if (step.reply.find(slow) != std::string::npos ||
                step.afterData.find(slow) != std::string::npos)
                step.dripMs = 100;
        }
        auto server = FakeFtpServer::Concurrent({SessionLogon(), c.worker});
        TempDir local("hostile");
        Engine engine;
        engine.SetServers({Entry("127.0.0.1", server->port(), "u", "secret")});
        const std::string session = engine.Logon("srv");
        auto queued = engine.Do(RAVLIN_DO_DOWNLOAD_ASYNC,
                                {session, int64_t{0}, local.file("f"), std::string("/f")},
                                RAVLIN_DO_DOWNLOAD_ASYNC_SLOT_COUNT);
        ASSERT_EQ(queued.rc, 0) << queued.error;
        const std::string id = queued.strings[RAVLIN_DO_DOWNLOAD_ASYNC_OUT_TASK_ID];
        ASSERT_TRUE(engine.WaitFor(
            [&] {
                if (c.slowCommand.empty())
                    return server->Accepted() >= 2;
                for (const auto& line : server->Received()) {
                    if (line.starts_with(c.slowCommand))
                        return true;
                }
                return false;
            },
            std::chrono::seconds(20)));
        const auto cancelled = std::chrono::steady_clock::now();
        ASSERT_EQ(
            engine.Do(RAVLIN_DO_CANCEL_TASK, {session, id}, RAVLIN_DO_CANCEL_TASK_SLOT_COUNT).rc,
            0);
        const TaskEvent end = engine.WaitTaskEnd(id);
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(2));
        EXPECT_EQ(end.state, 3);
        EXPECT_FALSE(end.error.empty());
        EXPECT_TRUE(engine.Reconnects().empty());  // a cancel is never answered by reconnecting
    }
}

TEST(HostileServerTest, UploadToAThrottledServerEndsWithoutAFalseTimeout) {
    // 8 MiB at 400 KB/s: with the socket buffers left to the kernel, megabytes still wait in
    // the send queue when the last byte is written, far longer than the read time-out (5 s).
    // The transfer must count that as progress, not as a server that stopped answering.
    auto server = FtpServerProcess::startThrottled("pyftpdlib", "plain", 400 * 1000);
    TARNWICK_REQUIRE_FTP_SERVER(*server);
    const auto& info = server->info();
    TempDir local("throttled");
    const std::string file = local.file("big.bin");
    WriteFile(file, 8u << 20, 25);
    Engine engine;
    engine.SetServers({Entry(info.host, info.port, info.user, info.password)});
    ASSERT_EQ(engine.GetInt(RAVLIN_KIND_APP, 0, RAVLIN_APP_READ_TIMEOUT), 5);
    const std::string session = engine.Logon("srv");
    const TaskEvent end = engine.RunTask(RAVLIN_DO_UPLOAD_ASYNC,
                                         {session, int64_t{0}, file, std::string("/big.bin")});
    EXPECT_EQ(end.error, "");
    EXPECT_EQ(end.percent, 100);
    std::string log;
    for (const auto& line : engine.Logs())
        log += line.line + "\n";
    EXPECT_TRUE(engine.Reconnects().empty()) << log;
    EXPECT_EQ(ReadFile(info.homeDir + "/big.bin"), ReadFile(file));
}

TEST(HostileServerTest, ExplicitTlsIfOfferedAsksBeforeThePasswordGoesInClear) {
    // A server without TLS, an entry that wants TLS if offered: the log-on stops before USER
    // unless the user accepted plain FTP for this entry.
    auto& server = FtpServerProcess::shared("pyftpdlib", "plain");
    TARNWICK_REQUIRE_FTP_SERVER(server);
    const auto& info = server.info();
    for (int64_t accepted : {0, 1}) {
        SCOPED_TRACE(accepted ? "plain FTP accepted" : "plain FTP not accepted");
        Engine engine;
        engine.SetServers({Entry(info.host, info.port, info.user, info.password)});
        engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_SSL_MODE, 3);
        engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_DONT_PROMPT_INSECURE_CONNECTION,
                      accepted);
        auto logon = engine.Do(RAVLIN_DO_LOGON, {std::string("srv")}, RAVLIN_DO_LOGON_SLOT_COUNT);
        bool sentUser = false;
        for (const auto& log : engine.Logs())
            sentUser = sentUser || log.line.find("Command: USER") != std::string::npos ||
                       log.line.find("Command: PASS") != std::string::npos;
        if (accepted) {
            EXPECT_EQ(logon.rc, 0) << logon.error;
            EXPECT_TRUE(sentUser);
        } else {
            ASSERT_EQ(logon.rc, -1);
            EXPECT_TRUE(logon.error.starts_with(RAVLIN_TLS_NOT_OFFERED_PREFIX)) << logon.error;
            EXPECT_FALSE(sentUser);
            EXPECT_TRUE(engine.Reconnects().empty());
        }
    }
}

}  // namespace
}  // namespace ravlin::testing
