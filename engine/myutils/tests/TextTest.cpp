/*
 * Checks SplitItems on empty, blank-only, single-item and multi-separator inputs, and Trim with an
 * explicit character set and with its default set of blanks and tabs.
 */
#include <gtest/gtest.h>

#include "myutils/Text.h"

namespace {

TEST(TextTest, SplitItems) {
    using Items = std::vector<std::string_view>;
    struct Case {
        const char* text;
        const char* separators;
        Items items;
    } cases[] = {
        {"", ";", {}},
        {" ; ;\t", ";", {}},
        {"50000-50010; 50020", ";", {"50000-50010", "50020"}},
        {"a, b;c ,", ",;", {"a", "b", "c"}},
        {"  one item  ", ";", {"one item"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(myutils::SplitItems(c.text, c.separators), c.items) << c.text;
    // The custom set removes \r and \n, which the default set would keep.
    EXPECT_EQ(myutils::Trim("\r\n x \n", " \r\n"), "x");
    EXPECT_EQ(myutils::Trim("   "), "");
}

}  // namespace
