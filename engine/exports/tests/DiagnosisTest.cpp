// What RAVLIN_DO_LAST_ERROR says about a failed logon or listing: one row per way a connection
// fails, each produced by a real server, proxy or network condition on loopback wherever one
// can produce it, and by a scripted listener only for what no FTP server does (an SSH
// greeting, TLS bytes where a greeting was due, silence).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EngineHarness.h"
#include "FtpServerFixture.h"
#include "NetTestSupport.h"
#include "exports/ErrorCauseJson.h"
#include "ravlin/Ravlin.h"

namespace ravlin::testing {
namespace {

using myftp::testing::FtpServerProcess;

// Keeps the peer's end open until the engine closes its own (bounded), as a server that has
// said what it says and waits would.
void HoldUntilClosed(int fd) {
    // Polls in 100 ms slices for up to 20 s and returns once recv reports the engine's close (0)
    // or an error. Anything the engine sends is read and dropped, and nothing is written back.
    pollfd p{fd, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[512];
    while (std::chrono::steady_clock::now() < until) {
        if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0)
            return;
    }
}

// A server entry and what it needs kept alive while the test runs.
struct Scenario {
    Engine::Server entry;
    // Applied after SetServers through RAVLIN_SERVER_SSL_MODE; the rows use 1 for implicit TLS and
    // 2 for AUTH TLS.
    int64_t sslMode = 0;
    struct ProxyEntry {
        std::string type;
        int port = 0;
        std::string user, password;
    };
    std::optional<ProxyEntry> proxy;
    // When true, the logon must succeed, and the failure is taken from a listing on the new
    // session instead.
    bool failAtList = false;  // the logon works; the listing fails
    int readTimeout = 3;      // seconds
    // Owns the servers, listeners, proxies and holder engines a row started. A shared_ptr<void>
    // still runs each object's own destructor, so they stop only when the Scenario goes away at
    // the end of the test.
    std::vector<std::shared_ptr<void>> keep;
    // Non-empty makes the test skip with this text instead of running.
    std::string skip;  // why this row cannot run here
};

// Sets an environment variable for the servers a row starts, and takes it away after.
class ScopedEnv {
  public:
    // Overwrites any value already set (third argument 1). Only the name pointer is stored, so it
    // must outlive the object; the string literals passed in do.
    ScopedEnv(const char* name, const std::string& value) : _name(name) {
        ::setenv(name, value.c_str(), 1);
    }
    // Removes the variable outright rather than restoring an earlier value.
    ~ScopedEnv() { ::unsetenv(_name); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* _name;
};

// A server of its own for the row; the entry logs on as its test user.
Scenario WithServer(const char* server, const char* mode,
                    std::vector<std::pair<const char*, std::string>> env = {}) {
    // The variables stay set only until this function returns, which spans the start of the server
    // process that reads them.
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : env)
        scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    // Starts a process for this row alone; s.keep holds the shared_ptr, so the server lives as
    // long as the scenario.
    std::shared_ptr<FtpServerProcess> process = FtpServerProcess::start(server, mode);
    Scenario s;
    // A server that did not start makes the row skip. Only when it is not merely unavailable on
    // this machine is the problem also recorded as a failure.
    if (!process->running()) {
        s.skip = process->problem();
        if (!process->unavailable())
            ADD_FAILURE() << process->problem();
        return s;
    }
    const auto& info = process->info();
    // Named "srv", the name every logon in this file asks for.
    s.entry = {"srv", info.host, info.port, info.user, info.password, "", 1};
    s.keep.push_back(process);
    return s;
}

Scenario AtAddress(const std::string& host, int port) {
    Scenario s;
    // Fixed credentials for addresses with no FTP server behind them; rows built on this fail
    // before any password is checked.
    s.entry = {"srv", host, port, "tester", "secret", "", 1};
    return s;
}

// A listener that runs script on each connection.
Scenario Scripted(std::function<void(int)> script) {
    // Shared so the scenario's keep list holds the listener open; its port is taken from the
    // listener itself.
    auto peer = std::make_shared<mynet::testing::ScriptedPeer>(std::move(script));
    Scenario s = AtAddress("127.0.0.1", peer->port());
    s.keep.push_back(peer);
    return s;
}

Scenario ThroughProxy(Scenario s, std::shared_ptr<mynet::testing::ProxyDaemon> daemon,
                      Scenario::ProxyEntry proxy) {
    // A proxy that did not come up turns the row into a skip and leaves the rest of the scenario
    // as passed in.
    if (!daemon->ok()) {
        s.skip = proxy.type + " proxy did not start";
        return s;
    }
    // The port is known only once the daemon runs, so it replaces the 0 written in the row.
    proxy.port = daemon->port;
    s.proxy = proxy;
    s.keep.push_back(daemon);
    return s;
}

// tinyproxy that tunnels to port 443 only: any FTP port is refused (403).
std::shared_ptr<mynet::testing::ProxyDaemon> TinyproxyForHttpsOnly() {
    auto d = std::make_shared<mynet::testing::ProxyDaemon>();
    const int port = mynet::testing::FreePort();
    d->dir = std::make_unique<testsupport::TempDir>();
    // ConnectPort 443 limits CONNECT tunnels to port 443, which is why the FTP server's port is
    // refused.
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nLogLevel Error\n"
                       "MaxClients 10\nConnectPort 443\n";
    // When run as root, the config makes tinyproxy switch to nobody and nogroup.
    if (::geteuid() == 0)
        conf += "User nobody\nGroup nogroup\n";
    std::ofstream(d->dir->file("tinyproxy.conf")) << conf;
    d->process = std::make_unique<mynet::testing::ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", d->dir->file("tinyproxy.conf")});
    // The port stays 0 if nothing listens on it within WaitForPort's wait.
    d->port = mynet::testing::WaitForPort(port) ? port : 0;
    return d;
}

// A byte pump from 127.0.0.1 to a server on 127.0.0.2, as a NAT in front of a server: the
// server's passive replies name 127.0.0.2, which the client does not talk to, so the client
// dials its data connections at 127.0.0.1, where nothing listens.
Scenario BehindNat() {
    // The environment variable makes the fixture's server listen on the second loopback address,
    // where only the pump below reaches it.
    Scenario s = WithServer("vsftpd", "plain", {{"TARNWICK_FTP_LISTEN_HOST", "127.0.0.2"}});
    if (!s.skip.empty())
        return s;
    const int serverPort = s.entry.port;
    // Each client connection gets its own upstream connection to the server. Bytes are copied both
    // ways until either side closes, a send falls short, or 30 s pass.
    auto pump = std::make_shared<mynet::testing::ScriptedPeer>([serverPort](int client) {
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(serverPort));
        to.sin_addr.s_addr = htonl(0x7f000002);
        // If the server cannot be reached, the pump gives up on this client at once.
        if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(server);
            return;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buf[4096];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool open = true;
        while (open && std::chrono::steady_clock::now() < until) {
            // Poll time-outs and errors alike just retry until the deadline.
            if (::poll(fds, 2, 100) <= 0)
                continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (fds[i].revents == 0)
                    continue;
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                // fds[1 - i] is the other socket, so i = 0 copies client to server and i = 1
                // server to client. A recv of 0 or less, or a partial send, stops the pump in both
                // directions.
                open =
                    n > 0 && ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
            }
        }
        ::close(server);
    });
    s.entry.host = "127.0.0.1";
    s.entry.port = pump->port();
    s.keep.push_back(pump);
    // The control connection through the pump works, so logon succeeds and only the listing's data
    // connection fails.
    s.failAtList = true;
    return s;
}

