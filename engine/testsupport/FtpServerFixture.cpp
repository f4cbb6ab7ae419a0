#include "FtpServerFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#ifndef TARNWICK_FTP_FIXTURES_DIR
#error "TARNWICK_FTP_FIXTURES_DIR must name the folder of ftpserver.py"
#endif

namespace myftp::testing {
namespace {

using Clock = std::chrono::steady_clock;

// ftpserver.py tries up to three ports, 15 s each, before it gives up.
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(10);

// Reads one line from `fd` until `deadline`. Returns false on EOF or time-out.
bool readLine(int fd, Clock::time_point deadline, std::string& line) {
    line.clear();
    char c = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

// Waits until `pid` has exited, leaving it unreaped: while the zombie stays, its
// process group id cannot be reused, so signalling the group reaches only our processes.
bool exitedBy(pid_t pid, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            return true;  // not our child any more: nothing left to wait for
        }
        if (info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string pythonInterpreter() {
    // The script needs only the standard library, but Debian's interpreter is the one
    // that sees Debian's pyftpdlib, and it starts faster than a version-manager shim.
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

}  // namespace

bool FtpServerInfo::hasFeature(std::string_view name) const {
    for (const auto& line : features) {
        if (line == name)
            return true;
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ' ')
            return true;
    }
    return false;
}

std::string FtpServerProcess::fixturesDir() {
    return TARNWICK_FTP_FIXTURES_DIR;
}

std::unique_ptr<FtpServerProcess> FtpServerProcess::start(std::string_view server,
                                                          std::string_view mode) {
    std::unique_ptr<FtpServerProcess> process(new FtpServerProcess());
    process->launch(server, mode);
    return process;
}

std::unique_ptr<FtpServerProcess> FtpServerProcess::startThrottled(std::string_view server,
                                                                   std::string_view mode,
                                                                   int64_t bytesPerSecond) {
    std::unique_ptr<FtpServerProcess> process(new FtpServerProcess());
    process->launch(server, mode, bytesPerSecond);
    return process;
}

FtpServerProcess& FtpServerProcess::shared(std::string_view server, std::string_view mode) {
    // Destroyed at exit, which stops the servers; a crashed test program still stops
    // them because ftpserver.py exits when its stdin closes.
    static std::map<std::pair<std::string, std::string>, std::unique_ptr<FtpServerProcess>> servers;
    auto& slot = servers[{std::string(server), std::string(mode)}];
    if (!slot)
        slot = start(server, mode);
    return *slot;
}

FtpServerProcess::~FtpServerProcess() {
    stop();
}

void FtpServerProcess::launch(std::string_view server, std::string_view mode, int64_t throttle) {
    const std::string what = std::string(server) + " (" + std::string(mode) + ")";
    const std::string python = pythonInterpreter();
    const std::string script = fixturesDir() + "/ftpserver.py";
    std::vector<std::string> args = {python,   script,           "start", std::string(server),
                                     "--mode", std::string(mode)};
    if (throttle > 0) {
        args.push_back("--throttle");
        args.push_back(std::to_string(throttle));
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) {
        _problem = what + ": pipe failed";
        return;
    }
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        _problem = what + ": pipe failed";
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Own process group, so that teardown reaches the server and its session
        // processes with one signal. Only async-signal-safe calls until exec.
        ::setpgid(0, 0);
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (pid < 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        _problem = what + ": fork failed";
        return;
    }
    // Set on both sides of the fork, so that a stop right after it cannot miss the group.
    ::setpgid(pid, pid);
    _pid = pid;
    _stdinFd = toChild[1];
    _stdoutFd = fromChild[0];

    std::string line;
    if (!readLine(_stdoutFd, Clock::now() + kStartLimit, line)) {
        stop();
        _problem = what + ": " + script + " gave no answer";
        return;
    }
    const auto reply = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!reply.is_object()) {
        stop();
        _problem = what + ": unexpected output from " + script + ": " + line;
        return;
    }
    if (reply.contains("skip") || reply.contains("error")) {
        _unavailable = reply.contains("skip");
        _problem = what + ": " + reply.value(_unavailable ? "skip" : "error", std::string());
        stop();
        return;
    }
    try {
        readInfo(reply);
    } catch (const nlohmann::json::exception& e) {
        stop();
        _problem = what + ": unexpected output from " + script + ": " + e.what();
        return;
    }
    _running = true;
}

void FtpServerProcess::readInfo(const nlohmann::json& reply) {
    _info.server = reply.value("server", std::string());
    _info.mode = reply.value("mode", std::string());
    _info.host = reply.value("host", std::string());
    _info.port = reply.value("port", uint16_t{0});
    _info.user = reply.value("user", std::string());
    _info.password = reply.value("password", std::string());
    _info.caFile = reply.value("ca_file", std::string());
    _info.homeDir = reply.value("home", std::string());
    const auto owner = reply.value("home_owner", std::vector<uint32_t>{0, 0});
    if (owner.size() == 2) {
        _info.homeUid = static_cast<uid_t>(owner[0]);
        _info.homeGid = static_cast<gid_t>(owner[1]);
    }
    _info.features = reply.value("features", std::vector<std::string>());
    _info.startupSeconds = reply.value("startup_seconds", 0.0);
}

void FtpServerProcess::stop() {
    _running = false;
    if (_stdinFd >= 0) {
        // ftpserver.py stops the server and removes its folder when its stdin closes.
        ::close(_stdinFd);
        _stdinFd = -1;
    }
    if (_pid > 0) {
        if (!exitedBy(_pid, Clock::now() + kStopLimit)) {
            ::kill(-_pid, SIGTERM);
            if (!exitedBy(_pid, Clock::now() + kStopLimit))
                ::kill(-_pid, SIGKILL);
        }
        // Session processes the server forked may outlive it for a moment.
        ::kill(-_pid, SIGKILL);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
    }
    if (_stdoutFd >= 0) {
        ::close(_stdoutFd);
        _stdoutFd = -1;
    }
}

}  // namespace myftp::testing
