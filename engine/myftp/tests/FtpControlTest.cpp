// The FTP client against a scripted server: reply syntax, log-on variants, refusals and the
// abort path, which real servers cannot be made to produce on demand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FakeFtpServer.h"
#include "myftp/Ftp.h"
#include "mynet/MyLogger.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace {

using myftp::Ftp;
using myftp::testing::FakeFtpServer;
using Step = FakeFtpServer::Step;
using testsupport::TempDir;
namespace fs = std::filesystem;

const std::string kFeatures = "211-Features:\r\n MDTM\r\n SIZE\r\n REST STREAM\r\n211 End\r\n";

std::vector<Step> LogonSteps(const std::string& features = kFeatures) {
    return {{"", "220 fake ready\r\n"},
            {"USER", "331 password please\r\n"},
            {"PASS", "230 logged in\r\n"},
            {"FEAT", features},
            {"TYPE I", "200 binary\r\n"}};
}

std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::unique_ptr<Ftp> Client(const FakeFtpServer& server, const std::string& user = "u") {
    auto ftp = Ftp::NewFtpWithServer("127.0.0.1", server.port());
    ftp->SetUserName(user);
    ftp->SetPassword("secret");
    ftp->Logger->Configs->LogLevel = 0;  // keep the test output quiet
    ftp->SetRecvTimeout(std::chrono::seconds(5));
    return ftp;
}

std::string ReadAll(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error)
        return "<missing>";
    std::string data(size, '\0');
    std::ifstream(path, std::ios::binary).read(data.data(), static_cast<std::streamsize>(size));
    return data;
}

TEST(FtpControlTest, ReplySyntax) {
    struct Case {
        const char* raw;
        bool ok;
        const char* text;  // the reply's full text, or the error text
    } cases[] = {
        {"220-Welcome\r\n 220 text\r\n220-more\r\n220 ready\r\n", true,
         "220-Welcome\r\n 220 text\r\n220-more\r\n220 ready"},
        {"220-a\r\n220\r\n", true, "220-a\r\n220"},
        {"220 one line\r\n", true, "220 one line"},
        {"220\r\n", false, "invalid ftp reply '220'"},
        {"220x\r\n", false, "invalid ftp reply '220x'"},
        {"600 bad\r\n", false, "invalid ftp reply '600 bad'"},
    };
    for (const auto& c : cases) {
        FakeFtpServer server(std::vector<Step>{Step("", c.raw)});
        auto ftp = Client(server);
        ASSERT_TRUE(ftp->DoConnect());
        auto reply = ftp->readFTPReply();
        ASSERT_EQ(reply.ok(), c.ok) << c.raw;
        EXPECT_EQ(reply.ok() ? reply.value().text : reply.error().text(), c.text);
    }
}

TEST(FtpControlTest, PasswordNeverReported) {
    for (std::string password : {std::string("abc"), std::string(40, 'p')}) {
        FakeFtpServer server(LogonSteps());
        auto ftp = Client(server);
        ftp->SetPassword(password);
        std::vector<std::string> reported;
        ftp->OnCommand = [&](Ftp&, bool isCommand, const std::string& text) {
            if (isCommand)
                reported.push_back(text);
        };
        std::string logged;
        ftp->Logger->Configs->LogLevel = 2;
        ftp->Logger->Configs->OnLog = [&](int, const std::string& line) { logged += line; };
        ASSERT_TRUE(ftp->DoLogon());
        EXPECT_EQ(reported, (std::vector<std::string>{"USER u", "PASS ******", "FEAT", "TYPE I"}));
        EXPECT_NE(logged.find("Command: PASS ******\n"), std::string::npos);
        EXPECT_EQ(logged.find(password), std::string::npos);
        EXPECT_EQ(server.Received()[1], "PASS " + password);  // the server gets it unchanged
    }
}

TEST(FtpControlTest, LogonVariants) {
    struct Case {
        int tlsMode;
        std::vector<Step> script;
        std::string user;
        const char* error;  // nullptr: succeeds
        std::vector<std::string> transcript;
    } cases[] = {
        {2,
         {{"", "220 hi\r\n"}, {"AUTH TLS", "500 no TLS here\r\n"}},
         "u",
         "ftp: invalid ftp reply '500 no TLS here'",
         {"AUTH TLS"}},
        {3,
         Concat({{"", "220 hi\r\n"}, {"AUTH TLS", "500 no TLS here\r\n"}},
                {{"USER", "331 p\r\n"},
                 {"PASS", "230 ok\r\n"},
                 {"FEAT", "211-x\r\n PBSZ\r\n PROT\r\n211 End\r\n"},
                 {"TYPE", "200 ok\r\n"}}),
         "u",
         nullptr,
         {"AUTH TLS", "USER u", "PASS secret", "FEAT", "TYPE I"}},
        // FEAT is optional: a server that refuses it logs on with no features.
        {0,
         Concat({{"", "220 hi\r\n"}, {"USER", "331 p\r\n"}, {"PASS", "230 ok\r\n"}},
                {{"FEAT", "500 unknown command\r\n"}, {"TYPE", "200 ok\r\n"}}),
         "u",
         nullptr,
         {"USER u", "PASS secret", "FEAT", "TYPE I"}},
        // A 120 ("ready in a moment") comes before the real greeting.
        {0,
         Concat({{"", "120 ready in a moment\r\n220 hi\r\n"}, {"USER", "331 p\r\n"}},
                {{"PASS", "230 ok\r\n"}, {"FEAT", "211 End\r\n"}, {"TYPE", "200 ok\r\n"}}),
         "u",
         nullptr,
         {"USER u", "PASS secret", "FEAT", "TYPE I"}},
        // A greeting that refuses is no greeting.
        {0,
         {{"", "421 4 users (the maximum) are already logged in, sorry\r\n"}},
         "u",
         "ftp: the server refused the connection: 421 4 users (the maximum) are already logged "
         "in, sorry",
         {}},
        {0, {{"", "220 hi\r\n"}}, "", "ftp: UserName is required", {}},
        {0,
         {{"", "220 hi\r\n"}, {"USER", "530 go away\r\n"}},
         "u",
         "ftp: invalid ftp reply '530 go away'",
         {"USER u"}},
    };
    for (auto& c : cases) {
        FakeFtpServer server(c.script);
        auto ftp = Client(server, c.user);
        ftp->SetTLSMode(c.tlsMode);
        ftp->SetAllowPlainFallback(true);
        auto status = ftp->DoLogon();
        SCOPED_TRACE(c.error ? c.error : "success");
        if (c.error) {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().text(), c.error);
            EXPECT_FALSE(ftp->GetConnected());  // a failed log-on leaves nothing open
        } else {
            ASSERT_TRUE(status) << status.error().text();
            EXPECT_TRUE(ftp->IsLogon());
        }
        server.WaitDone();
        auto received = server.Received();
        received.resize(std::min(received.size(), c.transcript.size()));
        EXPECT_EQ(received, c.transcript);
    }
}

