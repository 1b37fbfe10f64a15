/*
 * Gives the HTTP client its own names for the signing layer's checks of token certificate ids,
 * passing each id on unchanged.
 */
#include "infrastructure/http/Pkcs11KeyId.h"

#include "infrastructure/signing/CertificateIdForm.h"

namespace velk::core::infra::http {

bool isPkcs11SlotId(std::string_view id) {
    return signing::isTokenSlotId(id);
}

bool isPkcs11CertificateId(std::string_view id) {
    return signing::isTokenCertificateId(id);
}

}  // namespace velk::core::infra::http
