/*
 * Hashes a salt followed by a PIN with SHA-256 through an OpenSSL digest context, and gives
 * nothing when any step fails.
 */
#include "infrastructure/signing/pins/PinDigest.h"

#include <memory>

#include <openssl/evp.h>

namespace velk::signing {

std::optional<PinDigest> saltedPinDigest(std::span<const unsigned char> salt, std::string_view pin) {
    // The unique_ptr frees the context on every return, failed steps included.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    PinDigest digest{};
    unsigned int size = 0;
    // The && chain stops at the first step not returning 1; the salt goes in before the PIN, and
    // swapping them gives a different digest.
    const bool ok = context != nullptr && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(context.get(), salt.data(), salt.size()) == 1 &&
                    EVP_DigestUpdate(context.get(), pin.data(), pin.size()) == 1 &&
                    EVP_DigestFinal_ex(context.get(), digest.data(), &size) == 1;
    // A byte count other than the array's 32 counts as failure, so a partly filled array is never
    // returned.
    if (!ok || size != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace velk::signing
