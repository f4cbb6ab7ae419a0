#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "myutils/Error.h"

namespace myftp {

// One complete FTP reply: its three-character code and all its lines joined with "\r\n".
struct FtpReply {
    std::string code;
    std::string text;
};

// Most lines one reply may have; a server sending more is broken or hostile.
constexpr size_t kMaxReplyLines = 10000;

// Assembles one reply from lines (without line ends) that nextLine hands out. On a read
// error or a syntax error the error is returned and partial holds what was read, so the
// caller can keep it as the last reply. Syntax errors read "invalid ftp reply '...'".
myutils::Result<FtpReply> AssembleReply(
    const std::function<myutils::Result<std::string>()>& nextLine, std::string& partial);

}  // namespace myftp
