#pragma once

// Real FTP servers for the tests: each FtpServerProcess runs fixtures/ftpserver.py, which
// starts one server (pyftpdlib, vsftpd, pure-ftpd or proftpd) on a free loopback port
// with its own configuration, a test user with a temporary home folder and, in the TLS
// modes, a certificate signed by a CA made for that run.
//
//     static void SetUpTestSuite() { server_ = FtpServerProcess::start("vsftpd", "explicit"); }
//     void SetUp() override { TARNWICK_REQUIRE_FTP_SERVER(*server_); }
//
// The macro skips the test when the server or the mode is not available here (binary
// not fetched, mode not built in) and fails it when the server did not come up.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace myftp::testing {

// The four servers and three modes the fixture knows, for parameterised tests.
inline constexpr std::string_view kFtpServers[] = {"pyftpdlib", "vsftpd", "pure-ftpd", "proftpd"};
inline constexpr std::string_view kFtpModes[] = {"plain", "explicit", "implicit"};

struct FtpServerInfo {
    std::string server;  // "pyftpdlib", "vsftpd", "pure-ftpd" or "proftpd"
    std::string mode;    // "plain", "explicit" (AUTH TLS required) or "implicit"
    std::string host;    // always "127.0.0.1"
    uint16_t port = 0;
    std::string user;
    std::string password;
    std::string caFile;   // PEM file of the run's CA; empty in plain mode
    std::string homeDir;  // the user's home on disk; it is "/" on the server
    // Owner of what the server writes. Files a test puts into homeDir that the server
    // must change or delete need this owner (pure-ftpd run as root serves as nobody).
    uid_t homeUid = 0;
    gid_t homeGid = 0;
    // FEAT lines before log-on (after AUTH TLS in explicit mode), trimmed.
    std::vector<std::string> features;
    double startupSeconds = 0;

    // True when a FEAT line is `name` or starts with `name` and a blank (case-sensitive).
    [[nodiscard]] bool hasFeature(std::string_view name) const;
};

class FtpServerProcess {
  public:
    // Starts `server` in `mode` and waits until it greets (bounded: about a minute at
    // most). Never throws for a server that fails to start: check running() and
    // problem(), or use TARNWICK_REQUIRE_FTP_SERVER. Call from one thread at a time.
    static std::unique_ptr<FtpServerProcess> start(std::string_view server, std::string_view mode);
    // A server whose data connections move at most bytesPerSecond each way, as a slow link
    // or a busy server does (plain pyftpdlib only; others are reported unavailable).
    static std::unique_ptr<FtpServerProcess> startThrottled(std::string_view server,
                                                            std::string_view mode,
                                                            int64_t bytesPerSecond);

    // A server started on first use and kept until the test program exits, so that
    // suites that share a server and mode start it once.
    static FtpServerProcess& shared(std::string_view server, std::string_view mode);

    // Stops the server and reaps every process it started.
    ~FtpServerProcess();

    FtpServerProcess(const FtpServerProcess&) = delete;
    FtpServerProcess& operator=(const FtpServerProcess&) = delete;

    [[nodiscard]] bool running() const { return _running; }
    // True when the server or mode cannot run on this machine: the test should skip.
    [[nodiscard]] bool unavailable() const { return _unavailable; }
    // Why the server is not running, naming the server and the mode.
    [[nodiscard]] const std::string& problem() const { return _problem; }
    // Valid only while running().
    [[nodiscard]] const FtpServerInfo& info() const { return _info; }

    // The folder holding ftpserver.py.
    static std::string fixturesDir();

  private:
    FtpServerProcess() = default;
    void launch(std::string_view server, std::string_view mode, int64_t throttle = 0);
    void readInfo(const nlohmann::json& reply);
    void stop();

    pid_t _pid = -1;
    int _stdinFd = -1;
    int _stdoutFd = -1;
    bool _running = false;
    bool _unavailable = false;
    std::string _problem;
    FtpServerInfo _info;
};

}  // namespace myftp::testing

// Skips the current test (or suite) when the server cannot run here, fails it when the
// server did not start. Usable in TEST bodies, SetUp and SetUpTestSuite.
#define TARNWICK_REQUIRE_FTP_SERVER(process)                  \
    do {                                                      \
        const auto& tarnwickFtpServer_ = (process);           \
        if (!tarnwickFtpServer_.running()) {                  \
            if (tarnwickFtpServer_.unavailable())             \
                GTEST_SKIP() << tarnwickFtpServer_.problem(); \
            else                                              \
                GTEST_FAIL() << tarnwickFtpServer_.problem(); \
        }                                                     \
    } while (false)
