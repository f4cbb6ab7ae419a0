#include <gtest/gtest.h>

#include "myutils/Hash.h"

namespace {

TEST(HashTest, KnownDigests) {
    struct Case {
        const char* algorithm;
        const char* data;
        const char* hex;
    } cases[] = {
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha512", "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    };
    for (const auto& c : cases) {
        auto digest = myutils::Hash(c.algorithm, c.data);
        ASSERT_TRUE(digest) << c.algorithm;
        EXPECT_EQ(myutils::ToHex(digest.value()), c.hex);
    }
    EXPECT_FALSE(myutils::Hash("no-such-digest", "abc"));
}

TEST(HashTest, HexRoundTripAndErrors) {
    std::string bytes("\x00\x01\x7f\x80\xff", 5);
    EXPECT_EQ(myutils::ToHex(bytes), "00017f80ff");
    EXPECT_EQ(myutils::FromHex("00017F80ff").value(), bytes);
    for (const char* bad : {"0", "0g", "zz", " 00"})
        EXPECT_FALSE(myutils::FromHex(bad)) << bad;
    EXPECT_EQ(myutils::FromHex("").value(), "");
}

}  // namespace