// The log-on's commands after the greeting go out together and cost one round trip; with
// the features of an earlier log-on FEAT is not asked at all. A refusal still fails the
// log-on with its own reply and closes the connection, whatever was sent behind it.
TEST(FtpControlTest, LogonSendsItsCommandsTogether) {
    struct Case {
        const char* name;
        std::optional<std::pair<std::string, bool>> reused;  // features, answered
        std::vector<Step> script;
        const char* error;  // nullptr: succeeds
        std::vector<std::string> transcript;
        bool hasSize;  // what hasFeature("SIZE") says afterwards
    } cases[] = {
        {"asks FEAT",
         std::nullopt,
         LogonSteps(),
         nullptr,
         {"USER u", "PASS secret", "FEAT", "TYPE I"},
         true},
        {"reuses the features",
         std::pair<std::string, bool>{"211-x\r\n SIZE\r\n211 End", true},
         {{"", "220 hi\r\n"},
          {"USER", "331 p\r\n"},
          {"PASS", "230 ok\r\n"},
          {"TYPE I", "200 ok\r\n"}},
         nullptr,
         {"USER u", "PASS secret", "TYPE I"},
         true},
        {"reuses a refused FEAT",
         std::pair<std::string, bool>{"", false},
         {{"", "220 hi\r\n"},
          {"USER", "331 p\r\n"},
          {"PASS", "230 ok\r\n"},
          {"TYPE I", "200 ok\r\n"}},
         nullptr,
         {"USER u", "PASS secret", "TYPE I"},
         false},
        {"wrong password",
         std::nullopt,
         {{"", "220 hi\r\n"}, {"USER", "331 p\r\n"}, {"PASS", "530 Login incorrect.\r\n"}},
         "ftp: invalid ftp reply '530 Login incorrect.'",
         {"USER u", "PASS secret", "FEAT", "TYPE I"},
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtpServer server(c.script);
        auto ftp = Client(server);
        if (c.reused)
            ftp->ReuseFeatures(c.reused->first, c.reused->second);
        auto status = ftp->DoLogon();
        if (c.error) {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().text(), c.error);
            EXPECT_FALSE(ftp->GetConnected());
        } else {
            ASSERT_TRUE(status) << status.error().text();
            EXPECT_EQ(ftp->hasFeature("SIZE"), c.hasSize);
        }
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Received(), c.transcript);
        EXPECT_EQ(server.Waits(), 1) << "the commands went out one round trip apart";
    }
}

TEST(FtpControlTest, CodeChecks) {
    FakeFtpServer server({{"", "220 hi\r\n"},
                          {"RETR", "150 opening\r\n"},
                          {"A", "226 done\r\n"},
                          {"B", "426 broken\r\n"},
                          {"C", "225 odd\r\n"}});
    auto ftp = Client(server);
    ASSERT_TRUE(ftp->DoConnect());
    ASSERT_TRUE(ftp->readFTPReply());
    auto preliminary = ftp->sendAndWait("RETR", "x");
    ASSERT_FALSE(preliminary);
    EXPECT_EQ(preliminary.error().text(), "ftp: invalid ftp reply '150 opening'");
    for (const char* command : {"A", "B"}) {
        ASSERT_TRUE(ftp->send(command));
        EXPECT_TRUE(ftp->readFTPReplyMatchCodes(226, 426)) << command;
    }
    ASSERT_TRUE(ftp->send("C"));
    auto rejected = ftp->readFTPReplyMatchCodes(226, 426);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().text(), "invalid ftp reply '225 odd'");
}

// A server that closes the control connection in order while a reply is due, before any
// reply or in the middle of one: a network error, which the session answers by reconnecting.
TEST(FtpControlTest, ControlConnectionClosedWhileAReplyIsDue) {
    for (const std::string partial : {"", "250-first line\r\n"}) {
        SCOPED_TRACE("sent before the close: '" + partial + "'");
        Step dele("DELE", partial);
        dele.closeControl = true;
        FakeFtpServer server(Concat(LogonSteps(), {dele}));
        auto ftp = Client(server);
        ASSERT_TRUE(ftp->DoLogon());
        auto deleted = ftp->DoDelete("f");
        ASSERT_FALSE(deleted);
        EXPECT_TRUE(deleted.error().isNetwork());
        EXPECT_EQ(deleted.error().text(), "ftp: the server closed the connection");
    }
}

// Waits (bounded) until the transfer has moved its first piece.
bool WaitMoving(const std::atomic<bool>& moving) {
    return testsupport::WaitUntil([&] { return moving.load(); }, std::chrono::seconds(5));
}

// A download of "big" over a data connection that sends 1000 bytes and then stays open, so
// that only an abort ends it. abortReply is the server's whole answer to ABOR ("" when it loses
// the command); a NOOP and a DELE follow. The target exists before the download.
struct HeldDownload {
    explicit HeldDownload(const std::string& abortReply)
        : server(Concat(LogonSteps(),
                        {{"SIZE", "213 100000\r\n"},
                         Step::Pasv(),
                         Step("RETR", "150 sending\r\n").WithData(std::string(1000, 'd'), false),
                         {"ABOR", abortReply},
                         {"NOOP", "200 ok\r\n"},
                         {"DELE", "250 deleted\r\n"}})),
          ftp(Client(server)) {
        std::ofstream(target) << "the old file";
        ftp->SetOverwrite(true);
        ftp->OnTrans = [this](Ftp&, const std::string&, std::string_view, int64_t, int64_t, int) {
            moving = true;
        };
    }

    // Starts the download on its own thread; true once its first piece has arrived.
    bool Start() {
        transfer = std::jthread([this] { downloaded = ftp->DoDownload("big", target); });
        return WaitMoving(moving);
    }

    TempDir dir;
    const std::string target = dir.file("big");
    FakeFtpServer server;
    std::unique_ptr<Ftp> ftp;
    std::atomic<bool> moving{false};
    myutils::Status downloaded;
    std::jthread transfer;  // declared last: joined before the client goes
};

