// The task manager and the reconnection runner through the exported functions, against
// pyftpdlib on loopback; a relay in between cuts connections on demand.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "EngineHarness.h"
#include "FtpServerFixture.h"
#include "myfile/File.h"
#include "ravlin/Ravlin.h"
#include "ravlin/Session.h"
#include "ravlin/TaskMgr.h"

namespace ravlin::testing {
namespace {

namespace fs = std::filesystem;
using myftp::testing::FtpServerProcess;

class TaskMgrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _server = &FtpServerProcess::shared("pyftpdlib", "plain");
        TARNWICK_REQUIRE_FTP_SERVER(*_server);
        _remoteRoot = "/t" + std::to_string(_counter++);
        _home = _server->info().homeDir + _remoteRoot;
        fs::remove_all(_home);
        fs::create_directories(_home);
    }
    void TearDown() override {
        if (!_home.empty())
            fs::remove_all(_home);
    }

    // An engine with one entry "srv" reaching the server at port (the server's by default).
    std::unique_ptr<Engine> NewEngine(int64_t maxConn = 5, int port = 0, int64_t logLevel = 2) {
        auto engine = std::make_unique<Engine>();
        Engine::Server s;
        s.name = "srv";
        s.host = _server->info().host;
        s.port = port ? port : _server->info().port;
        s.user = _server->info().user;
        s.password = _server->info().password;
        s.maxConn = maxConn;
        engine->SetServers({s});
        engine->SetInt(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, logLevel);
        return engine;
    }

    // f1 (40 KiB), d1/f2 (100 KiB) and, when asked, an empty folder e.
    static void MakeTree(const std::string& root, bool withEmpty) {
        WriteFile(root + "/f1", 40 * 1024, 1);
        WriteFile(root + "/d1/f2", 100 * 1024, 2);
        if (withEmpty)
            fs::create_directories(root + "/e");
    }

    static void ExpectSameTree(const std::string& a, const std::string& b) {
        for (const auto& entry : fs::recursive_directory_iterator(a)) {
            const auto rel = fs::relative(entry.path(), a).string();
            if (entry.is_directory()) {
                EXPECT_TRUE(fs::is_directory(b + "/" + rel)) << rel;
            } else {
                EXPECT_EQ(ReadFile(entry.path().string()), ReadFile(b + "/" + rel)) << rel;
            }
        }
    }

    // Events of one task are in order, start with 0 percent and never go back.
    static void ExpectOrderedEvents(const std::vector<TaskEvent>& events) {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().percent, 0);
        EXPECT_NE(events.front().startTime, 0);
        EXPECT_GE(events.front().endTime, events.front().startTime);
        for (size_t i = 1; i < events.size(); ++i) {
            EXPECT_GE(events[i].percent, events[i - 1].percent);
            EXPECT_GE(events[i].endTime, events[i - 1].endTime);
        }
    }

    FtpServerProcess* _server = nullptr;
    std::string _remoteRoot;
    std::string _home;
    static inline int _counter = 0;
};

TEST_F(TaskMgrTest, FolderDownloadOfATreeReachesExactlyOneHundred) {
    MakeTree(_home + "/a", false);
    auto engine = NewEngine();
    const std::string session = engine->Logon("srv");
    const TempDir localDir("ravlin-down");
    const std::string local = localDir.path() + "/L";

    auto end =
        engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC, {session, int64_t{1}, local, _remoteRoot + "/a"});
    EXPECT_EQ(end.error, "");
    EXPECT_EQ(end.percent, 100);
    EXPECT_EQ(end.remote, _remoteRoot + "/a/") << "the folder flag appends the slash";
    EXPECT_EQ(end.type, RAVLIN_TASK_TYPE_DOWNLOAD_FOLDER);
    ExpectSameTree(_home + "/a", local);
    ExpectOrderedEvents(engine->Tasks(end.id));

    auto idle = engine->Do(RAVLIN_DO_IS_IDLE, {session}, 2);
    EXPECT_EQ(idle.values[1], 1);
    EXPECT_EQ(engine->Do(RAVLIN_DO_REMOVE_FIN_TASK, {session, std::string("*")}, 2).rc, 0);
    EXPECT_EQ(engine->Do(RAVLIN_DO_IS_IDLE, {session}, 2).values[1], 1);
}

TEST_F(TaskMgrTest, EmptyFolderKeepsItsShareAndEndsBelowOneHundred) {
    MakeTree(_home + "/a", true);
    fs::create_directories(_home + "/empty");
    auto engine = NewEngine();
    const std::string session = engine->Logon("srv");
    const TempDir baseDir("ravlin-down");
    const std::string base = baseDir.path();

    auto tree = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                {session, int64_t{1}, base + "/L", _remoteRoot + "/a/"});
    EXPECT_EQ(tree.error, "");
    EXPECT_LT(tree.percent, 100);
    EXPECT_TRUE(fs::is_directory(base + "/L/e"));
    ExpectSameTree(_home + "/a", base + "/L");

    auto empty = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                 {session, int64_t{1}, base + "/E", _remoteRoot + "/empty"});
    EXPECT_EQ(empty.percent, 0);
    EXPECT_EQ(empty.error, "");
    EXPECT_TRUE(fs::is_directory(base + "/E"));
}

TEST_F(TaskMgrTest, FolderUploadOfATreeWithAnEmptyFolder) {
    const TempDir localDir("ravlin-up");
    const std::string local = localDir.path() + "/U";
    MakeTree(local, true);
    auto engine = NewEngine();
    const std::string session = engine->Logon("srv");

    auto end =
        engine->RunTask(RAVLIN_DO_UPLOAD_ASYNC, {session, int64_t{1}, local, _remoteRoot + "/U"});
    EXPECT_EQ(end.error, "");
    EXPECT_EQ(end.type, RAVLIN_TASK_TYPE_UPLOAD_FOLDER);
    EXPECT_EQ(end.local, local + "/");
    ExpectSameTree(local, _home + "/U");
    ExpectOrderedEvents(engine->Tasks(end.id));
}

