#include "mynet/TlsCertificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

namespace mynet {

using myutils::Error;
using myutils::Result;

namespace {

std::string sslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return reason != nullptr ? reason : "unknown error";
}

Result<std::string> readFile(const std::string& path) {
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
    c->_chain = sk_X509_new_null();
    while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr))
        sk_X509_push(c->_chain, extra);
    ERR_clear_error();  // the loop above ends on "no start line"
    c->_key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
    if (c->_key == nullptr)
        return Error("tls: failed to parse private key: " + sslError());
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

}  // namespace mynet