TEST(FtpControlTest, AbortDuringDownload) {
    // The server never closes the data connection by itself and answers the abort only
    // with 426 and 226: the download must end anyway, and the NOOP behind ABOR gets its
    // own reply, so the next command is answered in step.
    HeldDownload d("426 transfer aborted\r\n226 ABOR ok\r\n");
    ASSERT_TRUE(d.Start());

    auto busy = d.ftp->DoDelete("other");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "ftp: busy on the operation '7'");

    ASSERT_TRUE(d.ftp->DoAbort());
    d.transfer.join();
    ASSERT_FALSE(d.downloaded);
    EXPECT_EQ(d.downloaded.error().text(), "ftp: download file is interrupt by 'ABOR'");
    EXPECT_FALSE(d.downloaded.error().isNetwork());  // never worth a reconnect
    EXPECT_TRUE(d.ftp->AbortRequested());
    // Telnet IP, then IAC DM with DM as urgent data, then the command.
    auto raw = d.server.RawReceived();
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(raw[raw.size() - 2],
              "\xff\xf4\xff\xf2"
              "ABOR");
    EXPECT_EQ(raw.back(), "NOOP");
    EXPECT_TRUE(d.server.UrgentSeen());

    // The old file is untouched; what arrived waits in the partial file.
    EXPECT_EQ(ReadAll(d.dir.fsPath() / "big"), "the old file");
    EXPECT_EQ(ReadAll(d.dir.fsPath() / ".big.part"), std::string(1000, 'd'));
    ASSERT_TRUE(d.ftp->DoDelete("x"));  // answered by its own reply, not a stale one

    // The data connection was reset, not closed in order: a server still sending then gets
    // ECONNRESET, while EPIPE (its writes after our FIN) makes proftpd over TLS end the
    // whole session.
    d.ftp.reset();
    EXPECT_EQ(d.server.HeldDataWriteErrno(), ECONNRESET);
}

TEST(FtpControlTest, AbortLostByTheServerIsFollowedByNoop) {
    // The server loses the ABOR (it never answers it) and waits for a command: the NOOP that
    // follows a short silence gets the reply that ends the wait, and the connection goes on
    // in step instead of waiting out the read timeout and being closed.
    HeldDownload d("");
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.ftp->DoAbort());
    d.transfer.join();
    ASSERT_FALSE(d.downloaded);
    EXPECT_EQ(d.downloaded.error().text(), "ftp: download file is interrupt by 'ABOR'");
    EXPECT_TRUE(d.ftp->IsLogon());
    d.ftp->ClearAbort();
    EXPECT_TRUE(d.ftp->DoDelete("x"));
}

TEST(FtpControlTest, AbortWhenNotLoggedOnSendsNothing) {
    auto ftp = Ftp::NewFtpWithServer("127.0.0.1", 1);
    EXPECT_TRUE(ftp->DoAbort());
    EXPECT_FALSE(ftp->GetConnected());
}

TEST(FtpControlTest, DownloadChecksBeforeAnyDataConnection) {
    TempDir dir;
    std::ofstream(dir.fsPath() / ".partial.part") << std::string(20, 'x');
    std::ofstream(dir.fsPath() / "partial") << std::string(20, 'x');
    const std::string noRest = "211-Features:\r\n SIZE\r\n211 End\r\n";
    {
        FakeFtpServer server(LogonSteps(noRest));
        auto ftp = Client(server);
        ftp->SetStartPos(10);
        ftp->SetOverwrite(true);
        auto status = ftp->DoDownload("f", (dir.fsPath() / "partial").string());
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(),
                  "ftp: startPos(10) is set but the server don't support feature 'REST STREAM'");
        EXPECT_EQ(server.Received().size(), 4u);  // log-on only
    }
    {
        FakeFtpServer server(LogonSteps());
        auto ftp = Client(server);
        auto status = ftp->DoDownload("f", (dir.fsPath() / "partial").string());
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), "ftp: the local file exists and the overwrite is 'false'");
        EXPECT_TRUE(fs::exists(dir.fsPath() / "partial"));
    }
}

TEST(FtpControlTest, ListingCommands) {
    // MLSD with an empty folder still carries the blank; the data goes to the control
    // connection's address whatever host the 227 reply names.
    for (const char* announced : {"10,1,2,3", "203,0,113,9"}) {
        FakeFtpServer server(Concat(
            LogonSteps(),
            {Step::Pasv(announced),
             Step("MLSD", "150 here\r\n")
                 .WithData("type=file;size=5;modify=20230112132612; a b.txt\r\ntype=dir; sub\r\n",
                           true, "226 done\r\n")}));
        auto ftp = Client(server);
        ASSERT_TRUE(ftp->SetListDirCmd("MLSD"));
        auto status = ftp->DoListDir("");
        ASSERT_TRUE(status) << status.error().text();
        ASSERT_EQ(ftp->GetFileEntries().size(), 2u);
        EXPECT_EQ(ftp->GetFileEntries()[0].Filename(), "a b.txt");
        EXPECT_TRUE(ftp->GetFileEntries()[1].IsDir());
        server.WaitDone();
        EXPECT_EQ(server.Received()[5], "MLSD ");
    }
    FakeFtpServer server(Concat(LogonSteps(), {{"MLST",
                                                "250-Listing /pub\r\n type=file;size=3; /pub/a\r\n"
                                                " type=dir; /pub\r\n250 End\r\n"}}));
    auto ftp = Client(server);
    ASSERT_TRUE(ftp->SetListDirCmd("MLST"));
    ASSERT_TRUE(ftp->DoListDir("/pub"));
    ASSERT_EQ(ftp->GetFileEntries().size(), 2u);
    EXPECT_EQ(ftp->GetFileEntries()[0].Filename(), "/pub/a");
    EXPECT_EQ(ftp->GetFileEntries()[0].Size(), 3);

    auto invalid = ftp->SetListDirCmd("");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text(),
              "ftp: invalide value '', valid values are 'LIST', 'NLST', 'MLST', 'MLSD'");
}

