// Each transferred file checked against the server's copy, through the exported functions:
// by SHA-256 with a real server that computes hashes (proftpd with mod_digest), by size with
// servers that do not, a resumed transfer included; the setting that turns it off; and a
// scripted server whose hash does not match, for the failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "EngineHarness.h"
#include "FakeFtpServer.h"
#include "FtpServerFixture.h"
#include "myutils/Hash.h"
#include "ravlin/Ravlin.h"

namespace ravlin::testing {
namespace {

namespace fs = std::filesystem;
using myftp::testing::FakeFtpServer;
using myftp::testing::FtpServerProcess;
using Step = FakeFtpServer::Step;

// Returns the lowercase-or-upper hex digest the Hasher produces for data; used to build the
// expected hash of the local file in the mismatch cases.
std::string Sha256(const std::string& data) {
    myutils::Hasher hasher(myutils::HashAlgorithm::kSha256);
    hasher.Update(data);
    return hasher.HexDigest();
}

Engine::Server Entry(const std::string& host, int port, const std::string& user,
                     const std::string& password, int64_t maxConn = 2) {
    // maxConn defaults to 2; the mismatch test passes 1.
    Engine::Server entry;
    entry.name = "srv";
    entry.host = host;
    entry.port = port;
    entry.user = user;
    entry.password = password;
    entry.maxConn = maxConn;
    return entry;
}

// The commands the engine sent that ask a server for a hash, as its log shows them.
std::vector<std::string> HashCommandsSent(Engine& engine) {
    std::vector<std::string> sent;
    for (const auto& e : engine.Logs()) {
        // Only lines carrying "Command: " are looked at; other log lines are skipped.
        const size_t at = e.line.find("Command: ");
        if (at == std::string::npos)
            continue;
        // The command is the text after the nine characters of "Command: " up to the first CR or
        // LF; for "Command: HASH /v/f 1\r\n" it is "HASH /v/f 1". Without a line end,
        // find_first_of gives npos and substr takes the rest of the line.
        const std::string command =
            e.line.substr(at + 9, e.line.find_first_of("\r\n", at) - at - 9);
        // Each verb must be followed by a space, so a command is matched as a whole word; the
        // break keeps a command from being added twice.
        for (const char* verb : {"HASH", "OPTS HASH", "XSHA256", "XSHA1", "XMD5", "XCRC"}) {
            if (command.starts_with(std::string(verb) + " ")) {
                sent.push_back(command);
                break;
            }
        }
    }
    return sent;
}

void WriteText(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

class VerificationTest : public ::testing::Test {
  protected:
    // An engine logged on to server, with verification left at its default unless told.
    std::string LogOn(Engine& engine, const FtpServerProcess& server, int port = 0,
                      std::optional<bool> verify = std::nullopt) {
        // A port of 0 means the server's own port; another port routes the engine through
        // something else, such as the relay.
        const auto& info = server.info();
        engine.SetServers({Entry(info.host, port ? port : info.port, info.user, info.password)});
        // With no verify value the engine keeps its default, which the tests expect to be on.
        if (verify)
            engine.SetInt(RAVLIN_KIND_APP, 0, RAVLIN_APP_VERIFY_TRANSFERS, *verify ? 1 : 0);
        return engine.Logon("srv");
    }
};

TEST_F(VerificationTest, FilesOfEverySizeAreCheckedBySha256WhenTheServerHashes) {
    auto& server = FtpServerProcess::shared("proftpd", "plain");
    TARNWICK_REQUIRE_FTP_SERVER(server);
    Engine engine;
    // Verification is on (1) in a new engine before any setting is made.
    EXPECT_EQ(engine.GetInt(RAVLIN_KIND_APP, 0, RAVLIN_APP_VERIFY_TRANSFERS), 1);
    const std::string session = LogOn(engine, server);
    const TempDir local("verify-sizes");
    const std::string home = server.info().homeDir;
    fs::create_directories(home + "/v");
    // The sizes are an empty file, one byte, and 3 MiB + 7 bytes, so the check covers the empty
    // hash and a multi-piece transfer.
    for (size_t size : {size_t{0}, size_t{1}, size_t{3} * 1024 * 1024 + 7}) {
        SCOPED_TRACE(size);
        // The name holds a space, and the HASH check below expects "HASH /v/f 1", that is, the
        // path sent with its space as is.
        const std::string name = "f " + std::to_string(size);  // a name with a space
        WriteFile(local.file(name), size, static_cast<unsigned>(size) + 1);
        auto up = engine.RunTask(RAVLIN_DO_UPLOAD_ASYNC,
                                 {session, int64_t{0}, local.file(name), "/v/" + name});
        EXPECT_EQ(up.error, "");
        EXPECT_EQ(up.verification, "SHA-256");
        EXPECT_TRUE(ReadFile(home + "/v/" + name) == ReadFile(local.file(name)));

        const std::string back = local.file("back " + name);
        auto down =
            engine.RunTask(RAVLIN_DO_DOWNLOAD_ASYNC, {session, int64_t{0}, back, "/v/" + name});
        EXPECT_EQ(down.error, "");
        EXPECT_EQ(down.verification, "SHA-256");
        EXPECT_TRUE(ReadFile(back) == ReadFile(local.file(name)));
    }
    // A folder: every file was checked the same way.
    auto folder = engine.RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                 {session, int64_t{1}, local.file("tree"), std::string("/v")});
    EXPECT_EQ(folder.error, "");
    EXPECT_EQ(folder.verification, "SHA-256");
    const auto sent = HashCommandsSent(engine);
    // OPTS HASH SHA-256 selects the algorithm before the HASH commands are sent.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "OPTS HASH SHA-256"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "HASH /v/f 1"), sent.end());
}

TEST_F(VerificationTest, ATransferCutMidFileIsResumedAndStillVerifiedWhole) {
    auto& server = FtpServerProcess::shared("proftpd", "plain");
    TARNWICK_REQUIRE_FTP_SERVER(server);
    const auto& info = server.info();
    // The relay sits between the engine and proftpd; the logon below uses its port so that every
    // data connection passes through it.
    Relay relay(info.host, info.port);
    Engine engine;
    engine.object()->SetClock(std::make_shared<SkippingClock>());
    engine.SetInt(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, 3);
    const std::string session = LogOn(engine, server, relay.port());
    const TempDir local("verify-resume");
    fs::create_directories(info.homeDir + "/r");
    // Each direction moves a 6 MiB file (6 << 20), far past the 1 MiB after which the relay cuts.
    WriteFile(info.homeDir + "/r/down.bin", 6u << 20, 41);
    WriteFile(local.file("up.bin"), 6u << 20, 42);
    // source and target name the original and the copy for each direction, so the byte comparison
    // works for both download and upload.
    const struct {
        int64_t method;
        std::string localFile, remoteFile, source, target;
    } cases[] = {
        {RAVLIN_DO_DOWNLOAD_ASYNC, local.file("down.bin"), "/r/down.bin",
         info.homeDir + "/r/down.bin", local.file("down.bin")},
        {RAVLIN_DO_UPLOAD_ASYNC, local.file("up.bin"), "/r/up.bin", local.file("up.bin"),
         info.homeDir + "/r/up.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remoteFile);
        // The events are cleared so the REST search sees only this case's log lines.
        engine.ClearEvents();
        const int cutsBefore = relay.Cuts();
        // The relay is armed to cut one data connection after 1 MiB; the check on Cuts() expects
        // exactly one cut per case.
        relay.CutDataAfter(1024 * 1024);
        auto end = engine.RunTask(c.method, {session, int64_t{0}, c.localFile, c.remoteFile});
        EXPECT_EQ(end.error, "");
        EXPECT_EQ(relay.Cuts(), cutsBefore + 1);
        // Although the file arrived in two parts, the verification still reports SHA-256, which
        // covers the whole file.
        EXPECT_EQ(end.verification, "SHA-256");
        bool resumed = false;
        for (const auto& e : engine.Logs())
            resumed = resumed || e.line.find("Command: REST ") != std::string::npos;
        EXPECT_TRUE(resumed) << "the second attempt continued where the first stopped";
        EXPECT_TRUE(ReadFile(c.source) == ReadFile(c.target)) << "byte for byte";
    }
}

TEST_F(VerificationTest, ServersWithoutHashCommandsAreCheckedBySize) {
    for (const char* name : {"pyftpdlib", "vsftpd"}) {
        SCOPED_TRACE(name);
        auto& server = FtpServerProcess::shared(name, "plain");
        // A server that is not installed is skipped silently; one that is installed but failed to
        // start counts as a failure, with its reason.
        if (!server.running()) {
            if (!server.unavailable())
                ADD_FAILURE() << server.problem();
            continue;
        }
        Engine engine;
        const std::string session = LogOn(engine, server);
        const TempDir local("verify-size");
        WriteFile(local.file("s.bin"), 200000, 7);
        // Each server gets its own remote file name.
        const std::string remote = std::string("/size-") + name + ".bin";
        auto up = engine.RunTask(RAVLIN_DO_UPLOAD_ASYNC,
                                 {session, int64_t{0}, local.file("s.bin"), remote});
        EXPECT_EQ(up.error, "");
        // These servers offer no hash command, so the check falls back to comparing sizes.
        EXPECT_EQ(up.verification, "size");
        auto down = engine.RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                   {session, int64_t{0}, local.file("back.bin"), remote});
        EXPECT_EQ(down.error, "");
        EXPECT_EQ(down.verification, "size");
        EXPECT_TRUE(ReadFile(local.file("back.bin")) == ReadFile(local.file("s.bin")));
        // No hash command at all was sent to these servers.
        EXPECT_TRUE(HashCommandsSent(engine).empty());
    }
}

TEST_F(VerificationTest, TurnedOffNothingIsHashedAskedOrShown) {
    auto& server = FtpServerProcess::shared("proftpd", "plain");
    TARNWICK_REQUIRE_FTP_SERVER(server);
    Engine engine;
    // Verification is turned off through the fixture before logon.
    const std::string session = LogOn(engine, server, 0, false);
    EXPECT_EQ(engine.GetInt(RAVLIN_KIND_APP, 0, RAVLIN_APP_VERIFY_TRANSFERS), 0);
    const TempDir local("verify-off");
    WriteFile(local.file("o.bin"), 100000, 9);
    auto up = engine.RunTask(RAVLIN_DO_UPLOAD_ASYNC,
                             {session, int64_t{0}, local.file("o.bin"), std::string("/off.bin")});
    EXPECT_EQ(up.error, "");
    // When verification is off, the verification field is empty rather than "size" or "SHA-256".
    EXPECT_EQ(up.verification, "");
    // Each log line is checked, so even one SIZE sent after the upload fails the test.
    for (const auto& e : engine.Logs())
        EXPECT_EQ(e.line.find("Command: SIZE"), std::string::npos)
            << "an upload is not followed by a SIZE to check it";
    auto down = engine.RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                               {session, int64_t{0}, local.file("back"), std::string("/off.bin")});
    EXPECT_EQ(down.error, "");
    EXPECT_EQ(down.verification, "");
    EXPECT_TRUE(ReadFile(local.file("back")) == ReadFile(local.file("o.bin")));
    EXPECT_TRUE(HashCommandsSent(engine).empty());
}

TEST_F(VerificationTest, TheSettingIsSavedAndFilesWithoutItLoadWithItOn) {
    const TempDir dir("verify-setting");
    const std::string path = dir.file("FtpClient.json");
    Engine engine;
    // The setting is saved as off, so the file must record it as false.
    engine.SetInt(RAVLIN_KIND_APP, 0, RAVLIN_APP_VERIFY_TRANSFERS, 0);
    ASSERT_EQ(engine.Do(RAVLIN_DO_SAVE_SETTING, {path}, RAVLIN_DO_SAVE_SETTING_SLOT_COUNT).rc, 0);
    EXPECT_NE(ReadFile(path).find("\"VerifyTransfers\": false"), std::string::npos);
    // A fresh engine loads the file, so the 0 it reads comes from the file and not from leftover
    // state.
    Engine reloaded;
    ASSERT_EQ(reloaded.Do(RAVLIN_DO_LOAD_SETTING, {path}, RAVLIN_DO_LOAD_SETTING_SLOT_COUNT).rc, 0);
    EXPECT_EQ(reloaded.GetInt(RAVLIN_KIND_APP, 0, RAVLIN_APP_VERIFY_TRANSFERS), 0);
    // A file written before the setting existed.
    WriteText(path, "{\"Language\": \"English\", \"ReadTimeout\": 5}");
    // The engine that had the setting at 0 loads a file without the key and ends up at 1, so a
    // missing key sets the default and does not keep the earlier value.
    ASSERT_EQ(engine.Do(RAVLIN_DO_LOAD_SETTING, {path}, RAVLIN_DO_LOAD_SETTING_SLOT_COUNT).rc, 0);
    EXPECT_EQ(engine.GetInt(RAVLIN_KIND_APP, 0, RAVLIN_APP_VERIFY_TRANSFERS), 1);
}

// ---- a scripted server for what no real one does: answer with the wrong hash ----

std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step>& b) {
    // a is taken by value, so appending b leaves the caller's vectors as they were.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Step> SessionLogon(const std::string& features) {
    return {{"", "220 fake ready\r\n"},    {"USER", "331 password please\r\n"},
            {"PASS", "230 logged in\r\n"}, {"FEAT", "211-Features:\r\n" + features + "211 End\r\n"},
            {"TYPE I", "200 binary\r\n"},  {"QUIT", "221 bye\r\n"}};
}

