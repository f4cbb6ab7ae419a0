/*
 * Turns a password into hex text for the settings file and back again, using AES-256-GCM through
 * OpenSSL's EVP interface. Both directions derive the key and nonce from the entry name with
 * SHA-512 in DeriveKey, and both bind the same fixed additional data. As a result, a stored text
 * decrypts only under the name it was made with. The sealed layout is the ciphertext followed by
 * the 16-byte tag, hex-encoded. GCM adds no padding, so the ciphertext has exactly the password's
 * length.
 */
#include "ravlin/PasswordCrypto.h"

#include <openssl/evp.h>

#include <memory>

#include "myutils/Hash.h"

namespace ravlin {
namespace {

// Key and nonce together take 32 + 12 = 44 bytes of the 64-byte SHA-512 digest, and the remaining
// 20 bytes are unused.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
// This is the GCM tag length; the tag is stored right after the ciphertext.
constexpr size_t kTagSize = 16;
// Additional authenticated data bound into every stored password; changing it makes every
// existing settings file's passwords unreadable.
constexpr std::string_view kAdditionalData = "RavlinPw";
static_assert(kAdditionalData.size() == 8);

// Frees the context on every return path, including the early error returns.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Holds the digest by value, so the pointers from key() and nonce() stay valid for as long as the
// material lives.
struct KeyMaterial {
    std::string digest;  // key = digest[0, 32), nonce = digest[32, 44)
    const unsigned char* key() const {
        return reinterpret_cast<const unsigned char*>(digest.data());
    }
    const unsigned char* nonce() const { return key() + kKeySize; }
};

// The same name always gives the same key and nonce, which is what makes EncPassword deterministic
// per name and password.
myutils::Result<KeyMaterial> DeriveKey(std::string_view name) {
    auto digest = myutils::Hash("sha512", name);
    if (!digest)
        return digest.error();
    return KeyMaterial{std::move(digest).value()};
}

const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// EVP takes lengths as int, so sizes are narrowed here.
int Length(std::string_view s) {
    return static_cast<int>(s.size());
}

}  // namespace

myutils::Result<std::string> EncPassword(std::string_view name, std::string_view password) {
    auto material = DeriveKey(name);
    if (!material)
        return material.error();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The buffer holds the ciphertext (the password's length) plus the tag. For example, a 5-byte
    // password gives 21 bytes, which is 42 hex characters.
    std::string sealed(password.size() + kTagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    int written = 0;
    int finalWritten = 0;
    // The order is required. The cipher is set first without a key so the IV length can be changed
    // to 12. Then come key and nonce, then the additional data as an update with null output, then
    // the password. Final writes nothing for GCM, so the tag is fetched into the bytes right after
    // the ciphertext.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, material.value().key(),
                           material.value().nonce()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &written, Bytes(kAdditionalData),
                          Length(kAdditionalData)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &written, Bytes(password), Length(password)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + written, &finalWritten) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + password.size()) !=
            1) {
        return myutils::Error("cipher: encryption failed");
    }
    return myutils::ToHex(sealed);
}

myutils::Result<std::string> DecPassword(std::string_view name, std::string_view stored) {
    auto sealed = myutils::FromHex(stored);
    if (!sealed)
        return sealed.error();
    // Input shorter than a tag cannot be a sealed text. Exactly 16 bytes decrypts to an empty
    // password.
    if (sealed.value().size() < kTagSize)
        return myutils::Error("cipher: message authentication failed");
    auto material = DeriveKey(name);
    if (!material)
        return material.error();

    // The last 16 bytes are the tag, and everything before them is ciphertext.
    std::string_view ciphertext(sealed.value().data(), sealed.value().size() - kTagSize);
    std::string tag = sealed.value().substr(ciphertext.size());
    std::string plain(ciphertext.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    // The tag must be set before DecryptFinal_ex, which performs the check. A different name, an
    // edited text or a different additional-data string all fail at that point.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, material.value().key(),
                           material.value().nonce()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &written, Bytes(kAdditionalData),
                          Length(kAdditionalData)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &written, Bytes(ciphertext), Length(ciphertext)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + written, &finalWritten) != 1) {
        // Every failing step gives the same message, whether it was a library error or a tag
        // mismatch.
        return myutils::Error("cipher: message authentication failed");
    }
    return plain;
}

}  // namespace ravlin
