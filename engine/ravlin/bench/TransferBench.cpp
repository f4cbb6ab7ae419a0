// Folder transfers with MaxConnCnt 5 against a local pyftpdlib, beside lftp's parallel mirror
// of the same folders in the same run. Prints the times and their ratio; asserts nothing
// about speed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "EngineHarness.h"
#include "FtpServerFixture.h"

namespace ravlin::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall-clock seconds since the given instant, measured on the steady clock so that changes to the
// system time do not distort it.
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs one lftp session and returns its whole duration, connect and login included; a nonzero exit
// status is recorded as a test failure, but the time is still returned.
double RunLftp(const myftp::testing::FtpServerInfo& info, const std::string& commands) {
    const std::string line = "lftp -u '" + info.user + "," + info.password + "' -p " +
                             std::to_string(info.port) + " -e 'set net:max-retries 1; " + commands +
                             "; quit' " + info.host + " > /dev/null 2>&1";
    const auto start = Clock::now();
    const int rc = std::system(line.c_str());
    EXPECT_EQ(rc, 0) << line;
    return Seconds(start);
}

TEST(TransferBench, FolderTransfersBesideLftpMirror) {
    auto& server = myftp::testing::FtpServerProcess::shared("pyftpdlib", "plain");
    TARNWICK_REQUIRE_FTP_SERVER(server);
    const auto& info = server.info();
    // When `command -v` cannot find lftp it exits nonzero, and the test is skipped rather than
    // failed.
    if (std::system("command -v lftp > /dev/null") != 0)
        GTEST_SKIP() << "lftp is not installed";

    // Small set: 1000 files of 4 KiB each, about 4 MB. Large set: 200 files of 1 MiB each, 200
    // MiB.
    const struct {
        const char* name;
        int files;
        size_t size;
    } sets[] = {{"small", 1000, 4 * 1024}, {"large", 200, 1024 * 1024}};
    for (const auto& set : sets) {
        const std::string remote = std::string("/bench-") + set.name;
        const std::string source = info.homeDir + remote;
        // Clears leftovers from an earlier run, so the folder holds exactly `set.files` files.
        fs::remove_all(source);
        for (int i = 0; i < set.files; ++i)
            WriteFile(source + "/f" + std::to_string(i), set.size, static_cast<unsigned>(i));

        Engine engine;
        // The trailing 5 matches lftp's `--parallel=5` below, so both sides use the same width.
        engine.SetServers({{"bench", info.host, info.port, info.user, info.password, "", 5}});
        const std::string session = engine.Logon("bench");
        const std::string local = TempFolder(set.name);

        // Only the task itself is timed, since logon already happened above, whereas each lftp
        // time includes its own login.
        auto start = Clock::now();
        auto down = engine.RunTask(RAVLIN_DO_DOWNLOAD_ASYNC,
                                   {session, int64_t{1}, local + "/down", remote});
        const double engineDown = Seconds(start);
        EXPECT_EQ(down.percent, 100) << down.error;

        start = Clock::now();
        // Uploads the engine's own download result, so this step depends on the download having
        // completed.
        auto up = engine.RunTask(RAVLIN_DO_UPLOAD_ASYNC,
                                 {session, int64_t{1}, local + "/down", remote + "-up"});
        const double engineUp = Seconds(start);
        EXPECT_EQ(up.percent, 100) << up.error;

        const double lftpDown =
            RunLftp(info, "mirror --parallel=5 " + remote + " " + local + "/lftp-down");
        const double lftpUp =
            RunLftp(info, "mirror -R --parallel=5 " + local + "/down " + remote + "-lftp-up");

        // A ratio above 1 means the engine was slower; for example, 2.40 s against 1.20 s prints
        // 2.00.
        std::printf("%-5s %4d x %7zu B  download: engine %.2f s, lftp %.2f s, ratio %.2f\n",
                    set.name, set.files, set.size, engineDown, lftpDown, engineDown / lftpDown);
        std::printf("%-5s %4d x %7zu B  upload:   engine %.2f s, lftp %.2f s, ratio %.2f\n",
                    set.name, set.files, set.size, engineUp, lftpUp, engineUp / lftpUp);
        // Removes every server-side tree and the local folder, so the next set starts empty.
        fs::remove_all(source);
        fs::remove_all(source + "-up");
        fs::remove_all(source + "-lftp-up");
        fs::remove_all(local);
    }
}

}  // namespace
}  // namespace ravlin::testing
