/*
 * Checks the passive-mode reply parsers and the active-mode argument formatters against fixed
 * texts. Parses that succeed must give the expected host and port. Failures must give an error
 * whose text starts with a known prefix and that is not a network error.
 */
#include <gtest/gtest.h>

#include "myftp/DataAddress.h"

namespace {

using myftp::ParseEpsvReply;
using myftp::ParsePasvReply;

TEST(DataAddressTest, PassiveReplies) {
    // The port is the last two numbers as high*256+low: 19*256+137 = 5001, and 255,255 gives
    // 65535.
    struct Case {
        const char* reply;
        const char* host;
        int port;
    } cases[] = {
        {"227 Entering Passive Mode (192,168,1,20,19,137).", "192.168.1.20", 5001},
        {"227 Entering Passive Mode (203,0,113,9,19,137)", "203.0.113.9", 5001},
        {"227 =(127,0,0,1,255,255)", "127.0.0.1", 65535},
    };
    for (const auto& c : cases) {
        auto address = ParsePasvReply(c.reply);
        ASSERT_TRUE(address) << c.reply;
        EXPECT_EQ(address.value().host, c.host);
        EXPECT_EQ(address.value().port, c.port);
    }
    // Missing or reversed parentheses, too few or too many numbers, and a non-numeric or over-255
    // number each give their own message prefix.
    struct Error {
        const char* reply;
        const char* text;
    } errors[] = {
        {"227 Entering Passive Mode 1,2,3,4,5,6", "ftp: invalid PASV/EPSV response: "},
        {"227 )1,2,3,4,5,6(", "ftp: invalid PASV/EPSV response: "},
        {"227 (192,168,1,20,19)", "ftp: invalid PASV response: "},
        {"227 (192,168,1,20,19,137,1)", "ftp: invalid PASV response: "},
        {"227 (192,x,1,20,19,137)", "ftp: invalid number 'x'"},
        {"227 (192,168,1,20,256,137)", "ftp: invalid number '256'"},
    };
    for (const auto& e : errors) {
        auto address = ParsePasvReply(e.reply);
        ASSERT_FALSE(address) << e.reply;
        // rfind at position 0 tests that the text starts with the expected prefix, whatever
        // follows it.
        EXPECT_EQ(address.error().text().rfind(e.text, 0), 0u) << address.error().text();
        // Malformed replies are reported as protocol errors, not network ones.
        EXPECT_FALSE(address.error().isNetwork());
    }
}

TEST(DataAddressTest, ExtendedPassiveReplies) {
    auto plain = ParseEpsvReply("229 Entering Extended Passive Mode (|||50123|)");
    ASSERT_TRUE(plain);
    // A reply with no host between the bars gives an empty host string.
    EXPECT_EQ(plain.value().host, "");
    EXPECT_EQ(plain.value().port, 50123);
    auto named = ParseEpsvReply("229 (|2|::1|2121|)");
    ASSERT_TRUE(named);
    EXPECT_EQ(named.value().host, "::1");
    EXPECT_EQ(named.value().port, 2121);

    // One bar too few before the port makes the whole reply invalid, and the message repeats the
    // reply.
    EXPECT_EQ(ParseEpsvReply("229 (||50123|)").error().text(),
              "ftp: invalid EPSV response: 229 (||50123|)");
    EXPECT_EQ(ParseEpsvReply("229 (|||x|)").error().text(),
              "ftp: failed to parse 'port' from EPSV response: 229 (|||x|)");
    EXPECT_EQ(ParseEpsvReply("229 |||1|").error().text(),
              "ftp: invalid PASV/EPSV response: 229 |||1|");
}

TEST(DataAddressTest, ActiveArguments) {
    // 50123 = 195*256 + 203, so PORT takes the address bytes followed by the two port bytes. EPRT
    // writes 1 for IPv4 or 2 for IPv6, then the address and the decimal port.
    EXPECT_EQ(myftp::FormatPortArgument("192.0.2.5", 50123), "192,0,2,5,195,203");
    EXPECT_EQ(myftp::FormatEprtArgument(false, "192.0.2.5", 50123), "|1|192.0.2.5|50123|");
    EXPECT_EQ(myftp::FormatEprtArgument(true, "::1", 2121), "|2|::1|2121|");
}

}  // namespace
