// Arbitrary server output fed to the reply reader line by line: it must end every reply or
// fail cleanly, and never keep more than the line limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "myftp/FtpReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t replies = 0;
    while (!input.empty() && replies < 100) {
        auto next = [&]() -> myutils::Result<std::string> {
            if (input.empty())
                return myutils::Error("EOF");
            size_t end = input.find('\n');
            std::string line(input.substr(0, end));
            input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        };
        std::string partial;
        auto reply = myftp::AssembleReply(next, partial);
        if (reply && (reply.value().code.size() != 3 || reply.value().text != partial))
            std::abort();
        ++replies;
    }
    return 0;
}
