#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "myutils/Error.h"

struct x509_st;
struct evp_pkey_st;
struct stack_st_X509;

namespace mynet {

// A certificate with its private key and any intermediate certificates, used as a
// connection's own certificate. Immutable after loading; shared freely between threads.
class TlsCertificate {
  public:
    ~TlsCertificate();
    TlsCertificate(const TlsCertificate&) = delete;
    TlsCertificate& operator=(const TlsCertificate&) = delete;

    // Loads from PEM text: certPem holds the leaf certificate followed by its intermediates,
    // keyPem the private key. Fails when either does not parse or the key does not match.
    static myutils::Result<std::shared_ptr<const TlsCertificate>> FromPem(std::string_view certPem,
                                                                          std::string_view keyPem);
    // As FromPem, reading both from files.
    static myutils::Result<std::shared_ptr<const TlsCertificate>> FromPemFiles(
        const std::string& certFile, const std::string& keyFile);

    x509_st* Certificate() const { return _cert; }
    evp_pkey_st* PrivateKey() const { return _key; }
    stack_st_X509* Chain() const { return _chain; }

  private:
    TlsCertificate() = default;
    x509_st* _cert = nullptr;
    evp_pkey_st* _key = nullptr;
    stack_st_X509* _chain = nullptr;
};

// The SHA-256 digest of a certificate's DER encoding as 64 lower-case hex digits; empty for
// a null certificate.
std::string CertificateSha256(x509_st* cert);

// A fingerprint as users write it (hex with or without colons, any case, blanks around it)
// in the form CertificateSha256 gives; empty when the text is not a SHA-256 fingerprint.
std::string NormalizeSha256Fingerprint(std::string_view text);

}  // namespace mynet
