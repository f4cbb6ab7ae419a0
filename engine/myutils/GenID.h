#pragma once

#include <string>

namespace myutils {

// A new identifier: 128 random bits from the system's cryptographic source as 36 lowercase
// hexadecimal characters grouped 8-4-4-4-12. Returns an empty string when the random source
// fails. Thread-safe.
std::string GenID();

}  // namespace myutils
