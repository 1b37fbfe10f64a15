/*
 * Classifies a certificate id by its form. A slot id is a digit-only slot, a colon, then a
 * non-empty, even-length run of hex digits. A token id is either a slot id or a text starting with
 * "pkcs11:".
 */
#include "infrastructure/signing/CertificateIdForm.h"

#include <algorithm>

namespace velk::signing {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool isTokenSlotId(std::string_view id) {
    const std::size_t colon = id.find(':');
    // Without the colon == 0 check an empty slot would pass, because all_of is true on an empty
    // range. Only the first colon splits the id, so "1:2:AB" fails: its key "2:AB" is not hex.
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    const std::string_view slot = id.substr(0, colon);
    const std::string_view key = id.substr(colon + 1);
    return std::all_of(slot.begin(), slot.end(), isDigit) && !key.empty() && key.size() % 2 == 0 &&
           std::all_of(key.begin(), key.end(), isHexDigit);
}

bool isTokenCertificateId(std::string_view id) {
    return id.starts_with("pkcs11:") || isTokenSlotId(id);
}

}  // namespace velk::signing
