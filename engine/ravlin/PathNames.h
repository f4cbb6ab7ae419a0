#pragma once

#include <string>

namespace ravlin {

// Joins a folder path and one name with "/", without doubling or leaving a trailing "/".
std::string JoinPath(const std::string& folder, const std::string& name);

// Whether a name from a listing or a local folder can be used as one path element: not
// empty, not "." or "..", and free of "/", "\" and NUL.
bool IsSafeEntryName(const std::string& name);

}  // namespace ravlin
