// Sessions through the exported functions against real servers on loopback: naming, listing
// text, directory changes, logging.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "EngineHarness.h"
#include "FakeFtpServer.h"
#include "FtpServerFixture.h"
#include "NetTestSupport.h"
#include "ravlin/Ravlin.h"

namespace ravlin::testing {
namespace {

using myftp::testing::FtpServerProcess;

// Copies the running server's host, port and login into an entry under the given name. Every other
// field keeps the default of Engine::Server, so callers change the copy, or entry 0 through SetInt
// and SetString, for maxConn, proxy or TLS settings.
Engine::Server EntryFor(const FtpServerProcess& process, const std::string& name) {
    const auto& info = process.info();
    Engine::Server s;
    s.name = name;
    s.host = info.host;
    s.port = info.port;
    s.user = info.user;
    s.password = info.password;
    return s;
}

// The shared plain server of that name; null when it cannot run here. A server that should
// run and did not start fails the test.
FtpServerProcess* SharedServer(const char* name) {
    // The process is shared between tests by name and mode, so files that one test leaves in its
    // home folder can be seen by the next; tests clear their own subfolder first.
    auto& server = FtpServerProcess::shared(name, "plain");
    if (server.running())
        return &server;
    // Tells a server that cannot run on this machine (no failure, the caller skips it) from one
    // that should have started and did not (the test fails with the server's own account of why).
    if (!server.unavailable())
        ADD_FAILURE() << server.problem();
    return nullptr;
}

// Every test of this fixture runs against the shared plain pyftpdlib server; the macro decides
// what becomes of a test when that server is not running.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _server = &FtpServerProcess::shared("pyftpdlib", "plain");
        TARNWICK_REQUIRE_FTP_SERVER(*_server);
    }
    FtpServerProcess* _server = nullptr;
};

// Worked case: "srv" and "srv (1)" stay open after "srv (2)" logs off, so the most recent open
// session of the entry is "srv (1)" and the next logon takes number 2 again.
TEST_F(SessionTest, LogonNamesFollowTheMostRecentOpenSessionOfTheEntry) {
    Engine engine;
    engine.SetServers({EntryFor(*_server, "srv"), EntryFor(*_server, "srv (x)")});
    EXPECT_EQ(engine.Logon("srv"), "srv");
    EXPECT_EQ(engine.Logon("srv"), "srv (1)");
    EXPECT_EQ(engine.Logon("srv"), "srv (2)");
    EXPECT_EQ(engine.Do(RAVLIN_DO_LOGOFF, {std::string("srv (2)")}, 1).rc, 0);
    EXPECT_EQ(engine.Logon("srv"), "srv (2)");
    // " (" without a closing parenthesis after it counts as number 0.
    EXPECT_EQ(engine.Logon("srv (x)"), "srv (x)");
    // The second logon of the "srv (x)" entry appends a fresh " (1)" instead of counting up from
    // "(x)".
    EXPECT_EQ(engine.Logon("srv (x)"), "srv (x) (1)");

    // Three sessions of "srv" and two of "srv (x)". The session at index 4, opened last, still
    // reports the entry it came from, and a new session starts at the server's root "/".
    ASSERT_EQ(engine.GetInt(RAVLIN_KIND_SESSION, 0, RAVLIN_PROP_COUNT), 5);
    EXPECT_EQ(engine.GetString(RAVLIN_KIND_SESSION, 2, RAVLIN_SESSION_NAME), "srv (2)");
    EXPECT_EQ(engine.GetString(RAVLIN_KIND_SESSION, 4, RAVLIN_SESSION_SERVER_SETTING_NAME),
              "srv (x)");
    EXPECT_EQ(engine.GetString(RAVLIN_KIND_SESSION, 0, RAVLIN_SESSION_REMOTE_PATH), "/");

    // "*" logs off every session; with none left, a second "*" is still no error.
    EXPECT_EQ(engine.Do(RAVLIN_DO_LOGOFF, {std::string("*")}, 1).rc, 0);
    EXPECT_EQ(engine.GetInt(RAVLIN_KIND_SESSION, 0, RAVLIN_PROP_COUNT), 0);
    EXPECT_EQ(engine.Do(RAVLIN_DO_LOGOFF, {std::string("*")}, 1).rc, 0);
}

