// Server certificates through the exported functions against real TLS servers: the error
// that describes a certificate the trust store does not accept, a fingerprint pinned in the
// server entry that makes such a certificate trusted for every connection of a session, and
// the consent a user gives for one logon only.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "EngineHarness.h"
#include "FtpServerFixture.h"
#include "ravlin/Ravlin.h"

namespace ravlin::testing {
namespace {

namespace fs = std::filesystem;
using myftp::testing::FtpServerProcess;
using nlohmann::json;

// Sets SSL_CERT_FILE for the lifetime of the object (unset when file is empty) and puts the
// previous value back afterwards.
class TrustStore {
  public:
    explicit TrustStore(const std::string& file) {
        if (const char* old = std::getenv("SSL_CERT_FILE"))
            _old = old;
        if (file.empty())
            ::unsetenv("SSL_CERT_FILE");
        else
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

// The fingerprint as the openssl tool prints it ("AB:CD:..."), computed apart from the engine.
std::string OpensslFingerprint(const std::string& pemFile) {
    const std::string command =
        "openssl x509 -noout -fingerprint -sha256 -in '" + pemFile + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe) != nullptr)
            out += buf;
        ::pclose(pipe);
    }
    const auto eq = out.find('=');
    if (eq == std::string::npos)
        return {};
    out = out.substr(eq + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// "AB:CD:..." as the engine reports it: lower case, no colons.
std::string Plain(std::string fingerprint) {
    std::string out;
    for (char c : fingerprint) {
        if (c != ':')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Whether the engine's log shows a USER command, i.e. the login went out.
bool SentUser(Engine& engine) {
    for (const auto& log : engine.Logs()) {
        if (log.line.find("USER ") != std::string::npos)
            return true;
    }
    return false;
}

// The server certificate lies next to the CA the fixture made for the run.
std::string ServerCertFile(const FtpServerProcess& process) {
    return (fs::path(process.info().caFile).parent_path() / "server.pem").string();
}

int64_t SslModeOf(const std::string& mode) {
    return mode == "implicit" ? 1 : 2;
}

// Splits "prefix{json}" into the parsed object; fails the test when the prefix differs.
json Described(const std::string& error, const std::string& prefix) {
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    if (error.rfind(prefix, 0) != 0)
        return json::object();
    return json::parse(error.substr(prefix.size()), nullptr, false);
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

class CertificateTest : public ::testing::TestWithParam<Target> {
  protected:
    void SetUp() override {
        _server = &FtpServerProcess::shared(GetParam().server, GetParam().mode);
        TARNWICK_REQUIRE_FTP_SERVER(*_server);
        _fingerprint = OpensslFingerprint(ServerCertFile(*_server));
        ASSERT_EQ(Plain(_fingerprint).size(), 64u) << ServerCertFile(*_server);
    }

    // One entry "srv" for the server with the given pin.
    void Configure(Engine& engine, const std::string& pin) {
        const auto& info = _server->info();
        Engine::Server s;
        s.name = "srv";
        s.host = info.host;
        s.port = info.port;
        s.user = info.user;
        s.password = info.password;
        engine.SetServers({s});
        engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_SSL_MODE, SslModeOf(GetParam().mode));
        engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_TRUSTED_CERT_SHA256, pin);
    }

    FtpServerProcess* _server = nullptr;
    std::string _fingerprint;  // "AB:CD:..."
};

TEST_P(CertificateTest, UnknownCertificateFailsWithItsDescription) {
    TrustStore store("");
    Engine engine;
    Configure(engine, "");
    auto r = engine.Do(RAVLIN_DO_LOGON, {std::string("srv")}, 2);
    ASSERT_EQ(r.rc, -1);
    json cert = Described(r.error, RAVLIN_CERT_NOT_TRUSTED_PREFIX);
    ASSERT_TRUE(cert.is_object()) << r.error;
    EXPECT_EQ(cert.value("sha256", ""), Plain(_fingerprint));
    EXPECT_EQ(cert.value("host", ""), "127.0.0.1");
    EXPECT_EQ(cert.value("issuer", ""), "CN=Tarnwick test CA");
    EXPECT_NE(cert.value("subject", "").find("CN="), std::string::npos) << r.error;
    EXPECT_EQ(cert.value("reason", ""), "unable to get local issuer certificate");
    EXPECT_EQ(cert.value("code", 0), 20);
    // Validity as UTC timestamps, the start before the end.
    const std::string from = cert.value("notBefore", ""), to = cert.value("notAfter", "");
    EXPECT_EQ(from.size(), 20u) << from;
    EXPECT_EQ(to.size(), 20u) << to;
    EXPECT_LT(from, to);
    EXPECT_FALSE(cert.contains("trustedSha256"));
    EXPECT_EQ(engine.GetInt(RAVLIN_KIND_SESSION, 0, RAVLIN_PROP_COUNT), 0);
    EXPECT_FALSE(SentUser(engine)) << "the login went out before the certificate was trusted";
}

TEST_P(CertificateTest, PinnedCertificateServesListingDownloadAndUpload) {
    TrustStore store("");
    Engine engine;
    // The form users paste: colons, upper case, a blank around it.
    Configure(engine, " " + _fingerprint + " ");
    const std::string session = engine.Logon("srv");
    ASSERT_FALSE(session.empty());
    EXPECT_TRUE(SentUser(engine)) << "the log shows the login of a trusted server";
    const std::string home = _server->info().homeDir;
    const std::string name = "pinned-" + GetParam().mode + ".bin";
    WriteFile(home + "/" + name, 300000, 7);
    EXPECT_NE(engine.List(session).find(name), std::string::npos);

    // Transfers run on connections of their own, each of which must trust the pin as well.
    const TempDir localDir("ravlin-pinned");
    const std::string local = localDir.path() + "/" + name;
    auto down = engine.RunTask(RAVLIN_DO_DOWNLOAD_ASYNC, {session, int64_t{0}, local, "/" + name});
    EXPECT_EQ(down.error, "");
    EXPECT_TRUE(ReadFile(local) == ReadFile(home + "/" + name));

    const std::string upName = "up-" + name;
    auto up = engine.RunTask(RAVLIN_DO_UPLOAD_ASYNC, {session, int64_t{0}, local, "/" + upName});
    EXPECT_EQ(up.error, "");
    EXPECT_TRUE(ReadFile(home + "/" + upName) == ReadFile(local));
    fs::remove(home + "/" + name);
    fs::remove(home + "/" + upName);
}

TEST_P(CertificateTest, AnotherPinnedFingerprintFailsAsChanged) {
    TrustStore store("");
    Engine engine;
    const std::string other(64, 'a');
    Configure(engine, other);
    auto r = engine.Do(RAVLIN_DO_LOGON, {std::string("srv")}, 2);
    ASSERT_EQ(r.rc, -1);
    json cert = Described(r.error, RAVLIN_CERT_CHANGED_PREFIX);
    ASSERT_TRUE(cert.is_object()) << r.error;
    EXPECT_EQ(cert.value("sha256", ""), Plain(_fingerprint));
    EXPECT_EQ(cert.value("trustedSha256", ""), other);
}

TEST_P(CertificateTest, TrustStoreAcceptsWhateverThePinHolds) {
    TrustStore store(_server->info().caFile);
    for (const std::string& pin : {std::string(), std::string(64, 'b'), _fingerprint}) {
        Engine engine;
        Configure(engine, pin);
        auto r = engine.Do(RAVLIN_DO_LOGON, {std::string("srv")}, 2);
        EXPECT_EQ(r.rc, 0) << "pin '" << pin << "': " << r.error;
    }
}

// The user answered the certificate prompt with "this time only": the fingerprint goes with
// that one logon, in place of the entry's pin, and never into the entry.
TEST_P(CertificateTest, FingerprintTrustedOnceServesThatLogonOnly) {
    TrustStore store("");
    const std::string fp = _fingerprint, wrong(64, 'c');
    enum Expect { kOk, kNotTrusted, kChanged };
    struct Case {
        std::string entryPin, oncePin;
        Expect once, later;  // the logon with the consent, and a plain logon after it
    } cases[] = {
        {"", fp, kOk, kNotTrusted},
        {"", Plain(fp), kOk, kNotTrusted},
        {"", wrong, kChanged, kNotTrusted},
        {"", "", kNotTrusted, kNotTrusted},
        // An empty one keeps the entry's own pin; a stale pin is replaced for this logon.
        {fp, "", kOk, kOk},
        {wrong, fp, kOk, kChanged},
    };
    auto check = [&](const DoResult& r, Expect expect, const std::string& pin) {
        if (expect == kOk) {
            EXPECT_EQ(r.rc, 0) << r.error;
            return;
        }
        ASSERT_EQ(r.rc, -1);
        json cert = Described(r.error, expect == kChanged ? RAVLIN_CERT_CHANGED_PREFIX
                                                          : RAVLIN_CERT_NOT_TRUSTED_PREFIX);
        EXPECT_EQ(cert.value("sha256", ""), Plain(fp)) << r.error;
        if (expect == kChanged) {
            EXPECT_EQ(cert.value("trustedSha256", ""), Plain(pin)) << r.error;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("entry pin '" + c.entryPin + "', once '" + c.oncePin + "'");
        Engine engine;
        Configure(engine, c.entryPin);
        auto once =
            engine.Do(RAVLIN_DO_LOGON_WITH_CONSENT, {std::string("srv"), c.oncePin, int64_t{0}},
                      RAVLIN_DO_LOGON_WITH_CONSENT_SLOT_COUNT);
        check(once, c.once, c.oncePin.empty() ? c.entryPin : c.oncePin);
        EXPECT_EQ(SentUser(engine), c.once == kOk);
        if (c.once == kOk) {
            EXPECT_EQ(once.strings[RAVLIN_DO_LOGON_WITH_CONSENT_OUT_SESSION_NAME], "srv");
            EXPECT_EQ(engine.GetInt(RAVLIN_KIND_SESSION, 0, RAVLIN_PROP_COUNT), 1);
        } else {
            EXPECT_EQ(engine.GetInt(RAVLIN_KIND_SESSION, 0, RAVLIN_PROP_COUNT), 0);
        }
        EXPECT_EQ(engine.GetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_TRUSTED_CERT_SHA256),
                  c.entryPin);

        auto later = engine.Do(RAVLIN_DO_LOGON, {std::string("srv")}, RAVLIN_DO_LOGON_SLOT_COUNT);
        check(later, c.later, c.entryPin);
    }
}

TEST_P(CertificateTest, FingerprintTrustedOnceIsNotSaved) {
    TrustStore store("");
    Engine engine;
    Configure(engine, "");
    auto once =
        engine.Do(RAVLIN_DO_LOGON_WITH_CONSENT, {std::string("srv"), _fingerprint, int64_t{0}},
                  RAVLIN_DO_LOGON_WITH_CONSENT_SLOT_COUNT);
    ASSERT_EQ(once.rc, 0) << once.error;
    const std::string session = once.strings[RAVLIN_DO_LOGON_WITH_CONSENT_OUT_SESSION_NAME];
    // The data connection of a listing trusts the fingerprint as the control connection did.
    EXPECT_EQ(engine.Do(RAVLIN_DO_LIST, {session}, RAVLIN_DO_LIST_SLOT_COUNT).rc, 0);

    const TempDir dir("ravlin-consent-save");
    const std::string file = dir.path() + "/FtpClient.json";
    ASSERT_EQ(engine.Do(RAVLIN_DO_SAVE_SETTING, {file}, RAVLIN_DO_SAVE_SETTING_SLOT_COUNT).rc, 0);
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("\"TrustedCertSha256\": \"\""), std::string::npos) << text;
    EXPECT_EQ(text.find(Plain(_fingerprint)), std::string::npos) << text;
    EXPECT_EQ(text.find(_fingerprint), std::string::npos) << text;
}

// The user answered the plain-FTP prompt with "this time only": that logon goes on without
// TLS, and the entry still asks.
TEST(PlainOnceTest, PlainFtpAllowedOnceServesThatLogonOnly) {
    auto& server = FtpServerProcess::shared("pyftpdlib", "plain");
    TARNWICK_REQUIRE_FTP_SERVER(server);
    const auto& info = server.info();
    struct Case {
        int64_t allowOnce;
        bool entryAllows, onceSucceeds, laterSucceeds;
    } cases[] = {
        {1, false, true, false},
        {2, false, true, false},  // any non-zero value allows
        {0, false, false, false},
        {0, true, true, true},  // 0 leaves the entry's own consent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("allow once " + std::to_string(c.allowOnce) +
                     (c.entryAllows ? ", entry allows" : ", entry asks"));
        Engine engine;
        Engine::Server s;
        s.name = "srv";
        s.host = info.host;
        s.port = info.port;
        s.user = info.user;
        s.password = info.password;
        engine.SetServers({s});
        engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_SSL_MODE, 3);
        engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_DONT_PROMPT_INSECURE_CONNECTION,
                      c.entryAllows ? 1 : 0);
        auto once = engine.Do(RAVLIN_DO_LOGON_WITH_CONSENT,
                              {std::string("srv"), std::string(), c.allowOnce},
                              RAVLIN_DO_LOGON_WITH_CONSENT_SLOT_COUNT);
        if (c.onceSucceeds) {
            ASSERT_EQ(once.rc, 0) << once.error;
            const std::string session = once.strings[RAVLIN_DO_LOGON_WITH_CONSENT_OUT_SESSION_NAME];
            EXPECT_EQ(session, "srv");
            EXPECT_EQ(engine.Do(RAVLIN_DO_LIST, {session}, RAVLIN_DO_LIST_SLOT_COUNT).rc, 0);
        } else {
            ASSERT_EQ(once.rc, -1);
            EXPECT_TRUE(once.error.starts_with(RAVLIN_TLS_NOT_OFFERED_PREFIX)) << once.error;
            EXPECT_FALSE(SentUser(engine));
        }
        EXPECT_EQ(
            engine.GetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_DONT_PROMPT_INSECURE_CONNECTION),
            c.entryAllows ? 1 : 0);

