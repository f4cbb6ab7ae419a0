// An upload cut off mid-way and queued again with the rule Resume continues the server's
// file from its end (REST + STOR) instead of sending it again, against pyftpdlib on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "EngineHarness.h"
#include "FtpServerFixture.h"

namespace ravlin::testing {
namespace {

namespace fs = std::filesystem;
using myftp::testing::FtpServerProcess;

// The slowed first upload is cancelled once at least a quarter of the file is sent. The partial
// file left on the server is then the starting point for a second upload queued with Resume. The
// test checks that the result is byte-identical and that the engine sent REST at the partial size.
// It also checks that the second upload's first progress report lies at most one piece past that
// size.
TEST(UploadResumeTest, ACancelledUploadContinuesFromTheServersFile) {
    auto& server = FtpServerProcess::shared("pyftpdlib", "plain");
    TARNWICK_REQUIRE_FTP_SERVER(server);
    const std::string home = server.info().homeDir + "/upresume";
    // The server instance is shared, so the test folder is emptied first and a leftover big.bin
    // cannot stand in for the partial file.
    fs::remove_all(home);
    fs::create_directories(home);
    const TempDir scratch("ravlin-upresume");
    const std::string local = scratch.path() + "/big.bin";
    // 64 MiB is large enough that, with the callback's pauses, the cancel lands while the upload
    // is still running.
    constexpr int64_t kSize = 64 * 1024 * 1024;
    WriteFile(local, kSize, 29);

    Engine engine;
    Engine::Server s;
    s.name = "srv";
    s.host = server.info().host;
    s.port = server.info().port;
    s.user = server.info().user;
    s.password = server.info().password;
    s.maxConn = 1;
    engine.SetServers({s});
    // The level is raised before logon; the REST search near the end reads the lines collected by
    // engine.Logs().
    engine.SetInt(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, 3);
    const std::string session = engine.Logon("srv");
    // Slows the first upload enough to be cancelled in its middle.
    engine.OnTask([](const TaskEvent& e) {
        // The callback pauses 2 ms for each running report without an error, so the transfer can
        // only go as fast as reports are handled; it stays in force until it is cleared after the
        // cancel.
        if (e.state == RAVLIN_TASK_STATE_RUNNING && e.error.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    // The first upload uses Overwrite, so whatever the server holds at that path is replaced and
    // the later partial size comes from this upload alone.
    auto first = engine.Do(RAVLIN_DO_QUEUE_TRANSFER,
                           {session, int64_t{RAVLIN_DIRECTION_UPLOAD}, int64_t{0}, local,
                            std::string("/upresume/big.bin"), int64_t{RAVLIN_EXISTING_OVERWRITE}},
                           RAVLIN_DO_QUEUE_TRANSFER_SLOT_COUNT);
    ASSERT_EQ(first.rc, 0) << first.error;
    const std::string firstId = first.strings[RAVLIN_DO_QUEUE_TRANSFER_OUT_TASK_ID];
    // The wait ends on the first recorded event with bytesDone of at least 16 MiB (kSize / 4),
    // which keeps the cancel well inside the file.
    ASSERT_TRUE(engine.WaitFor([&] {
        const auto events = engine.Tasks(firstId);
        return std::any_of(events.begin(), events.end(),
                           [](const TaskEvent& e) { return e.bytesDone >= kSize / 4; });
    }));
    // The cancel takes two slots, the session and the task id.
    ASSERT_EQ(engine.Do(RAVLIN_DO_CANCEL_TASK, {session, firstId}, 2).rc, 0);
    // The pacing callback is removed before the second upload, so the resumed transfer runs at
    // full speed.
    engine.OnTask(nullptr);
    const auto cancelled = engine.WaitTaskEnd(firstId);
    // A cancelled task ends with a non-empty error; an empty one would mean the upload finished
    // before the cancel.
    EXPECT_FALSE(cancelled.error.empty());
    // onServer must lie strictly between 0 and kSize; it is the offset the second upload is
    // expected to send with REST.
    const int64_t onServer = static_cast<int64_t>(fs::file_size(home + "/big.bin"));
    ASSERT_GT(onServer, 0);
    ASSERT_LT(onServer, kSize);

    auto second = engine.Do(RAVLIN_DO_QUEUE_TRANSFER,
                            {session, int64_t{RAVLIN_DIRECTION_UPLOAD}, int64_t{0}, local,
                             std::string("/upresume/big.bin"), int64_t{RAVLIN_EXISTING_RESUME}},
                            RAVLIN_DO_QUEUE_TRANSFER_SLOT_COUNT);
    ASSERT_EQ(second.rc, 0) << second.error;
    const std::string secondId = second.strings[RAVLIN_DO_QUEUE_TRANSFER_OUT_TASK_ID];
    const auto end = engine.WaitTaskEnd(secondId);
    EXPECT_EQ(end.error, "");
    EXPECT_TRUE(ReadFile(home + "/big.bin") == ReadFile(local)) << "not byte-identical";
    // bytesDone counts the bytes already in place, so it equals kSize rather than kSize -
    // onServer.
    EXPECT_EQ(end.bytesDone, kSize) << "the bytes in place count as done";
    EXPECT_EQ(end.bytesTotal, kSize);

    // What went over the data connection the second time: the upload's first progress report
    // comes after one piece beyond where it started.
    const auto events = engine.Tasks(secondId);
    // firstReport stays -1 when no event has bytesDone above 0, which then fails the check against
    // onServer.
    int64_t firstReport = -1;
    for (const auto& e : events) {
        if (e.bytesDone > 0) {
            firstReport = e.bytesDone;
            break;
        }
    }
    const auto logs = engine.Logs();
    const bool sentRest = std::any_of(logs.begin(), logs.end(), [&](const LogEvent& e) {
        return e.line.find("REST " + std::to_string(onServer)) != std::string::npos;
    });
    EXPECT_TRUE(sentRest) << "the upload did not continue at " << onServer;
    EXPECT_GE(firstReport, onServer);
    // The first report may be at most 1 MiB past the start: for example, with 20 MiB already on
    // the server it must fall between 20 MiB and 21 MiB.
    EXPECT_LE(firstReport - onServer, 1024 * 1024) << "more than one piece before the first report";
    std::cout << "[ figures  ] upload resume: " << kSize << " bytes, " << onServer
              << " on the server after the cancel; the second upload sent from REST " << onServer
              << " (first progress report at " << firstReport << "): " << kSize - onServer
              << " bytes, the remainder " << kSize - onServer << "\n";
    fs::remove_all(home);
}

// Without REST for STOR the server's file is continued with APPE; a server that takes
// neither gets the file again whole. Either way the file arrives whole.
TEST(UploadResumeTest, ServersWithoutRestForStor) {
    // Each case holds the commands the server is started without and a text that the engine's log
    // must contain for that case.
    struct Case {
        const char* without;
        const char* logged;  // what the log shows the upload did
    } cases[] = {
        {"REST", "Command: APPE /part.bin"},
        {"REST,APPE", "send again whole"},
    };
    for (const auto& c : cases) {
        ::setenv("TARNWICK_FTP_WITHOUT_COMMANDS", c.without, 1);
        // The variable is set only around this start and unset right after, so only this server
        // process lacks the commands and later starts are unaffected.
        auto server = FtpServerProcess::start("pyftpdlib", "plain");
        ::unsetenv("TARNWICK_FTP_WITHOUT_COMMANDS");
        TARNWICK_REQUIRE_FTP_SERVER(*server);
        // In both cases the server's features must not list REST, otherwise the case would not
        // test the fallback.
        ASSERT_FALSE(server->info().hasFeature("REST")) << c.without;
        const TempDir scratch("ravlin-norest");
        const std::string local = scratch.path() + "/part.bin";
        // 3 MiB + 5 is 3145733 bytes, so the third placed on the server is 1048577 bytes and the
        // rest does not split evenly.
        WriteFile(local, 3 * 1024 * 1024 + 5, 31);
        const std::string bytes = ReadFile(local);
        const std::string remote = server->info().homeDir + "/part.bin";
        {
            // The partial file is written straight into the server's folder; the inner block
            // closes the stream so it is complete before the engine looks at it.
            std::ofstream out(remote, std::ios::binary);
            out << bytes.substr(0, bytes.size() / 3);
        }

        Engine engine;
        Engine::Server s;
        s.name = "srv";
        s.host = server->info().host;
        s.port = server->info().port;
        s.user = server->info().user;
        s.password = server->info().password;
        engine.SetServers({s});
        engine.SetInt(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, 3);
        const std::string session = engine.Logon("srv");
        const auto end = engine.RunTask(
            RAVLIN_DO_QUEUE_TRANSFER, {session, int64_t{RAVLIN_DIRECTION_UPLOAD}, int64_t{0}, local,
                                       std::string("/part.bin"), int64_t{RAVLIN_EXISTING_RESUME}});
        EXPECT_EQ(end.error, "") << c.without;
        // Both fallbacks must leave the whole local file on the server, whether it was appended to
        // or sent again in full.
        EXPECT_TRUE(ReadFile(remote) == bytes) << c.without;
        const auto logs = engine.Logs();
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const LogEvent& e) {
            return e.line.find(c.logged) != std::string::npos;
        })) << c.without;
    }
}

}  // namespace
}  // namespace ravlin::testing
