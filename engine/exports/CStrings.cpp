/*
 * Carries text across the C boundary in both directions: NewCString copies into a malloc'd,
 * NUL-terminated buffer the receiver owns, and TakeString copies a caller's pointer-and-count
 * bytes into a std::string.
 */
#include "exports/CStrings.h"

#include <cstdlib>
#include <cstring>

namespace exports {

char* NewCString(std::string_view text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy)
        std::abort();
    if (!text.empty())
        std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

std::string TakeString(intptr_t pointer, int32_t length) {
    if (pointer == 0 || length <= 0)
        return {};
    return std::string(reinterpret_cast<const char*>(pointer), static_cast<size_t>(length));
}

}  // namespace exports
