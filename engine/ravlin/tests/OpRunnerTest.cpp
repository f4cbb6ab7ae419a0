// The operation runner's decisions against a scripted server, with a clock that records the
// waits instead of sleeping: which failures reconnect, which are retried on a new data
// connection, which end the run at once, and how many attempts a run gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeFtpServer.h"
#include "myftp/Ftp.h"
#include "mynet/LogConfigs.h"
#include "mynet/MyLogger.h"
#include "myutils/Clock.h"
#include "ravlin/AppConfig.h"
#include "ravlin/OpRunner.h"
#include "testsupport/TempDir.h"

namespace ravlin {
namespace {

using myftp::testing::FakeFtpServer;
using Step = FakeFtpServer::Step;
using namespace std::chrono_literals;

// The multi-line FEAT answer of every log-on script: a 211- opening line, one indented line per
// feature, and a closing 211 line, advertising MDTM, SIZE and REST STREAM.
const std::string kFeatures = "211-Features:\r\n MDTM\r\n SIZE\r\n REST STREAM\r\n211 End\r\n";

std::vector<Step> Logon() {
    return {{"", "220 fake ready\r\n"},
            {"USER", "331 password please\r\n"},
            {"PASS", "230 logged in\r\n"},
            {"FEAT", kFeatures},
            {"TYPE I", "200 binary\r\n"}};
}

// Takes the first list by value and appends the second, so nested calls build a script left to
// right without touching their arguments. For example, Then(Logon(), {{"MKD /new", ...}}) gives
// the five log-on steps followed by the MKD step.
std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A clock whose waits pass at once and are recorded; a wait cut short by stop is not.
class RecordingClock final : public myutils::Clock {
  public:
    // Gives the recorded time as a steady-clock instant; it starts at 1000 ms, and only sleepUntil
    // moves it.
    std::chrono::steady_clock::time_point steadyNow() const override {
        std::lock_guard lock(_mutex);
        return std::chrono::steady_clock::time_point(_now);
    }
    // A fixed instant, so wall-clock readings are the same in every run.
    std::chrono::system_clock::time_point systemNow() const override {
        return std::chrono::system_clock::time_point(1673530000000ms);
    }
    std::chrono::seconds localOffset(std::chrono::system_clock::time_point) const override {
        return 0s;
    }
    // Records the distance from the current time to the deadline and jumps the time to the
    // deadline without blocking. With the time at 1000 ms, a deadline at 1500 ms records 500 ms
    // and leaves the time at 1500 ms.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline,
                    std::stop_token stop) const override {
        if (stop.stop_requested())
            return false;
        std::lock_guard lock(_mutex);
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()) -
            _now;
        _waits.push_back(wait);
        _now += wait;
        return true;
    }
    std::vector<std::chrono::milliseconds> Waits() const {
        std::lock_guard lock(_mutex);
        return _waits;
    }

  private:
    // Mutable because the overrides are const yet change the time and the list; this one lock
    // guards both.
    mutable std::mutex _mutex;
    mutable std::chrono::milliseconds _now{1000};
    // Each completed wait in order, as compared with Case::waits.
    mutable std::vector<std::chrono::milliseconds> _waits;
};

// What the runner told its session: Reconnect events (attempt, and whether it was the
// success) and log lines.
struct Seen {
    std::mutex mutex;
    // (Attempt, Succeeded) pairs in the order the runner reported them, compared whole with
    // Case::reconnects.
    std::vector<std::pair<int64_t, bool>> reconnects;
    std::vector<std::string> lines;

