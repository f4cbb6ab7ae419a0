// Arbitrary text through the listing parser of every command and the PASV/EPSV parsers.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "myftp/DataAddress.h"
#include "myftp/FTPFileEntry.h"

// Runs each listing command against two clocks, then both passive-reply parsers and the timestamp
// parser. It aborts on any result that breaks an invariant.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // LIST dates without a year depend on the time: try one in late December as well.
    using namespace std::chrono;
    // 20:00 UTC on the last day of the year, so a year-less date just after midnight can land in
    // the following year.
    const auto december = sys_days(year(2026) / 12 / 31) + hours(20);
    for (const char* command : {"MLSD", "MLST", "LIST", "NLST"}) {
        for (auto now : {system_clock::now(), system_clock::time_point(december)}) {
            auto entry = myftp::newFTPFileEntry(text, command, now);
            const myftp::FTPFileEntry copy = entry;
            // A copy must agree with its source on every field compared here.
            if (copy.Type() != entry.Type() || copy.LinkTarget() != entry.LinkTarget() ||
                copy.Filename() != entry.Filename() || copy.ModifiedTime() != entry.ModifiedTime())
                std::abort();
            // Checks invariants for any input. The name and link target come from the text, so
            // neither can be longer than it. A link target appears only on a link, and no entry is
            // both a folder and a link. Size is never negative, and the permission fits in 07777.
            if (entry.Filename().size() > text.size() || entry.LinkTarget().size() > text.size() ||
                (!entry.LinkTarget().empty() && !entry.IsLink()) ||
                (entry.IsDir() && entry.IsLink()) || entry.Size() < 0 || entry.Permission() < 0 ||
                entry.Permission() > 07777)
                std::abort();
        }
    }
    // Only a successful parse is checked, and its port must fit in 16 bits.
    if (auto pasv = myftp::ParsePasvReply(text); pasv) {
        if (pasv.value().port < 0 || pasv.value().port > 65535)
            std::abort();
    }
    if (auto epsv = myftp::ParseEpsvReply(text); epsv) {
        if (epsv.value().port < 0 || epsv.value().port > 65535)
            std::abort();
    }
    (void)myftp::ParseFtpTimestamp(text);
    return 0;
}
