/*
 * Trims a set of characters from both ends of text, and splits a list at any separator into
 * trimmed, non-empty items. Both return views into the caller's text, so that text must outlive
 * them.
 */
#include "myutils/Text.h"

namespace myutils {

std::string_view Trim(std::string_view text, std::string_view chars) {
    size_t first = text.find_first_not_of(chars);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::vector<std::string_view> SplitItems(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> items;
    // The <= runs one more pass at the end, so text after the last separator is taken. An empty
    // tail, such as the one after "a,", is dropped as empty.
    for (size_t pos = 0; pos <= text.size();) {
        size_t end = text.find_first_of(separators, pos);
        if (end == std::string_view::npos)
            end = text.size();
        if (std::string_view item = Trim(text.substr(pos, end - pos)); !item.empty())
            items.push_back(item);
        pos = end + 1;
    }
    return items;
}

}  // namespace myutils
