#include "platform/certstore/CertificateKeyType.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace velk::platform {

std::string keyTypeUnlessRsa(const X509* certificate) {
    // get0 on a const certificate decodes the key once and keeps it there.
    EVP_PKEY* key = certificate == nullptr ? nullptr : X509_get0_pubkey(certificate);
    ERR_clear_error();
    if (key == nullptr || EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        return {};
    }
    const char* type = EVP_PKEY_get0_type_name(key);
    return type != nullptr ? type : "not RSA";
}

}  // namespace velk::platform
