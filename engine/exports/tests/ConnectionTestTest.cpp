// "Test connection" through the C interface: a server entry that is not saved is tried step
// by step against real servers on loopback, and a scripted listener only for a server that
// never greets (to cancel the test while it waits).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "EngineHarness.h"
#include "FtpServerFixture.h"
#include "NetTestSupport.h"

namespace ravlin::testing {
namespace {

using myftp::testing::FtpServerProcess;
using nlohmann::json;

struct Entry {
    std::string host;
    int port = 0;
    std::string user, password;
    int64_t sslMode = 0;
    std::string pin;
};

// Serializes the entry into the JSON object passed as the second argument of
// RAVLIN_DO_TEST_CONNECTION; the name is fixed, so every entry built here carries the same one.
std::string EntryJson(const Entry& e) {
    return json{{"Name", "editor"},          {"RemoteHost", e.host},   {"RemotePort", e.port},
                {"Username", e.user},        {"Password", e.password}, {"SSLMode", e.sslMode},
                {"TrustedCertSha256", e.pin}}
        .dump();
}

// The SHA-256 fingerprint of a PEM certificate in lowercase hex, as an entry pins it.
std::string Fingerprint(const std::string& pemFile) {
    // The path is wrapped in single quotes for the shell, and stderr is discarded, so an openssl
    // failure shows up only as empty output.
    const std::string command =
        "openssl x509 -noout -fingerprint -sha256 -in '" + pemFile + "' 2>/dev/null";
    std::string out;
    // If popen fails, out stays empty and the function returns an empty pin, which the caller's
    // check for 64 characters then reports.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe) != nullptr)
            out += buf;
        ::pclose(pipe);
    }
    std::string pin;
    // Skipping past '=' drops the label openssl prints before the digest, and keeping only hex
    // digits drops the colons, so a SHA-256 digest comes out as 64 lowercase characters. With no
    // '=' in the output, find returns npos and npos + 1 wraps to 0, so the whole text is scanned.
    for (char c : out.substr(out.find('=') + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            pin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return pin;
}

// Returns once the test has ended, with rc 0 on success and -1 on failure. The id is what every
// step event carries in its test field, and it is the id RAVLIN_DO_CANCEL_TEST takes.
DoResult RunTest(Engine& engine, const std::string& id, const Entry& entry) {
    return engine.Do(RAVLIN_DO_TEST_CONNECTION, {id, EntryJson(entry)},
                     RAVLIN_DO_TEST_CONNECTION_SLOT_COUNT);
}

// The step events as "step:state" in the order they came.
std::vector<std::string> Sequence(const std::vector<TestStepEvent>& events) {
    // Reduces each event to its step and state only, so a whole run compares against an expected
    // vector in one EXPECT_EQ.
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(std::to_string(e.step) + ":" + std::to_string(e.state));
    return out;
}

// Builds one expected entry in the same "step:state" form that Sequence produces.
std::string S(int64_t step, int64_t state) {
    return std::to_string(step) + ":" + std::to_string(state);
}

// Returns the first event of the step that is not its start, so its passed, failed or skipped
// event. It returns nullptr when the step never ended, so callers assert before dereferencing. The
// pointer points into events and is valid only while that vector lives.
const TestStepEvent* Ended(const std::vector<TestStepEvent>& events, int64_t step) {
    for (const auto& e : events) {
        if (e.step == step && e.state != RAVLIN_TEST_STATE_STARTED)
            return &e;
    }
    return nullptr;
}

// Nothing of the password in any event or log line of the engine.
void ExpectPasswordNowhere(Engine& engine, const std::string& password) {
    // Covers the text and the cause of every step event, then every log line, so a leak through
    // any of the three fails.
    for (const auto& e : engine.TestSteps()) {
        EXPECT_EQ(e.text.find(password), std::string::npos) << e.text;
        EXPECT_EQ(e.cause.find(password), std::string::npos) << e.cause;
    }
    for (const auto& log : engine.Logs())
        EXPECT_EQ(log.line.find(password), std::string::npos) << log.line;
}

// Sets app-wide values (kind APP, index 0), so every step of any test run on this engine gets
// them. The cancel test sets 120 instead, to keep the timeout from ending its test.
void UseShortTimeouts(Engine& engine) {
    engine.SetInt(RAVLIN_KIND_APP, 0, RAVLIN_APP_CONNECT_TIMEOUT, 10);
    engine.SetInt(RAVLIN_KIND_APP, 0, RAVLIN_APP_READ_TIMEOUT, 10);
}

// A server program and TLS mode for one good-path run; both go to FtpServerProcess::shared, and
// together they also form the instance name.
struct GoodCase {
    const char* server;
    const char* mode;
};

class ConnectionTestGoodTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ConnectionTestGoodTest, EveryStepPassesInOrderAndNoSessionStays) {
    auto& server = FtpServerProcess::shared(GetParam().server, GetParam().mode);
    TARNWICK_REQUIRE_FTP_SERVER(server);
    const auto& info = server.info();
    const bool plain = std::string(GetParam().mode) == "plain";
    Entry entry{info.host, info.port, info.user, info.password, 0, ""};
    if (!plain) {
        // "implicit" maps to SSL mode 1, and every other non-plain mode, here only "explicit",
        // maps to 2.
        entry.sslMode = std::string(GetParam().mode) == "implicit" ? 1 : 2;
        // The server certificate is read from server.pem beside the CA file, and its fingerprint
        // becomes the entry's pin.
        entry.pin =
            Fingerprint((std::filesystem::path(info.caFile).parent_path() / "server.pem").string());
        // A full SHA-256 digest is 64 hex characters; any other length means openssl failed or
        // printed something unexpected.
        ASSERT_EQ(entry.pin.size(), 64u);
    }
    Engine engine;
    UseShortTimeouts(engine);