TEST(FtpControlTest, AListingSinkTakesTheEntriesInsteadOfTheConnection) {
    // Each listing begins anew at the sink and hands it every entry in order, over a data
    // connection (MLSD) or in the reply (MLST); the connection keeps none of them. Without
    // the sink the connection keeps them again.
    const std::string data = "type=cdir; .\r\ntype=file;size=5; a b.txt\r\ntype=dir; sub\r\n";
    FakeFtpServer server(Concat(
        LogonSteps(), {Step::Pasv("127,0,0,1"),
                       Step("MLSD", "150 here\r\n").WithData(data, true, "226 done\r\n"),
                       {"MLST", "250-Listing /pub\r\n type=file;size=3; /pub/a\r\n250 End\r\n"},
                       Step::Pasv("127,0,0,1"),
                       Step("MLSD", "150 here\r\n").WithData(data, true, "226 done\r\n")}));
    struct Sink : myftp::IListingSink {
        int begins = 0;
        std::vector<std::string> names;
        void OnListingBegin() override {
            ++begins;
            names.clear();
        }
        void OnListingEntry(myftp::FTPFileEntry& entry) override {
            names.push_back(entry.TakeFilename());
        }
    } sink;
    auto ftp = Client(server);
    ftp->SetListingSink(&sink);
    ASSERT_TRUE(ftp->SetListDirCmd("MLSD"));
    ASSERT_TRUE(ftp->DoListDir(""));
    EXPECT_EQ(sink.begins, 1);
    EXPECT_EQ(sink.names, (std::vector<std::string>{".", "a b.txt", "sub"}));
    EXPECT_TRUE(ftp->GetFileEntries().empty());
    ASSERT_TRUE(ftp->SetListDirCmd("MLST"));
    ASSERT_TRUE(ftp->DoListDir("/pub"));
    EXPECT_EQ(sink.begins, 2);
    EXPECT_EQ(sink.names, std::vector<std::string>{"/pub/a"});
    EXPECT_TRUE(ftp->GetFileEntries().empty());

    ftp->SetListingSink(nullptr);
    ASSERT_TRUE(ftp->SetListDirCmd("MLSD"));
    ASSERT_TRUE(ftp->DoListDir(""));
    EXPECT_EQ(sink.begins, 2);
    EXPECT_EQ(ftp->GetFileEntries().size(), 3u);
}

}  // namespace

namespace {

TEST(FtpControlTest, LinesThatAreNoEntriesAreLeftOutAndLogged) {
    FakeFtpServer server(
        Concat(LogonSteps(),
               {Step::Pasv("127,0,0,1"), Step("LIST", "150 here\r\n")
                                             .WithData("total 2\r\n"
                                                       "-rw-r--r-- 1 u g 5 Jan 12  2023 a.txt\r\n"
                                                       "5\r\n"
                                                       "-rw-r--r-- 1 u g 5 Jan 99 25:61 day99\r\n"
                                                       "\r\n",
                                                       true, "226 done\r\n")}));
    auto ftp = Client(server);
    std::string logged;
    ftp->Logger->Configs->LogLevel = 2;
    ftp->Logger->Configs->OnLog = [&](int, const std::string& line) { logged += line; };
    ASSERT_TRUE(ftp->SetListDirCmd("LIST"));
    ASSERT_TRUE(ftp->DoListDir(""));
    ASSERT_EQ(ftp->GetFileEntries().size(), 1u);
    EXPECT_EQ(ftp->GetFileEntries()[0].Filename(), "a.txt");
    EXPECT_NE(logged.find("not a listing entry, left out: 5\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("left out: -rw-r--r-- 1 u g 5 Jan 99 25:61 day99\n"), std::string::npos);
    EXPECT_EQ(logged.find("left out: total"), std::string::npos);
}

TEST(FtpControlTest, AbortDuringUploadLeavesTheObjectUsable) {
    TempDir dir;
    // Big enough that the writes block on the unread data connection.
    std::ofstream(dir.fsPath() / "big", std::ios::binary) << std::string(32 * 1024 * 1024, 'u');
    FakeFtpServer server(
        Concat(LogonSteps(), {Step::Pasv(), Step("STOR", "150 go\r\n").WithData("", false),
                              Step("ABOR", "426 aborted\r\n226 ABOR ok\r\n"),
                              Step("NOOP", "200 ok\r\n"), Step("DELE", "250 deleted\r\n")}));
    auto ftp = Client(server);
    std::atomic<bool> moving{false};
    ftp->OnTrans = [&](Ftp&, const std::string&, std::string_view, int64_t, int64_t, int) {
        moving = true;
    };
    myutils::Status uploaded;
    std::jthread transfer(
        [&] { uploaded = ftp->DoUpload((dir.fsPath() / "big").string(), "big"); });
    ASSERT_TRUE(WaitMoving(moving));
    ASSERT_TRUE(ftp->DoAbort());
    transfer.join();
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().text(), "ftp: upload file is interrupt by 'ABOR'");
    EXPECT_FALSE(uploaded.error().isNetwork());
    ftp->ClearAbort();
    EXPECT_TRUE(ftp->DoDelete("big"));  // the next operation works
}

TEST(FtpControlTest, FailedAndShortDownloads) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<Step> script;
        const char* error;
    } cases[] = {
        // The server resets the data connection and says why before we ask.
        {"reply waiting",
         {Step("SIZE", "213 5000\r\n"), Step::Pasv(),
          Step("RETR", "150 go\r\n")
              .WithData(std::string(100, 'x'), true, "426 Connection closed; transfer aborted.\r\n")
              .ResetData()},
         "ftp: download file failed - 426 Connection closed; transfer aborted."},
        // An orderly close followed by a refusal.
        {"refused at the end",
         {Step("SIZE", "213 5000\r\n"), Step::Pasv(),
          Step("RETR", "150 go\r\n").WithData(std::string(100, 'x'), true, "451 disk error\r\n")},
         "invalid ftp reply '451 disk error'"},
        // Cut at byte 700 of 1000, and the server even claims success.
        {"cut at a byte",
         {Step("SIZE", "213 1000\r\n"), Step::Pasv(),
          Step("RETR", "150 go\r\n").WithData(std::string(700, 'x'), true, "226 done\r\n")},
         "ftp: download file is incomplete: 700 of 1000 bytes"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtpServer server(Concat(LogonSteps(), c.script));
        auto ftp = Client(server);
        auto status = ftp->DoDownload("f", (dir.fsPath() / c.name).string());
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.error);
        // A broken data connection is retried by the reconnection logic; a refusal is not.
        EXPECT_EQ(status.error().isNetwork(), std::string(c.name) != "refused at the end");
    }
}

// In passive mode the transfer command goes out with PASV: a download of known size costs
// one round trip after the log-on's, and a refused PASV leaves no stale reply behind (the
// transfer command's refusal is read with it).
TEST(FtpControlTest, TransferCommandGoesOutWithPasv) {
    TempDir dir;
    {
        FakeFtpServer server(Concat(
            LogonSteps(),
            {Step::Pasv(), Step("RETR", "150 go\r\n").WithData("12345", true, "226 done\r\n")}));
        auto ftp = Client(server);
        ftp->SetDownloadFileSize(5);
        auto status = ftp->DoDownload("f", (dir.fsPath() / "f").string());
        ASSERT_TRUE(status) << status.error().text();
        EXPECT_EQ(ReadAll(dir.fsPath() / "f"), "12345");
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Waits(), 2) << "log-on, then PASV and RETR together";
    }
    {
        FakeFtpServer server(Concat(LogonSteps(), {{"PASV", "500 no passive here\r\n"},
                                                   {"STOR", "425 Use PORT or PASV first.\r\n"},
                                                   {"NOOP", "200 still here\r\n"}}));
        auto ftp = Client(server);
        std::ofstream(dir.fsPath() / "up") << "data";
        auto status = ftp->DoUpload((dir.fsPath() / "up").string(), "up");
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), "ftp: invalid ftp reply '500 no passive here'");
        EXPECT_EQ(ftp->LastReply(), "500 no passive here");
        auto noop = ftp->SetCommand("NOOP");
        ASSERT_TRUE(noop) << noop.error().text();
        EXPECT_EQ(ftp->CommandResponse(), "200 still here");
    }
}