TEST_F(TaskMgrTest, FolderDeletionGoesDepthFirstFromTheLastFound) {
    MakeTree(_home + "/a", false);
    WriteFile(_home + "/single", 10, 3);
    auto engine = NewEngine(5, 0, 3);
    const std::string session = engine->Logon("srv");
    engine->ClearEvents();

    auto end = engine->RunTask(RAVLIN_DO_REMOVE_ASYNC, {session, int64_t{1}, _remoteRoot + "/a"});
    EXPECT_EQ(end.error, "");
    EXPECT_FALSE(fs::exists(_home + "/a"));

    std::vector<int64_t> percents;
    for (const auto& e : engine->Tasks(end.id))
        percents.push_back(e.percent);
    percents.erase(std::unique(percents.begin(), percents.end()), percents.end());
    EXPECT_EQ(percents, (std::vector<int64_t>{0, 25, 50, 75, 100}));

    std::vector<std::string> commands;
    for (const auto& e : engine->Logs()) {
        for (const char* verb : {"DELE ", "RMD "}) {
            auto at = e.line.find(verb);
            if (at != std::string::npos && e.line.find(_remoteRoot) != std::string::npos)
                commands.push_back(e.line.substr(at, e.line.find_first_of("\r\n", at) - at));
        }
    }
    // Items go in the reverse order of their discovery: contents before their folder, the
    // folder itself last. Where f1 falls depends on the server's listing order.
    const std::string a = _remoteRoot + "/a/";
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands.front(), "DELE " + a + "d1/f2");
    EXPECT_EQ(commands.back(), "RMD " + a);
    auto at = [&](const std::string& c) { return std::find(commands.begin(), commands.end(), c); };
    EXPECT_LT(at("DELE " + a + "d1/f2"), at("RMD " + a + "d1/"));
    EXPECT_NE(at("DELE " + a + "f1"), commands.end());

    auto single =
        engine->RunTask(RAVLIN_DO_REMOVE_ASYNC, {session, int64_t{0}, _remoteRoot + "/single"});
    EXPECT_EQ(single.percent, 100);
    EXPECT_FALSE(fs::exists(_home + "/single"));
}

TEST_F(TaskMgrTest, ParallelTransfersAreBoundedByMaxConnCnt) {
    for (int i = 0; i < 10; ++i)
        WriteFile(_home + "/many/f" + std::to_string(i), 64 * 1024, 10u + static_cast<unsigned>(i));
    Relay relay(_server->info().host, _server->info().port);
    auto engine = NewEngine(2, relay.port());
    const std::string session = engine->Logon("srv");
    const TempDir localDir("ravlin-many");
    const std::string local = localDir.path();

    auto end = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                               {session, int64_t{1}, local, _remoteRoot + "/many"});
    EXPECT_EQ(end.percent, 100);
    ExpectSameTree(_home + "/many", local);
    // The session's own connection, the dispatcher's and one per worker.
    EXPECT_EQ(relay.ControlConnections(), 1 + 1 + 2);
}

// A folder's files wait as small records and become sub-task objects only when handed out;
// ended ones are let go at once. At every report the task holds no more objects than the
// dispatcher, the queue and the workers can have in hand, and once removed it is gone.
TEST_F(TaskMgrTest, AFolderTaskHoldsOnlyTheSubTasksInHand) {
    constexpr int kFiles = 200;
    constexpr int64_t kConns = 2;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(_home + "/many/f" + std::to_string(i), 100, 20u + static_cast<unsigned>(i));
    WriteFile(_home + "/many/sub/g", 100, 19);
    auto engine = NewEngine(kConns);
    const std::string session = engine->Logon("srv");
    taskMgr& mgr = engine->object()->FindSession(session)->TaskManager();
    std::mutex mutex;
    size_t most = 0;           // guarded by mutex
    std::weak_ptr<Task> seen;  // guarded by mutex
    engine->OnTask([&](const TaskEvent& e) {
        // On the engine's thread, inside the report: the task cannot move meanwhile.
        auto task = mgr.FindTask(e.id);
        ASSERT_NE(task, nullptr);
        std::lock_guard lock(mutex);
        most = std::max(most, task->SubTaskObjects());
        seen = task;
    });
    const TempDir localDir("ravlin-held");
    auto end = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                               {session, int64_t{1}, localDir.path(), _remoteRoot + "/many"});
    engine->OnTask(nullptr);
    EXPECT_EQ(end.percent, 100);
    ExpectSameTree(_home + "/many", localDir.path());
    {
        std::lock_guard lock(mutex);
        // The folder being expanded, the queued ones and the running ones.
        EXPECT_LE(most, static_cast<size_t>(1 + kConns + kConns));
        EXPECT_GE(most, 1u);
    }
    auto task = mgr.FindTask(end.id);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->SubTaskObjects(), 0u);
    task.reset();
    EXPECT_EQ(engine->Do(RAVLIN_DO_REMOVE_FIN_TASK, {session, end.id}, 2).rc, 0);
    EXPECT_EQ(mgr.FindTask(end.id), nullptr);
    // A worker may still hold it for a moment after its last report.
    EXPECT_TRUE(engine->WaitFor(
        [&] {
            std::lock_guard lock(mutex);
            return seen.expired();
        },
        std::chrono::seconds(30)))
        << "nothing holds the removed task";
}