    auto result = RunTest(engine, "t1", entry);
    ASSERT_EQ(result.rc, 0) << result.error;

    // Derives the expected trace from the step range. Each step from RESOLVE to DATA_CONNECTION
    // yields a started and then a passed event, except that a plain entry's TLS step yields only
    // skipped. This relies on the step constants being consecutive and in that order.
    std::vector<std::string> expected;
    for (int64_t step = RAVLIN_TEST_STEP_RESOLVE; step <= RAVLIN_TEST_STEP_DATA_CONNECTION;
         ++step) {
        if (plain && step == RAVLIN_TEST_STEP_TLS) {
            expected.push_back(S(step, RAVLIN_TEST_STATE_SKIPPED));
            continue;
        }
        expected.push_back(S(step, RAVLIN_TEST_STATE_STARTED));
        expected.push_back(S(step, RAVLIN_TEST_STATE_PASSED));
    }
    const auto events = engine.TestSteps();
    EXPECT_EQ(Sequence(events), expected);
    for (const auto& e : events) {
        EXPECT_EQ(e.test, "t1");
        EXPECT_GE(e.elapsedMs, 0);
        EXPECT_EQ(e.cause, "");
    }
    const auto* connect = Ended(events, RAVLIN_TEST_STEP_CONNECT);
    ASSERT_NE(connect, nullptr);
    // The connect step must name the port it reached in its text.
    EXPECT_NE(connect->text.find(std::to_string(info.port)), std::string::npos) << connect->text;
    const auto* logon = Ended(events, RAVLIN_TEST_STEP_LOGON);
    ASSERT_NE(logon, nullptr);
    EXPECT_EQ(logon->text, "logged on as " + info.user);
    const auto* greeting = Ended(events, RAVLIN_TEST_STEP_GREETING);
    ASSERT_NE(greeting, nullptr);
    // The greeting is reported without its reply code, so text starting with "220" fails.
    EXPECT_FALSE(greeting->text.starts_with("220")) << greeting->text;
    const auto* listing = Ended(events, RAVLIN_TEST_STEP_LIST_ROOT);
    ASSERT_NE(listing, nullptr);
    EXPECT_TRUE(listing->text.ends_with(" entries")) << listing->text;
    EXPECT_FALSE(engine.Logs().empty()) << "the test's lines reach the Log event";
    ExpectPasswordNowhere(engine, info.password);

