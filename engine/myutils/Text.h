#pragma once

#include <string_view>
#include <vector>

namespace myutils {

// text without leading and trailing characters of chars.
std::string_view Trim(std::string_view text, std::string_view chars = " \t");

// The items of a list such as "a; b,c": text split at any of separators, each item trimmed
// of blanks and tabs, empty items left out.
std::vector<std::string_view> SplitItems(std::string_view text, std::string_view separators);

}  // namespace myutils
