#pragma once

#include <optional>
#include <string>

#include <p11-kit/pkcs11.h>

#include "infrastructure/signing/pkcs11/Pkcs11Module.h"

namespace velk::signing {

// The serial number of the token in the slot; nothing when its information
// cannot be read.
std::optional<std::string> pkcs11TokenSerial(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot);

// Logs the token in slot (serial: its serial number, when known) in as the
// user with pin, on the module's call thread, and keeps the login for the
// process on a session of its own: the OpenSSL engine's TLS handshakes then
// find the token logged in and never log in themselves, outside the call
// thread's bounds. A token logged in by a login kept here is not asked
// again: the PIN is compared with the one it took, so no try of the card is
// spent: CKR_OK when it is that one, CKR_PIN_INCORRECT when it is another
// (the login stays). CKR_USER_ALREADY_LOGGED_IN when the token is logged in
// by a login this process did not keep; else the token's answer. A PIN it
// refuses (incorrect or locked) ends the kept login.
CK_RV pkcs11Login(const Pkcs11Calls& calls, CK_SLOT_ID slot, const std::optional<std::string>& serial,
                  const std::string& pin);

// Whether a login kept by pkcs11Login holds the token in slot now; one the
// token lost (pulled out, logged out) is dropped.
bool pkcs11KeptLogin(const Pkcs11Calls& calls, CK_SLOT_ID slot, const std::optional<std::string>& serial);

// Ends the login kept on the token in slot, if any, so that its next use
// asks for the PIN again.
void pkcs11Logout(const Pkcs11Calls& calls, CK_SLOT_ID slot);

}  // namespace velk::signing