// A download whose size is not known yet asks for it in the same write as PASV and RETR,
// so it costs no round trip of its own, and the size still judges the data. A refused size
// still fails the download, with the refusal, and the RETR reply that follows it is read so
// that the next command gets its own.
TEST(FtpControlTest, SizeStillToBeAskedGoesOutWithPasvAndRetr) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<Step> script;
        const char* error;  // empty: the download succeeds
    } cases[] = {
        {"size known by the answer",
         {Step("SIZE", "213 5\r\n"), Step::Pasv(),
          Step("RETR", "150 go\r\n").WithData("12345", true, "226 done\r\n")},
         ""},
        {"short by the answer",
         {Step("SIZE", "213 9\r\n"), Step::Pasv(),
          Step("RETR", "150 go\r\n").WithData("12345", true, "226 done\r\n")},
         "ftp: download file is incomplete: 5 of 9 bytes"},
        {"size refused, file refused",
         {Step("SIZE", "550 no such file\r\n"), Step::Pasv(), Step("RETR", "550 no such file\r\n")},
         "ftp: invalid ftp reply '550 no such file'"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = Concat(LogonSteps(), c.script);
        script.push_back({"NOOP", "200 in step\r\n"});
        FakeFtpServer server(script);
        auto ftp = Client(server);
        const auto target = dir.fsPath() / c.name;
        auto status = ftp->DoDownload("f", target.string());
        if (*c.error == 0) {
            ASSERT_TRUE(status) << status.error().text();
            EXPECT_EQ(ReadAll(target), "12345");
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().text(), c.error);
            EXPECT_FALSE(fs::exists(target));
        }
        auto noop = ftp->SetCommand("NOOP");
        ASSERT_TRUE(noop) << noop.error().text();
        EXPECT_EQ(ftp->CommandResponse(), "200 in step");
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Waits(), 3) << "log-on, then SIZE, PASV and RETR together, then NOOP";
    }
}

// Each phase change of the data connection shows in the log at debug level, in order, and
// nothing of it at the usual level.
TEST(FtpControlTest, DataConnectionPhasesAreTracedAtDebugLevel) {
    TempDir dir;
    for (const int level : {2, 3}) {
        SCOPED_TRACE(level);
        FakeFtpServer server(Concat(
            LogonSteps(),
            {Step::Pasv(), Step("RETR", "150 go\r\n").WithData("12345", true, "226 done\r\n")}));
        auto ftp = Client(server);
        std::vector<std::string> traced;
        ftp->Logger->Configs->LogLevel = level;
        ftp->Logger->Configs->OnLog = [&](int, const std::string& line) {
            if (const auto at = line.find("ftpDI: ");
                at != std::string::npos && line.find(" -> ", at) != std::string::npos)
                traced.push_back(line.substr(at, line.find_last_not_of("\r\n") + 1 - at));
        };
        ftp->SetDownloadFileSize(5);
        auto status = ftp->DoDownload("f", (dir.fsPath() / "f").string());
        ASSERT_TRUE(status) << status.error().text();
        const std::vector<std::string> expected =
            level < 3
                ? std::vector<std::string>{}
                : std::vector<std::string>{"ftpDI: idle -> starting", "ftpDI: starting -> ready",
                                           "ftpDI: ready -> idle"};
        EXPECT_EQ(traced, expected);
        fs::remove(dir.fsPath() / "f");
    }
}

TEST(FtpControlTest, DownloadIntoAPipeWritesIntoItInsteadOfReplacingIt) {
    // Replacing an existing file must not extend to devices and pipes: as root, replacing
    // /dev/null would leave the machine with a regular file there.
    TempDir dir;
    const std::string pipe = (dir.fsPath() / "pipe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string payload(100000, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 % 251);
    FakeFtpServer server(
        Concat(LogonSteps(), {Step("SIZE", "213 100000\r\n"), Step::Pasv(),
                              Step("RETR", "150 go\r\n").WithData(payload, true, "226 done\r\n")}));

    // The reader opens first, without blocking, so the download's open finds it there.
    const int readEnd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(readEnd, 0);
    std::atomic<bool> downloaded{false};
    std::string got;
    std::jthread reader([&] {
        char buffer[8192];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
            else if (n == 0 && downloaded)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(readEnd);
    });
    auto ftp = Client(server);
    ftp->SetOverwrite(true);
    auto status = ftp->DoDownload("f", pipe);
    downloaded = true;
    reader.join();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_EQ(got, payload);
}

TEST(FtpControlTest, RefusesLineEndsInArguments) {
    FakeFtpServer server(LogonSteps());
    auto ftp = Client(server);
    ASSERT_TRUE(ftp->DoLogon());
    for (const char* name : {"a\r\nDELE b", "a\nb", "a\rb"}) {
        auto status = ftp->DoDelete(name);
        ASSERT_FALSE(status) << name;
        EXPECT_EQ(status.error().text().rfind("ftp: a line end inside a command", 0), 0u);
    }
    server.WaitDone();
    EXPECT_EQ(server.Received().size(), 4u);  // nothing after the log-on reached the server
}

}  // namespace

namespace {

TEST(FtpControlTest, RefusesClearTextInjectedBeforeTls) {
    FakeFtpServer server(
        {Step("", "220 hi\r\n"), Step("AUTH TLS", "234 go ahead\r\n230 injected login\r\n")});
    auto ftp = Client(server);
    ftp->SetTLSMode(myftp::kTlsExplicitRequired);
    auto status = ftp->DoLogon();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "ftp: unexpected data after the reply to AUTH TLS");
    EXPECT_FALSE(ftp->GetConnected());
}

}  // namespace

