/*
 * Loads a certificate, its private key and any intermediate certificates from PEM text or PEM
 * files into one immutable object, and turns certificates and user-written fingerprints into one
 * comparable hex form. FromPemFiles reads both files whole and hands their text to FromPem.
 * FromPem fills a private, half-built object step by step, so any early return frees whatever was
 * already parsed through the destructor. CertificateSha256 and NormalizeSha256Fingerprint both
 * yield 64 lower-case hex digits, so their results can be compared directly as strings.
 */
#include "mynet/TlsCertificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

namespace mynet {

using myutils::Error;
using myutils::Result;

namespace {

// ERR_get_error takes the earliest queued error. Clearing the queue afterwards drops the follow-on
// errors, so a later failure does not report a stale reason.
std::string sslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return reason != nullptr ? reason : "unknown error";
}

Result<std::string> readFile(const std::string& path) {
    // The file is read in binary mode and whole. An empty file gives an empty string, which
    // FromPem then rejects as an unparsable certificate.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error("open " + path + ": cannot read the file");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TlsCertificate::~TlsCertificate() {
    X509_free(_cert);
    EVP_PKEY_free(_key);
    sk_X509_pop_free(_chain, X509_free);
}

Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::FromPem(std::string_view certPem,
                                                                      std::string_view keyPem) {
    // The object is owned from the start, so each early return below releases the certificate, key
    // or chain parsed so far.
    std::shared_ptr<TlsCertificate> c(new TlsCertificate());
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())), &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), &BIO_free);
    if (!certBio || !keyBio)
        return Error("tls: out of memory");
    c->_cert = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
    if (c->_cert == nullptr)
        return Error("tls: failed to parse certificate: " + sslError());
    // The first PEM block is the leaf. Every further block is appended to the chain in file order,
    // so the chain stays empty when only the leaf is given.
    c->_chain = sk_X509_new_null();
    while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr))
        sk_X509_push(c->_chain, extra);
    ERR_clear_error();  // the loop above ends on "no start line"
    c->_key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
    if (c->_key == nullptr)
        return Error("tls: failed to parse private key: " + sslError());
    // This only checks that the key pairs with the leaf's public key; the chain certificates are
    // not checked against it.
    if (X509_check_private_key(c->_cert, c->_key) != 1)
        return Error("tls: private key does not match public key");
    return std::shared_ptr<const TlsCertificate>(std::move(c));
}

Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::FromPemFiles(
    const std::string& certFile, const std::string& keyFile) {
    auto cert = readFile(certFile);
    if (!cert)
        return cert.error();
    auto key = readFile(keyFile);
    if (!key)
        return key.error();
    return FromPem(cert.value(), key.value());
}

std::string CertificateSha256(x509_st* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), digest, &len) != 1)
        return {};
    // Each digest byte gives two digits, high nibble first. For example, 0xa7 gives 'a' (0xa7 >> 4
    // = 10) and '7' (0xa7 & 0x0f). A 32-byte SHA-256 digest therefore yields 64 characters.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

std::string NormalizeSha256Fingerprint(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    std::string out;
    out.reserve(64);
    // Colons are dropped and upper-case hex is lowered, so "AB:CD:…" with 32 pairs (95 characters)
    // becomes 64 digits. Any other character, including an inner blank, gives an empty result.
    for (char c : text) {
        if (c == ':')
            continue;
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return {};
        out += c;
    }
    // Empty or trimmed-to-empty text yields size 0 here and therefore an empty result, as does any
    // hex string of a length other than 64.
    return out.size() == 64 ? out : std::string();
}

}  // namespace mynet
