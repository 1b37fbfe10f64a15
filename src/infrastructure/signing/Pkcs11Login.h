#pragma once

#include <optional>
#include <string>

#include <p11-kit/pkcs11.h>

#include "infrastructure/signing/Pkcs11Module.h"

namespace velk::signing {

// The serial number of the token in the slot; nothing when its information
// cannot be read.
std::optional<std::string> pkcs11TokenSerial(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot);

// C_Login as the user with pin on a session of the token in slot (serial: its
// serial number, when known), on the module's call thread. A token's login
// lasts for the process, and a token logged in already answers
// CKR_USER_ALREADY_LOGGED_IN whatever the PIN: the PIN is then compared with
// the one the token took in this process instead, so no try of the card is
// spent: CKR_OK when it is that one, CKR_PIN_INCORRECT when it is another
// (the one kept stays), and CKR_USER_ALREADY_LOGGED_IN still when none is
// known (a login this process did not see). A PIN the token takes is kept;
// one it refuses (incorrect or locked) drops the one kept.
CK_RV pkcs11Login(const Pkcs11Calls& calls, CK_SESSION_HANDLE session, CK_SLOT_ID slot,
                  const std::optional<std::string>& serial, const std::string& pin);

}  // namespace velk::signing
