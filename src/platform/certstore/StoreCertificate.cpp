/*
 * Gives a certificate's id from its stored SHA-1, and decodes its DER to name its key type when
 * that is not RSA.
 */
#include "platform/certstore/StoreCertificate.h"

#include <openssl/x509.h>

#include "common/TextUtils.h"
#include "platform/OpenSslPtr.h"
#include "platform/certstore/CertificateKeyType.h"

namespace velk::platform {

std::string StoreCertificate::id() const {
    return core::hexUpper(sha1);
}

std::optional<std::string> StoreCertificate::keyTypeUnlessRsa() const {
    const X509Ptr certificate = certificateFromDer(der);
    std::string type = platform::keyTypeUnlessRsa(certificate.get());
    // The helper's empty answer, for an RSA key or an undecodable DER, becomes no value.
    if (type.empty()) {
        return std::nullopt;
    }
    return type;
}

}  // namespace velk::platform