TEST_F(TaskMgrTest, CancelEndsARunningAndAWaitingTask) {
    WriteFile(_home + "/big", 8 * 1024 * 1024, 4);
    WriteFile(_home + "/small", 1000, 5);
    auto engine = NewEngine(1);
    const std::string session = engine->Logon("srv");
    const TempDir localDir("ravlin-cancel");
    const std::string local = localDir.path();
    // Slows the transfer down from inside the sink, so that it is still running when the
    // cancel comes.
    engine->OnTask([](const TaskEvent& e) {
        if (e.state == RAVLIN_TASK_STATE_RUNNING && e.error.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });

    auto big = engine->Do(RAVLIN_DO_DOWNLOAD_ASYNC,
                          {session, int64_t{0}, local + "/big", _remoteRoot + "/big"}, 5);
    ASSERT_EQ(big.rc, 0);
    const std::string bigId = big.strings[4];
    ASSERT_TRUE(engine->WaitForProgress(bigId));
    auto small = engine->Do(RAVLIN_DO_DOWNLOAD_ASYNC,
                            {session, int64_t{0}, local + "/small", _remoteRoot + "/small"}, 5);
    const std::string smallId = small.strings[4];
    EXPECT_EQ(engine->Do(RAVLIN_DO_IS_IDLE, {session}, 2).values[1], 0);

    // A task that is not running ends at once, with one event.
    ASSERT_EQ(engine->Do(RAVLIN_DO_CANCEL_TASK, {session, smallId}, 2).rc, 0);
    auto smallEvents = engine->Tasks(smallId);
    ASSERT_EQ(smallEvents.size(), 1u);
    EXPECT_EQ(smallEvents[0].state, 3);
    EXPECT_EQ(smallEvents[0].error, "canceled");

    ASSERT_EQ(engine->Do(RAVLIN_DO_CANCEL_TASK, {session, bigId}, 2).rc, 0);
    auto end = engine->WaitTaskEnd(bigId);
    EXPECT_FALSE(end.error.empty());
    EXPECT_LT(end.percent, 100);
    EXPECT_TRUE(
        engine->WaitFor([&] { return engine->Do(RAVLIN_DO_IS_IDLE, {session}, 2).values[1] == 1; },
                        std::chrono::seconds(30)));
    EXPECT_FALSE(fs::exists(local + "/small")) << "the cancelled waiting task never ran";

    EXPECT_EQ(engine->Do(RAVLIN_DO_CANCEL_TASK, {session, std::string("no-such-id")}, 2).rc, 0);
    engine->OnTask(nullptr);
}

TEST_F(TaskMgrTest, NamesFromTheServerNeverLeaveTheChosenFolder) {
    ListingServer fake({"type=cdir;modify=20230112100000; .", "type=pdir;modify=20230112100000; ..",
                        "type=file;size=3;modify=20230112100000; ../escape",
                        "type=file;size=3;modify=20230112100000; a/b",
                        "type=dir;modify=20230112100000; ..", "type=file;size=3; a\\b"});
    ASSERT_GT(fake.port(), 0);
    auto engine = std::make_unique<Engine>();
    engine->SetServers({{"evil", "127.0.0.1", fake.port(), "tester", "secret", "", 5}});
    const std::string session = engine->Logon("evil");
    const TempDir baseDir("ravlin-evil");
    const std::string base = baseDir.path();

    auto end = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                               {session, int64_t{1}, base + "/L", std::string("/x")});
    EXPECT_NE(end.error.find("../escape"), std::string::npos) << end.error;
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(base))
        found.push_back(entry.path().string());
    EXPECT_EQ(found, std::vector<std::string>{base + "/L"});
    std::string refused;
    for (const auto& e : engine->Logs())
        refused += e.line;
    for (const char* name : {"\"../escape\"", "\"a/b\"", "\"a\\b\""})
        EXPECT_NE(refused.find(name), std::string::npos) << name;

    // The deletion refuses the same names before deleting anything.
    auto removal =
        engine->RunTask(RAVLIN_DO_REMOVE_ASYNC, {session, int64_t{1}, std::string("/x")});
    EXPECT_NE(removal.error.find("refused"), std::string::npos) << removal.error;
}

TEST_F(TaskMgrTest, AFailedFileEndsItsFolderTaskAtOnceAndForGood) {
    // The fake server's home is empty: every RETR of the listed files fails with 550.
    std::vector<std::string> listing;
    for (int i = 0; i < 40; ++i)
        listing.push_back("type=file;size=100;modify=20230112100000; f" + std::to_string(i));
    ListingServer fake(listing);
    ASSERT_GT(fake.port(), 0);
    auto engine = std::make_unique<Engine>();
    engine->SetServers({{"broken", "127.0.0.1", fake.port(), "tester", "secret", "", 3}});
    const std::string session = engine->Logon("broken");

    const TempDir scratch("ravlin-failing");
    auto end = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                               {session, int64_t{1}, scratch.path() + "/L", std::string("/x")});
    EXPECT_EQ(end.state, RAVLIN_TASK_STATE_ENDED);
    EXPECT_NE(end.error.find("550"), std::string::npos) << end.error;
    EXPECT_LT(end.percent, 100);
    ASSERT_TRUE(
        engine->WaitFor([&] { return engine->Do(RAVLIN_DO_IS_IDLE, {session}, 2).values[1] == 1; },
                        std::chrono::seconds(30)));
    // Pieces still running when the first failed report nothing more.
    EXPECT_EQ(engine->Tasks(end.id).back().state, RAVLIN_TASK_STATE_ENDED);

    // The manager is not left behind by the failed task.
    auto next =
        engine->RunTask(RAVLIN_DO_REMOVE_ASYNC, {session, int64_t{0}, std::string("/x/f0")});
    EXPECT_EQ(next.state, RAVLIN_TASK_STATE_ENDED);
}

TEST_F(TaskMgrTest, CancelBeforeTheTransferCommandStillCancels) {
    WriteFile(_home + "/file", 4 * 1024 * 1024, 11);
    auto engine = NewEngine(1);
    const std::string session = engine->Logon("srv");
    const TempDir localDir("ravlin-early-cancel");
    const std::string local = localDir.path() + "/file";
    // The worker reports the start, then waits here until the cancel has been made: the
    // cancel thus lands after the start report and before RETR.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool started = false, canceled = false;
    engine->OnTask([&](const TaskEvent& e) {
        if (e.state != RAVLIN_TASK_STATE_RUNNING || e.percent != 0)
            return;
        std::unique_lock lock(gateMutex);
        started = true;
        gateChanged.notify_all();
        gateChanged.wait_for(lock, std::chrono::seconds(20), [&] { return canceled; });
    });
    auto queued = engine->Do(RAVLIN_DO_DOWNLOAD_ASYNC,
                             {session, int64_t{0}, local, _remoteRoot + "/file"}, 5);
    ASSERT_EQ(queued.rc, 0);
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(20), [&] { return started; }));
    }
    EXPECT_EQ(engine->Do(RAVLIN_DO_CANCEL_TASK, {session, queued.strings[4]}, 2).rc, 0);
    {
        std::lock_guard lock(gateMutex);
        canceled = true;
    }
    gateChanged.notify_all();
    auto end = engine->WaitTaskEnd(queued.strings[4]);
    engine->OnTask(nullptr);
    EXPECT_FALSE(end.error.empty());
    EXPECT_LT(end.percent, 100);
    EXPECT_FALSE(fs::exists(local)) << "nothing replaced the target";
    // The worker's connection is still usable afterwards.
    auto again = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                 {session, int64_t{0}, local, _remoteRoot + "/file"});
    EXPECT_EQ(again.error, "");
    EXPECT_TRUE(ReadFile(local) == ReadFile(_home + "/file"));
}