// Three ways a logon fails before any session exists: an unknown entry name, an entry whose
// download folder is empty, and a login the server rejects.
TEST_F(SessionTest, LogonFailuresLeaveNoSession) {
    Engine engine;
    auto noFolder = EntryFor(*_server, "nofolder");
    auto badPassword = EntryFor(*_server, "badpass");
    badPassword.password = "wrong";
    engine.SetServers({noFolder, badPassword});
    // Only entry 0 ("nofolder") loses its download folder; "badpass" keeps the default and so
    // fails later, at the server.
    engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_DOWNLOAD_FOLDER, "");

    const struct {
        std::string entry;
        std::string error;  // exact text, or a prefix when it ends with "*"
    } cases[] = {
        {"abc", "invalid server setting name: \"abc\""},
        {"nofolder", "download folder is not a valid folder path"},
        {"badpass", "ftp: *"},
    };
    for (const auto& c : cases) {
        auto r = engine.Do(RAVLIN_DO_LOGON, {c.entry}, 2);
        EXPECT_EQ(r.rc, -1) << c.entry;
        // The server's rejection text varies, so "ftp: *" checks only the prefix "ftp: "; the
        // other cases must match the whole error exactly.
        if (c.error.ends_with('*'))
            EXPECT_TRUE(r.error.starts_with(c.error.substr(0, c.error.size() - 1))) << r.error;
        else
            EXPECT_EQ(r.error, c.error);
    }
    // Each failed logon, including the one refused by the server, leaves nothing in the session
    // list.
    EXPECT_EQ(engine.GetInt(RAVLIN_KIND_SESSION, 0, RAVLIN_PROP_COUNT), 0);

    // Every method that takes a session name gives the same error text for a name that no session
    // has.
    for (int64_t method : {RAVLIN_DO_LIST, RAVLIN_DO_LOGOFF, RAVLIN_DO_IS_IDLE}) {
        auto r = engine.Do(method, {std::string("nope")}, 2);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.error, "invalid session name");
    }
}

// Four threads log on to one entry at the same moment; numbering must not let two of them pick the
// same free number.
TEST_F(SessionTest, ParallelLogonsToOneEntryNeverShareAName) {
    Engine engine;
    engine.SetServers({EntryFor(*_server, "srv")});
    std::vector<std::string> names(4);
    {
        std::vector<std::jthread> threads;
        // Each lambda writes only the element it was handed, so the threads never write to the
        // same string.
        for (auto& name : names)
            threads.emplace_back([&] { name = engine.Logon("srv"); });
    }
    // A set drops duplicates, so equality with four distinct names proves that no name was handed
    // out twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"srv", "srv (1)", "srv (2)", "srv (3)"}));
}

// Lines of a listing text, each checked for its final "\r\n".
std::vector<std::string> Lines(const std::string& text) {
    // Splits at each CR LF and drops the separators. Text after the last CR LF is not returned,
    // and the check below fails on it. Example: "a\r\nb" gives {"a"} and stops at 3 of 4
    // characters. An empty text gives no lines and passes.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
    return lines;
}