struct Row {
    const char* name;
    // Called when the test runs, not when the table is built, so each row starts its servers only
    // for its own instance.
    std::function<Scenario()> make;
    const char* category;
    int code;  // the reply code; 5 for any 5xx refusal
    const char* cause;
    // Compared with the "step" field of the cause.
    const char* step;
};

// Each row becomes one DiagnosisTest instance, named after its name with all but letters and
// digits removed.
const Row kRows[] = {
    {"wrong password",
     [] {
         Scenario s = WithServer("vsftpd", "plain");
         s.entry.password = "not-the-password";
         return s;
     },
     "reply", 530, "password-refused", "logon"},
    // pyftpdlib answers a wrong password after a pause of 3 s, and the commands sent behind
    // PASS first.
    {"wrong password, answered late",
     [] {
         Scenario s = WithServer("pyftpdlib", "plain");
         s.entry.password = "not-the-password";
         // A 3 s pause would use up the default 3 s read timeout; 10 s leaves room for the 530 to
         // arrive.
         s.readTimeout = 10;
         return s;
     },
     "reply", 530, "password-refused", "logon"},
    // proftpd, like most servers, asks for the password of a user it does not know.
    {"unknown user",
     [] {
         Scenario s = WithServer("proftpd", "plain");
         s.entry.user = "nobody-here";
         return s;
     },
     "reply", 530, "password-refused", "logon"},
    {"user refused at USER",
     [] {
         // The fixture's server is told to deny the user tester at USER, before any password is
         // asked for.
         return WithServer("vsftpd", "plain", {{"TARNWICK_FTP_DENIED_USER", "tester"}});
     },
     "reply", 530, "user-refused", "logon"},
    {"anonymous not allowed",
     [] {
         Scenario s = WithServer("vsftpd", "plain");
         s.entry.user = "anonymous";
         s.entry.password = "guest@";
         return s;
     },
     "reply", 530, "anonymous-refused", "logon"},
    {"too many connections at the greeting",
     [] {
         // The server allows one client, so the test's own connection is turned away at the
         // greeting while the holder below has that one slot.
         Scenario s = WithServer("vsftpd", "plain", {{"TARNWICK_FTP_MAX_CLIENTS", "1"}});
         if (!s.skip.empty())
             return s;
         // The one connection the server allows, held open for the row. The server may
         // still count the fixture's own check of its greeting for a moment.
         auto holder = std::make_shared<Engine>();
         holder->SetServers({s.entry});
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         // Retries every 100 ms for up to 20 s, because the fixture's greeting check may still
         // count as a client. If logon never returns 0, the row runs anyway.
         while (holder->Do(RAVLIN_DO_LOGON, {std::string("srv")}, 2).rc != 0 &&
                std::chrono::steady_clock::now() < until)
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
         // Kept alive so its session goes on occupying the one slot.
         s.keep.push_back(holder);
         return s;
     },
     "reply", 421, "too-many-connections", "greeting"},
    {"too many connections of the user",
     [] {
         // One session per user: the holder's session uses it, so the test's logon as the same
         // user is refused at the logon step.
         Scenario s = WithServer("pure-ftpd", "plain", {{"TARNWICK_FTP_USER_LIMIT", "1"}});
         if (!s.skip.empty())
             return s;
         auto holder = std::make_shared<Engine>();
         holder->SetServers({s.entry});
         holder->Logon("srv");
         s.keep.push_back(holder);
         return s;
     },
     "reply", 421, "too-many-connections", "logon"},
    {"AUTH TLS refused",
     [] {
         Scenario s = WithServer("pyftpdlib", "plain");
         // AUTH TLS against a server started plain; its 5xx answer is why the row's code is 5.
         s.sslMode = 2;
         return s;
     },
     "reply", 5, "auth-tls-refused", "tls"},
    {"implicit TLS against a plain server",
     [] {
         Scenario s = WithServer("vsftpd", "plain");
         // Implicit TLS to a plain port, where the server sends a plain greeting instead of a
         // handshake.
         s.sslMode = 1;
         return s;
     },
     "other", 0, "plain-greeting-on-tls-port", "tls"},
    // An implicit-TLS server waits for the client's hello: a plain client hears nothing.
    {"plain FTP against an implicit-TLS server", [] { return WithServer("vsftpd", "implicit"); },
     "network", 0, "no-greeting", "greeting"},
    {"TLS 1.3 only against a client up to TLS 1.2",
     [] {
         Scenario s =
             WithServer("proftpd", "explicit", {{"TARNWICK_FTP_TLS_PROTOCOLS", "TLSv1.3"}});
         s.sslMode = 2;
         return s;
     },
     "network", 0, "tls-handshake-failed", "tls"},
    {"certificate of an unknown CA",
     [] {
         Scenario s = WithServer("pyftpdlib", "explicit");
         s.sslMode = 2;
         return s;
     },
     "certificate", 0, "certificate", "tls"},
    {"passive port not reachable", [] { return BehindNat(); }, "network", 0,
     "data-connection-failed", "data"},
    {"SOCKS5 proxy refuses the password",
     [] {
         // A free port as target; the proxy refuses the wrong password before the target matters.
         auto target = mynet::testing::FreePort();
         return ThroughProxy(AtAddress("127.0.0.1", target),
                             std::make_shared<mynet::testing::ProxyDaemon>(
                                 mynet::testing::StartMicrosocks("puser", "ppass")),
                             {"socks5", 0, "puser", "wrong"});
     },
     "other", 0, "proxy-auth-failed", "proxy"},
    {"SOCKS5 proxy cannot reach the server",
     [] {
         // Correct proxy credentials, but nothing listens at the target, so the proxy itself
         // reports that it cannot reach it.
         auto target = mynet::testing::FreePort();
         return ThroughProxy(AtAddress("127.0.0.1", target),
                             std::make_shared<mynet::testing::ProxyDaemon>(
                                 mynet::testing::StartMicrosocks("puser", "ppass")),
                             {"socks5", 0, "puser", "ppass"});
     },
     "other", 0, "proxy-refused-target", "proxy"},
    {"HTTP proxy refuses the port",
     [] {
         Scenario s = WithServer("pyftpdlib", "plain");
         return ThroughProxy(std::move(s), TinyproxyForHttpsOnly(), {"http", 0, "", ""});
     },
     "other", 0, "proxy-refused-target", "proxy"},
    {"proxy not running",
     [] {
         // Port 21 is never dialled, because the proxy is set to a free port where nothing
         // listens.
         Scenario s = AtAddress("127.0.0.1", 21);
         s.proxy = Scenario::ProxyEntry{"socks5", mynet::testing::FreePort(), "", ""};
         return s;
     },
     "network", 0, "proxy-unreachable", "proxy"},
    {"connection refused", [] { return AtAddress("127.0.0.1", mynet::testing::FreePort()); },
     "network", 0, "connection-refused", "connect"},
    {"host not found", [] { return AtAddress("no-such-host.invalid", 21); }, "network", 0,
     "host-not-found", "resolve"},
    {"connect time-out",
     [] {
         auto silent = std::make_shared<mynet::testing::SilentTarget>();
         Scenario s = AtAddress("127.0.0.1", silent->port());
         // Kept alive for the whole test; the row expects the connect to exceed the 3 s connect
         // timeout set in the test.
         s.keep.push_back(silent);
         return s;
     },
     "network", 0, "connect-timeout", "connect"},
    // No route: loopback always has one, and a test may not change the routing table.
    {"SSH server",
     [] {
         return Scripted([](int fd) {
             // Sends an SSH version line where an FTP greeting is due, then holds the connection.
             mynet::testing::WriteAll(fd, "SSH-2.0-OpenSSH_9.6p1 Debian-3\r\n");
             HoldUntilClosed(fd);
         });
     },
     "other", 0, "ssh-server", "greeting"},
    {"TLS where a plain greeting was due",
     [] {
         return Scripted([](int fd) {
             // The length 9 is given because the bytes contain NULs, which the const char*
             // constructor would stop at.
             mynet::testing::WriteAll(fd, std::string("\x16\x03\x01\x00\x04\x0e\x00\x00\x00", 9));
             HoldUntilClosed(fd);
         });
     },
     "other", 0, "tls-on-plain-port", "greeting"},
    {"no greeting", [] { return Scripted(HoldUntilClosed); }, "network", 0, "no-greeting",
     "greeting"},
};

