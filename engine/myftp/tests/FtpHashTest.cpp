// The hash commands of a real server (proftpd with mod_digest): the algorithm chosen from
// FEAT, HASH and each X command answering with the digest of the file the client moved,
// ranges, and the digests a transfer takes while its data flows, resumed ones included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "FtpServerFixture.h"
#include "myftp/Ftp.h"
#include "mynet/MyLogger.h"
#include "myutils/Hash.h"
#include "testsupport/TempDir.h"

namespace {

using myftp::Ftp;
using myftp::testing::FtpServerInfo;
using myftp::testing::FtpServerProcess;
using myutils::HashAlgorithm;
namespace fs = std::filesystem;

constexpr HashAlgorithm kAlgorithms[] = {HashAlgorithm::kSha256, HashAlgorithm::kSha1,
                                         HashAlgorithm::kMd5, HashAlgorithm::kCrc32};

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

std::string Digest(HashAlgorithm algorithm, std::string_view data) {
    myutils::Hasher hasher(algorithm);
    hasher.Update(data);
    return hasher.HexDigest();
}

std::unique_ptr<Ftp> Connect(const FtpServerInfo& info) {
    auto ftp = Ftp::NewFtpWithServer(info.host, info.port);
    ftp->SetUserName(info.user);
    ftp->SetPassword(info.password);
    ftp->SetRecvTimeout(std::chrono::seconds(10));
    ftp->Logger->Configs->LogLevel = 0;
    return ftp;
}

class FtpHashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _server = &FtpServerProcess::shared("proftpd", "plain");
        TARNWICK_REQUIRE_FTP_SERVER(*_server);
        _dir = std::make_unique<testsupport::TempDir>("ftphash");
        _ftp = Connect(_server->info());
        ASSERT_TRUE(_ftp->DoLogon());
    }

    // Puts data on the server as name, straight into its home folder.
    void Serve(const std::string& name, const std::string& data) {
        WriteFile(fs::path(_server->info().homeDir) / name, data);
    }

    FtpServerProcess* _server = nullptr;
    std::unique_ptr<testsupport::TempDir> _dir;
    std::unique_ptr<Ftp> _ftp;
};