    // True when any recorded line contains the text anywhere, not only as a whole line.
    bool Logged(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
};

// How a case calls the run off before its failure.
enum class CallOff { kNone, kAbort, kStop, kClosing };

// One scenario, written with designated initializers. Members left out keep these defaults, which
// describe a log-on that succeeds on one connection with no Reconnect events and no waits.
struct Case {
    const char* name = "";
    std::vector<std::vector<Step>> connections = {};  // one script per control connection
    SessionOp op = SessionOp::kLogon;
    OpPaths paths = {};
    CallOff callOff = CallOff::kNone;
    // Expected: success, or the error's reply code and kind.
    bool ok = true;
    // Compared only when the run fails; cases whose failure comes without a server reply expect 0.
    int replyCode = 0;
    myutils::ErrorKind kind = myutils::ErrorKind::kOther;
    std::vector<std::pair<int64_t, bool>> reconnects = {};
    // Every wait RecordingClock recorded, in order; empty means the runner never waited.
    std::vector<std::chrono::milliseconds> waits = {};
    // Compared with the number of control connections the fake server accepted.
    int connectionsUsed = 1;
    const char* logged = nullptr;     // a line the run must log
    const char* notLogged = nullptr;  // and one it must not
};

// PASV followed by a LIST answered with the given reply alone, with nothing sent on a data
// connection; used for LIST failures.
std::vector<Step> Listing(const std::string& reply) {
    return {Step::Pasv(), {"LIST", reply}};
}

// A LIST that succeeds: 150, one listing line on the data connection, then 226.
std::vector<Step> GoodListing() {
    return {Step::Pasv(),
            Step("LIST", "150 here\r\n")
                .WithData("-rw-r--r-- 1 u g 5 Jan 12 2023 f\r\n", true, "226 done\r\n")};
}

// A download of 7,000 bytes whose data connection breaks after each further 1,000 bytes
// on the connections before last: every failure follows progress, so each starts the
// attempts afresh although there are more failures than attempts.
std::vector<std::vector<Step>> DownloadCutEveryThousand(int connections) {
    // Kept as text because it goes straight into the SIZE reply.
    const std::string total = "7000";
    std::vector<std::vector<Step>> scripts;
    // Connection i, counting from 0, resumes at i * 1000 bytes and sends the next 1,000, so seven
    // connections together deliver the 7,000 bytes SIZE announces. For i = 3 the script expects
    // REST 3000.
    for (int i = 0; i < connections; ++i) {
        std::vector<Step> steps{Step("SIZE", "213 " + total + "\r\n"), Step::Pasv()};
        // The first connection starts at byte 0 and so expects no REST.
        if (i > 0)
            steps.emplace_back("REST " + std::to_string(i * 1000), "350 ok\r\n");
        steps.push_back(
            Step("RETR", "150 go\r\n").WithData(std::string(1000, 'd'), true, "226 done\r\n"));
        scripts.push_back(Then(Logon(), steps));
    }
    return scripts;
}

class OpRunnerTest : public ::testing::Test {
  protected:
    // Builds a session pointed at the fake server, whose log lines and Reconnect events land in
    // seen, then runs the case's operation once. Any operation other than a log-on needs a
    // logged-on connection, so the same runner and stop token log on first. The call-off is
    // applied only after that log-on, so it hits the operation and not the log-on. After the
    // operation the connection is logged off, whatever its result.
    myutils::Status Run(const Case& c, FakeFtpServer& server, Seen& seen,
                        const std::shared_ptr<RecordingClock>& clock) {
        auto entry = std::make_shared<FtpConfig>();
        entry->RemoteHost = "127.0.0.1";
        entry->RemotePort = server.port();
        entry->User = "u";
        entry->Password = "p";
        entry->ConnTimeout = 5;
        entry->ReadTimeout = 5;
        auto logConfigs = std::make_shared<mynet::LogConfigs>();
        logConfigs->LogLevel = 3;
        // Captures seen by reference, since seen outlives the run; the lock is the same one Logged
        // takes.
        logConfigs->OnLog = [&seen](int, const std::string& line) {
            std::lock_guard lock(seen.mutex);
            seen.lines.push_back(line);
        };
        _context.Name = "fake";
        _context.Entry = entry;
        _context.Logger = mynet::MyLogger::NewMyLogger(logConfigs);
        _context.Clock = clock;
        // Records only the attempt and whether it succeeded; the vector argument is left alone.
        _context.OnReconnect = [&seen](const ReconnectInfo& info, std::vector<bool>&) {
            std::lock_guard lock(seen.mutex);
            seen.reconnects.emplace_back(info.Attempt, info.Succeeded);
        };
        auto ftp = myftp::Ftp::NewFtp();
        // Raw pointer for callOff, which must reach the logged-on connection; it is cleared before
        // ftp is destroyed at the end of Run.
        _ftp = ftp.get();
        _context.configFtp(*ftp);
        ftp->Logger = _context.Logger;
        OpRunner runner(_context);
        if (c.op != SessionOp::kLogon) {
            if (auto logged = runner.Run(*ftp, SessionOp::kLogon, {}, _stop.get_token()); !logged) {
                ADD_FAILURE() << "log-on: " << logged.error().text();
                // Returns the log-on failure so the case's checks report it.
                return logged;
            }
        }
        callOff(c.callOff);
        auto result = runner.Run(*ftp, c.op, c.paths, _stop.get_token());
        (void)ftp->DoLogoff();
        _ftp = nullptr;
        return result;
    }