TEST_F(TaskMgrTest, LogoffDuringATransferEndsItWithoutReconnecting) {
    WriteFile(_home + "/big", 64 * 1024 * 1024, 12);
    auto engine = NewEngine(1);
    const std::string session = engine->Logon("srv");
    // Keeps the transfer slow enough to be running when the logoff comes.
    engine->OnTask([](const TaskEvent& e) {
        if (e.state == RAVLIN_TASK_STATE_RUNNING && e.error.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    const TempDir scratch("ravlin-logoff");
    auto queued =
        engine->Do(RAVLIN_DO_DOWNLOAD_ASYNC,
                   {session, int64_t{0}, scratch.path() + "/big", _remoteRoot + "/big"}, 5);
    ASSERT_EQ(queued.rc, 0);
    const std::string id = queued.strings[4];
    ASSERT_TRUE(engine->WaitForProgress(id));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(engine->Do(RAVLIN_DO_LOGOFF, {session}, 1).rc, 0);
    std::cout << "[ figures  ] logoff during a transfer took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - before)
                     .count()
              << " ms\n";
    engine->OnTask(nullptr);
    auto end = engine->WaitTaskEnd(id);
    EXPECT_FALSE(end.error.empty());
    EXPECT_TRUE(engine->Reconnects().empty()) << "a user's own logoff asks nothing";
}

// Both task connections log off once idle: the dispatcher's, which the folder's listings
// logged on, and the worker's; the next folder task logs both on again.
TEST_F(TaskMgrTest, IdleDispatcherAndWorkerLogOffAndLogOnForTheNextFolder) {
    MakeTree(_home + "/a", false);
    auto engine = NewEngine(1, 0, 3);
    const std::string session = engine->Logon("srv");
    engine->object()->FindSession(session)->TaskManager().SetIdleLogoff(
        std::chrono::milliseconds(200));
    // Whether the two task connections (the dispatcher and one worker) have logged on and,
    // last, off; a connection may log off between listings and on again.
    auto bothLoggedOff = [&] {
        std::map<std::string, bool> loggedOn;
        for (const auto& e : engine->Logs()) {
            const auto at = e.line.find("][Ftp_0x");
            if (at == std::string::npos)
                continue;
            const std::string conn = e.line.substr(at + 2, e.line.find(']', at + 2) - at - 2);
            if (e.line.find("Command: USER") != std::string::npos)
                loggedOn[conn] = true;
            else if (e.line.find("Command: QUIT") != std::string::npos)
                loggedOn[conn] = false;
        }
        return loggedOn.size() == 2 && std::none_of(loggedOn.begin(), loggedOn.end(),
                                                    [](const auto& c) { return c.second; });
    };
    const TempDir localDir("ravlin-idle");
    for (const char* name : {"/L1", "/L2"}) {
        SCOPED_TRACE(name);
        engine->ClearEvents();
        const std::string local = localDir.path() + name;
        auto end = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                   {session, int64_t{1}, local, _remoteRoot + "/a"});
        EXPECT_EQ(end.error, "");
        ExpectSameTree(_home + "/a", local);
        EXPECT_TRUE(engine->WaitFor(bothLoggedOff, std::chrono::seconds(30)));
    }
}

// Many small files through a server whose passive ports run short: every round ends (state 3),
// and a round without an error moved every byte.
TEST(TaskMgrStressTest, ManySmallFilesEveryRoundEnds) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int kRounds = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
    constexpr int kRounds = 1;
#else
    constexpr int kRounds = 3;
#endif
#else
    constexpr int kRounds = 3;
#endif
    constexpr int kFiles = 1000;
    // pure-ftpd admits half as many users as it has passive ports: 16 ports leave room for
    // the session's, the dispatcher's and five workers' connections, and few spare ports.
    const int base = 40000 + static_cast<int>(::getpid() % 1000) * 16;
    const std::string range = std::to_string(base) + ":" + std::to_string(base + 15);
    ::setenv("TARNWICK_FTP_PASSIVE_PORTS", range.c_str(), 1);
    auto server = FtpServerProcess::start("pure-ftpd", "plain");
    ::unsetenv("TARNWICK_FTP_PASSIVE_PORTS");
    TARNWICK_REQUIRE_FTP_SERVER(*server);
    const std::string home = server->info().homeDir;
    const TempDir sourceDir("ravlin-stress-source");
    const std::string source = sourceDir.path();
    for (int i = 0; i < kFiles; ++i)
        WriteFile(source + "/f" + std::to_string(i), 4096, 100u + static_cast<unsigned>(i));

    auto engine = std::make_unique<Engine>();
    engine->SetServers({{"stress", server->info().host, server->info().port, server->info().user,
                         server->info().password, "", 5}});
    const std::string session = engine->Logon("stress");
    int clean = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string remote = "/up" + std::to_string(round);
        auto up = engine->RunTask(RAVLIN_DO_UPLOAD_ASYNC, {session, int64_t{1}, source, remote});
        ASSERT_EQ(up.state, RAVLIN_TASK_STATE_ENDED);
        const TempDir localDir("ravlin-stress-down");
        const std::string local = localDir.path();
        auto down = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC, {session, int64_t{1}, local, remote});
        ASSERT_EQ(down.state, RAVLIN_TASK_STATE_ENDED);
        if (!up.error.empty() || !down.error.empty()) {
            std::cout << "[ figures  ] round " << round << " ended with: " << up.error << " / "
                      << down.error << "\n";

            continue;
        }
        ++clean;
        EXPECT_EQ(up.percent, 100);
        EXPECT_EQ(down.percent, 100);
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "/f" + std::to_string(i);
            ASSERT_TRUE(ReadFile(source + name) == ReadFile(home + remote + name)) << name;
            ASSERT_TRUE(ReadFile(source + name) == ReadFile(local + name)) << name;
        }
    }
    int retries = 0;
    for (const auto& e : engine->Logs())
        retries +=
            e.line.find("could not open a data connection, retrying") != std::string::npos ? 1 : 0;
    std::cout << "[ figures  ] " << clean << " of " << kRounds << " rounds clean, " << retries
              << " data connections retried\n";
}

