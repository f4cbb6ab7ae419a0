/*
 * Turns passive-mode replies into a data-connection address, and builds the addresses that active
 * mode announces. Both parsers take the text between the first "(" and the first ")", split it at
 * a separator, check the field count and each number's range, and return an error result on any
 * mismatch. PASV and PORT carry the port as two bytes (high * 256 + low); EPSV and EPRT carry it
 * as one decimal.
 */
#include "myftp/DataAddress.h"

#include <charconv>
#include <vector>

namespace myftp {
namespace {

// Empty fields are kept, and text without the separator yields one part; "|||21|" split at '|'
// gives five parts: "", "", "", "21", "".
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        size_t end = text.find(separator, start);
        // When end is npos, end - start overshoots, but substr clamps the length, so the last
        // field runs to the text's end.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

myutils::Result<int> ParseNumber(std::string_view text, int max) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field must be digits whose value lies in 0..max; an empty field, a blank or
    // trailing text fails.
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
        return myutils::Error("ftp: invalid number '" + std::string(text) + "'");
    }
    return value;
}

// The text between the first "(" and the first ")".
myutils::Result<std::string_view> Parenthesised(std::string_view reply) {
    size_t open = reply.find('(');
    size_t close = reply.find(')');
    // A ")" that comes before the "(" counts as malformed.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return myutils::Error("ftp: invalid PASV/EPSV response: " + std::string(reply));
    }
    return reply.substr(open + 1, close - open - 1);
}

}  // namespace

myutils::Result<DataAddress> ParsePasvReply(std::string_view reply) {
    auto inner = Parenthesised(reply);
    if (!inner)
        return inner.error();
    auto parts = Split(inner.value(), ',');
    if (parts.size() != 6)
        return myutils::Error("ftp: invalid PASV response: " + std::string(reply));
    int numbers[6];
    for (size_t i = 0; i < 6; ++i) {
        auto number = ParseNumber(parts[i], 255);
        if (!number)
            return number.error();
        numbers[i] = number.value();
    }
    DataAddress address;
    address.host = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                   std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
    // For example, p1 = 19 and p2 = 137 give 19 * 256 + 137 = 5001.
    address.port = numbers[4] * 256 + numbers[5];
    return address;
}

myutils::Result<DataAddress> ParseEpsvReply(std::string_view reply) {
    auto inner = Parenthesised(reply);
    if (!inner)
        return inner.error();
    auto parts = Split(inner.value(), '|');
    if (parts.size() != 5)
        return myutils::Error("ftp: invalid EPSV response: " + std::string(reply));
    // Field 3 is the port; fields 0 and 4 are the empty texts outside the outer "|" pair.
    auto port = ParseNumber(parts[3], 65535);
    if (!port) {
        return myutils::Error("ftp: failed to parse 'port' from EPSV response: " +
                              std::string(reply));
    }
    DataAddress address;
    if (!parts[1].empty())
        address.host = std::string(parts[2]);
    address.port = port.value();
    return address;
}

std::string FormatPortArgument(std::string_view ipv4, int port) {
    std::string argument(ipv4);
    for (char& c : argument) {
        if (c == '.')
            c = ',';
    }
    return argument + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

std::string FormatEprtArgument(bool ipv6, std::string_view ip, int port) {
    return std::string("|") + (ipv6 ? "2" : "1") + "|" + std::string(ip) + "|" +
           std::to_string(port) + "|";
}

}  // namespace myftp