namespace {

TEST(FtpControlTest, LogonHasAnOverallDeadline) {
    // Every byte comes well within the read time-out and each reply within its own bound
    // (2 x RecvTimeout), but the two together take longer than the log-on may:
    // ConnectTimeout 1 s + 2 x RecvTimeout 1 s. Without that bound the log-on would succeed
    // after about 3.1 s.
    std::vector<Step> script = LogonSteps("211-ffff\r\n211 E\r\n");
    script[0].reply = "220 " + std::string(8, 'w') + "\r\n";
    script[0].dripMs = 100;
    script[3].dripMs = 100;
    {
        FakeFtpServer server(script);
        auto ftp = Client(server);
        ftp->SetConnectTimeout(std::chrono::seconds(1));
        ftp->SetRecvTimeout(std::chrono::seconds(1));
        auto status = ftp->DoLogon();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text().rfind("ftp: logon did not finish within 3s: ", 0), 0u)
            << status.error().text();
        EXPECT_TRUE(status.error().isNetwork());
        EXPECT_FALSE(ftp->GetConnected());
    }
}

TEST(FtpControlTest, EveryReplyHasAnOverallDeadline) {
    // Each reply drips a byte every 200 ms, well within the read time-out of 1 s, and would
    // take 12 s in all; the whole reply must come within 2 x RecvTimeout. Without that bound
    // each of these would succeed.
    const std::string slow(56, 'z');
    std::vector<Step> slowGreeting = LogonSteps();
    slowGreeting[0].reply = "220 " + slow + "\r\n";
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::function<myutils::Status(Ftp&, const std::string& dir)> run;
    } cases[] = {
        {"greeting", slowGreeting, [](Ftp& ftp, const std::string&) { return ftp.DoLogon(); }},
        {"SIZE", Concat(LogonSteps(), {{"SIZE", "213 1" + slow + "\r\n"}}),
         [](Ftp& ftp, const std::string&) -> myutils::Status {
             auto size = ftp.GetFileSize("f");
             return size ? myutils::Status() : myutils::Status(size.error());
         }},
        {"the end of a download",
         Concat(LogonSteps(),
                {{"SIZE", "213 3\r\n"},
                 Step::Pasv(),
                 Step("RETR", "150 go\r\n").WithData("abc", true, "226 " + slow + "\r\n")}),
         [](Ftp& ftp, const std::string& dir) { return ftp.DoDownload("f", dir + "/f"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& step : c.script)
            step.dripMs = step.reply.find(slow) != std::string::npos ||
                                  step.afterData.find(slow) != std::string::npos
                              ? 200
                              : 0;
        TempDir dir;
        FakeFtpServer server(c.script);
        auto ftp = Client(server);
        ftp->SetRecvTimeout(std::chrono::seconds(1));
        auto status = c.run(*ftp, dir.fsPath().string());
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().isNetwork()) << status.error().text();
        EXPECT_FALSE(ftp->GetConnected());  // nothing stale is read later
    }
}

TEST(FtpControlTest, CancelBeforeTheTransferCommandMovesNothing) {
    TempDir dir;
    const std::string local = (dir.fsPath() / "local").string();
    std::ofstream(local) << "content";
    FakeFtpServer server(Concat(LogonSteps(), {{"DELE", "250 deleted\r\n"}}));
    auto ftp = Client(server);
    ftp->SetOverwrite(true);
    ASSERT_TRUE(ftp->DoLogon());
    ASSERT_TRUE(ftp->DoAbort());  // nothing runs yet: only recorded
    EXPECT_TRUE(ftp->AbortRequested());
    struct Case {
        const char* error;
        std::function<myutils::Status()> run;
    } cases[] = {
        {"ftp: download file is interrupt by 'ABOR'", [&] { return ftp->DoDownload("f", local); }},
        {"ftp: upload file is interrupt by 'ABOR'", [&] { return ftp->DoUpload(local, "f"); }},
        {"ftp: list files is interrupt by 'ABOR'", [&] { return ftp->DoListDir("/"); }},
    };
    for (auto& c : cases) {
        auto status = c.run();
        ASSERT_FALSE(status) << c.error;
        EXPECT_EQ(status.error().text(), c.error);
        EXPECT_FALSE(status.error().isNetwork());
    }
    EXPECT_EQ(ReadAll(local), "content");
    EXPECT_TRUE(ftp->AbortRequested());  // kept until the owner clears it
    EXPECT_TRUE(ftp->DoDelete("f"));     // commands are not affected
    ftp->ClearAbort();
    EXPECT_FALSE(ftp->AbortRequested());
    server.WaitDone();
    // Nothing of the transfers reached the server: no SIZE, PASV, RETR, STOR or LIST.
    EXPECT_EQ(server.Received(),
              (std::vector<std::string>{"USER u", "PASS secret", "FEAT", "TYPE I", "DELE f"}));
}

TEST(FtpControlTest, PartialDownloadPaths) {
    struct Case {
        std::string target, partial;
    } cases[] = {
        {"/d/a.txt", "/d/.a.txt.part"},
        {"a.txt", ".a.txt.part"},
        {"/d/.hidden", "/d/..hidden.part"},
        {"/d/e/f g", "/d/e/.f g.part"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(myftp::PartialDownloadPath(c.target), c.partial);
    // A name that only just fits stays a valid name, and two such names stay apart.
    const std::string longA = "/d/" + std::string(254, 'a') + "1";
    const std::string longB = "/d/" + std::string(254, 'a') + "2";
    const std::string partialA = myftp::PartialDownloadPath(longA);
    EXPECT_EQ(partialA.size() - 3, 255u);
    EXPECT_EQ(partialA.rfind("/d/.", 0), 0u);
    EXPECT_TRUE(partialA.ends_with(".part"));
    EXPECT_NE(partialA, myftp::PartialDownloadPath(longB));
}

TEST(FtpControlTest, DownloadReplacesTheOldFileOnlyWhenComplete) {
    TempDir dir;
    const std::string target = (dir.fsPath() / "f").string();
    const std::string partial = (dir.fsPath() / ".f.part").string();
    std::ofstream(target) << "the old file";
    const std::string data(5000, 'n');

    // Cut at byte 3000 of 5000: the old file stays, the partial file keeps what came.
    {
        FakeFtpServer server(Concat(
            LogonSteps(),
            {Step("SIZE", "213 5000\r\n"), Step::Pasv(),
             Step("RETR", "150 go\r\n").WithData(data.substr(0, 3000), true, "226 done\r\n")}));
        auto ftp = Client(server);
        ftp->SetOverwrite(true);
        auto status = ftp->DoDownload("f", target);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), "ftp: download file is incomplete: 3000 of 5000 bytes");
        EXPECT_EQ(ReadAll(target), "the old file");
        EXPECT_TRUE(ReadAll(partial) == data.substr(0, 3000));
    }
    // The resume continues the partial file and only then replaces the old one.
    {
        FakeFtpServer server(
            Concat(LogonSteps(),
                   {Step("SIZE", "213 5000\r\n"), Step::Pasv(), Step("REST 3000", "350 ok\r\n"),
                    Step("RETR", "150 go\r\n").WithData(data.substr(3000), true, "226 done\r\n")}));
        auto ftp = Client(server);
        ftp->SetOverwrite(true);
        ftp->SetStartPos(3000);
        auto status = ftp->DoDownload("f", target);
        ASSERT_TRUE(status) << status.error().text();
        EXPECT_EQ(ReadAll(target), data);
        EXPECT_FALSE(fs::exists(partial));
    }
    // A stale partial file is not taken for the start of a fresh download.
    {
        std::ofstream(partial) << std::string(9000, 's');
        FakeFtpServer server(Concat(
            LogonSteps(), {Step("SIZE", "213 5\r\n"), Step::Pasv(),
                           Step("RETR", "150 go\r\n").WithData("fresh", true, "226 done\r\n")}));
        auto ftp = Client(server);
        ftp->SetOverwrite(true);
        ASSERT_TRUE(ftp->DoDownload("f", target));
        EXPECT_EQ(ReadAll(target), "fresh");
        EXPECT_FALSE(fs::exists(partial));
    }
}

