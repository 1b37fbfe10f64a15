#include "infrastructure/http/Pkcs11KeyId.h"

#include "infrastructure/signing/CertificateIdForm.h"

namespace velk::core::infra::http {

bool isPkcs11SlotId(std::string_view id) {
    return signing::isTokenSlotId(id);
}

bool isPkcs11CertificateId(std::string_view id) {
    return signing::isTokenCertificateId(id);
}

std::string pkcs11EngineKeyId(std::string_view id) {
    const std::size_t colon = id.find(':');
    const std::string_view slot = id.substr(0, colon);
    const std::string_view key = colon == std::string_view::npos ? std::string_view() : id.substr(colon + 1);
    return "slot_" + std::string(slot) + "-id_" + std::string(key);
}

}  // namespace velk::core::infra::http
