/*
 * Derives values from a stored certificate. id renders the sha1 bytes as uppercase hex.
 * keyTypeUnlessRsa decodes the DER and gives the key type that platform::keyTypeUnlessRsa names,
 * or nothing when that name is empty.
 */
#include "platform/StoreCertificate.h"

#include <openssl/x509.h>

#include "platform/CertificateKeyType.h"
#include "platform/OpenSslPtr.h"

namespace velk::platform {

std::string StoreCertificate::id() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(sha1.size() * 2);
    for (const std::uint8_t b : sha1) {
        // Two digits per byte, high nibble first: 0x3F becomes "3F".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::optional<std::string> StoreCertificate::keyTypeUnlessRsa() const {
    const X509Ptr certificate = certificateFromDer(der);
    std::string type = platform::keyTypeUnlessRsa(certificate.get());
    if (type.empty()) {
        return std::nullopt;
    }
    return type;
}

}  // namespace velk::platform
