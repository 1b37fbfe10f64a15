/*
 * Reads a token's serial number and logs the user in through the module's function list. The
 * serial keys the shared TokenPinMemory: a PIN the token takes is remembered, and a later
 * CKR_USER_ALREADY_LOGGED_IN is settled by comparing PINs instead of spending a try on the card.
 * Without a serial, nothing is remembered or compared.
 */
#include "infrastructure/signing/Pkcs11Login.h"

#include "infrastructure/signing/Pkcs11Objects.h"
#include "platform/SecureWipe.h"

namespace velk::signing {

std::optional<std::string> pkcs11TokenSerial(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slot, &info) != CKR_OK) {
        return std::nullopt;
    }
    return pkcs11FixedText(info.serialNumber, sizeof info.serialNumber);
}

CK_RV pkcs11Login(const Pkcs11Calls& calls, CK_SESSION_HANDLE session, CK_SLOT_ID slot,
                  const std::optional<std::string>& serial, const std::string& pin) {
    // C_Login takes a non-const pointer, so it gets a copy, which the ScopedWipe clears when the
    // function returns.
    std::string copy = pin;
    const platform::ScopedWipe wipe(copy);
    const CK_RV rv =
        calls.f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()), copy.size());
    TokenPinMemory& accepted = *calls.acceptedPins;
    switch (rv) {
        case CKR_OK:
            if (serial) {
                accepted.remember(slot, *serial, pin);
            }
            return rv;
        case CKR_USER_ALREADY_LOGGED_IN:
            if (!serial) {
                return rv;
            }
            switch (accepted.compare(slot, *serial, pin)) {
                case TokenPinMemory::Match::Same:
                    return CKR_OK;
                case TokenPinMemory::Match::Different:
                    return CKR_PIN_INCORRECT;
                case TokenPinMemory::Match::Unknown:
                    break;
            }
            return rv;
        case CKR_PIN_INCORRECT:
        case CKR_PIN_LOCKED:
            // Dropping the slot's entry means a later already-logged-in answer compares as Unknown
            // and is passed through unchanged.
            accepted.forget(slot);
            return rv;
        default:
            return rv;
    }
}

}  // namespace velk::signing