// MLSD (pyftpdlib) and LIST (vsftpd has no MLST) give the same lines.
TEST(SessionListing, ListingTextAndDirectoryChangesOnEveryServer) {
    for (const char* name : {"pyftpdlib", "vsftpd"}) {
        SCOPED_TRACE(name);
        auto* found = SharedServer(name);
        if (!found)
            continue;  // not available here
        auto& server = *found;
        // The test works in its own subfolder of the server's home, removed first so that earlier
        // runs leave nothing in the listing.
        const std::string home = server.info().homeDir + "/listing";
        std::filesystem::remove_all(home);
        WriteFile(home + "/a.txt", 12, 1);
        std::filesystem::create_directories(home + "/docs");
        // 2023-01-12 10:00:00 UTC
        utimbuf times{1673517600, 1673517600};
        ::utime((home + "/a.txt").c_str(), &times);
        (void)::chown(home.c_str(), server.info().homeUid, server.info().homeGid);
        (void)::chown((home + "/docs").c_str(), server.info().homeUid, server.info().homeGid);

        Engine engine;
        engine.SetServers({EntryFor(server, "srv")});
        const std::string session = engine.Logon("srv");

        // Changing to a missing folder fails and leaves the session where it was, at "/".
        auto bad = engine.Do(RAVLIN_DO_CHANGE_DIR, {session, std::string("/listing/nope")}, 2);
        EXPECT_EQ(bad.rc, -1);
        EXPECT_EQ(engine.GetString(RAVLIN_KIND_SESSION, 0, RAVLIN_SESSION_REMOTE_PATH), "/");
        EXPECT_TRUE(engine.Reconnects().empty()) << "a refusal is no network failure";

        ASSERT_EQ(engine.Do(RAVLIN_DO_CHANGE_DIR, {session, std::string("/listing")}, 2).rc, 0);
        EXPECT_EQ(engine.GetString(RAVLIN_KIND_SESSION, 0, RAVLIN_SESSION_REMOTE_PATH), "/listing");
        // Sorting removes the server's own order; "a.txt" sorts before "docs", which fixes their
        // indexes.
        auto lines = Lines(engine.List(session));
        std::sort(lines.begin(), lines.end());
        ASSERT_EQ(lines.size(), 2u);
        // Each line is name;folder flag;size;date. MLSD gives pyftpdlib's time to the second. The
        // time in vsftpd's LIST line is not checked, because for a file of an earlier year that
        // format carries the year instead of the time.
        if (std::string(name) == "pyftpdlib") {
            EXPECT_EQ(lines[0], "a.txt;false;12;2023/01/12 10:00:00");
        } else {
            EXPECT_TRUE(lines[0].starts_with("a.txt;false;12;2023/01/12 ")) << lines[0];
        }
        // A folder's size and date depend on the server, so only its name and folder flag are
        // checked.
        EXPECT_TRUE(lines[1].starts_with("docs;true;")) << lines[1];

        // MKDIR and RENAME take absolute remote paths. The results are checked on the local disk,
        // not through another listing.
        ASSERT_EQ(engine.Do(RAVLIN_DO_MKDIR, {session, std::string("/listing/docs/new")}, 2).rc, 0);
        ASSERT_EQ(
            engine
                .Do(RAVLIN_DO_RENAME,
                    {session, std::string("/listing/a.txt"), std::string("/listing/b.txt")}, 3)
                .rc,
            0);
        EXPECT_TRUE(std::filesystem::is_directory(home + "/docs/new"));
        EXPECT_TRUE(std::filesystem::exists(home + "/b.txt"));

        // An empty folder lists as an empty text, with not even a CR LF.
        ASSERT_EQ(
            engine.Do(RAVLIN_DO_CHANGE_DIR, {session, std::string("/listing/docs/new")}, 2).rc, 0);
        EXPECT_EQ(engine.List(session), "");
    }
}

// Links carry a fifth field, on a LIST server and on an MLSD one.
TEST(SessionListing, LinksAreMarked) {
    // vsftpd is read with LIST. pure-ftpd answers MLSD, so both ways of spotting a link are
    // covered.
    for (const char* name : {"vsftpd", "pure-ftpd"}) {
        SCOPED_TRACE(name);
        auto* found = SharedServer(name);
        if (!found)
            continue;  // not available here
        auto& server = *found;
        const std::string home = server.info().homeDir + "/links";
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home + "/docs");
        // The link's target is relative, "docs", so it resolves inside the listed folder.
        std::filesystem::create_directory_symlink("docs", home + "/ln");
        Engine engine;
        engine.SetServers({EntryFor(server, "srv")});
        const std::string session = engine.Logon("srv");
        ASSERT_EQ(engine.Do(RAVLIN_DO_CHANGE_DIR, {session, std::string("/links")}, 2).rc, 0);
        const std::string text = engine.List(session);
        bool link = false;
        for (const auto& line : Lines(text)) {
            // Semicolons separate fields: three make the usual four fields, and four make five,
            // the last being "link".
            const auto fields = std::count(line.begin(), line.end(), ';');
            if (line.starts_with("ln;")) {
                link = line.ends_with(";link");
                EXPECT_EQ(fields, 4) << line;
            } else {
                EXPECT_EQ(fields, 3) << line;
            }
        }
        EXPECT_TRUE(link) << text;
        // Changing into the link must reach the folder it points to. The folder is then removed,
        // so later runs start clean.
        ASSERT_EQ(engine.Do(RAVLIN_DO_CHANGE_DIR, {session, std::string("/links/ln")}, 2).rc, 0)
            << "a link to a folder opens";
        std::filesystem::remove_all(home);
    }
}