// The server takes three connections of the user: the session's, the dispatcher's and one
// worker's. The other four workers are refused (pure-ftpd: "421 I can't accept more than 3
// connections as the same user", proftpd: "530 Sorry, the maximum number of clients (3) for
// this user are already connected."); their pieces go to the worker that got in, and the
// folder tasks end complete, without a reconnect and with the limit logged once.
TEST(UserLimitTest, ASessionShrinksToTheConnectionsTheServerAccepts) {
    for (const char* name : {"pure-ftpd", "proftpd"}) {
        SCOPED_TRACE(name);
        ::setenv("TARNWICK_FTP_USER_LIMIT", "3", 1);
        auto server = FtpServerProcess::start(name, "plain");
        ::unsetenv("TARNWICK_FTP_USER_LIMIT");
        if (server->unavailable())
            continue;
        ASSERT_TRUE(server->running()) << server->problem();
        const std::string home = server->info().homeDir;
        for (int i = 0; i < 12; ++i) {
            WriteFile(home + "/many/f" + std::to_string(i), 100 * 1024,
                      60u + static_cast<unsigned>(i));
        }
        (void)::chown((home + "/many").c_str(), server->info().homeUid, server->info().homeGid);

        auto engine = std::make_unique<Engine>();
        engine->SetServers({{"limited", server->info().host, server->info().port,
                             server->info().user, server->info().password, "", 5}});
        const std::string session = engine->Logon("limited");
        const TempDir localDir("ravlin-limited");
        const std::string local = localDir.path() + "/many";
        auto down = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                    {session, int64_t{1}, local, std::string("/many")});
        EXPECT_EQ(down.error, "");
        EXPECT_EQ(down.percent, 100);
        auto up = engine->RunTask(RAVLIN_DO_UPLOAD_ASYNC,
                                  {session, int64_t{1}, local, std::string("/back")});
        EXPECT_EQ(up.error, "");
        EXPECT_EQ(up.percent, 100);
        for (int i = 0; i < 12; ++i) {
            const std::string file = "/f" + std::to_string(i);
            EXPECT_TRUE(ReadFile(home + "/many" + file) == ReadFile(local + file)) << file;
            EXPECT_TRUE(ReadFile(home + "/many" + file) == ReadFile(home + "/back" + file)) << file;
        }
        EXPECT_TRUE(engine->Reconnects().empty());
        int limitLines = 0;
        for (const auto& e : engine->Logs())
            limitLines += e.line.find("accepts no more connections") != std::string::npos ? 1 : 0;
        EXPECT_EQ(limitLines, 1) << "logged once, at the default level";
    }
}

// Two files downloaded at once leave two logged-on workers that, with the session, fill the
// three places pure-ftpd gives the user. A folder task that follows needs one more for its
// listing: an idle worker gives its place up, and the task completes.
TEST(UserLimitTest, AListingGetsThePlaceOfAnIdleWorker) {
    ::setenv("TARNWICK_FTP_USER_LIMIT", "3", 1);
    auto server = FtpServerProcess::start("pure-ftpd", "plain");
    ::unsetenv("TARNWICK_FTP_USER_LIMIT");
    TARNWICK_REQUIRE_FTP_SERVER(*server);
    const std::string home = server->info().homeDir;
    for (int i = 0; i < 4; ++i)
        WriteFile(home + "/d/f" + std::to_string(i), 2 * 1024 * 1024,
                  70u + static_cast<unsigned>(i));
    (void)::chown((home + "/d").c_str(), server->info().homeUid, server->info().homeGid);

    auto engine = std::make_unique<Engine>();
    engine->SetServers({{"limited", server->info().host, server->info().port, server->info().user,
                         server->info().password, "", 5}});
    engine->SetInt(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, 3);
    const std::string session = engine->Logon("limited");
    const TempDir localDir("ravlin-limited-listing");
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        const std::string name = "/f" + std::to_string(i);
        auto r = engine->Do(RAVLIN_DO_DOWNLOAD_ASYNC,
                            {session, int64_t{0}, localDir.path() + name, "/d" + name}, 5);
        ASSERT_EQ(r.rc, 0) << r.error;
        ids.push_back(r.strings[4]);
    }
    for (const auto& id : ids)
        EXPECT_EQ(engine->WaitTaskEnd(id).error, "");

    auto folder =
        engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                        {session, int64_t{1}, localDir.path() + "/all", std::string("/d")});
    EXPECT_EQ(folder.error, "");
    EXPECT_EQ(folder.percent, 100);
    for (int i = 0; i < 4; ++i) {
        const std::string name = "/f" + std::to_string(i);
        EXPECT_TRUE(ReadFile(home + "/d" + name) == ReadFile(localDir.path() + "/all" + name))
            << name;
    }
    EXPECT_TRUE(engine->Reconnects().empty());
}

// ---- reconnection ----

class ReconnectTest : public TaskMgrTest {
  protected:
    void SetUp() override {
        TaskMgrTest::SetUp();
        if (::testing::Test::IsSkipped() || HasFailure())
            return;
        _relay = std::make_unique<Relay>(_server->info().host, _server->info().port);
        _engine = NewEngine(1, _relay->port(), 3);
        _clock = std::make_shared<SkippingClock>();
        _engine->object()->SetClock(_clock);
        _session = _engine->Logon("srv");
    }
    void TearDown() override {
        _engine.reset();
        _relay.reset();
        TaskMgrTest::TearDown();
    }