    // Called off once logged on, before the operation, which then fails.
    void callOff(CallOff how) {
        switch (how) {
            case CallOff::kNone:
                break;
            case CallOff::kAbort:
                (void)_ftp->DoAbort();
                break;
            case CallOff::kStop:
                _stop.request_stop();
                break;
            case CallOff::kClosing:
                _context.Closing = true;
                break;
        }
    }

    // Shared by every case of a test, so the loop resets Closing and replaces the stop source
    // before each case.
    SessionContext _context;
    // Replaced per case, since a stop_source that has been asked to stop stays stopped.
    std::stop_source _stop;
    myftp::Ftp* _ftp = nullptr;
};

TEST_F(OpRunnerTest, DecisionsOfOneRun) {
    const testsupport::TempDir dir("ravlin-runner");
    // Logs on, then closes the control connection instead of answering MKD.
    const auto closedAtMkd = [] {
        auto steps = Then(Logon(), {{"MKD /new", ""}});
        steps.back().closeControl = true;
        return steps;
    };
    const auto mkdOk = Then(Logon(), {{"MKD /new", "257 \"/new\" created\r\n"}});
    // Logs on, then closes the control connection at PASV, before any data connection opens.
    const auto closedAtPasv = [] {
        auto steps = Then(Logon(), {{"PASV", ""}});
        steps.back().closeControl = true;
        return steps;
    };
    using myutils::ErrorKind;
    // In the reconnect pairs, {1, false} is the event for a connection lost at attempt 1, and {1,
    // true} is the reconnection that follows. The 425 cases retry on the same control connection,
    // so they use one, and their first retry has no pause. The last case expects six such pairs
    // and six 5 s waits, one per lost connection, with the attempt number never leaving 1.
    const Case cases[] = {
        {.name = "a broken connection is reconnected and the operation repeated",
         .connections = {closedAtMkd(), mkdOk},
         .op = SessionOp::kMakeDir,
         .paths = {.remote = "/new"},
         .reconnects = {{1, false}, {1, true}},
         .connectionsUsed = 2},
        {.name = "a new connection enters the folder the old one was in before it lists",
         .connections = {closedAtPasv(),
                         Then(Then(Logon(), {{"CWD /sub", "250 ok\r\n"}}), GoodListing())},
         .op = SessionOp::kList,
         .paths = {.workingFolder = "/sub"},
         .reconnects = {{1, false}, {1, true}},
         .connectionsUsed = 2},
        {.name = "421 to a command is the server closing: reconnected",
         .connections = {Then(Logon(), {{"CWD /a", "421 idle too long\r\n"}}),
                         Then(Logon(), {{"CWD /a", "250 ok\r\n"}})},
         .op = SessionOp::kChangeDir,
         .paths = {.remote = "/a"},
         .reconnects = {{1, false}, {1, true}},
         .connectionsUsed = 2},
        {.name = "421 to a log-on is a refusal: not repeated",
         .connections = {{{"", "421 too many users\r\n"}}},
         .op = SessionOp::kLogon,
         .ok = false,
         .replyCode = 421,
         .kind = ErrorKind::kReply},
        {.name = "another refusal ends the run at once",
         .connections = {Then(Logon(), {{"MKD /new", "550 exists\r\n"}})},
         .op = SessionOp::kMakeDir,
         .paths = {.remote = "/new"},
         .ok = false,
         .replyCode = 550,
         .kind = ErrorKind::kReply},
        {.name = "425 is retried at once on a new data connection",
         .connections = {Then(Then(Logon(), Listing("425 no data connection\r\n")), GoodListing())},
         .op = SessionOp::kList,
         .logged = "Server could not open a data connection, retrying: 1/3",
         .notLogged = "invalid ftp reply"},
        {.name = "425 again and again: three retries, the later two after growing pauses",
         .connections = {Then(
             Then(Then(Then(Logon(), Listing("425 busy\r\n")), Listing("425 busy\r\n")),
                  Listing("425 busy\r\n")),
             Listing("425 busy\r\n"))},
         .op = SessionOp::kList,
         .ok = false,
         .replyCode = 425,
         .kind = ErrorKind::kReply,
         .waits = {500ms, 1000ms},
         .logged = "retrying: 3/3"},
        {.name = "a cancel ends the run without a Reconnect event",
         .connections = {closedAtMkd()},
         .op = SessionOp::kMakeDir,
         .paths = {.remote = "/new"},
         .callOff = CallOff::kAbort,
         .ok = false,
         .kind = ErrorKind::kNetwork},
        {.name = "a cancelled transfer is an error of its own kind",
         .connections = {Logon()},
         .op = SessionOp::kDownload,
         .paths = {.remote = "/f", .local = dir.file("cancelled")},
         .callOff = CallOff::kAbort,
         .ok = false,
         .kind = ErrorKind::kCancelled},
        {.name = "a stop ends the run without a Reconnect event",
         .connections = {closedAtMkd()},
         .op = SessionOp::kMakeDir,
         .paths = {.remote = "/new"},
         .callOff = CallOff::kStop,
         .ok = false,
         .kind = ErrorKind::kNetwork},
        {.name = "a closing session ends the run without a Reconnect event",
         .connections = {closedAtMkd()},
         .op = SessionOp::kMakeDir,
         .paths = {.remote = "/new"},
         .callOff = CallOff::kClosing,
         .ok = false,
         .kind = ErrorKind::kNetwork},
        {.name = "a transfer that gets further each time starts its attempts afresh",
         .connections = DownloadCutEveryThousand(7),
         .op = SessionOp::kDownload,
         .paths = {.remote = "/f", .local = dir.file("f")},
         .reconnects = {{1, false},
                        {1, true},
                        {1, false},
                        {1, true},
                        {1, false},
                        {1, true},
                        {1, false},
                        {1, true},
                        {1, false},
                        {1, true},
                        {1, false},
                        {1, true}},
         .waits = {5s, 5s, 5s, 5s, 5s, 5s},
         .connectionsUsed = 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh stop source, since the kStop case leaves the old one stopped.
        _stop = {};
        _context.Closing = false;
        // Every connection the client logs off from (after a failure, before it reconnects,
        // and at the end) has its QUIT answered, so that nobody waits for a reply that never
        // comes; a client that closes instead ends the script as well.
        auto scripts = c.connections;
        for (auto& script : scripts) {
            if (!script.back().closeControl)
                script.emplace_back("QUIT", "221 bye\r\n");
        }
        auto server = FakeFtpServer::Connections(scripts);
        Seen seen;
        // A new clock per case, so its time starts at 1000 ms and its waits are empty.
        auto clock = std::make_shared<RecordingClock>();
        const auto result = Run(c, *server, seen, clock);
        EXPECT_EQ(result.ok(), c.ok) << (result ? "" : result.error().text());
        if (!result.ok()) {
            EXPECT_EQ(result.error().replyCode(), c.replyCode) << result.error().text();
            EXPECT_EQ(result.error().kind(), c.kind) << result.error().text();
        }
        {
            std::lock_guard lock(seen.mutex);
            EXPECT_EQ(seen.reconnects, c.reconnects);
        }
        EXPECT_EQ(clock->Waits(), c.waits);
        // Counts connections, so a run that reconnects once too often or too rarely fails here
        // even when its result is right.
        EXPECT_EQ(server->Accepted(), c.connectionsUsed);
        if (c.logged) {
            EXPECT_TRUE(seen.Logged(c.logged)) << c.logged;
        }
        if (c.notLogged) {
            EXPECT_FALSE(seen.Logged(c.notLogged)) << c.notLogged;
        }
    }
}

}  // namespace
}  // namespace ravlin