    // The test connection must neither keep a session open nor add the entry to the saved servers;
    // both queries are expected to read 0.
    EXPECT_EQ(engine.GetInt(RAVLIN_KIND_SESSION, 0, 0), 0) << "no session is left behind";
    EXPECT_EQ(engine.GetInt(RAVLIN_KIND_SERVER, 0, 0), 0) << "nothing is saved";
}

INSTANTIATE_TEST_SUITE_P(Servers, ConnectionTestGoodTest,
                         ::testing::Values(GoodCase{"pyftpdlib", "plain"},
                                           GoodCase{"vsftpd", "explicit"},
                                           GoodCase{"pyftpdlib", "implicit"}),
                         [](const auto& row) {
                             // Joins server and mode, e.g. "pyftpdlib_plain", giving each instance
                             // a unique, readable name.
                             return std::string(row.param.server) + "_" + row.param.mode;
                         });

// A failing step ends the test there with its cause; the steps after it never start.
struct FailCase {
    const char* name;
    // When false, the entry keeps its default free port on loopback.
    bool wrongPassword;  // else: nothing listens at the port
    // The step expected as the last event, marked failed.
    int64_t failedStep;
    // Compared with the "cause" field of the failure's JSON cause.
    const char* cause;
};

class ConnectionTestFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(ConnectionTestFailTest, TheFirstFailureEndsTheTestWithItsCause) {
    const FailCase& c = GetParam();
    // A free port on loopback has no listener, so connecting is refused; the password here is
    // never a real one.
    Entry entry{"127.0.0.1", mynet::testing::FreePort(), "tester", "not-the-password", 0, ""};
    std::string realPassword;
    if (c.wrongPassword) {
        // pyftpdlib answers a refused PASS only after the commands sent behind it.
        auto& server = FtpServerProcess::shared("vsftpd", "plain");
        TARNWICK_REQUIRE_FTP_SERVER(server);
        // The whole entry is replaced so that only the password is wrong against a real server.
        entry = {
            server.info().host, server.info().port, server.info().user, "not-the-password", 0, ""};
        // Kept so that the leak check below also covers the real password, not only the one sent.
        realPassword = server.info().password;
    }
    Engine engine;
    UseShortTimeouts(engine);

    auto result = RunTest(engine, "t2", entry);
    ASSERT_EQ(result.rc, -1);
    EXPECT_FALSE(result.error.empty());