std::vector<Step> WorkerLogon() {
    // The script for the transfer connection has no FEAT and no QUIT; the transfer steps of each
    // case are appended to it.
    return {{"", "220 fake ready\r\n"},
            {"USER", "331 password please\r\n"},
            {"PASS", "230 logged in\r\n"},
            {"TYPE I", "200 binary\r\n"}};
}

TEST_F(VerificationTest, AMismatchFailsTheFileAndLeavesTheTargetAsItWas) {
    // wrong has 64 characters, the length of a SHA-256 hex digest, but it is not the hash of
    // "abc".
    const std::string wrong(64, 'e');
    const std::string good = Sha256("abc");
    // The FEAT lines announce SIZE and a HASH command that lists SHA-256 among its algorithms.
    const std::string hashFeatures = " SIZE\r\n HASH SHA-1*;SHA-256;MD5\r\n";
    // A download is scripted as a SIZE reply, a passive data connection, and RETR sending data
    // followed by 226.
    const auto download = [](const std::string& data, const std::string& size) {
        return std::vector<Step>{{"SIZE", "213 " + size + "\r\n"},
                                 Step::Pasv(),
                                 Step("RETR", "150 go\r\n").WithData(data, true, "226 done\r\n")};
    };
    const std::vector<Step> upload{Step::Pasv(),
                                   Step("STOR", "150 go\r\n").ReceiveData("226 stored\r\n")};
    const std::vector<Step> wrongHash{
        {"OPTS HASH SHA-256", "200 SHA-256\r\n"},
        {"HASH /f", "213-Computing\r\n213 SHA-256 0-3 " + wrong + " /f\r\n"}};
    // Each case holds the method, the features the server announces, the worker script, and the
    // exact error expected.
    struct Case {
        const char* name;
        int64_t method;
        std::string features;
        std::vector<Step> worker;
        std::string error;
    } cases[] = {
        {"download, SHA-256", RAVLIN_DO_DOWNLOAD_ASYNC, hashFeatures,
         Concat(Concat(WorkerLogon(), download("abc", "3")), wrongHash),
         "verification failed: SHA-256 of /f is " + wrong + " on the server, " + good + " here"},
        {"upload, SHA-256", RAVLIN_DO_UPLOAD_ASYNC, hashFeatures,
         Concat(Concat(WorkerLogon(), upload), wrongHash),
         "verification failed: SHA-256 of /f is " + wrong + " on the server, " + good + " here"},
        // No hash command: the size the server announced is the check.
        {"download, size", RAVLIN_DO_DOWNLOAD_ASYNC, " SIZE\r\n",
         Concat(WorkerLogon(), download("abcd", "3")),
         "verification failed: size of /f is 3 on the server, 4 here"},
        {"upload, size", RAVLIN_DO_UPLOAD_ASYNC, " SIZE\r\n",
         Concat(Concat(WorkerLogon(), upload), {{"SIZE /f", "213 2\r\n"}}),
         "verification failed: size of /f is 2 on the server, 3 here"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake server answers two connections at once, one with the session script and one
        // with the case's worker script.
        auto server = FakeFtpServer::Concurrent({SessionLogon(c.features), c.worker});
        TempDir local("verify-mismatch");
        const std::string file = local.file("f");
        const bool isDownload = c.method == RAVLIN_DO_DOWNLOAD_ASYNC;
        // A download must leave the existing "the good old file" in place; an upload sends "abc",
        // whose hash is good.
        WriteText(file, isDownload ? "the good old file" : "abc");
        Engine engine;
        // maxConn 1 matches the single worker script the fake server has.
        engine.SetServers({Entry("127.0.0.1", server->port(), "u", "secret", 1)});
        const std::string session = engine.Logon("srv");
        auto end = engine.RunTask(c.method, {session, int64_t{0}, file, std::string("/f")});
        EXPECT_EQ(end.error, c.error);
        EXPECT_EQ(end.state, 3);
        // errorCause carries the quoted cause "verification-failed".
        EXPECT_NE(end.errorCause.find("\"verification-failed\""), std::string::npos)
            << end.errorCause;
        EXPECT_EQ(ReadFile(file), isDownload ? "the good old file" : "abc")
            << "the target is untouched";
        if (isDownload) {
            // After a failed download, neither the partial file nor its stamp file is left behind.
            EXPECT_FALSE(fs::exists(local.file(".f.part"))) << "the wrong data is gone";
            EXPECT_FALSE(fs::exists(local.file(".f.part.stamp")));
        }
        // The failure is the file's, not the network's: nothing is tried again.
        EXPECT_TRUE(engine.Reconnects().empty());
        EXPECT_TRUE(server->WaitDone());
    }
}

}  // namespace
}  // namespace ravlin::testing
