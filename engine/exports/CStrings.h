#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace exports {

// A NUL-terminated copy of text on the C heap, released by the receiver with RAVLIN_FREE.
// Running out of memory here ends the process: there is no way to report it across the
// boundary.
char* NewCString(std::string_view text);

// The bytes a caller passed as pointer plus count; a null pointer or a negative count reads
// as empty.
std::string TakeString(intptr_t pointer, int32_t length);

}  // namespace exports