// A name holding a CR (or LF or NUL) would break the listing text: it is left out and logged.
TEST(SessionListing, NamesTheTextCannotCarryAreLeftOut) {
    // The first name holds a raw CR between "a" and "b", which would split its line in the listing
    // text; the second name is ordinary.
    ListingServer fake({"type=file;size=1;modify=20230112100000; a\rb",
                        "type=file;size=1;modify=20230112100000; ok"});
    ASSERT_GT(fake.port(), 0);
    Engine engine;
    // Aggregate initialisation fills Engine::Server's fields in declaration order: name, host,
    // port, user and password, then an empty string and 1.
    engine.SetServers({{"odd", "127.0.0.1", fake.port(), "tester", "secret", "", 1}});
    const std::string session = engine.Logon("odd");
    // Only the "ok" entry reaches the text, still ended with CR LF.
    EXPECT_EQ(engine.List(session), "ok;false;1;2023/01/12 10:00:00\r\n");
    std::string logged;
    for (const auto& e : engine.Logs())
        logged += e.line;
    // The log shows the refused name quoted, with its CR written as the two characters backslash
    // and r.
    EXPECT_NE(logged.find("\"a\\rb\""), std::string::npos) << logged;
}

// FEAT is optional: a server that refuses it is listed with LIST, and its "total" line and a
// link come out right.
TEST(SessionListing, AServerWithoutFeatIsListedWithList) {
    // A LIST in the unix ls format: the "total" line is not an entry, and the link line names "bin
    // -> usr/bin".
    ListingServer fake({"total 8", "-rw-r--r--   1 ftp  ftp      3 Jan 12  2023 f.txt",
                        "lrwxrwxrwx   1 ftp  ftp      4 Jan 12  2023 bin -> usr/bin"},
                       "no-feat");
    ASSERT_GT(fake.port(), 0);
    Engine engine;
    engine.SetServers({{"old", "127.0.0.1", fake.port(), "tester", "secret", "", 1}});
    const std::string session = engine.Logon("old");
    // A date with a year and no time comes out as midnight. The link keeps only its own name, its
    // folder flag is false and it gains the fifth field.
    EXPECT_EQ(engine.List(session),
              "f.txt;false;3;2023/01/12 00:00:00\r\nbin;false;4;2023/01/12 00:00:00;link\r\n");
}

// Log events follow the level in force when they are made. The session's file follows its logger's
// own level.
TEST_F(SessionTest, LogEventsFollowTheCurrentLevelAndFilesGoToTheSessionFolder) {
    Engine engine;
    engine.SetServers({EntryFor(*_server, "srv")});
    const TempDir logDir("ravlin-logs");
    const std::string folder = logDir.path();
    engine.SetString(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_FOLDER, folder);
    // Level 3 is set before the logon, and the file below keeps a level-3 line written after the
    // level drops, so the session's logger holds on to the level in force at logon.
    engine.SetInt(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, 3);
    const std::string session = engine.Logon("srv");

    // With the level lowered to 2, a level-3 line written through RAVLIN_DO_LOG must not show up
    // among the events.
    engine.SetInt(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, 2);
    // The arguments are the session, the line's level and its text.
    ASSERT_EQ(engine.Do(RAVLIN_DO_LOG, {session, int64_t{3}, std::string("quiet line")}, 3).rc, 0);
    engine.SetInt(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, 3);
    ASSERT_EQ(engine.Do(RAVLIN_DO_LOG, {session, int64_t{3}, std::string("loud line")}, 3).rc, 0);

    bool quiet = false, loud = false;
    for (const auto& e : engine.Logs()) {
        // Every event is tagged with the session's name, both in its field and in the "[srv]["
        // prefix of its line.
        EXPECT_EQ(e.session, "srv");
        EXPECT_TRUE(e.line.starts_with("[srv][")) << e.line;
        EXPECT_TRUE(e.line.ends_with("\n"));
        quiet = quiet || e.line.find("quiet line") != std::string::npos;
        loud = loud || e.line.find("loud line") != std::string::npos;
    }
    EXPECT_FALSE(quiet);
    EXPECT_TRUE(loud);

    // The file keeps both: the session's logger writes what its own level lets through.
    std::string files;
    // The session's files sit in a subfolder named after the session; all of them are joined, so
    // the check does not depend on how they are split.
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/srv"))
        files += ReadFile(entry.path().string());
    EXPECT_NE(files.find("quiet line"), std::string::npos);
    EXPECT_NE(files.find("loud line"), std::string::npos);
    EXPECT_NE(files.find("Log on"), std::string::npos);
}