    bool Logged(const std::string& text) {
        for (const auto& e : _engine->Logs())
            if (e.line.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::unique_ptr<Relay> _relay;
    std::unique_ptr<Engine> _engine;
    std::shared_ptr<SkippingClock> _clock;
    std::string _session;
};

TEST_F(ReconnectTest, TransfersCutMidFileResumeAndEndIdentical) {
    const TempDir localDir("ravlin-resume");
    const std::string local = localDir.path();
    WriteFile(_home + "/down.bin", 3 * 1024 * 1024, 6);
    WriteFile(local + "/up.bin", 3 * 1024 * 1024, 7);
    const struct {
        int64_t method;
        std::string localFile, remoteFile, source, target, resumeText;
    } cases[] = {
        {RAVLIN_DO_DOWNLOAD_ASYNC, local + "/down.bin", _remoteRoot + "/down.bin",
         _home + "/down.bin", local + "/down.bin",
         "Resume the previous downloading from the position: "},
        {RAVLIN_DO_UPLOAD_ASYNC, local + "/up.bin", _remoteRoot + "/up.bin", local + "/up.bin",
         _home + "/up.bin", "Resume the previous uploading from the position: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resumeText);
        _engine->ClearEvents();
        const int cutsBefore = _relay->Cuts();
        _relay->CutDataAfter(1024 * 1024);
        auto end = _engine->RunTask(c.method, {_session, int64_t{0}, c.localFile, c.remoteFile});
        EXPECT_EQ(end.error, "");
        EXPECT_EQ(end.percent, 100);
        EXPECT_EQ(_relay->Cuts(), cutsBefore + 1);
        auto events = _engine->Reconnects();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].attempt, 1);
        EXPECT_FALSE(events[0].succeeded);
        EXPECT_EQ(events[1].attempt, 1);
        EXPECT_TRUE(events[1].succeeded);
        EXPECT_EQ(events[0].session, "srv");
        EXPECT_EQ(events[0].port, _relay->port());
        EXPECT_EQ(events[0].max, 5);
        EXPECT_EQ(events[0].interval, 5);
        EXPECT_TRUE(Logged(c.resumeText));
        EXPECT_FALSE(Logged(c.resumeText + "0\n"));
        EXPECT_TRUE(ReadFile(c.source) == ReadFile(c.target)) << "byte for byte";
    }
    EXPECT_EQ(_clock->Waits(), (std::vector<std::chrono::seconds>{std::chrono::seconds(5),
                                                                  std::chrono::seconds(5)}));
}

// An outage that took four attempts, then a resume that moved more data, then a second
// outage: the second is met by a fresh cycle numbered from 1, not by the fifth and last
// attempt of the first.
TEST_F(ReconnectTest, AnOutageAfterProgressGetsAFreshCycleOfAttempts) {
    WriteFile(_home + "/down.bin", 3 * 1024 * 1024, 13);
    const TempDir localDir("ravlin-second-outage");
    const std::string local = localDir.path() + "/down.bin";
    std::atomic<int> failedEvents{0};
    _engine->OnReconnect([this, &failedEvents](const ReconnectEvent& e) {
        if (e.succeeded)
            return;
        const int n = ++failedEvents;
        if (n == 1) {
            _relay->SetRefusing(true);
        } else if (n == 4) {
            // The fourth log-on of the first outage gets through; the resumed transfer is
            // cut again once it has moved another half MiB.
            _relay->SetRefusing(false);
            _relay->CutDataAfter(512 * 1024);
        }
    });
    _relay->CutDataAfter(1024 * 1024);
    auto end = _engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                {_session, int64_t{0}, local, _remoteRoot + "/down.bin"});
    _engine->OnReconnect(nullptr);
    EXPECT_EQ(end.error, "");
    EXPECT_EQ(_relay->Cuts(), 2);
    std::vector<std::pair<int64_t, bool>> events;
    for (const auto& e : _engine->Reconnects())
        events.emplace_back(e.attempt, e.succeeded);
    const std::vector<std::pair<int64_t, bool>> expected{
        {1, false}, {2, false}, {3, false}, {4, false}, {4, true}, {1, false}, {1, true}};
    EXPECT_EQ(events, expected);
    using std::chrono::seconds;
    EXPECT_EQ(_clock->Waits(), (std::vector<seconds>{seconds(5), seconds(10), seconds(15),
                                                     seconds(20), seconds(5)}));
    EXPECT_TRUE(ReadFile(local) == ReadFile(_home + "/down.bin")) << "byte for byte";
}

TEST_F(ReconnectTest, AListingCutMidWayIsOfTheSessionsFolderAfterTheReconnect) {
    // Enough names that the listing is cut before its end; the account's home folder, where
    // a new connection starts, holds other names.
    fs::create_directories(_home + "/sub");
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "entry-" + std::to_string(100 + i) + ".txt";
        WriteFile(_home + "/sub/" + name, 10, 1);
        expected.push_back(name);
    }
    const std::string folder = _remoteRoot + "/sub";
    ASSERT_EQ(_engine->Do(RAVLIN_DO_CHANGE_DIR, {_session, folder}, 2).rc, 0);
    _relay->CutDataAfter(300);
    const auto listing = _engine->List(_session);
    EXPECT_EQ(_relay->Cuts(), 1);
    ASSERT_FALSE(_engine->Reconnects().empty()) << "the cut was answered by a reconnect";
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line.substr(0, line.find(';')));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
}

TEST_F(ReconnectTest, AStopAnswerEndsTheRunAfterOneEvent) {
    fs::create_directories(_home + "/d");
    for (int i = 0; i < 20; ++i)
        WriteFile(_home + "/d/file" + std::to_string(i), 10, 8);
    ASSERT_EQ(_engine->Do(RAVLIN_DO_CHANGE_DIR, {_session, _remoteRoot + "/d"}, 2).rc, 0);
    _engine->AnswerReconnect(1);
    _relay->CutDataAfter(100);
    auto listed = _engine->Do(RAVLIN_DO_LIST, {_session}, 2);
    EXPECT_EQ(listed.rc, -1);
    EXPECT_EQ(_engine->Reconnects().size(), 1u);
    EXPECT_TRUE(Logged("Retry is canceled"));
    EXPECT_TRUE(_clock->Waits().empty()) << "foreground operations do not wait";
}

