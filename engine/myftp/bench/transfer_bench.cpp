// Times one download and one upload of a file through the FTP client, for comparison with
// other clients on the same server. Usage:
//   transfer_bench HOST PORT USER PASSWORD REMOTE_FILE LOCAL_DOWNLOAD LOCAL_UPLOAD_SOURCE
// Prints "download <MB/s>" and "upload <MB/s>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "myftp/Ftp.h"
#include "mynet/MyLogger.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD REMOTE LOCAL_DOWN LOCAL_UP\n",
                     argv[0]);
        return 2;
    }
    auto ftp = myftp::Ftp::NewFtpWithServer(argv[1], std::atoll(argv[2]));
    ftp->SetUserName(argv[3]);
    ftp->SetPassword(argv[4]);
    ftp->Logger->Configs->LogLevel = 1;
    if (auto logged = ftp->DoLogon(); !logged) {
        std::fprintf(stderr, "logon: %s\n", logged.error().text().c_str());
        return 1;
    }
    const std::string remote = argv[5];
    auto timed = [&](const char* what, auto&& run, const std::string& sizedFile) {
        auto start = std::chrono::steady_clock::now();
        auto status = run();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!status) {
            std::fprintf(stderr, "%s: %s\n", what, status.error().text().c_str());
            std::exit(1);
        }
        double megabytes = static_cast<double>(std::filesystem::file_size(sizedFile)) / 1e6;
        std::printf("%s %.1f MB/s (%.2f s)\n", what, megabytes / seconds, seconds);
    };
    std::filesystem::remove(argv[6]);
    timed(
        "download", [&] { return ftp->DoDownload(remote, argv[6]); }, argv[6]);
    timed(
        "upload", [&] { return ftp->DoUpload(argv[7], remote + ".up"); }, argv[7]);
    (void)ftp->DoLogoff();
    return 0;
}
