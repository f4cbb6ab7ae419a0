#pragma once

#include <string>
#include <string_view>

#include "myutils/Error.h"

namespace myutils {

// Digest of data with the named algorithm ("sha256", "sha512", ...), as raw bytes.
// Fails when the algorithm is unknown to the crypto library.
Result<std::string> Hash(std::string_view algorithm, std::string_view data);

// Lowercase hexadecimal text of bytes.
std::string ToHex(std::string_view bytes);

// Bytes of a hexadecimal text (either case); fails on odd length or a non-hex character.
Result<std::string> FromHex(std::string_view hex);

}  // namespace myutils