TEST_F(ReconnectTest, AnUnreachableServerGetsFiveAttempts) {
    WriteFile(_home + "/down.bin", 1024 * 1024, 9);
    const TempDir localDir("ravlin-unreachable");
    const std::string local = localDir.path();
    _relay->CutDataAfter(100 * 1024);
    // Once the worker is logged on and starts, the server becomes unreachable.
    _engine->OnTask([this](const TaskEvent&) { _relay->SetRefusing(true); });
    auto end =
        _engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                         {_session, int64_t{0}, local + "/down.bin", _remoteRoot + "/down.bin"});
    EXPECT_FALSE(end.error.empty());
    std::vector<int64_t> attempts;
    for (const auto& e : _engine->Reconnects()) {
        EXPECT_FALSE(e.succeeded);
        attempts.push_back(e.attempt);
    }
    EXPECT_EQ(attempts, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    using std::chrono::seconds;
    EXPECT_EQ(_clock->Waits(), (std::vector<seconds>{seconds(5), seconds(10), seconds(15),
                                                     seconds(20), seconds(25)}));
    EXPECT_TRUE(Logged("Failed to reconnect to the server: reach the max retry count 5"));
    _engine->OnTask(nullptr);
}

// ---- partial files ----

std::string PartialOf(const std::string& local) {
    const auto path = fs::path(local);
    return (path.parent_path() / ("." + path.filename().string() + ".part")).string();
}

std::string StampOf(const std::string& local) {
    return PartialOf(local) + ".stamp";
}

// The REST commands the engine sent, as the log shows them.
std::vector<std::string> RestCommands(Engine& engine) {
    std::vector<std::string> rests;
    for (const auto& e : engine.Logs()) {
        const auto at = e.line.find("Command: REST ");
        if (at != std::string::npos)
            rests.push_back(e.line.substr(at + 9, e.line.find_first_of("\r\n", at) - at - 9));
    }
    return rests;
}

// A download cut by a failure keeps its partial file and stamp; the next download of the same
// remote file continues it when the remote file is unchanged and starts afresh when it
// changed (in size, or only in time), through a single-file task (dated by MDTM) or a folder
// task (dated by the listing). Either way the result is the remote file, byte for byte, and
// nothing is left beside it.
TEST_F(ReconnectTest, AFailedDownloadIsContinuedOnlyWhileTheRemoteFileIsUnchanged) {
    const int64_t kCut = 1024 * 1024;
    const struct {
        const char* what;
        bool folder;
        std::function<void(const std::string&)> change;  // applied to the remote file
        bool continued;
    } cases[] = {
        {"unchanged, file task", false, nullptr, true},
        {"unchanged, folder task", true, nullptr, true},
        {"same size, another time", false,
         [](const std::string& path) {
             WriteFile(path, 3 * 1024 * 1024, 99);
             const auto old = fs::last_write_time(path);
             fs::last_write_time(path, old - std::chrono::hours(30));
         },
         false},
        {"another size, folder task", true,
         [](const std::string& path) { WriteFile(path, 2 * 1024 * 1024, 98); }, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "/p" + std::to_string(round++);
        const std::string remoteFile = folder + "/f.bin";
        WriteFile(_home + remoteFile, 3 * 1024 * 1024, 50u + static_cast<unsigned>(round));
        const TempDir localDir("ravlin-partial");
        const std::string local = localDir.path() + "/f.bin";
        auto download = [&] {
            return c.folder
                       ? _engine->RunTask(
                             RAVLIN_DO_DOWNLOAD_ASYNC,
                             {_session, int64_t{1}, localDir.path(), _remoteRoot + folder})
                       : _engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                          {_session, int64_t{0}, local, _remoteRoot + remoteFile});
        };

        // The transfer is cut and the user stops the reconnection: the task fails. Both are
        // armed once the folder is listed (an armed cut holds back the end of every transfer,
        // and the listing may reconnect a connection an earlier cut broke).
        std::atomic<int> events{0};
        _engine->OnTask([&, armAt = c.folder ? 2 : 1](const TaskEvent&) {
            if (++events == armAt) {
                _engine->AnswerReconnect(1);
                _relay->CutDataAfter(kCut);
            }
        });
        auto failed = download();
        _engine->OnTask(nullptr);
        _engine->AnswerReconnect(-1);
        EXPECT_FALSE(failed.error.empty());
        EXPECT_EQ(myfile::RegularFileSize(PartialOf(local)), kCut) << failed.error;
        EXPECT_TRUE(fs::is_regular_file(StampOf(local)));
        EXPECT_FALSE(fs::exists(local));

        if (c.change)
            c.change(_home + remoteFile);
        _engine->ClearEvents();
        auto done = download();
        EXPECT_EQ(done.error, "");
        const auto rests = RestCommands(*_engine);
        if (c.continued)
            EXPECT_EQ(rests, std::vector<std::string>{"REST " + std::to_string(kCut)});
        else
            EXPECT_TRUE(rests.empty()) << rests.front();
        EXPECT_TRUE(ReadFile(local) == ReadFile(_home + remoteFile)) << "byte for byte";
        EXPECT_FALSE(fs::exists(PartialOf(local)));
        EXPECT_FALSE(fs::exists(StampOf(local)));
    }
}