TEST(FtpControlTest, UploadOfAFileThatChangesSizeFails) {
    TempDir dir;
    const std::string local = (dir.fsPath() / "up").string();
    const std::string original(200'000, 'o');
    struct Case {
        const char* name;
        std::function<void()> change;
        size_t serverGets;
    } cases[] = {
        {"grows", [&] { std::ofstream(local, std::ios::app) << "more"; }, original.size()},
        {"shrinks", [&] { fs::resize_file(local, 100'000); }, 100'000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(local, std::ios::binary | std::ios::trunc) << original;
        FakeFtpServer server(Concat(
            LogonSteps(), {Step::Pasv(), Step("STOR", "150 go\r\n").ReceiveData("226 ok\r\n"),
                           Step("DELE", "250 deleted\r\n")}));
        auto ftp = Client(server);
        bool changed = false;
        ftp->OnTrans = [&](Ftp&, const std::string&, std::string_view, int64_t, int64_t, int) {
            if (!std::exchange(changed, true))
                c.change();
        };
        auto status = ftp->DoUpload(local, "up");
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), "ftp: local file changed during upload");
        EXPECT_FALSE(status.error().isNetwork());
        EXPECT_TRUE(ftp->DoDelete("up"));  // the 226 was read: the next reply is DELE's
        server.WaitDone();
        EXPECT_EQ(server.DataReceived().size(), c.serverGets);
    }
}

}  // namespace

namespace {

TEST(FtpControlTest, AbortAndLogoffWaitAtMostOneReadTimeout) {
    // Replies that drip a byte every 200 ms would take 12 s; each wait is bounded by the
    // read time-out of 1 s as a whole, and a cut short exchange closes the connection, so
    // that nothing stale is read later.
    const std::string slowReply = "221 " + std::string(56, 'z') + "\r\n";
    {
        Step quit("QUIT", slowReply);
        quit.dripMs = 200;
        FakeFtpServer server(Concat(LogonSteps(), {quit}));
        auto ftp = Client(server);
        ftp->SetRecvTimeout(std::chrono::seconds(1));
        ASSERT_TRUE(ftp->DoLogon());
        auto status = ftp->DoLogoff();
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().isNetwork()) << status.error().text();
        EXPECT_FALSE(ftp->GetConnected());
    }
    {
        TempDir dir;
        Step abort("ABOR", "426 " + std::string(56, 'z') + "\r\n");
        abort.dripMs = 200;
        FakeFtpServer server(Concat(
            LogonSteps(), {{"SIZE", "213 100000\r\n"},
                           Step::Pasv(),
                           Step("RETR", "150 sending\r\n").WithData(std::string(1000, 'd'), false),
                           abort,
                           {"NOOP", "200 ok\r\n"}}));
        auto ftp = Client(server);
        ftp->SetRecvTimeout(std::chrono::seconds(1));
        std::atomic<bool> moving{false};
        ftp->OnTrans = [&](Ftp&, const std::string&, std::string_view, int64_t, int64_t, int) {
            moving = true;
        };
        myutils::Status downloaded;
        std::jthread transfer(
            [&] { downloaded = ftp->DoDownload("big", (dir.fsPath() / "big").string()); });
        ASSERT_TRUE(WaitMoving(moving));
        ASSERT_TRUE(ftp->DoAbort());
        transfer.join();
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error().text(), "ftp: download file is interrupt by 'ABOR'");
        EXPECT_FALSE(ftp->GetConnected());
    }
}

}  // namespace

namespace {

TEST(FtpControlTest, ExplicitTlsIfOfferedNeverSendsThePasswordInClear) {
    // A server that refuses AUTH TLS gets USER and PASS in clear text only when the user
    // accepted that for it.
    for (bool allowPlain : {false, true}) {
        SCOPED_TRACE(allowPlain ? "plain allowed" : "plain not allowed");
        FakeFtpServer server(
            Concat({{"", "220 hi\r\n"}, {"AUTH TLS", "500 no TLS here\r\n"}},
                   {LogonSteps()[1], LogonSteps()[2], LogonSteps()[3], LogonSteps()[4]}));
        auto ftp = Client(server);
        ftp->SetTLSMode(myftp::kTlsExplicitIfAvailable);
        ftp->SetAllowPlainFallback(allowPlain);
        auto status = ftp->DoLogon();
        if (allowPlain) {
            ASSERT_TRUE(status) << status.error().text();
            EXPECT_TRUE(ftp->IsLogon());
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().text(), "tls not offered: 500 no TLS here");
            EXPECT_FALSE(status.error().isNetwork());  // no reconnect would change the answer
            EXPECT_FALSE(ftp->GetConnected());
        }
        ftp.reset();
        server.WaitDone();
        const std::vector<std::string> expected =
            allowPlain
                ? std::vector<std::string>{"AUTH TLS", "USER u", "PASS secret", "FEAT", "TYPE I"}
                : std::vector<std::string>{"AUTH TLS"};
        EXPECT_EQ(server.Received(), expected);
    }
}

