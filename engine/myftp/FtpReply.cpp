/*
 * Reads one FTP reply through nextLine: a single line, or, when the fourth character is '-', every
 * following line up to the one starting with the same code and a blank. partial ends up holding
 * the text read so far, also when reading fails.
 */
#include "myftp/FtpReply.h"

namespace myftp {

myutils::Result<FtpReply> AssembleReply(
    const std::function<myutils::Result<std::string>()>& nextLine, std::string& partial) {
    partial.clear();
    auto first = nextLine();
    if (!first)
        return first.error();
    const std::string& line = first.value();
    if (line.size() < 4 || (line[3] != ' ' && line[3] != '-'))
        return myutils::Error("invalid ftp reply '" + line + "'");
    FtpReply reply{line.substr(0, 3), line};
    if (line[3] == '-') {
        // Only the code followed by a blank (or alone) ends the reply; "code-" lines and
        // lines of other beginnings are its text.
        for (size_t lines = 1;; ++lines) {
            // Caps a reply that never ends, keeping its lines in partial.
            if (lines >= kMaxReplyLines) {
                partial = reply.text;
                return myutils::Error("ftp: reply longer than " + std::to_string(kMaxReplyLines) +
                                      " lines");
            }
            auto next = nextLine();
            if (!next) {
                partial = reply.text;
                return next.error();
            }
            const std::string& more = next.value();
            reply.text += "\r\n" + more;
            // For example, "211-Features" continues through "211-x" and ends at "211 End" or a
            // bare "211".
            if (more.compare(0, 3, reply.code) == 0 && (more.size() == 3 || more[3] == ' '))
                break;
        }
    }
    partial = reply.text;
    // Checked only after the whole reply was read, so later reads start at the next reply.
    if (reply.code[0] < '1' || reply.code[0] > '5')
        return myutils::Error("invalid ftp reply '" + reply.text + "'");
    return reply;
}

}  // namespace myftp
