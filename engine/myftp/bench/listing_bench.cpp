// Times the listing parser on a 10,000-line Unix "ls -l" listing, the commonest LIST answer,
// and on 10,000 MLSD lines as pure-ftpd writes them (the command the engine lists with).
// Usage: listing_bench [ROUNDS]. Prints the best round's time for the whole listing and per
// line, so runs before and after a parser change can be compared on the same machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "myftp/FTPFileEntry.h"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    constexpr int kLines = 10000;
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::vector<std::string> lines;
    lines.reserve(kLines);
    char buffer[256];
    for (int i = 0; i < kLines; ++i) {
        // A mix of the shapes a real directory shows: files and folders, recent times and
        // older years, names with blanks.
        const bool dir = i % 7 == 0;
        const char* month = kMonths[i % 12];
        if (i % 3 == 0) {
            std::snprintf(buffer, sizeof buffer,
                          "%s 1 ftpuser  ftpgroup %10d %s %2d  %d report number %d.pdf",
                          dir ? "drwxr-xr-x" : "-rw-r--r--", i * 37, month, i % 28 + 1,
                          2000 + i % 25, i);
        } else {
            std::snprintf(
                buffer, sizeof buffer, "%s 1 ftpuser  ftpgroup %10d %s %2d %02d:%02d file_%06d.dat",
                dir ? "drwxr-xr-x" : "-rw-r--r--", i * 37, month, i % 28 + 1, i % 24, i % 60, i);
        }
        lines.emplace_back(buffer);
    }
    std::vector<std::string> mlsd;
    mlsd.reserve(kLines);
    for (int i = 0; i < kLines; ++i) {
        std::snprintf(buffer, sizeof buffer,
                      "type=%s;size=%d;modify=2026%02d%02d%02d%02d%02d;UNIX.mode=0644;"
                      "UNIX.uid=65534;UNIX.gid=65534;unique=fe00ga%05x; entry%06d",
                      i % 7 == 0 ? "dir" : "file", i * 37, i % 12 + 1, i % 28 + 1, i % 24, i % 60,
                      i % 60, i, i);
        mlsd.emplace_back(buffer);
    }
    const auto now = std::chrono::system_clock::now();
    for (const auto& [what, command, listing] :
         {std::tuple("unix listing", "LIST", &lines), std::tuple("mlsd listing", "MLSD", &mlsd)}) {
        double best = 1e300;
        int64_t checksum = 0;
        for (int round = 0; round < rounds; ++round) {
            auto start = std::chrono::steady_clock::now();
            for (const auto& line : *listing) {
                auto entry = myftp::newFTPFileEntry(line, command, now);
                checksum += entry.Size() + static_cast<int64_t>(entry.Filename().size()) +
                            (entry.ModifiedTime() ? 1 : 0);
            }
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            best = std::min(best, seconds);
        }
        std::printf("%s %d lines: best of %d rounds %.3f ms, %.1f ns/line (checksum %lld)\n", what,
                    kLines, rounds, best * 1e3, best * 1e9 / kLines,
                    static_cast<long long>(checksum));
    }
    return 0;
}
