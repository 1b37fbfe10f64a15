/*
 * Builds the process's signer. An explicit Pkcs11 kind, or a non-empty VELK_PKCS11_MODULE under
 * any other kind, gives a SignerPkcs11 over that module paired with a SignerWin in
 * SignerCardAndStore; otherwise SignerWin alone. The modulePath argument is used only for the
 * explicit kind.
 */
#include "infrastructure/signing/signers/SignerFactory.h"

#include <cstdlib>

#include "common/Logger.h"
#include "infrastructure/signing/signers/SignerCardAndStore.h"
#include "infrastructure/signing/signers/SignerPkcs11.h"
#include "infrastructure/signing/signers/SignerWin.h"

namespace velk::signing {

namespace {

std::unique_ptr<ISigner> cardBesideStore(const std::string& modulePath) {
    return std::make_unique<SignerCardAndStore>(std::make_unique<SignerPkcs11>(modulePath),
                                                std::make_unique<SignerWin>());
}

}  // namespace

std::unique_ptr<ISigner> SignerFactory::create(SignerKind kind, const std::string& modulePath) {
    if (kind == SignerKind::Pkcs11) {
        return cardBesideStore(modulePath);
    }
    const char* module = std::getenv("VELK_PKCS11_MODULE");
    // A variable set to the empty string counts as unset, so VELK_PKCS11_MODULE= leads to the
    // store signer alone.
    if (module != nullptr && module[0] != '\0') {
        core::logLine(
            core::LogLevel::Info,
            std::string("SignerFactory: VELK_PKCS11_MODULE set, using PKCS#11 signer (") + module + ")");
        return cardBesideStore(module);
    }
    return std::make_unique<SignerWin>();
}

}  // namespace velk::signing
