#pragma once

#include <string>
#include <string_view>

#include "myutils/Error.h"

namespace myftp {

// Host and port of a data connection as a server announced it or as we announce it.
struct DataAddress {
    std::string host;
    int port = 0;
};

// The address in a 227 reply's "(h1,h2,h3,h4,p1,p2)".
myutils::Result<DataAddress> ParsePasvReply(std::string_view reply);

// The address in a 229 reply's "(|||port|)"; host is empty unless the server named one.
myutils::Result<DataAddress> ParseEpsvReply(std::string_view reply);

// The argument of PORT: "h1,h2,h3,h4,p1,p2".
std::string FormatPortArgument(std::string_view ipv4, int port);

// The argument of EPRT: "|1|ip|port|" or "|2|ip|port|".
std::string FormatEprtArgument(bool ipv6, std::string_view ip, int port);

}  // namespace myftp
