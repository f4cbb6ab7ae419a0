// Arbitrary text through the listing parser of every command and the PASV/EPSV parsers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "myftp/DataAddress.h"
#include "myftp/FTPFileEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* command : {"MLSD", "MLST", "LIST", "NLST"}) {
        auto entry = myftp::newFTPFileEntry(text, command);
        if (entry.Entry() != text || entry.Filename().size() > text.size())
            std::abort();
    }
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
