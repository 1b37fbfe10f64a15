#pragma once

#include <memory>
#include <string>

#include "infrastructure/signing/signers/ISigner.h"

namespace velk::signing {

// Auto: the environment decides; Pkcs11: PKCS#11 over the given module. Any
// other value behaves as Auto.
enum class SignerKind : int { Auto = 0, Pkcs11 = 1 };

// Makes the process's one signer. With a module (asked for, or named by
// VELK_PKCS11_MODULE) the card's certificates and the certificate store's
// serve side by side (SignerCardAndStore); without one, the store alone.
// Never fails; a module that does not load shows up later as a card that
// lists nothing.
class SignerFactory {
public:
    static std::unique_ptr<ISigner> create(SignerKind kind, const std::string& modulePath);
};

}  // namespace velk::signing