// Lets gtest print a row by its name in messages instead of dumping the struct's bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class DiagnosisTest : public ::testing::TestWithParam<Row> {};

TEST_P(DiagnosisTest, LastErrorNamesTheCauseTheStepAndTheAddress) {
    const Row& row = GetParam();
    // Built at test time; s lives to the end of the test, so everything in s.keep keeps running
    // while the engine fails against it.
    Scenario s = row.make();
    if (!s.skip.empty())
        GTEST_SKIP() << s.skip;
    Engine engine;
    // The connect timeout is 3 s for every row; only the read timeout comes from the row.
    engine.SetInt(RAVLIN_KIND_APP, 0, RAVLIN_APP_CONNECT_TIMEOUT, 3);
    engine.SetInt(RAVLIN_KIND_APP, 0, RAVLIN_APP_READ_TIMEOUT, s.readTimeout);
    engine.SetServers({s.entry});
    // Index 0 is the single entry just set, so the SSL mode applies to "srv".
    engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_SSL_MODE, s.sslMode);
    if (s.proxy) {
        engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_USE_PROXY, 1);
        engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_TYPE, s.proxy->type);
        engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_HOST, "127.0.0.1");
        engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_PORT, s.proxy->port);
        engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_USER, s.proxy->user);
        engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_PASSWORD, s.proxy->password);
    }
    std::string failure;
    auto logon = engine.Do(RAVLIN_DO_LOGON, {std::string("srv")}, RAVLIN_DO_LOGON_SLOT_COUNT);
    if (s.failAtList) {
        ASSERT_EQ(logon.rc, 0) << logon.error;
        // The second output string of the logon is the session the listing runs on.
        auto list = engine.Do(RAVLIN_DO_LIST, {logon.strings[1]}, RAVLIN_DO_LIST_SLOT_COUNT);
        ASSERT_EQ(list.rc, -1);
        failure = list.error;
    } else {
        ASSERT_EQ(logon.rc, -1);
        failure = logon.error;
    }
    // Read right after the failing call on this thread, so it describes that call.
    auto last = engine.Do(RAVLIN_DO_LAST_ERROR, {}, RAVLIN_DO_LAST_ERROR_SLOT_COUNT);
    ASSERT_EQ(last.rc, 0);
    auto cause = nlohmann::json::parse(last.strings[RAVLIN_DO_LAST_ERROR_OUT_CAUSE]);
    SCOPED_TRACE(failure + "\n" + cause.dump(2));
    EXPECT_EQ(cause["cause"], row.cause);
    EXPECT_EQ(cause["category"], row.category);
    EXPECT_EQ(cause["step"], row.step);
    if (row.code == 5)
        EXPECT_EQ(cause["code"].get<int>() / 100, 5);
    else
        EXPECT_EQ(cause["code"], row.code);
    const std::string address = cause["address"];
    EXPECT_FALSE(address.empty());
    // Only rows that fail before a listing check that the address names the entry's host.
    if (!s.failAtList) {
        EXPECT_NE(address.find(s.entry.host), std::string::npos);
    }
    if (s.proxy) {
        EXPECT_EQ(cause["proxy"], s.proxy->type + " 127.0.0.1:" + std::to_string(s.proxy->port));
        EXPECT_NE(failure.find(std::to_string(s.proxy->port)), std::string::npos)
            << "the text names the proxy";
    }
    // A cause that has a transcript must also carry the reply it ended on.
    if (!cause["transcript"].empty()) {
        EXPECT_FALSE(cause["reply"].get<std::string>().empty());
    }
    for (const auto& line : cause["transcript"])
        EXPECT_EQ(line.get<std::string>().find(s.entry.password), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, DiagnosisTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& param) {
                             // Keeps only letters and digits, so "wrong password, answered late"
                             // becomes "wrongpasswordansweredlate".
                             std::string name;
                             for (const char* c = param.param.name; *c != '\0'; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             }
                             return name;
                         });

