/*
 * Turns 16 random bytes from OpenSSL's RAND_bytes into dash-grouped lowercase hex, or an empty
 * string when RAND_bytes fails.
 */
#include "myutils/GenID.h"

#include <openssl/rand.h>

#include <array>

namespace myutils {

std::string GenID() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id += '-';
        id += digits[bytes[i] >> 4];
        id += digits[bytes[i] & 0x0f];
    }
    return id;
}

}  // namespace myutils
