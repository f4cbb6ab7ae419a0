// The FTP client against real servers in every mode each offers: files of awkward sizes and
// names moved both ways and compared byte for byte, listings, resume, and folder commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "FtpServerFixture.h"
#include "myftp/Ftp.h"
#include "mynet/MyLogger.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace {

using myftp::Ftp;
using myftp::testing::FtpServerInfo;
using myftp::testing::FtpServerProcess;
namespace fs = std::filesystem;

std::string Bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Maps the server's mode name to the client's TLS setting. "implicit" and "explicit" each get
// their TLS mode, and any other name, such as "plain", gets no TLS.
int TlsModeOf(const std::string& mode) {
    return mode == "implicit"   ? myftp::kTlsImplicit
           : mode == "explicit" ? myftp::kTlsExplicitRequired
                                : myftp::kTlsNone;
}

// When the server has a CA file, SSL_CERT_FILE is set for the whole process and overwrites any
// earlier value, before the client is made. The ten-second receive timeout turns a reply that
// never comes into a failed test rather than a hung one.
std::unique_ptr<Ftp> Connect(const FtpServerInfo& info, bool passive) {
    if (!info.caFile.empty())
        ::setenv("SSL_CERT_FILE", info.caFile.c_str(), 1);
    auto ftp = Ftp::NewFtpWithServer(info.host, info.port);
    ftp->SetUserName(info.user);
    ftp->SetPassword(info.password);
    ftp->SetTLSMode(TlsModeOf(info.mode));
    ftp->SetPassive(passive);
    ftp->SetRecvTimeout(std::chrono::seconds(10));
    ftp->Logger->Configs->LogLevel = 0;
    return ftp;
}

using Params = std::tuple<std::string_view, std::string_view, bool>;

// Parameters are the server name, its mode and whether the data connection is passive (true) or
// active (false).
class FtpRealServerTest : public ::testing::TestWithParam<Params> {
  protected:
    // Each test gets its own local temp folder, and _local caches its path.
    void SetUp() override {
        TARNWICK_REQUIRE_FTP_SERVER(server());
        _dir = std::make_unique<testsupport::TempDir>("ftpreal");
        _local = _dir->fsPath();
    }

    // The passive flag is not part of the key, so the active and passive runs of one server and
    // mode share one process and its home folder.
    FtpServerProcess& server() {
        return FtpServerProcess::shared(std::get<0>(GetParam()), std::get<1>(GetParam()));
    }
    const FtpServerInfo& info() { return server().info(); }
    bool passive() const { return std::get<2>(GetParam()); }
    fs::path Home() { return fs::path(info().homeDir); }
    // A folder of the server's home owned by the user the server writes as.
    fs::path ServerFolder(const std::string& name) {
        fs::path folder = Home() / name;
        fs::create_directories(folder);
        [[maybe_unused]] int rc = ::chown(folder.c_str(), info().homeUid, info().homeGid);
        return folder;
    }

    std::unique_ptr<testsupport::TempDir> _dir;  // made by SetUp, removed with the fixture
    fs::path _local;
};

// The folder name carries "pasv" or "port" so that the passive and active runs don't collide on
// the shared server.
TEST_P(FtpRealServerTest, TransfersAreByteExact) {
    auto ftp = Connect(info(), passive());
    ASSERT_TRUE(ftp->DoLogon());
    const std::string folder = std::string("run ") + (passive() ? "pasv" : "port");
    ServerFolder(folder);
    // The sizes are 0, 1, one byte past 64 KiB, and 3 MiB plus 11, which is not a multiple of any
    // power-of-two buffer. The names cover spaces and non-ASCII UTF-8.
    struct File {
        std::string name;
        size_t size;
    } files[] = {{"empty.bin", 0},
                 {"one byte", 1},
                 {"just over 64 KiB.bin", 65537},
                 {"naïve ü 名字.bin", 3 * 1024 * 1024 + 11}};
    // The seed grows each round, so every file has different content and a mixed-up file cannot
    // match by chance.
    unsigned seed = 1;
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        std::string data = Bytes(file.size, seed++);
        WriteFile(_local / "up", data);
        std::string remote = "/" + folder + "/" + file.name;
        auto uploaded = ftp->DoUpload((_local / "up").string(), remote);
        ASSERT_TRUE(uploaded) << uploaded.error().text();
        // The server's copy is read straight from its disk, so the upload is checked without going
        // back through the client.
        EXPECT_EQ(ReadFile(Home() / folder / file.name), data);

        auto downloaded = ftp->DoDownload(remote, (_local / "down").string());
        ASSERT_TRUE(downloaded) << downloaded.error().text();
        EXPECT_EQ(ReadFile(_local / "down"), data);
        // Removing the download keeps a leftover from the previous round from hiding a download
        // that failed to write.
        fs::remove(_local / "down");
    }

    // MLSD is used when the server announces MLST; otherwise LIST is used.
    ASSERT_TRUE(ftp->SetListDirCmd(ftp->hasFeature("MLST") ? "MLSD" : "LIST"));
    ASSERT_TRUE(ftp->SetRemotePath("/" + folder));
    auto listed = ftp->DoListDir("");
    ASSERT_TRUE(listed) << listed.error().text();
    // operator[] yields 0 for a name the listing lacks. A missing non-empty file therefore fails
    // the check, but a missing empty.bin would still pass. Entries whose type isn't "file" are
    // skipped.
    std::map<std::string, int64_t> sizes;
    for (const auto& entry : ftp->GetFileEntries()) {
        if (entry.Type() == "file")
            sizes[entry.Filename()] = entry.Size();
    }
    for (const auto& file : files) {
        EXPECT_EQ(sizes[file.name], static_cast<int64_t>(file.size)) << file.name;
    }
    EXPECT_TRUE(ftp->DoLogoff());
}