// The transcript shows the log-on as it went, the password hidden; the call after a success
// reports nothing, and asking does not change what is reported.
TEST(DiagnosisTranscriptTest, MasksThePasswordAndFollowsTheLatestCall) {
    Scenario s = WithServer("pyftpdlib", "plain");
    if (!s.skip.empty())
        GTEST_SKIP() << s.skip;
    Engine engine;
    // A wrong password makes the logon fail with a transcript to check.
    s.entry.password = "wrong-secret-1234";
    engine.SetServers({s.entry});
    ASSERT_EQ(engine.Do(RAVLIN_DO_LOGON, {std::string("srv")}, 2).rc, -1);
    // Asks twice, to show that reading the last error leaves it unchanged.
    for (int asked = 0; asked < 2; ++asked) {
        auto last = engine.Do(RAVLIN_DO_LAST_ERROR, {}, 1);
        ASSERT_EQ(last.rc, 0);
        auto cause = nlohmann::json::parse(last.strings[0]);
        std::vector<std::string> lines = cause["transcript"];
        ASSERT_GE(lines.size(), 3u) << cause.dump(2);
        // Lines beginning "< " are replies from the server and "> " are commands sent to it. The
        // first line is the 220 greeting and the last is the 530 refusal, with the PASS argument
        // shown as ****.
        EXPECT_TRUE(lines.front().starts_with("< 220")) << lines.front();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "> USER " + s.entry.user), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "> PASS ****"), lines.end());
        EXPECT_TRUE(lines.back().starts_with("< 530")) << lines.back();
        EXPECT_TRUE(cause["reply"].get<std::string>().starts_with("530"));
        EXPECT_EQ(last.strings[0].find("wrong-secret-1234"), std::string::npos);
    }
    // Another thread has its own latest call.
    std::string seenElsewhere = "unset";
    // The thread is joined before seenElsewhere is read. It has made no call of its own, so its
    // last error is the empty string.
    std::thread([&] { seenElsewhere = engine.Do(RAVLIN_DO_LAST_ERROR, {}, 1).strings[0]; }).join();
    EXPECT_EQ(seenElsewhere, "");
    // A success clears it.
    ASSERT_EQ(engine.Do(RAVLIN_DO_CURRENT_SPEED, {}, 1).rc, 0);
    EXPECT_EQ(engine.Do(RAVLIN_DO_LAST_ERROR, {}, 1).strings[0], "");
}

