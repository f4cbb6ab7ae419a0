// Times downloads of one file with the check after the transfer on and off: on, the client
// hashes the data as it arrives and then asks the server for its hash. Usage:
//   verify_bench HOST PORT USER PASSWORD REMOTE_FILE LOCAL_FILE [ROUNDS]
// Prints, per round and as the best of the rounds, the download alone without hashing, the
// download while hashing, and the server's answer to the hash command.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "myftp/Ftp.h"
#include "mynet/MyLogger.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD REMOTE LOCAL [ROUNDS]\n", argv[0]);
        return 2;
    }
    auto ftp = myftp::Ftp::NewFtpWithServer(argv[1], std::atoll(argv[2]));
    ftp->SetUserName(argv[3]);
    ftp->SetPassword(argv[4]);
    ftp->SetRecvTimeout(std::chrono::seconds(30));
    ftp->SetOverwrite(true);
    ftp->Logger->Configs->LogLevel = 1;
    if (auto logged = ftp->DoLogon(); !logged) {
        std::fprintf(stderr, "logon: %s\n", logged.error().text().c_str());
        return 1;
    }
    const std::string remote = argv[5];
    const std::string local = argv[6];
    const int rounds = std::clamp(argc == 8 ? std::atoi(argv[7]) : 3, 1, 20);
    const auto algorithm = ftp->ServerHashAlgorithm();
    if (!algorithm) {
        std::fprintf(stderr, "the server offers no hash command\n");
        return 1;
    }
    const char* name = myutils::HashAlgorithmName(*algorithm).data();
    auto download = [&](bool hashing) {
        std::filesystem::remove(local);
        ftp->SetTransferHash(hashing ? algorithm : std::nullopt);
        const auto start = std::chrono::steady_clock::now();
        if (auto done = ftp->DoDownload(remote, local); !done) {
            std::fprintf(stderr, "download: %s\n", done.error().text().c_str());
            std::exit(1);
        }
        return SecondsSince(start);
    };
    double bestOff = 1e9, bestOn = 1e9, bestAsk = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const double off = download(false);
        const double on = download(true);
        const auto start = std::chrono::steady_clock::now();
        auto server = ftp->RemoteHash(remote, *algorithm);
        const double ask = SecondsSince(start);
        if (!server || server.value() != ftp->TransferDigest()) {
            std::fprintf(stderr, "the digests differ: %s\n",
                         server ? server.value().c_str() : server.error().text().c_str());
            return 1;
        }
        std::printf("round %d: off %.2f s, on %.2f s (hashing %s) + %.2f s for the server's hash\n",
                    round + 1, off, on, name, ask);
        bestOff = std::min(bestOff, off);
        bestOn = std::min(bestOn, on);
        bestAsk = std::min(bestAsk, ask);
    }
    const double megabytes = static_cast<double>(std::filesystem::file_size(local)) / 1e6;
    std::printf("verification off: %.2f s (%.0f MB/s)\n", bestOff, megabytes / bestOff);
    std::printf("verification on:  %.2f s (%.0f MB/s) + %.2f s for the server's %s = %.2f s\n",
                bestOn, megabytes / bestOn, bestAsk, name, bestOn + bestAsk);
    (void)ftp->DoLogoff();
    return 0;
}
