#include "myutils/Hash.h"

#include <openssl/evp.h>

#include <memory>

namespace myutils {
namespace {

struct MdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<std::string> Hash(std::string_view algorithm, std::string_view data) {
    std::unique_ptr<EVP_MD, MdDeleter> md(
        EVP_MD_fetch(nullptr, std::string(algorithm).c_str(), nullptr));
    if (!md)
        return Error("hash: unknown algorithm " + std::string(algorithm));
    std::string digest(static_cast<size_t>(EVP_MD_get_size(md.get())), '\0');
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                   md.get(), nullptr) != 1) {
        return Error("hash: digest failed");
    }
    digest.resize(size);
    return digest;
}

std::string ToHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0f]);
    }
    return hex;
}

Result<std::string> FromHex(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return Error("encoding/hex: odd length hex string");
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexValue(hex[i]);
        int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return Error("encoding/hex: invalid byte");
        bytes.push_back(static_cast<char>((hi << 4) | lo));
    }
    return bytes;
}

}  // namespace myutils