// A task's failure carries its cause to the task update, as RAVLIN_DO_LAST_ERROR would say it.
TEST(DiagnosisTaskTest, AFailedDownloadCarriesItsCause) {
    Scenario s = WithServer("pyftpdlib", "plain");
    if (!s.skip.empty())
        GTEST_SKIP() << s.skip;
    Engine engine;
    std::mutex mutex;
    std::vector<std::string> causes;
    auto object = engine.object();
    // Wraps the harness's handler: each update's cause is recorded as JSON, or "" when there is
    // none, and then forwarded so the harness still sees every update.
    auto forward = object->OnTaskUpdate;
    object->OnTaskUpdate = [&, forward](const TaskUpdate& update) {
        {
            // The mutex is taken both here and in the checks below, where the recorded causes are
            // read.
            std::lock_guard lock(mutex);
            causes.push_back(update.Cause ? exports::ErrorCauseJson(*update.Cause) : "");
        }
        forward(update);
    };
    engine.SetServers({s.entry});
    const std::string session = engine.Logon("srv");
    testsupport::TempDir local;
    // Downloads a path that does not exist into a temporary file, which the server refuses.
    auto ended = engine.RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                {session, int64_t{0}, local.file("x"), std::string("/missing")});
    ASSERT_FALSE(ended.error.empty());
    std::lock_guard lock(mutex);
    ASSERT_FALSE(causes.empty());
    // The first update comes without a cause, and the last one carries the refusal.
    EXPECT_EQ(causes.front(), "") << "no cause while the task runs";
    auto cause = nlohmann::json::parse(causes.back());
    EXPECT_EQ(cause["category"], "reply") << cause.dump(2);
    EXPECT_EQ(cause["code"], 550) << cause.dump(2);
    EXPECT_EQ(cause["cause"], "server-refused") << cause.dump(2);
    EXPECT_EQ(cause["step"], "transfer") << cause.dump(2);
    EXPECT_FALSE(cause["transcript"].empty()) << cause.dump(2);
}

}  // namespace
}  // namespace ravlin::testing
