/*
 * Checks EncPassword and DecPassword. Each stored form is lower-case hex for 16 bytes more than
 * the password and decodes back under the same name. The same name and password always give the
 * same text. Damaged text, or text read under another name, does not decode.
 */
#include <gtest/gtest.h>

#include "ravlin/PasswordCrypto.h"

namespace {

using ravlin::DecPassword;
using ravlin::EncPassword;

TEST(PasswordCryptoTest, StoredFormShapeAndRoundTrip) {
    const std::string cases[] = {"",
                                 "p",
                                 "secret with blanks",
                                 std::string("nul\0inside", 10),
                                 "密码",
                                 std::string(1000, 'x')};
    for (const auto& password : cases) {
        auto stored = EncPassword("server", password);
        ASSERT_TRUE(stored);
        // Twice the byte count in hex: an empty password gives 32 characters, a 1000-byte one
        // 2032.
        EXPECT_EQ(stored.value().size(), 2 * (password.size() + 16));
        EXPECT_EQ(stored.value().find_first_not_of("0123456789abcdef"), std::string::npos);
        auto clear = DecPassword("server", stored.value());
        ASSERT_TRUE(clear);
        EXPECT_EQ(clear.value(), password);
    }
}

TEST(PasswordCryptoTest, SameNameAndPasswordGiveSameText) {
    EXPECT_EQ(EncPassword("a", "pw").value(), EncPassword("a", "pw").value());
    EXPECT_NE(EncPassword("a", "pw").value(), EncPassword("b", "pw").value());
}

TEST(PasswordCryptoTest, RejectsForeignOrDamagedText) {
    std::string stored = EncPassword("a", "pw").value();
    std::string flipped = stored;
    // Swaps the first hex digit between 0 and 1, so the text always changes.
    flipped[0] = flipped[0] == '0' ? '1' : '0';
    const std::string errors[] = {
        "plain password",  // not hex
        "abc",             // odd length
        "00",              // shorter than a tag
        flipped,           // damaged ciphertext
    };
    for (const auto& text : errors)
        EXPECT_FALSE(DecPassword("a", text)) << text;
    EXPECT_FALSE(DecPassword("b", stored));  // the key is the name's
}

}  // namespace