// With no session at all, IS_IDLE accepts an empty name and reports idle (1 in values[1]), and the
// speed text gives two zero rates separated by a comma.
TEST_F(SessionTest, IdleAndSpeedWithNothingRunning) {
    Engine engine;
    auto idle = engine.Do(RAVLIN_DO_IS_IDLE, {std::string("")}, 2);
    EXPECT_EQ(idle.rc, 0);
    EXPECT_EQ(idle.values[1], 1);
    auto speed = engine.Do(RAVLIN_DO_CURRENT_SPEED, {}, 1);
    EXPECT_EQ(speed.rc, 0);
    EXPECT_EQ(speed.strings[0], "0.00 B/s,0.00 B/s");
}

// What the user allows for one logon reaches that session's connections only: the saved
// entry stays as it was, so a later logon without the consent is refused again.
TEST(LogonConsentTest, ConsentHoldsForItsSessionAndNeverReachesTheEntry) {
    // Unsets SSL_CERT_FILE for the whole test so that nothing trusts the server's certificate
    // through the environment. It is restored on scope exit only if it was set before.
    struct NoTrustStore {
        std::optional<std::string> old;
        NoTrustStore() {
            if (const char* value = std::getenv("SSL_CERT_FILE"))
                old = value;
            ::unsetenv("SSL_CERT_FILE");
        }
        ~NoTrustStore() {
            if (old)
                ::setenv("SSL_CERT_FILE", old->c_str(), 1);
        }
    } noTrustStore;

    {
        SCOPED_TRACE("a certificate trusted once");
        auto& server = FtpServerProcess::shared("pyftpdlib", "explicit");
        TARNWICK_REQUIRE_FTP_SERVER(server);
        Engine engine;
        engine.SetServers({EntryFor(server, "srv")});
        // With SSL mode 2 on entry 0, the first logon is refused because the certificate is not
        // trusted.
        engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_SSL_MODE, 2);
        auto refused = engine.Do(RAVLIN_DO_LOGON, {std::string("srv")}, 2);
        ASSERT_EQ(refused.rc, -1);
        ASSERT_TRUE(refused.error.starts_with(RAVLIN_CERT_NOT_TRUSTED_PREFIX)) << refused.error;
        // The error is the prefix followed by a JSON description of the certificate. With no
        // callback and exceptions turned off, bad JSON gives a discarded value, so the check below
        // fails instead of throwing.
        const auto cert = nlohmann::json::parse(
            refused.error.substr(std::string(RAVLIN_CERT_NOT_TRUSTED_PREFIX).size()), nullptr,
            false);
        ASSERT_TRUE(cert.is_object()) << refused.error;
        const std::string sha256 = cert.value("sha256", "");
        // Sixty-four characters is the length of a SHA-256 digest written in hex.
        ASSERT_EQ(sha256.size(), 64u);

        // The one-time pin goes to the engine object directly, and the saved entry's pinned
        // fingerprint stays empty.
        auto session = engine.object()->DoLogon("srv", {.trustedSha256Once = sha256});
        ASSERT_TRUE(session) << session.error().text();
        EXPECT_EQ(engine.GetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_TRUSTED_CERT_SHA256), "");
        // A download runs on a task connection of its own, which must trust the pin too.
        const std::string home = server.info().homeDir;
        // The download below runs on a task connection, not on the session's, so the pin must also
        // reach connections opened after the logon.
        WriteFile(home + "/consent.bin", 100000, 3);
        const TempDir local("ravlin-consent");
        auto down = engine.RunTask(
            RAVLIN_DO_DOWNLOAD_ASYNC,
            {session.value(), int64_t{0}, local.file("consent.bin"), std::string("/consent.bin")});
        EXPECT_EQ(down.error, "");
        // Comparing inside EXPECT_TRUE keeps a failure from printing both 100000-byte contents.
        EXPECT_TRUE(ReadFile(local.file("consent.bin")) == ReadFile(home + "/consent.bin"));
        std::filesystem::remove(home + "/consent.bin");

        // A fresh logon without the pin is refused with the same prefix, so the pin was never
        // saved to the entry.
        auto again = engine.Do(RAVLIN_DO_LOGON, {std::string("srv")}, 2);
        EXPECT_EQ(again.rc, -1);
        EXPECT_TRUE(again.error.starts_with(RAVLIN_CERT_NOT_TRUSTED_PREFIX)) << again.error;
    }
    {
        SCOPED_TRACE("plain FTP allowed once");
        // Returning here still keeps the result of the certificate case above.
        auto* server = SharedServer("pyftpdlib");
        if (!server)
            return;
        Engine engine;
        engine.SetServers({EntryFor(*server, "srv")});
        // SSL mode 3 on a plain server is only accepted with allowPlainOnce, and only for this
        // logon: the saved "don't prompt" flag stays 0 and the next logon is refused again.
        engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_SSL_MODE, 3);
        auto session = engine.object()->DoLogon("srv", {.allowPlainOnce = true});
        ASSERT_TRUE(session) << session.error().text();
        EXPECT_EQ(engine.Do(RAVLIN_DO_LIST, {session.value()}, 2).rc, 0);
        EXPECT_EQ(
            engine.GetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_DONT_PROMPT_INSECURE_CONNECTION), 0);
        auto again = engine.Do(RAVLIN_DO_LOGON, {std::string("srv")}, 2);
        EXPECT_EQ(again.rc, -1);
        EXPECT_TRUE(again.error.starts_with(RAVLIN_TLS_NOT_OFFERED_PREFIX)) << again.error;
    }
}