// The user's cancel removes the partial file; a log-off keeps it for the next session, which
// continues it.
TEST_F(TaskMgrTest, CancelRemovesThePartialFileAndLogoffKeepsItForLater) {
    WriteFile(_home + "/big", 16 * 1024 * 1024, 14);
    const TempDir localDir("ravlin-partial-end");
    const std::string local = localDir.path() + "/big";
    enum class End { kCancel, kLogoff, kKilled };
    for (const End end : {End::kCancel, End::kLogoff, End::kKilled}) {
        SCOPED_TRACE(end == End::kCancel ? "cancel" : end == End::kLogoff ? "logoff" : "killed");
        auto engine = NewEngine(1, 0, 3);
        const std::string session = engine->Logon("srv");
        // Slows the transfer down so that it still runs when the end comes.
        engine->OnTask([](const TaskEvent& e) {
            if (e.state == RAVLIN_TASK_STATE_RUNNING && e.error.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
        auto queued = engine->Do(RAVLIN_DO_DOWNLOAD_ASYNC,
                                 {session, int64_t{0}, local, _remoteRoot + "/big"}, 5);
        ASSERT_EQ(queued.rc, 0);
        const std::string id = queued.strings[4];
        ASSERT_TRUE(engine->WaitForProgress(id));
        if (end == End::kCancel) {
            ASSERT_EQ(engine->Do(RAVLIN_DO_CANCEL_TASK, {session, id}, 2).rc, 0);
            EXPECT_FALSE(engine->WaitTaskEnd(id).error.empty());
            engine->OnTask(nullptr);
            EXPECT_TRUE(engine->WaitFor(
                [&] { return engine->Do(RAVLIN_DO_IS_IDLE, {session}, 2).values[1] == 1; },
                std::chrono::seconds(30)));
            EXPECT_FALSE(fs::exists(PartialOf(local)));
            EXPECT_FALSE(fs::exists(StampOf(local)));
            continue;
        }
        std::string partialAtKill, stampAtKill;
        if (end == End::kKilled) {
            // What a killed program leaves is what is on disk while the download runs: taken
            // now, put back after the engine has gone.
            ASSERT_TRUE(fs::is_regular_file(StampOf(local))) << "the stamp is written at start";
            stampAtKill = ReadFile(StampOf(local));
            partialAtKill = ReadFile(PartialOf(local));
            ASSERT_FALSE(partialAtKill.empty());
        }
        ASSERT_EQ(engine->Do(RAVLIN_DO_LOGOFF, {session}, 1).rc, 0);
        engine->OnTask(nullptr);
        if (end == End::kKilled) {
            fs::remove(PartialOf(local));
            fs::remove(StampOf(local));
            std::ofstream(PartialOf(local), std::ios::binary) << partialAtKill;
            std::ofstream(StampOf(local), std::ios::binary) << stampAtKill;
        }
        const int64_t kept = myfile::RegularFileSize(PartialOf(local));
        EXPECT_GT(kept, 0);
        EXPECT_TRUE(fs::is_regular_file(StampOf(local)));

        const std::string again = engine->Logon("srv");
        engine->ClearEvents();
        auto done = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                    {again, int64_t{0}, local, _remoteRoot + "/big"});
        EXPECT_EQ(done.error, "");
        EXPECT_EQ(RestCommands(*engine), std::vector<std::string>{"REST " + std::to_string(kept)});
        EXPECT_TRUE(ReadFile(local) == ReadFile(_home + "/big")) << "byte for byte";
        EXPECT_FALSE(fs::exists(PartialOf(local)));
        EXPECT_FALSE(fs::exists(StampOf(local)));
    }
}

// A link planted where the partial file would be is not continued (nor followed): the
// download starts from 0 and the link's target stays as it was.
TEST_F(TaskMgrTest, APlantedLinkIsNeverContinued) {
    WriteFile(_home + "/f", 100 * 1024, 15);
    const TempDir localDir("ravlin-planted");
    const std::string local = localDir.path() + "/f";
    const std::string victim = localDir.path() + "/victim";
    WriteFile(victim, 50 * 1024, 16);
    const std::string before = ReadFile(victim);
    fs::create_symlink(victim, PartialOf(local));
    std::ofstream(StampOf(local)) << R"({"server":"x","remote":"y","size":1})";
    auto engine = NewEngine(1, 0, 3);
    const std::string session = engine->Logon("srv");
    auto done =
        engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC, {session, int64_t{0}, local, _remoteRoot + "/f"});
    EXPECT_EQ(done.error, "");
    EXPECT_TRUE(RestCommands(*engine).empty());
    EXPECT_TRUE(ReadFile(local) == ReadFile(_home + "/f"));
    EXPECT_TRUE(ReadFile(victim) == before);
    EXPECT_FALSE(fs::exists(StampOf(local)));
}

TEST(ReconnectBudgetTest, DataConnectionsThatNeverOpenEndAfterFiveAttempts) {
    // Each log-on succeeds and each data connection fails: the attempts of one run are
    // shared, so the run ends instead of cycling for ever.
    ListingServer fake({"type=file;size=100;modify=20230112100000; f"}, "pasv-port-0");
    ASSERT_GT(fake.port(), 0);
    auto engine = std::make_unique<Engine>();
    engine->SetServers({{"noport", "127.0.0.1", fake.port(), "tester", "secret", "", 1}});
    engine->object()->SetClock(std::make_shared<SkippingClock>());
    const std::string session = engine->Logon("noport");

    auto failedAttempts = [&] {
        std::vector<int64_t> attempts;
        for (const auto& e : engine->Reconnects())
            if (!e.succeeded)
                attempts.push_back(e.attempt);
        return attempts;
    };
    const std::vector<int64_t> allFive{1, 2, 3, 4, 5};

    auto listed = engine->Do(RAVLIN_DO_LIST, {session}, 2);
    EXPECT_EQ(listed.rc, -1);
    EXPECT_EQ(failedAttempts(), allFive) << "foreground listing";

    engine->ClearEvents();
    const TempDir scratch("ravlin-noport");
    auto end = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                               {session, int64_t{1}, scratch.path() + "/L", std::string("/x")});
    EXPECT_FALSE(end.error.empty());
    EXPECT_EQ(failedAttempts(), allFive) << "folder download";
}

TEST_F(ReconnectTest, WorkersThatCannotLogOnEndTheWorkAndTheNextTaskStartsAgain) {
    for (int i = 0; i < 3; ++i)
        WriteFile(_home + "/d/f" + std::to_string(i), 1000, 20u + static_cast<unsigned>(i));
    const TempDir localDir("ravlin-workers");
    const std::string local = localDir.path();
    // Files need no dispatcher: the only worker takes the first and cannot log on, and the
    // second, queued behind it, ends with it instead of waiting for a worker that is gone.
    _relay->SetRefusing(true);
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        const std::string name = "/f" + std::to_string(i);
        auto r = _engine->Do(RAVLIN_DO_DOWNLOAD_ASYNC,
                             {_session, int64_t{0}, local + name, _remoteRoot + "/d" + name}, 5);
        ASSERT_EQ(r.rc, 0) << r.error;
        ids.push_back(r.strings[4]);
    }
    for (const auto& id : ids)
        EXPECT_FALSE(_engine->WaitTaskEnd(id).error.empty()) << id;
    EXPECT_TRUE(_engine->WaitFor(
        [&] { return _engine->Do(RAVLIN_DO_IS_IDLE, {_session}, 2).values[1] == 1; },
        std::chrono::seconds(30)));

    _relay->SetRefusing(false);
    auto again = _engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                  {_session, int64_t{1}, local + "/b", _remoteRoot + "/d"});
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.percent, 100);
    ExpectSameTree(_home + "/d", local + "/b");
}

}  // namespace
}  // namespace ravlin::testing
