#include "infrastructure/signing/pkcs11/Pkcs11Login.h"

#include "infrastructure/signing/pkcs11/Pkcs11Objects.h"
#include "platform/SecureWipe.h"

namespace velk::signing {

namespace {

bool sessionLoggedIn(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    return f->C_GetSessionInfo(session, &info) == CKR_OK &&
           (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
}

void closeKept(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session) {
    if (session != CK_INVALID_HANDLE) {
        f->C_CloseSession(session);
    }
}

}  // namespace

std::optional<std::string> pkcs11TokenSerial(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slot, &info) != CKR_OK) {
        return std::nullopt;
    }
    return pkcs11FixedText(info.serialNumber, sizeof info.serialNumber);
}

bool pkcs11KeptLogin(const Pkcs11Calls& calls, CK_SLOT_ID slot, const std::optional<std::string>& serial) {
    TokenPinMemory& kept = *calls.acceptedPins;
    const CK_SESSION_HANDLE session = kept.keptSession(slot, serial.value_or(""));
    if (session == CK_INVALID_HANDLE) {
        return false;
    }
    if (sessionLoggedIn(calls.f, session)) {
        return true;
    }
    kept.forget(slot);
    closeKept(calls.f, session);
    return false;
}

CK_RV pkcs11Login(const Pkcs11Calls& calls, CK_SLOT_ID slot, const std::optional<std::string>& serial,
                  const std::string& pin) {
    TokenPinMemory& kept = *calls.acceptedPins;
    if (pkcs11KeptLogin(calls, slot, serial)) {
        switch (kept.compare(slot, serial.value_or(""), pin)) {
            case TokenPinMemory::Match::Same:
                return CKR_OK;
            case TokenPinMemory::Match::Different:
            case TokenPinMemory::Match::Unknown:
                return CKR_PIN_INCORRECT;
        }
    }
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (const CK_RV rv = calls.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        rv != CKR_OK) {
        return rv;
    }
    std::string copy = pin;
    const platform::ScopedWipe wipe(copy);
    const CK_RV rv =
        calls.f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()), copy.size());
    if (rv == CKR_OK) {
        kept.remember(slot, serial.value_or(""), pin, session);
        return rv;
    }
    closeKept(calls.f, session);
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) {
        closeKept(calls.f, kept.forget(slot));
    }
    return rv;
}

void pkcs11Logout(const Pkcs11Calls& calls, CK_SLOT_ID slot) {
    const CK_SESSION_HANDLE session = calls.acceptedPins->forget(slot);
    if (session == CK_INVALID_HANDLE) {
        return;
    }
    calls.f->C_Logout(session);
    closeKept(calls.f, session);
}

}  // namespace velk::signing
