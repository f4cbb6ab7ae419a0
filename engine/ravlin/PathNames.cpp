/*
 * Joins a folder and a name with a single '/', so 'a//' with 'b' gives 'a/b' and '/' with 'b'
 * gives '/b'. Also checks that a name is exactly one path element.
 */
#include "ravlin/PathNames.h"

#include <string_view>

namespace ravlin {

std::string JoinPath(const std::string& folder, const std::string& name) {
    std::string joined = folder;
    while (joined.size() > 1 && joined.back() == '/')
        joined.pop_back();
    if (joined != "/")
        joined += '/';
    joined += name;
    while (joined.size() > 1 && joined.back() == '/')
        joined.pop_back();
    return joined;
}

bool IsSafeEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

}  // namespace ravlin