// The control connection closed in order (no 421) while the reply to MKD was due: the
// session reconnects and the operation runs again on the new connection.
TEST(ControlCloseTest, ControlConnectionClosedInOrderIsReconnected) {
    using Step = myftp::testing::FakeFtpServer::Step;
    // Each step names the command the server expects and the reply it gives; an empty command
    // stands for the greeting sent on connect.
    const std::vector<Step> logon{{"", "220 hi\r\n"},
                                  {"USER", "331 password please\r\n"},
                                  {"PASS", "230 logged in\r\n"},
                                  {"FEAT", "211 no features\r\n"},
                                  {"TYPE I", "200 binary\r\n"}};
    // The first connection closes its control connection when MKD arrives and sends no reply. The
    // second one answers MKD and then QUIT.
    auto first = logon;
    first.emplace_back("MKD /new", "");
    first.back().closeControl = true;
    auto second = logon;
    second.emplace_back("MKD /new", "257 \"/new\" created\r\n");
    second.emplace_back("QUIT", "221 bye\r\n");
    // The server takes its scripts in order, one for each incoming connection.
    auto server = myftp::testing::FakeFtpServer::Connections({first, second});

    Engine engine;
    Engine::Server entry;
    entry.name = "fake";
    entry.host = "127.0.0.1";
    entry.port = server->port();
    entry.user = "u";
    entry.password = "p";
    engine.SetServers({entry});
    const std::string session = engine.Logon("fake");
    auto made = engine.Do(RAVLIN_DO_MKDIR, {session, std::string("/new")}, 2);
    EXPECT_EQ(made.rc, 0) << made.error;
    const auto reconnects = engine.Reconnects();
    ASSERT_FALSE(reconnects.empty());
    EXPECT_TRUE(reconnects.back().succeeded);
    const auto received = server->Received();
    // MKD reached the server once on each connection, so the operation really did run again after
    // the reconnect.
    EXPECT_EQ(std::count(received.begin(), received.end(), "MKD /new"), 2);
}

