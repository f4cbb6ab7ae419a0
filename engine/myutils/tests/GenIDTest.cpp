/*
 * Checks GenID's output: 36 characters of lowercase hex with dashes, no repeat among 10000 calls,
 * and every one of the sixteen hex digits turning up somewhere.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "myutils/GenID.h"

namespace {

TEST(GenIDTest, ShapeIsGroupedLowercaseHex) {
    for (int i = 0; i < 200; ++i) {
        const std::string id = myutils::GenID();
        ASSERT_EQ(id.size(), 36u) << id;
        for (size_t p = 0; p < id.size(); ++p) {
            // The dashes split the 32 digits into groups of 8, 4, 4, 4 and 12.
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                EXPECT_EQ(id[p], '-') << id;
            } else {
                EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
            }
        }
    }
}

TEST(GenIDTest, UniqueAndUsesEveryDigit) {
    std::set<std::string> ids;
    std::set<char> digits;
    for (int i = 0; i < 10000; ++i) {
        const std::string id = myutils::GenID();
        ids.insert(id);
        digits.insert(id.begin(), id.end());
    }
    EXPECT_EQ(ids.size(), 10000u);
    // No fixed version or variant nibble: all sixteen digits turn up, plus the dash.
    EXPECT_EQ(digits.size(), 17u);
}

}  // namespace