        auto later = engine.Do(RAVLIN_DO_LOGON, {std::string("srv")}, RAVLIN_DO_LOGON_SLOT_COUNT);
        if (c.laterSucceeds) {
            EXPECT_EQ(later.rc, 0) << later.error;
        } else {
            ASSERT_EQ(later.rc, -1);
            EXPECT_TRUE(later.error.starts_with(RAVLIN_TLS_NOT_OFFERED_PREFIX)) << later.error;
        }
    }
}

// The server's name comes to point at another machine while a transfer runs: the reconnect
// meets a certificate other than the pinned one. That is for the user to judge, so the task
// fails at once with the certificate's description instead of asking the server again.
TEST(CertificateOnReconnectTest, ARefusedCertificateEndsTheAttemptsAtOnce) {
    auto& first = FtpServerProcess::shared("pyftpdlib", "explicit");
    TARNWICK_REQUIRE_FTP_SERVER(first);
    auto other = FtpServerProcess::start("pyftpdlib", "explicit");
    TARNWICK_REQUIRE_FTP_SERVER(*other);
    const std::string pin = Plain(OpensslFingerprint(ServerCertFile(first)));
    ASSERT_EQ(pin.size(), 64u);
    ASSERT_NE(pin, Plain(OpensslFingerprint(ServerCertFile(*other))));
    const std::string home = first.info().homeDir;
    WriteFile(home + "/moving.bin", 8 * 1024 * 1024, 17);

    TrustStore store("");
    SwitchRelay relay(first.info().port);
    Engine engine;
    Engine::Server s;
    s.name = "srv";
    s.host = "127.0.0.1";
    s.port = relay.port();
    s.user = first.info().user;
    s.password = first.info().password;
    s.maxConn = 1;
    engine.SetServers({s});
    engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_SSL_MODE, 2);
    engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_TRUSTED_CERT_SHA256, pin);
    engine.object()->SetClock(std::make_shared<SkippingClock>());
    const std::string session = engine.Logon("srv");
    ASSERT_FALSE(session.empty());

    std::atomic<bool> switched{false};
    engine.OnTask([&](const TaskEvent& e) {
        if (e.state != RAVLIN_TASK_STATE_RUNNING || !e.error.empty())
            return;
        if (e.percent > 0 && !switched.exchange(true)) {
            relay.Retarget(other->info().port);
            relay.Break();
        }
        // Keeps the transfer running until the break has reached it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    const TempDir localDir("ravlin-cert-reconnect");
    auto end = engine.RunTask(
        RAVLIN_DO_DOWNLOAD_ASYNC,
        {session, int64_t{0}, localDir.path() + "/moving.bin", std::string("/moving.bin")});
    engine.OnTask(nullptr);
    EXPECT_TRUE(switched);
    json cert = Described(end.error, RAVLIN_CERT_CHANGED_PREFIX);
    EXPECT_EQ(cert.value("trustedSha256", ""), pin);
    const auto reconnects = engine.Reconnects();
    ASSERT_EQ(reconnects.size(), 1u) << "one attempt met the certificate; none followed";
    EXPECT_EQ(reconnects[0].attempt, 1);
    EXPECT_FALSE(reconnects[0].succeeded);
    fs::remove(home + "/moving.bin");
}

INSTANTIATE_TEST_SUITE_P(Servers, CertificateTest,
                         ::testing::Values(Target{"vsftpd", "explicit"},
                                           Target{"vsftpd", "implicit"},
                                           Target{"pyftpdlib", "explicit"},
                                           Target{"pyftpdlib", "implicit"}),
                         TargetName);

}  // namespace
}  // namespace ravlin::testing
