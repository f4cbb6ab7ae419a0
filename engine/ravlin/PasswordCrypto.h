#pragma once

#include <string>
#include <string_view>

#include "myutils/Error.h"

namespace ravlin {

// The stored form of a password: AES-256-GCM under a key and nonce derived from the entry's
// name by SHA-512, written as lowercase hex of ciphertext and tag. Deterministic per
// (name, password), so saving twice writes the same text.
myutils::Result<std::string> EncPassword(std::string_view name, std::string_view password);

// The password behind a stored form; fails when the text is not hex or does not
// authenticate under the name's key.
myutils::Result<std::string> DecPassword(std::string_view name, std::string_view stored);

}  // namespace ravlin
