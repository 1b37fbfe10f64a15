/*
 * Wipes the held PIN when the session is destroyed, and tells a newly set listener of a PIN
 * already held.
 */
#include "infrastructure/signing/signers/SigningSession.h"

#include "platform/SecureWipe.h"

namespace velk::signing {

SigningSession::~SigningSession() {
    platform::secureWipe(pin_);
}

void SigningSession::setPinListener(PinListener listener) {
    pinListener_ = std::move(listener);
    if (pinListener_ && !pin_.empty()) {
        pinListener_(certificateId_, pin_);
    }
}

}  // namespace velk::signing
