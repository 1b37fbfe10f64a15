/*
 * Logs in to a token's slot and keeps the logged-in session in the TokenPinMemory of calls, per
 * slot and card serial, along with the card's refusals and blocks. pkcs11Login reuses a kept login
 * only for the same held PIN and refuses a held PIN once a try may have been lost. Otherwise it
 * logs out any kept login, logs in anew and records the outcome. pkcs11Logout drops the kept
 * session.
 */
#include "infrastructure/signing/pkcs11/Pkcs11Login.h"

#include "infrastructure/signing/pkcs11/Pkcs11Objects.h"
#include "platform/SecureWipe.h"

namespace velk::signing {

namespace {

bool sessionLoggedIn(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    // A failed session-info call, or a public state, counts as logged out.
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
    // An unknown serial is looked up as the empty string.
    const CK_SESSION_HANDLE session = kept.keptSession(slot, serial.value_or(""));
    if (session == CK_INVALID_HANDLE) {
        return false;
    }
    if (sessionLoggedIn(calls.f, session)) {
        return true;
    }
    // Forgotten before closing, so the memory never holds the handle of a closed session.
    kept.forget(slot);
    closeKept(calls.f, session);
    return false;
}

Pkcs11PinState pkcs11PinState(const Pkcs11Calls& calls, CK_SLOT_ID slot) {
    Pkcs11PinState state;
    CK_TOKEN_INFO info{};
    if (calls.f->C_GetTokenInfo(slot, &info) != CKR_OK) {
        // No readable token: the state is returned as default-built.
        return state;
    }
    state.present = true;
    const std::string serial = pkcs11FixedText(info.serialNumber, sizeof info.serialNumber);
    // A block the memory saw counts even when the card's flags do not show it.
    state.locked = (info.flags & CKF_USER_PIN_LOCKED) != 0 || calls.acceptedPins->knownBlocked(serial);
    if ((info.flags & CKF_USER_PIN_FINAL_TRY) != 0) {
        state.tries = platform::PinTries::Final;
    } else if ((info.flags & CKF_USER_PIN_COUNT_LOW) != 0 ||
               calls.acceptedPins->refusalsSinceLogin(serial) > 0) {
        state.tries = platform::PinTries::Low;
    }
    return state;
}

CK_RV pkcs11Login(const Pkcs11Calls& calls, CK_SLOT_ID slot, const std::optional<std::string>& serial,
                  const std::string& pin, platform::PinOrigin origin) {
    TokenPinMemory& kept = *calls.acceptedPins;
    const std::string card = serial.value_or("");
    const bool held = origin == platform::PinOrigin::Held;
    // Checked first because it also drops a kept session that has lost its login.
    const bool keptLogin = pkcs11KeptLogin(calls, slot, serial);
    // The kept login speeds up the PIN it took; it judges no other.
    if (keptLogin && held && kept.compare(slot, card, pin) == TokenPinMemory::Match::Same) {
        return CKR_OK;
    }
    CK_TOKEN_INFO info{};
    if (const CK_RV rv = calls.f->C_GetTokenInfo(slot, &info); rv != CKR_OK) {
        return rv;
    }
    if ((info.flags & CKF_USER_PIN_LOCKED) != 0) {
        return CKR_PIN_LOCKED;
    }
    // A card's tries are the person's: a PIN nobody typed just now is never
    // what costs a card its second try.
    const bool triesLost = (info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY)) != 0 ||
                           kept.refusalsSinceLogin(card) > 0 || kept.holdsBackHeldPins(card);
    // Withheld before any C_Login, so the card spends no try on it; a typed PIN still goes
    // through.
    if (held && triesLost) {
        return kPkcs11HeldPinWithheld;
    }
    if (keptLogin) {
        // A typed PIN, or a different one, must be judged by the card and not by the kept session.
        pkcs11Logout(calls, slot);
    }
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (const CK_RV rv = calls.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        rv != CKR_OK) {
        return rv;
    }
    std::string copy = pin;
    // C_Login takes a non-const pointer, so it is given this copy rather than pin itself.
    const platform::ScopedWipe wipe(copy);
    const CK_RV rv =
        calls.f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()), copy.size());
    if (rv == CKR_OK) {
        kept.remember(slot, card, pin, session);
        kept.takenBy(card, !held);
        return rv;
    }
    closeKept(calls.f, session);
    if (rv == CKR_PIN_LOCKED) {
        // No try spent: a PIN given once the card is unblocked is judged anew.
        kept.blockedAt(card);
    } else if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE) {
        // The kept login no longer stands for a card that refused the PIN. The refusal is recorded
        // together with whether the PIN was held.
        closeKept(calls.f, kept.forget(slot));
        kept.refusedBy(card, held);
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
