// Round trips between queuing a task and its first RETR or STOR, counted from the engine's
// own log against the four real servers. Over a link with latency these waits, not the
// bytes, decide how soon a transfer starts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "EngineHarness.h"
#include "FtpServerFixture.h"
#include "ravlin/Ravlin.h"
#include "ravlin/Session.h"
#include "ravlin/TaskMgr.h"

namespace ravlin::testing {
namespace {

namespace fs = std::filesystem;
using myftp::testing::FtpServerProcess;

bool LogonCommand(const std::string& command);

// The waits of one connection, read from its log lines. Each of these is one round trip:
// the TCP handshake; the greeting; the TLS handshake (after "234", or right after
// connecting with implicit TLS); and every reply awaited after one or more commands, so
// that commands sent together cost one.
struct ConnectionWaits {
    int clock = 0;                              // round trips so far
    bool awaiting = false;                      // a command or the connect awaits its reply
    std::vector<std::pair<size_t, int>> marks;  // (log line index, clock after it)
    std::optional<size_t> firstWork;            // first command that is not part of a log-on
    std::optional<size_t> transfer;             // the first RETR or STOR
    bool expands = false;                       // it listed or made a folder: the dispatcher
    bool loggedOn = false;                      // it sent USER
    int feats = 0;                              // FEAT commands it sent

    // One line of this connection (without its header), the index-th of the log.
    void Feed(size_t index, const std::string& text, bool implicitTls) {
        auto tick = [&] {
            ++clock;
            marks.emplace_back(index, clock);
        };
        if (text.starts_with("connect to ") && text.find("(timeout") != std::string::npos) {
            tick();  // TCP handshake
            if (implicitTls)
                tick();
            awaiting = true;
        } else if (text.starts_with("Command: ")) {
            const std::string command = text.substr(9);
            loggedOn = loggedOn || command.starts_with("USER");
            feats += command == "FEAT" ? 1 : 0;
            expands = expands || command.starts_with("MLSD") || command.starts_with("LIST") ||
                      command.starts_with("MKD");
            if (!firstWork && !LogonCommand(command))
                firstWork = index;
            if (!transfer && (command.starts_with("RETR") || command.starts_with("STOR")))
                transfer = index;
            awaiting = true;
        } else if (text.starts_with("Response: ")) {
            if (awaiting)
                tick();
            awaiting = false;
            if (text.starts_with("Response: 234"))
                tick();  // TLS handshake
        }
    }