TEST(FtpControlTest, CancelEndsEveryPhaseInTime) {
    // In each phase the server answers a byte every 100 ms (about 20 s for the reply) or
    // keeps the data coming, and the read time-out is long: only the cancel can end the
    // operation, and it must within its grace of 1.5 s (asserted with a wide margin).
    // Without it, each would take the 20 s or more.
    const std::string slow(200, '9');
    TempDir dir;
    const std::string local = dir.file("up");
    std::ofstream(local) << std::string(100, 'u');
    std::vector<Step> slowGreeting = LogonSteps();
    slowGreeting[0].reply = "220 " + slow + "\r\n";
    const auto download = [&](Ftp& ftp) { return ftp.DoDownload("f", dir.file("down")); };
    const std::vector<Step> sized = Concat(LogonSteps(), {{"SIZE", "213 3\r\n"}, Step::Pasv()});
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::string slowCommand;  // the cancel comes once the server has it ("": connected)
        bool waitForData;         // ... and once data moved
        std::function<myutils::Status(Ftp&)> run;
    } cases[] = {
        {"log-on", slowGreeting, "", false, download},
        {"SIZE", Concat(LogonSteps(), {{"SIZE", "213 " + slow + "\r\n"}}), "SIZE", false, download},
        {"CWD", Concat(LogonSteps(), {{"CWD", "250 " + slow + "\r\n"}}), "CWD", false,
         [](Ftp& ftp) { return ftp.SetRemotePath("/d"); }},
        {"PASV", Concat(LogonSteps(), {{"SIZE", "213 3\r\n"}, {"PASV", "227 " + slow + "\r\n"}}),
         "PASV", false, download},
        {"REST", Concat(LogonSteps(), {Step::Pasv(), {"REST", "350 " + slow + "\r\n"}}), "REST",
         false,
         [&](Ftp& ftp) {
             ftp.SetStartPos(50);
             return ftp.DoUpload(local, "f");
         }},
        {"go-ahead", Concat(sized, {{"RETR", "150 " + slow + "\r\n"}}), "RETR", false, download},
        {"data",
         Concat(sized, {Step("RETR", "150 go\r\n").WithData(std::string(1000, 'd'), false),
                        {"ABOR", "426 aborted\r\n226 ok\r\n"},
                        {"NOOP", "200 ok\r\n"}}),
         "RETR", true, download},
        {"final reply",
         Concat(sized, {Step("RETR", "150 go\r\n").WithData("abc", true, "226 " + slow + "\r\n")}),
         "RETR", true, download},
        {"ABOR replies",
         Concat(sized, {Step("RETR", "150 go\r\n").WithData(std::string(1000, 'd'), false),
                        {"ABOR", "426 " + slow + "\r\n"}}),
         "RETR", true, download},
        {"MDTM",
         Concat(sized, {Step("RETR", "150 go\r\n").WithData("abc", true, "226 ok\r\n"),
                        {"MDTM", "213 " + slow + "\r\n"}}),
         "MDTM", false,
         [&](Ftp& ftp) {
             ftp.PreserveFileTime = true;
             return download(ftp);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& step : c.script) {
            if (step.reply.find(slow) != std::string::npos ||
                step.afterData.find(slow) != std::string::npos)
                step.dripMs = 100;
        }
        std::filesystem::remove(dir.file("down"));
        FakeFtpServer server(c.script);
        auto ftp = Client(server);
        ftp->SetRecvTimeout(std::chrono::seconds(30));
        ftp->SetOverwrite(true);
        std::atomic<bool> moving{false};
        ftp->OnTrans = [&](Ftp&, const std::string&, std::string_view, int64_t, int64_t, int) {
            moving = true;
        };
        std::atomic<bool> done{false};
        myutils::Status result;
        std::jthread operation([&] {
            result = c.run(*ftp);
            done = true;
        });
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                if (c.slowCommand.empty())
                    return server.Accepted() > 0;
                for (const auto& line : server.Received()) {
                    if (line.starts_with(c.slowCommand))
                        return true;
                }
                return false;
            },
            std::chrono::seconds(10)));
        if (c.waitForData) {
            ASSERT_TRUE(WaitMoving(moving));
        }
        const auto cancelled = std::chrono::steady_clock::now();
        ASSERT_TRUE(ftp->DoAbort());
        ASSERT_TRUE(testsupport::WaitUntil([&] { return done.load(); }, std::chrono::seconds(30)));
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(4));
        operation.join();
        ASSERT_FALSE(result);
        // A transfer reports the cancel, not a broken network that would be worth a reconnect.
        if (std::string_view(c.name) != "CWD") {
            EXPECT_EQ(result.error().text().find("is interrupt by 'ABOR'") != std::string::npos,
                      true)
                << result.error().text();
        }
    }
}

TEST(FtpControlTest, ListingWithoutEndIsCutAtItsBound) {
    // The server sends its listing without end. Past the bound the listing fails, the data
    // connection is reset and ABOR sent, and the connection goes on in step: the next command
    // gets its own reply. The bounds are small here; the product's are far larger.
    struct Case {
        const char* name;
        std::string command;
        std::string line;
        int64_t maxEntries;
        int64_t maxBytes;
    } cases[] = {
        {"entries", "MLSD", "type=file;size=1; f", 1000, myftp::kMaxListingBytes},
        {"text", "MLSD", "type=file;size=1; " + std::string(1000, 'n'), myftp::kMaxListingEntries,
         100000},
        {"LIST", "LIST", "-rw-r--r--   1 u g 1 Jan  1  2020 f", 500, myftp::kMaxListingBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtpServer server(
            Concat(LogonSteps(), {Step::Pasv(),
                                  Step(c.command, "150 here it comes\r\n").EndlessData(c.line),
                                  {"ABOR", "426 aborted\r\n226 ok\r\n"},
                                  {"NOOP", "200 ok\r\n"},
                                  {"PWD", "257 \"/\"\r\n"}}));
        auto ftp = Client(server);
        ASSERT_TRUE(ftp->SetListDirCmd(c.command));
        ftp->DataConnection().MaxListingEntries = c.maxEntries;
        ftp->DataConnection().MaxListingBytes = c.maxBytes;
        auto listed = ftp->DoListDir("/");
        ASSERT_FALSE(listed);
        EXPECT_NE(listed.error().text().find("listing too large"), std::string::npos)
            << listed.error().text();
        EXPECT_FALSE(listed.error().isNetwork());  // a reconnect would meet the same
        EXPECT_LE(static_cast<int64_t>(ftp->GetFileEntries().size()), c.maxEntries);
        ASSERT_TRUE(ftp->SetCommand("PWD"));
        EXPECT_EQ(ftp->CommandResponse(), "257 \"/\"");
        auto received = server.Received();
        ASSERT_GE(received.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(received.end() - 3, received.end()),
                  (std::vector<std::string>{"ABOR", "NOOP", "PWD"}));
    }
}

}  // namespace
