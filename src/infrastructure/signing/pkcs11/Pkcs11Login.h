#pragma once

#include <optional>
#include <string>

#include <p11-kit/pkcs11.h>

#include "infrastructure/signing/pkcs11/Pkcs11Module.h"
#include "platform/certstore/PinPrompt.h"

namespace velk::signing {

// The serial number of the token in the slot; nothing when its information
// cannot be read.
std::optional<std::string> pkcs11TokenSerial(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot);

// The answer of pkcs11Login for a held PIN it did not present: the card has
// refused a held PIN, or lost tries, since its last login with the person's
// own PIN. No try was spent.
inline constexpr CK_RV kPkcs11HeldPinWithheld = CKR_VENDOR_DEFINED + 1;

// What the token in slot says of its PIN now: not there, blocked, or the
// tries it has left, from its flags (CKF_USER_PIN_*), else from what its
// logins in this process answered (refusals since its last login, a blocked
// PIN), since many cards' drivers report no flags.
struct Pkcs11PinState {
    bool present = false;
    bool locked = false;
    platform::PinTries tries = platform::PinTries::Unknown;
};
Pkcs11PinState pkcs11PinState(const Pkcs11Calls& calls, CK_SLOT_ID slot);

// Logs the token in slot (serial: its serial number, when known) in as the
// user with pin, on the module's call thread, and keeps the login for the
// process on a session of its own: the TLS handshakes' signatures, made
// through the same call thread, then find the token logged in. The token's
// state is read first: a blocked PIN answers CKR_PIN_LOCKED without a login.
// Only the card judges a PIN: a held PIN the kept login took uses that login
// (CKR_OK, no try spent); any other PIN ends the kept login and goes to the
// card. A held PIN (origin Held: one the person did not type just now) is
// presented only while the card has lost no try, neither by its flags nor by
// a refusal this process saw, and not after the card refused a held PIN until
// a typed PIN has logged it in: kPkcs11HeldPinWithheld otherwise. So a PIN
// nobody typed costs a card at most one try between two of the person's
// logins. CKR_USER_ALREADY_LOGGED_IN when the token is logged in by a login
// this process did not keep; else the token's answer.
CK_RV pkcs11Login(const Pkcs11Calls& calls, CK_SLOT_ID slot, const std::optional<std::string>& serial,
                  const std::string& pin, platform::PinOrigin origin);

// Whether a login kept by pkcs11Login holds the token in slot now; one the
// token lost (pulled out, logged out) is dropped.
bool pkcs11KeptLogin(const Pkcs11Calls& calls, CK_SLOT_ID slot, const std::optional<std::string>& serial);

// Ends the login kept on the token in slot, if any, so that its next use
// asks for the PIN again.
void pkcs11Logout(const Pkcs11Calls& calls, CK_SLOT_ID slot);

}  // namespace velk::signing