TEST_F(FtpHashTest, TheStrongestOfferedAlgorithmIsChosenFromEitherCommandFamily) {
    struct Case {
        bool hash, xCommands;
        std::optional<HashAlgorithm> expected;
    } const cases[] = {
        {true, true, HashAlgorithm::kSha256},
        {true, false, HashAlgorithm::kSha256},
        {false, true, HashAlgorithm::kSha256},
        {false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        _ftp->SetHashCommands(c.hash, c.xCommands);
        EXPECT_EQ(_ftp->ServerHashAlgorithm(), c.expected) << c.hash << c.xCommands;
    }
}

TEST_F(FtpHashTest, AServerOfferingOnlyWeakerAlgorithmsGetsTheBestOfThose) {
    ::setenv("TARNWICK_FTP_DIGEST_ALGORITHMS", "md5 crc32", 1);
    auto weak = FtpServerProcess::start("proftpd", "plain");
    ::unsetenv("TARNWICK_FTP_DIGEST_ALGORITHMS");
    TARNWICK_REQUIRE_FTP_SERVER(*weak);
    auto ftp = Connect(weak->info());
    ASSERT_TRUE(ftp->DoLogon());
    EXPECT_EQ(ftp->ServerHashAlgorithm(), HashAlgorithm::kMd5);
    ftp->SetHashCommands(false, true);
    EXPECT_EQ(ftp->ServerHashAlgorithm(), HashAlgorithm::kMd5);
    const std::string data = Bytes(5000, 3);
    WriteFile(fs::path(weak->info().homeDir) / "w.bin", data);
    for (bool viaHash : {true, false}) {
        ftp->SetHashCommands(viaHash, !viaHash);
        auto md5 = ftp->RemoteHash("/w.bin", HashAlgorithm::kMd5);
        ASSERT_TRUE(md5) << md5.error().text();
        EXPECT_EQ(md5.value(), Digest(HashAlgorithm::kMd5, data));
        // One the server does not offer is refused here, before anything is sent.
        EXPECT_FALSE(ftp->RemoteHash("/w.bin", HashAlgorithm::kSha256));
    }
}

TEST_F(FtpHashTest, EveryCommandAndAlgorithmGivesTheDigestOfAnUploadedFile) {
    // A name with spaces: HASH takes the rest of the line, the X commands need it quoted.
    const std::string data = Bytes(3 * 1024 * 1024 + 5, 11);
    const fs::path local = _dir->fsPath() / "up load.bin";
    WriteFile(local, data);
    _ftp->SetTransferHash(HashAlgorithm::kSha256);
    ASSERT_TRUE(_ftp->DoUpload(local.string(), "/up load.bin"));
    EXPECT_EQ(_ftp->TransferDigest(), Digest(HashAlgorithm::kSha256, data));
    EXPECT_EQ(ReadFile(fs::path(_server->info().homeDir) / "up load.bin"), data);
    for (bool viaHash : {true, false}) {
        _ftp->SetHashCommands(viaHash, !viaHash);
        for (auto algorithm : kAlgorithms) {
            SCOPED_TRACE(std::string(viaHash ? "HASH " : "X command ") +
                         std::string(myutils::HashAlgorithmName(algorithm)));
            auto remote = _ftp->RemoteHash("/up load.bin", algorithm);
            ASSERT_TRUE(remote) << remote.error().text();
            EXPECT_EQ(remote.value(), Digest(algorithm, data));
        }
    }
}

TEST_F(FtpHashTest, ARangeIsHashedByTheXCommandAndHashIgnoringRangIsCaught) {
    const std::string data = Bytes(100000, 5);
    Serve("r.bin", data);
    const myftp::ByteRange range{1000, 60000};
    const std::string part = data.substr(1000, 59000);
    _ftp->SetHashCommands(true, true);
    auto ranged = _ftp->RemoteHash("/r.bin", HashAlgorithm::kMd5, range);
    ASSERT_TRUE(ranged) << ranged.error().text();
    EXPECT_EQ(ranged.value(), Digest(HashAlgorithm::kMd5, part));

    // This server answers HASH after RANG with the whole file's digest and says so in the
    // reply: that must not pass for the range's.
    _ftp->SetHashCommands(true, false);
    auto viaHash = _ftp->RemoteHash("/r.bin", HashAlgorithm::kSha256, range);
    ASSERT_FALSE(viaHash);
    EXPECT_NE(viaHash.error().text().find("instead of 1000-60000"), std::string::npos)
        << viaHash.error().text();
    // The range was reset after it: the next download is the whole file.
    const fs::path local = _dir->fsPath() / "r.bin";
    ASSERT_TRUE(_ftp->DoDownload("/r.bin", local.string()));
    EXPECT_EQ(ReadFile(local), data);
}

TEST_F(FtpHashTest, AnEmptyFileHasADigestByHashButNotByTheXCommands) {
    Serve("empty", "");
    _ftp->SetHashCommands(true, false);
    auto viaHash = _ftp->RemoteHash("/empty", HashAlgorithm::kSha256);
    ASSERT_TRUE(viaHash) << viaHash.error().text();
    EXPECT_EQ(viaHash.value(), Digest(HashAlgorithm::kSha256, ""));
    // proftpd refuses the X commands for an empty range: a refusal, not a digest.
    _ftp->SetHashCommands(false, true);
    auto viaX = _ftp->RemoteHash("/empty", HashAlgorithm::kSha256);
    ASSERT_FALSE(viaX);
    EXPECT_EQ(viaX.error().kind(), myutils::ErrorKind::kReply);
    // A file that is not there is refused too.
    _ftp->SetHashCommands(true, true);
    EXPECT_FALSE(_ftp->RemoteHash("/no such file", HashAlgorithm::kSha256));
    EXPECT_TRUE(_ftp->IsLogon());
}

TEST_F(FtpHashTest, AResumedTransferDigestCoversTheWholeFile) {
    const std::string data = Bytes(2 * 1024 * 1024 + 333, 21);
    const int64_t prefix = 700 * 1024 + 1;
    _ftp->SetTransferHash(HashAlgorithm::kSha1);

    // Download: the partial file holds the first part, the rest comes after REST.
    Serve("d.bin", data);
    const fs::path target = _dir->fsPath() / "d.bin";
    WriteFile(myftp::PartialDownloadPath(target.string()), data.substr(0, prefix));
    _ftp->SetOverwrite(true);
    _ftp->SetStartPos(prefix);
    ASSERT_TRUE(_ftp->DoDownload("/d.bin", target.string()));
    EXPECT_EQ(ReadFile(target), data);
    EXPECT_EQ(_ftp->TransferDigest(), Digest(HashAlgorithm::kSha1, data));

    // Upload: the server has the first part; the rest goes after REST.
    Serve("u.bin", data.substr(0, prefix));
    const fs::path local = _dir->fsPath() / "u.bin";
    WriteFile(local, data);
    _ftp->SetStartPos(prefix);
    ASSERT_TRUE(_ftp->DoUpload(local.string(), "/u.bin"));
    EXPECT_EQ(ReadFile(fs::path(_server->info().homeDir) / "u.bin"), data);
    EXPECT_EQ(_ftp->TransferDigest(), Digest(HashAlgorithm::kSha1, data));

    // Without a hash asked for, nothing is hashed.
    _ftp->SetTransferHash(std::nullopt);
    ASSERT_TRUE(_ftp->DoUpload(local.string(), "/u2.bin"));
    EXPECT_EQ(_ftp->TransferDigest(), "");
}

}  // namespace