TEST_P(FtpRealServerTest, ResumesBothWays) {
    auto ftp = Connect(info(), passive());
    const std::string folder = std::string("resume ") + (passive() ? "pasv" : "port");
    fs::path serverFolder = ServerFolder(folder);
    std::string data = Bytes(200'000, 99);

    // Download: the first 1000 bytes are already here.
    WriteFile(serverFolder / "source.bin", data);
    [[maybe_unused]] int rc =
        ::chown((serverFolder / "source.bin").c_str(), info().homeUid, info().homeGid);
    const fs::path target = _local / "resumed.bin";
    // The partial-download file holds the first 1000 bytes. The start position below matches that
    // length, so the remaining 199000 bytes complete the 200000.
    WriteFile(myftp::PartialDownloadPath(target.string()), data.substr(0, 1000));
    ftp->SetStartPos(1000);
    auto downloaded = ftp->DoDownload("/" + folder + "/source.bin", target.string());
    ASSERT_TRUE(downloaded) << downloaded.error().text();
    EXPECT_EQ(ReadFile(target), data);
    EXPECT_FALSE(fs::exists(myftp::PartialDownloadPath(target.string())));

    // Upload: the server holds the first 5000 bytes.
    WriteFile(_local / "whole", data);
    // The 5000-byte head is uploaded first so the server's target.bin has exactly that prefix.
    // With the start position at 5000, the second upload sends bytes 5000 to 199999 of the whole
    // file.
    WriteFile(_local / "head", data.substr(0, 5000));
    ASSERT_TRUE(ftp->DoUpload((_local / "head").string(), "/" + folder + "/target.bin"));
    ftp->SetStartPos(5000);
    auto uploaded = ftp->DoUpload((_local / "whole").string(), "/" + folder + "/target.bin");
    ASSERT_TRUE(uploaded) << uploaded.error().text();
    EXPECT_EQ(ReadFile(serverFolder / "target.bin"), data);
}

// Folder commands move no data, so one data-connection kind is enough.
class FtpFolderCommandsTest : public FtpRealServerTest {};

TEST_P(FtpFolderCommandsTest, FolderCommands) {
    auto ftp = Connect(info(), passive());
    ServerFolder("cmds");
    WriteFile(_local / "f", "12345");
    ASSERT_TRUE(ftp->DoMakeDir("/cmds/new dir"));
    EXPECT_TRUE(fs::is_directory(Home() / "cmds" / "new dir"));
    ASSERT_TRUE(ftp->DoUpload((_local / "f").string(), "/cmds/new dir/a.txt"));
    ASSERT_TRUE(ftp->DoRename("/cmds/new dir/a.txt", "/cmds/new dir/b.txt"));
    EXPECT_TRUE(fs::exists(Home() / "cmds" / "new dir" / "b.txt"));
    auto size = ftp->GetFileSize("/cmds/new dir/b.txt");
    ASSERT_TRUE(size);
    EXPECT_EQ(size.value(), 5);
    ASSERT_TRUE(ftp->DoDelete("/cmds/new dir/b.txt"));
    ASSERT_TRUE(ftp->DoRemoveDir("/cmds/new dir"));
    EXPECT_FALSE(fs::exists(Home() / "cmds" / "new dir"));

    auto missing = ftp->DoDelete("/cmds/no such file");
    ASSERT_FALSE(missing);
    // rfind with position 0 is a starts-with test: the error text must begin with the prefix, and
    // that prefix names a 5xx reply code.
    EXPECT_EQ(missing.error().text().rfind("ftp: invalid ftp reply '5", 0), 0u)
        << missing.error().text();
    EXPECT_TRUE(ftp->IsLogon());  // a refusal is not a broken connection

    auto downloadMissing = ftp->DoDownload("/cmds/no such file", (_local / "x").string());
    EXPECT_FALSE(downloadMissing);
    // A refused download must leave no local file behind.
    EXPECT_FALSE(fs::exists(_local / "x"));
}

// The transfer command goes out with PASV, and over TLS the data connection says hello before
// the server's go-ahead; a server that refuses the command after naming its data address
// leaves the session in step either way.
TEST_P(FtpFolderCommandsTest, RefusedTransfersAfterThePassiveReply) {
    auto ftp = Connect(info(), passive());
    const fs::path folder = ServerFolder("refused");
    const std::string data = Bytes(200 * 1024, 11);
    WriteFile(folder / "there.bin", data);
    WriteFile(_local / "up.bin", data);

    // A known size, as a folder task has from its listing, so RETR itself is refused.
    ftp->SetDownloadFileSize(5);
    auto download = ftp->DoDownload("/refused/missing.bin", (_local / "missing.bin").string());
    ASSERT_FALSE(download);
    // A refusal must come back as a reply error, not a network error, since it says nothing about
    // the connection.
    EXPECT_FALSE(download.error().isNetwork()) << download.error().text();
    auto upload = ftp->DoUpload((_local / "up.bin").string(), "/refused/no such folder/up.bin");
    ASSERT_FALSE(upload);
    EXPECT_FALSE(upload.error().isNetwork()) << upload.error().text();
    EXPECT_TRUE(ftp->IsLogon());

    // Real transfers still work afterwards, which shows the refused commands left requests and
    // replies in step.
    ASSERT_TRUE(ftp->DoDownload("/refused/there.bin", (_local / "there.bin").string()));
    EXPECT_EQ(ReadFile(_local / "there.bin"), data);
    ASSERT_TRUE(ftp->DoUpload((_local / "up.bin").string(), "/refused/up.bin"));
    EXPECT_EQ(ReadFile(folder / "up.bin"), data);
}

// A single download whose size nobody gave asks for it in the same write as PASV and RETR:
// one round trip, as for a file whose size a listing gave. The size still judges the data:
// a file cut short on the server after it was measured fails the download.
TEST_P(FtpFolderCommandsTest, ASizeAskedOnTheWayStillJudgesTheDownload) {
    auto ftp = Connect(info(), passive());
    const fs::path folder = ServerFolder("sized");
    const std::string data = Bytes(300 * 1024, 21);
    ASSERT_TRUE(ftp->DoLogon());

    // The commands sent, grouped by the replies between them: one group is one round trip.
    std::vector<std::vector<std::string>> groups;
    // This starts as true so that the very first command opens a group.
    bool lastWasReply = true;
    std::function<void(const std::string&)> onReply;
    // A command opens a new group only when the previous callback was a reply, and only its verb
    // (the text before the first space) is kept. For example, SIZE, PASV and RETR sent before any
    // reply form one group, while a reply followed by another command starts a second group.
    // Replies are passed on to onReply.
    ftp->OnCommand = [&](Ftp&, bool isCommand, const std::string& text) {
        if (isCommand && lastWasReply)
            groups.emplace_back();
        if (isCommand)
            groups.back().push_back(text.substr(0, text.find(' ')));
        else if (onReply)
            onReply(text);
        lastWasReply = !isCommand;
    };
    const struct {
        const char* what;
        bool cut;  // the file loses its second half once the size was answered
    } cases[] = {{"whole", false}, {"cut after SIZE", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(folder / "f.bin", data);
        // This captures the loop variable c by reference. In the cut case, the 213 reply to SIZE
        // truncates the file to 153600 of its 307200 bytes, so the data that follows is short of
        // the size already announced.
        onReply = [&](const std::string& reply) {
            if (c.cut && reply.starts_with("213 "))
                fs::resize_file(folder / "f.bin", data.size() / 2);
        };
        groups.clear();
        const fs::path target = _local / "f.bin";
        auto downloaded = ftp->DoDownload("/sized/f.bin", target.string());
        // Cleared right after the call, because the lambda refers to c, which ends with this
        // iteration.
        onReply = nullptr;
        if (!c.cut) {
            ASSERT_TRUE(downloaded) << downloaded.error().text();
            EXPECT_TRUE(ReadFile(target) == data) << "byte for byte";
            ASSERT_EQ(groups.size(), 1u) << "one round trip";
            const auto& sent = groups.front();
            EXPECT_EQ(sent.front(), "SIZE");
            EXPECT_EQ(sent.back(), "RETR");
        } else {
            ASSERT_FALSE(downloaded) << "a download short of its size succeeded";
            EXPECT_FALSE(fs::exists(target));
        }
        // The local target is removed so the next case starts with nothing left behind.
        fs::remove(target);
    }
}

// Builds names such as proftpd_plain_passive. '-' becomes '_' because gtest allows only letters,
// digits and underscores in parameter names.
std::string Name(const ::testing::TestParamInfo<Params>& info) {
    std::string name = std::string(std::get<0>(info.param)) + "_" +
                       std::string(std::get<1>(info.param)) +
                       (std::get<2>(info.param) ? "_passive" : "_active");
    for (char& c : name) {
        if (c == '-')
            c = '_';
    }
    return name;
}

// Every server, every mode, and both active and passive data connections.
INSTANTIATE_TEST_SUITE_P(Servers, FtpRealServerTest,
                         ::testing::Combine(::testing::ValuesIn(myftp::testing::kFtpServers),
                                            ::testing::ValuesIn(myftp::testing::kFtpModes),
                                            ::testing::Bool()),
                         Name);

// Only passive data connections are used here.
INSTANTIATE_TEST_SUITE_P(Servers, FtpFolderCommandsTest,
                         ::testing::Combine(::testing::ValuesIn(myftp::testing::kFtpServers),
                                            ::testing::ValuesIn(myftp::testing::kFtpModes),
                                            ::testing::Values(true)),
                         Name);

// MODE Z against the one server that speaks it.
TEST(FtpModeZTest, CompressedTransfers) {
    auto& server = FtpServerProcess::shared("proftpd", "plain");
    TARNWICK_REQUIRE_FTP_SERVER(server);
    const auto& info = server.info();
    testsupport::TempDir dir("ftpmodez");
    const fs::path local = dir.fsPath();
    auto ftp = Connect(info, true);
    ftp->SetUseModeZ(true);
    // 100000 repeated bytes compress well, while the 50000 random bytes that follow hardly
    // compress at all, so the compressed stream carries both kinds of data.
    std::string data = std::string(100'000, 'z') + Bytes(50'000, 5);
    WriteFile(fs::path(info.homeDir) / "modez.bin", data);
    auto downloaded = ftp->DoDownload("/modez.bin", (local / "modez.bin").string());
    ASSERT_TRUE(downloaded) << downloaded.error().text();
    EXPECT_EQ(ReadFile(local / "modez.bin"), data);
    // The downloaded file is uploaded back, so the upload can only match if the download was
    // exact.
    auto uploaded = ftp->DoUpload((local / "modez.bin").string(), "/modez-up.bin");
    ASSERT_TRUE(uploaded) << uploaded.error().text();
    EXPECT_EQ(ReadFile(fs::path(info.homeDir) / "modez-up.bin"), data);
}

}  // namespace

namespace {

// Cancelling against real servers, two of which (vsftpd, proftpd) read the control
// connection only once a transfer is over. The data connections are slowed down so that the
// transfers would run for a minute if the cancel did not end them.
using CancelParams = std::tuple<std::string_view, std::string_view>;

// Parameters are the server name and its mode. The suite below runs only plain and explicit.
class FtpCancelTest : public ::testing::TestWithParam<CancelParams> {
  protected:
    void SetUp() override {
        TARNWICK_REQUIRE_FTP_SERVER(server());
        _dir = std::make_unique<testsupport::TempDir>("ftpcancel");
        _local = _dir->fsPath();
    }
    FtpServerProcess& server() {
        return FtpServerProcess::shared(std::get<0>(GetParam()), std::get<1>(GetParam()));
    }

    // Runs op on a thread, cancels it once data moves and returns its result and how long
    // the cancel took.
    std::pair<myutils::Status, std::chrono::milliseconds> CancelWhileMoving(
        Ftp& ftp, const std::function<myutils::Status()>& op) {
        // Set by the progress callback on its first call, which is the sign that data is flowing.
        std::atomic<bool> moving{false};
        ftp.OnTrans = [&](Ftp&, const std::string&, std::string_view, int64_t, int64_t, int) {
            moving = true;
        };
        myutils::Status result;
        std::atomic<bool> ended{false};
        // result is written on the worker thread and read only after join, so no other
        // synchronisation is needed. jthread would also join if an early return left this scope.
        std::jthread worker([&] {
            result = op();
            ended = true;
        });
        (void)testsupport::WaitUntil([&] { return moving || ended; });
        EXPECT_TRUE(moving) << "the transfer never started";
        // The timing runs from the abort call until the worker has finished, so it measures how
        // long the cancel took to end the transfer.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(ftp.DoAbort());
        worker.join();
        // Cleared because the callback refers to moving, a local variable that ends when this
        // function returns.
        ftp.OnTrans = nullptr;
        return {result, std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)};
    }

    std::unique_ptr<testsupport::TempDir> _dir;  // made by SetUp, removed with the fixture
    fs::path _local;
};

TEST_P(FtpCancelTest, CancelEndsTheTransferAndTheSessionGoesOn) {
    const auto& info = server().info();
    const fs::path folder = fs::path(info.homeDir) / "cancel";
    fs::create_directories(folder);
    [[maybe_unused]] int rc = ::chown(folder.c_str(), info.homeUid, info.homeGid);
    { std::ofstream big(folder / "big.bin", std::ios::binary); }
    // 1 GiB read at the 20 MiB/s cap below takes about 51 seconds, so only the cancel can end the
    // download within the 2-second limit. Likewise, the 64 MiB upload would need about 3.2
    // seconds.
    fs::resize_file(folder / "big.bin", int64_t{1} << 30);  // sparse: no disk used
    const fs::path target = _local / "big.bin";
    // The existing target must survive a cancelled download even with overwrite on. The received
    // bytes stay in the partial-download file instead.
    WriteFile(target, "the old file");
    const fs::path upload = _local / "upload.bin";
    WriteFile(upload, Bytes(64 << 20, 3));

    auto ftp = Connect(info, true);
    ftp->SetOverwrite(true);
    // 20 << 20 is 20971520 bytes per second in each direction.
    ftp->DataConnection().MaxReadSpeed = 20 << 20;
    ftp->DataConnection().MaxWriteSpeed = 20 << 20;
    ASSERT_TRUE(ftp->DoLogon());

    auto [downloaded, downloadTook] = CancelWhileMoving(
        *ftp, [&] { return ftp->DoDownload("/cancel/big.bin", target.string()); });
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().text(), "ftp: download file is interrupt by 'ABOR'");
    EXPECT_FALSE(downloaded.error().isNetwork());
    EXPECT_LT(downloadTook, std::chrono::seconds(2));
    EXPECT_EQ(ReadFile(target), "the old file");
    EXPECT_TRUE(fs::exists(myftp::PartialDownloadPath(target.string())));
    EXPECT_TRUE(ftp->IsLogon());  // the same control connection goes on

    // Cleared before each later operation so that it starts from a state without an abort.
    ftp->ClearAbort();
    auto [uploaded, uploadTook] =
        CancelWhileMoving(*ftp, [&] { return ftp->DoUpload(upload.string(), "/cancel/up.bin"); });
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().text(), "ftp: upload file is interrupt by 'ABOR'");
    EXPECT_FALSE(uploaded.error().isNetwork());
    EXPECT_LT(uploadTook, std::chrono::seconds(2));
    EXPECT_TRUE(ftp->IsLogon());

    ftp->ClearAbort();
    // A listing after both cancels shows the same session still runs commands that open a data
    // connection.
    ASSERT_TRUE(ftp->SetListDirCmd(ftp->hasFeature("MLST") ? "MLSD" : "LIST"));
    auto listed = ftp->DoListDir("/cancel");
    ASSERT_TRUE(listed) << listed.error().text();
    bool found = false;
    for (const auto& entry : ftp->GetFileEntries())
        found = found || entry.Filename() == "big.bin";
    EXPECT_TRUE(found);
    EXPECT_TRUE(ftp->DoLogoff());
    // Removed from the shared server's home so that other runs do not meet it.
    fs::remove(folder / "big.bin");
}

// Names like proftpd_explicit, with '-' turned into '_' as in Name.
std::string CancelName(const ::testing::TestParamInfo<CancelParams>& info) {
    std::string name =
        std::string(std::get<0>(info.param)) + "_" + std::string(std::get<1>(info.param));
    for (char& c : name) {
        if (c == '-')
            c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpCancelTest,
                         ::testing::Combine(::testing::ValuesIn(myftp::testing::kFtpServers),
                                            ::testing::Values("plain", "explicit")),
                         CancelName);

}  // namespace