    const auto events = engine.TestSteps();
    ASSERT_FALSE(events.empty());
    const auto& last = events.back();
    EXPECT_EQ(last.step, c.failedStep);
    EXPECT_EQ(last.state, RAVLIN_TEST_STATE_FAILED);
    ASSERT_FALSE(last.cause.empty());
    EXPECT_EQ(json::parse(last.cause)["cause"], c.cause) << last.cause;
    // Steps before the failure may pass or be skipped but not fail, and no step numbered after it
    // may appear at all.
    for (const auto& e : events) {
        EXPECT_LE(e.step, c.failedStep) << "a step after the failure ran";
        if (e.step < c.failedStep) {
            EXPECT_NE(e.state, RAVLIN_TEST_STATE_FAILED);
        }
    }
    // Read on the same thread right after the failed call, so it must report the same cause as the
    // last event.
    auto lastError = engine.Do(RAVLIN_DO_LAST_ERROR, {}, RAVLIN_DO_LAST_ERROR_SLOT_COUNT);
    EXPECT_EQ(json::parse(lastError.strings[RAVLIN_DO_LAST_ERROR_OUT_CAUSE])["cause"], c.cause);
    ExpectPasswordNowhere(engine, entry.password);
    if (!realPassword.empty())
        ExpectPasswordNowhere(engine, realPassword);
    EXPECT_EQ(engine.GetInt(RAVLIN_KIND_SESSION, 0, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionTestFailTest,
    ::testing::Values(FailCase{"WrongPassword", true, RAVLIN_TEST_STEP_LOGON, "password-refused"},
                      FailCase{"NothingListening", false, RAVLIN_TEST_STEP_CONNECT,
                               "connection-refused"}),
    [](const auto& row) { return std::string(row.param.name); });

// Keeps the accepted connection open and silent until the engine closes its end (bounded).
void SilentUntilClosed(int fd) {
    // Polls in 100 ms slices for up to 60 s and returns when recv reports the engine's close (0)
    // or an error. Bytes the engine sends are read and dropped, and nothing is ever written, so no
    // greeting arrives.
    pollfd p{fd, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[256];
    while (std::chrono::steady_clock::now() < until) {
        if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0)
            return;
    }
}

TEST(ConnectionTestCancelTest, ACancelEndsAWaitForTheGreetingAtOnce) {
    // Each connection accepted by this listener runs SilentUntilClosed.
    mynet::testing::ScriptedPeer silent(SilentUntilClosed);
    Engine engine;
    // Far longer than the wait below: only the cancel can end the test in time.
    engine.SetInt(RAVLIN_KIND_APP, 0, RAVLIN_APP_CONNECT_TIMEOUT, 120);
    engine.SetInt(RAVLIN_KIND_APP, 0, RAVLIN_APP_READ_TIMEOUT, 120);

    // Unknown ids do nothing.
    EXPECT_EQ(engine.Do(RAVLIN_DO_CANCEL_TEST, {std::string("t3")}, 1).rc, 0);

    // Plain entry (SSL mode 0), so the engine goes from connect straight to waiting for a
    // greeting.
    const Entry entry{"127.0.0.1", silent.port(), "tester", "secret-pw", 0, ""};
    // Runs the test on another thread so this one can cancel it. The lambda captures by reference,
    // so engine and entry must outlive it; the wait_for and get below ensure that.
    auto running = std::async(std::launch::async, [&] {
        auto result = RunTest(engine, "t3", entry);
        // The last error is kept per thread: read it on the one that failed.
        auto last = engine.Do(RAVLIN_DO_LAST_ERROR, {}, RAVLIN_DO_LAST_ERROR_SLOT_COUNT);
        return std::make_pair(result, last.strings[RAVLIN_DO_LAST_ERROR_OUT_CAUSE]);
    });
    // Cancels only once the greeting step has started, so the cancel lands while the engine waits
    // for a greeting that never comes.
    ASSERT_TRUE(engine.WaitFor([&] {
        for (const auto& e : engine.TestSteps()) {
            if (e.step == RAVLIN_TEST_STEP_GREETING && e.state == RAVLIN_TEST_STATE_STARTED)
                return true;
        }
        return false;
    }));
    // Cancelling an id no test runs under also returns 0; then the running test's own id is
    // cancelled.
    EXPECT_EQ(engine.Do(RAVLIN_DO_CANCEL_TEST, {std::string("other")}, 1).rc, 0);
    EXPECT_EQ(engine.Do(RAVLIN_DO_CANCEL_TEST, {std::string("t3")}, 1).rc, 0);
    // 60 s is half the 120 s timeouts, so readiness here can only come from the cancel.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the cancel did not end the test";
    auto [result, cause] = running.get();
    EXPECT_EQ(result.rc, -1);
    // A cancel is identified by the "category" field of the cause, not the "cause" field.
    EXPECT_EQ(json::parse(cause)["category"], "cancelled") << cause;

    const auto events = engine.TestSteps();
    ASSERT_FALSE(events.empty());
    // The greeting step, where the wait was, must be the last event and be marked failed.
    EXPECT_EQ(events.back().step, RAVLIN_TEST_STEP_GREETING);
    EXPECT_EQ(events.back().state, RAVLIN_TEST_STATE_FAILED);
    EXPECT_EQ(json::parse(events.back().cause)["category"], "cancelled");
    ExpectPasswordNowhere(engine, entry.password);

    // Finished: the id is free again, and cancelling it does nothing.
    EXPECT_EQ(engine.Do(RAVLIN_DO_CANCEL_TEST, {std::string("t3")}, 1).rc, 0);
}

}  // namespace
}  // namespace ravlin::testing