// A server that drops connections idle for two seconds: with keep-alive the session and the
// task workers stay connected through four idle seconds; without, the runner must reconnect.
TEST(KeepAliveTest, IdleConnectionsStayUpOnlyWithKeepAlive) {
    ::setenv("TARNWICK_FTP_IDLE_TIMEOUT", "2", 1);
    // The idle time-out variable is set only while this server starts, so servers started later
    // keep their own time-out.
    auto server = FtpServerProcess::start("proftpd", "plain");
    ::unsetenv("TARNWICK_FTP_IDLE_TIMEOUT");
    TARNWICK_REQUIRE_FTP_SERVER(*server);
    WriteFile(server->info().homeDir + "/k/f", 1000, 31);

    // The same steps run twice, first with keep-alive on and then off, each time on a new engine.
    for (const int64_t keepAlive : {int64_t{1}, int64_t{0}}) {
        SCOPED_TRACE("KeepAlive " + std::to_string(keepAlive));
        Engine engine;
        engine.SetServers({EntryFor(*server, "idle")});
        engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_KEEP_ALIVE, keepAlive);
        // Level 3 is what puts the "Command:" lines into the log, and the counts below depend on
        // them.
        engine.SetInt(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, 3);
        const std::string session = engine.Logon("idle");
        // A file: its one worker is the task connection that must stay up.
        const TempDir scratch("ravlin-idle");
        // A file task uses one worker; its connection then stays idle through the sleep below.
        auto first =
            engine.RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                           {session, int64_t{0}, scratch.path() + "/f", std::string("/k/f")});
        EXPECT_EQ(first.error, "");

        // Waits for the server's idle time-out to pass twice; nothing here can signal it.
        engine.ClearEvents();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        auto listed = engine.Do(RAVLIN_DO_LIST, {session}, 2);
        EXPECT_EQ(listed.rc, 0) << listed.error;
        int workerNoops = 0, logons = 0;
        for (const auto& e : engine.Logs()) {
            // Lines tagged "][Ftp_0x" come from task connections. In the sum below, && binds
            // tighter than ?:, so a NOOP only counts when it comes from such a connection.
            const bool worker = e.line.find("][Ftp_0x") != std::string::npos;
            workerNoops += worker && e.line.find("Command: NOOP") != std::string::npos ? 1 : 0;
            // Any USER after the events were cleared means some connection had to log on again.
            logons += e.line.find("Command: USER") != std::string::npos ? 1 : 0;
        }
        if (keepAlive > 0) {
            EXPECT_EQ(logons, 0) << "nothing was dropped";
            EXPECT_GT(workerNoops, 0) << "idle task connections are kept alive too";
            EXPECT_TRUE(engine.Reconnects().empty());
        } else {
            EXPECT_GT(logons, 0) << "the dropped session logged on again";
            EXPECT_EQ(workerNoops, 0);
            EXPECT_FALSE(engine.Reconnects().empty()) << "the server's 421 is a closed connection";
        }
    }
}