    int ClockAt(size_t line) const {
        int at = 0;
        for (const auto& [index, value] : marks) {
            if (index > line)
                break;
            at = value;
        }
        return at;
    }
};

bool LogonCommand(const std::string& command) {
    for (const char* word :
         {"USER", "PASS", "ACCT", "AUTH", "FEAT", "PBSZ", "PROT", "TYPE", "NOOP"}) {
        if (command.starts_with(word))
            return true;
    }
    return false;
}

// The round trips of the session's own log-on: the lines without a task connection's tag.
int SessionLogonRoundTrips(const std::vector<LogEvent>& logs, bool implicitTls) {
    ConnectionWaits session;
    for (size_t i = 0; i < logs.size(); ++i) {
        const std::string& line = logs[i].line;
        if (line.find("][Ftp_0x") != std::string::npos)
            continue;
        // "[name][date time] text"
        const auto headerEnd = line.find("] ");
        if (headerEnd != std::string::npos)
            session.Feed(i, line.substr(headerEnd + 2), implicitTls);
    }
    return session.clock;
}

struct Count {
    int roundTrips = -1;            // -1: no RETR or STOR in the log
    int logons = 0;                 // task connections that logged on in the window
    bool transferLoggedOn = false;  // the connection with the first RETR/STOR logged on
    int feats = 0;                  // FEAT sent by task connections
};

// The longest chain of waits before the first RETR/STOR: the transferring connection's own
// waits, started no earlier than the dispatcher had handed it the work (the dispatcher's
// waits up to the moment that connection took up its work).
Count CountRoundTrips(const std::vector<LogEvent>& logs, bool implicitTls) {
    std::map<std::string, ConnectionWaits> conns;
    std::optional<std::string> first;  // the connection with the first RETR/STOR
    for (size_t i = 0; i < logs.size() && !first; ++i) {
        const std::string& line = logs[i].line;
        const auto tagAt = line.find("][Ftp_0x");
        if (tagAt == std::string::npos)
            continue;
        const auto tagEnd = line.find(']', tagAt + 1);
        if (line.compare(tagEnd + 1, 4, "[DI]") == 0)
            continue;  // the data connection starts beside the transfer command
        const std::string name = line.substr(tagAt + 2, tagEnd - tagAt - 2);
        auto& c = conns[name];
        c.Feed(i, line.substr(tagEnd + 2), implicitTls);
        if (c.transfer)
            first = name;
    }
    Count count;
    for (const auto& [name, c] : conns) {
        count.logons += c.loggedOn ? 1 : 0;
        count.feats += c.feats;
    }
    if (!first)
        return count;
    const ConnectionWaits& w = conns[*first];
    count.transferLoggedOn = w.loggedOn;
    const size_t took = w.firstWork.value_or(*w.transfer);
    // The dispatcher, when it did anything in this window: the connection that expanded a
    // folder, or else one that only logged on before the work was handed out. The work was
    // handed out after its last line before the transferring connection took it up.
    int handedOutAt = 0;
    std::optional<size_t> handedOutLine;
    bool expanded = false;
    for (const auto& [name, c] : conns)
        expanded = expanded || (name != *first && c.expands);
    for (const auto& [name, c] : conns) {
        if (name == *first || c.marks.empty())
            continue;
        if (expanded ? c.expands : c.loggedOn && !c.firstWork && !c.transfer) {
            handedOutAt = std::max(handedOutAt, c.ClockAt(took));
            for (const auto& [index, value] : c.marks) {
                if (index < took)
                    handedOutLine = std::max(handedOutLine.value_or(0), index);
            }
        }
    }
    const int ownBeforeTake = w.ClockAt(took - 1);
    const int ownAfterTake = w.ClockAt(*w.transfer) - ownBeforeTake;
    // A connection that began its log-on only once it had work waited for the hand-out
    // first; one that logged on beside the dispatcher waited for whichever took longer.
    const bool afterHandOut =
        !handedOutLine || w.marks.empty() || w.marks.front().first > *handedOutLine;
    if (afterHandOut) {
        count.roundTrips = handedOutAt + ownBeforeTake + ownAfterTake;
        return count;
    }
    count.roundTrips = std::max(ownBeforeTake, handedOutAt) + ownAfterTake;
    return count;
}

struct Target {
    std::string server, mode;
};

void PrintTo(const Target& target, std::ostream* os) {
    *os << target.server << " " << target.mode;
}

std::string TargetName(const ::testing::TestParamInfo<Target>& info) {
    std::string name = info.param.server + "_" + info.param.mode;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

// Makes the run's CA the trust store while it lives.
class TrustStore {
  public:
    explicit TrustStore(const std::string& file) {
        if (const char* old = std::getenv("SSL_CERT_FILE"))
            _old = old;
        if (!file.empty())
            ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~TrustStore() {
        if (_old)
            ::setenv("SSL_CERT_FILE", _old->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

  private:
    std::optional<std::string> _old;
};

class RoundTripTest : public ::testing::TestWithParam<Target> {
  protected:
    void SetUp() override {
        _server = &FtpServerProcess::shared(GetParam().server, GetParam().mode);
        TARNWICK_REQUIRE_FTP_SERVER(*_server);
        _trust = std::make_unique<TrustStore>(_server->info().caFile);
        _remoteRoot = "/rt" + std::to_string(::getpid()) + "_" + std::to_string(_counter++);
        _home = _server->info().homeDir + _remoteRoot;
        fs::remove_all(_home);
        fs::create_directories(_home);
        Own(_home);
    }
    void TearDown() override {
        if (!_home.empty())
            fs::remove_all(_home);
    }

    // The server may run as another user (pure-ftpd as root serves as nobody).
    void Own(const std::string& path) const {
        if (::geteuid() == 0)
            (void)::chown(path.c_str(), _server->info().homeUid, _server->info().homeGid);
    }

    std::unique_ptr<Engine> NewEngine(int64_t maxConn) {
        auto engine = std::make_unique<Engine>();
        const auto& info = _server->info();
        Engine::Server s;
        s.name = "srv";
        s.host = info.host;
        s.port = info.port;
        s.user = info.user;
        s.password = info.password;
        s.maxConn = maxConn;
        engine->SetServers({s});
        if (info.mode != "plain") {
            engine->SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_SSL_MODE,
                           info.mode == "implicit" ? 1 : 2);
        }
        engine->SetInt(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, 3);
        return engine;
    }

    FtpServerProcess* _server = nullptr;
    std::unique_ptr<TrustStore> _trust;
    std::string _remoteRoot;
    std::string _home;
    static inline int _counter = 0;
};

void ExpectSameFolder(const std::string& a, const std::string& b) {
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(a)) {
        ++files;
        EXPECT_TRUE(ReadFile(entry.path().string()) ==
                    ReadFile(b + "/" + entry.path().filename().string()))
            << entry.path() << " differs from its copy in " << b;
    }
    EXPECT_GT(files, 0u);
}

// What a task is: its direction and whether it is a folder.
struct Kind {
    const char* name;
    bool upload;
    bool folder;
};

constexpr Kind kKinds[] = {
    {"file download", false, false},
    {"folder download", false, true},
    {"file upload", true, false},
    {"folder upload", true, true},
};

// A task waits for at most one log-on: the first task of a session for its worker's (a
// folder's dispatcher logs on and lists beside it), a later one for none at all.
TEST_P(RoundTripTest, FewRoundTripsBeforeTheFirstTransfer) {
    const bool implicitTls = GetParam().mode == "implicit";
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const std::string remote = _remoteRoot + "/" + (kind.upload ? "up" : "down");
        const TempDir localDir(kind.upload ? "ravlin-up" : "ravlin-down");
        const std::string local = localDir.path();
        if (!kind.upload) {
            for (int i = 0; i < 3; ++i)
                WriteFile(_home + "/down/f" + std::to_string(i), 3000,
                          40u + static_cast<unsigned>(i));
        } else {
            for (int i = 0; i < 3; ++i)
                WriteFile(local + "/src/f" + std::to_string(i), 3000,
                          50u + static_cast<unsigned>(i));
            fs::create_directories(_home + "/up");
            Own(_home + "/up");
        }
        auto engine = NewEngine(2);
        const std::string session = engine->Logon("srv");
        const int logon = SessionLogonRoundTrips(engine->Logs(), implicitTls);
        int n = 0;
        auto run = [&]() -> std::pair<TaskEvent, Count> {
            engine->ClearEvents();
            const std::string tag = std::to_string(n++);
            TaskEvent end;
            if (kind.upload && kind.folder) {
                end = engine->RunTask(RAVLIN_DO_UPLOAD_ASYNC,
                                      {session, int64_t{1}, local + "/src", remote + "/d" + tag});
                ExpectSameFolder(local + "/src", _home + "/up/d" + tag);
            } else if (kind.upload) {
                end =
                    engine->RunTask(RAVLIN_DO_UPLOAD_ASYNC,
                                    {session, int64_t{0}, local + "/src/f0", remote + "/f" + tag});
                EXPECT_EQ(ReadFile(_home + "/up/f" + tag), ReadFile(local + "/src/f0"));
            } else if (kind.folder) {
                end = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                      {session, int64_t{1}, local + "/d" + tag, remote});
                ExpectSameFolder(_home + "/down", local + "/d" + tag);
            } else {
                end = engine->RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                      {session, int64_t{0}, local + "/f" + tag, remote + "/f0"});
                EXPECT_EQ(ReadFile(local + "/f" + tag), ReadFile(_home + "/down/f0"));
            }
            EXPECT_EQ(end.error, "");
            EXPECT_EQ(end.percent, 100);
            auto count = CountRoundTrips(engine->Logs(), implicitTls);
            return {end, count};
        };
        const auto [firstEnd, first] = run();
        const auto [secondEnd, second] = run();
        std::cout << "round trips before the first RETR/STOR, " << GetParam().server << " "
                  << GetParam().mode << ", " << kind.name << ": log-on " << logon << ", first task "
                  << first.roundTrips << " (" << first.logons << " log-ons), second task "
                  << second.roundTrips << " (" << second.logons << " log-ons)\n";

        // A file: the worker's log-on, then the transfer's own commands (SIZE and PASV at
        // most). A folder's first worker logs on beside the dispatcher's log-on and listing;
        // on loopback the threads' start decides which is first, so only the figure shows it.
        ASSERT_GT(logon, 0);
        EXPECT_EQ(first.feats, 0) << "task connections take the session's features";
        if (!kind.folder) {
            EXPECT_LE(first.roundTrips, logon + 2);
            EXPECT_EQ(first.logons, 1) << "a file needs no dispatcher connection";
        }
        EXPECT_FALSE(second.transferLoggedOn) << "the second task waited for a log-on";
        EXPECT_LE(second.roundTrips, 3);
        EXPECT_GE(second.roundTrips, 0) << "no RETR or STOR";
    }
}

// Task connections left without work log off after the idle time, and the next task logs
// on again.
TEST(TaskIdleTest, IdleTaskConnectionsLogOff) {
    auto& server = FtpServerProcess::shared("pyftpdlib", "plain");
    TARNWICK_REQUIRE_FTP_SERVER(server);
    const std::string remote = "/idle" + std::to_string(::getpid());
    WriteFile(server.info().homeDir + remote + "/f", 2000, 61);
    Engine engine;
    Engine::Server s;
    s.name = "srv";
    s.host = server.info().host;
    s.port = server.info().port;
    s.user = server.info().user;
    s.password = server.info().password;
    s.maxConn = 2;
    engine.SetServers({s});
    engine.SetInt(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, 3);
    const std::string session = engine.Logon("srv");
    engine.object()->FindSession(session)->TaskManager().SetIdleLogoff(
        std::chrono::milliseconds(200));
    const TempDir localDir("ravlin-idle");
    const std::string local = localDir.path();

    auto first = engine.RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                {session, int64_t{0}, local + "/a", remote + "/f"});
    EXPECT_EQ(first.error, "");
    auto loggedOff = [&] {
        bool idle = false, quit = false;
        for (const auto& e : engine.Logs()) {
            idle = idle || e.line.find("Log off the idle connection") != std::string::npos;
            quit = quit || (e.line.find("][Ftp_0x") != std::string::npos &&
                            e.line.find("Command: QUIT") != std::string::npos);
        }
        return idle && quit;
    };
    EXPECT_TRUE(engine.WaitFor(loggedOff, std::chrono::seconds(30)));

    engine.ClearEvents();
    auto second = engine.RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                 {session, int64_t{0}, local + "/b", remote + "/f"});
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(ReadFile(local + "/b"), ReadFile(server.info().homeDir + remote + "/f"));
    EXPECT_TRUE(CountRoundTrips(engine.Logs(), false).transferLoggedOn)
        << "the logged-off connection was used as it was";
    fs::remove_all(server.info().homeDir + remote);
}

std::vector<Target> Targets() {
    std::vector<Target> targets;
    for (auto server : myftp::testing::kFtpServers) {
        for (auto mode : {"plain", "explicit"})
            targets.push_back({std::string(server), mode});
    }
    return targets;
}

INSTANTIATE_TEST_SUITE_P(Servers, RoundTripTest, ::testing::ValuesIn(Targets()), TargetName);

}  // namespace
}  // namespace ravlin::testing
