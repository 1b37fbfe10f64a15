/*
 * Builds the cancellation exception with one fixed message meant for the user.
 */
#include "infrastructure/signing/signers/SigningCancelledException.h"

namespace velk::signing {

SigningCancelledException::SigningCancelledException() : std::runtime_error("Подписването беше отказано.") {}

}  // namespace velk::signing