// A session through each kind of proxy: the control connection and every passive data
// connection (the session's and the task workers') go through it.
TEST(ProxySessionTest, LogonListAndTransfersThroughEachProxy) {
    // One pyftpdlib server is reached through each proxy in turn. A 300 KiB file makes the passive
    // data connections carry real data both ways.
    auto& server = FtpServerProcess::shared("pyftpdlib", "plain");
    TARNWICK_REQUIRE_FTP_SERVER(server);
    const std::string home = server.info().homeDir + "/proxied";
    std::filesystem::remove_all(home);
    WriteFile(home + "/down.bin", 300 * 1024, 41);

    // The three daemons are started once and shared by the cases; dante serves both SOCKS5 without
    // a login and SOCKS4.
    auto microsocks = mynet::testing::StartMicrosocks("puser", "ppass");
    auto dante = mynet::testing::StartDante();
    auto tinyproxy = mynet::testing::StartTinyproxy("huser", "hpass");
    const struct {
        const char* what;
        // A reference member binds to the daemons above, which outlive the cases array.
        const mynet::testing::ProxyDaemon& daemon;
        std::string type, user, password;
    } cases[] = {
        {"SOCKS5 with a login (microsocks)", microsocks, "socks5", "puser", "ppass"},
        {"SOCKS5 without a login (dante)", dante, "socks5", "", ""},
        {"SOCKS4 (dante)", dante, "socks4", "", ""},
        {"HTTP CONNECT with a login (tinyproxy)", tinyproxy, "http", "huser", "hpass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A proxy that did not start counts as a failure and is not skipped.
        if (!c.daemon.ok()) {
            ADD_FAILURE() << "the proxy did not start";
            continue;
        }
        Engine engine;
        auto entry = EntryFor(server, "via");
        // The entry allows two connections, so transfers run on task connections apart from the
        // session's own.
        entry.maxConn = 2;
        engine.SetServers({entry});
        engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_USE_PROXY, 1);
        engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_HOST, "127.0.0.1");
        engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_PORT, c.daemon.port);
        engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_USER, c.user);
        engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_PASSWORD, c.password);
        engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_TYPE, c.type);
        engine.SetInt(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, 3);
        const std::string session = engine.Logon("via");
        ASSERT_EQ(engine.Do(RAVLIN_DO_CHANGE_DIR, {session, std::string("/proxied")}, 2).rc, 0);
        EXPECT_NE(engine.List(session).find("down.bin"), std::string::npos);

        const TempDir localDir("ravlin-proxied");
        const std::string local = localDir.path();
        auto down = engine.RunTask(
            RAVLIN_DO_DOWNLOAD_ASYNC,
            {session, int64_t{0}, local + "/down.bin", std::string("/proxied/down.bin")});
        EXPECT_EQ(down.error, "");
        EXPECT_TRUE(ReadFile(local + "/down.bin") == ReadFile(home + "/down.bin"));
        // Each upload gets a name with the proxy type in it, so a case never reads another case's
        // upload.
        auto up = engine.RunTask(RAVLIN_DO_UPLOAD_ASYNC, {session, int64_t{0}, local + "/down.bin",
                                                          std::string("/proxied/up-") + c.type});
        EXPECT_EQ(up.error, "");
        EXPECT_TRUE(ReadFile(home + "/up-" + c.type) == ReadFile(home + "/down.bin"));
        bool viaProxy = false;
        for (const auto& e : engine.Logs())
            viaProxy = viaProxy || e.line.find(std::to_string(c.daemon.port)) != std::string::npos;
        EXPECT_TRUE(viaProxy) << "the log names the proxy";
    }

    // A wrong password, and active mode, fail the logon with a clear error.
    Engine engine;
    // A new engine with no session tests the refusals against microsocks, the only proxy here that
    // asks for a login.
    engine.SetServers({EntryFor(server, "via")});
    engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_USE_PROXY, 1);
    engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_HOST, "127.0.0.1");
    engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_PORT, microsocks.port);
    engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_USER, "puser");
    engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_PASSWORD, "wrong");
    auto refused = engine.Do(RAVLIN_DO_LOGON, {std::string("via")}, 2);
    EXPECT_EQ(refused.rc, -1);
    EXPECT_NE(refused.error.find("is not accepted"), std::string::npos) << refused.error;
    // The right password is set back, so only active mode is left to fail the second logon.
    engine.SetString(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_PROXY_PASSWORD, "ppass");
    engine.SetInt(RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_ACTIVE_MODE, 1);
    auto active = engine.Do(RAVLIN_DO_LOGON, {std::string("via")}, 2);
    EXPECT_EQ(active.rc, -1);
    EXPECT_NE(active.error.find("active mode"), std::string::npos) << active.error;
    // The proxied folder is removed because the server is shared with later tests.
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace ravlin::testing
