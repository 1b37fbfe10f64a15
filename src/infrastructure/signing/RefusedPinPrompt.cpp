/*
 * Runs the prompt loop for a certificate whose kept PIN was refused. Each typed PIN is tried on
 * the key with checkKeyPin before it is returned. A store-file key is asked again with the
 * TypedPinRefused reason, while a token ends with Refused after one refusal. Answer wipes its PIN
 * when destroyed.
 */
#include "infrastructure/signing/RefusedPinPrompt.h"

#include <utility>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/PinStore.h"
#include "platform/SecureWipe.h"
#include "platform/certstore/PinPrompt.h"
#include "platform/certstore/ProviderPinCache.h"

namespace velk::signing {

RefusedPinPrompt::Answer::~Answer() {
    platform::secureWipe(pin);
}

RefusedPinPrompt::RefusedPinPrompt(ISigner& signer, std::string certificateId, bool onToken)
    : signer_(signer), certificateId_(std::move(certificateId)), onToken_(onToken) {}

RefusedPinPrompt::Answer RefusedPinPrompt::ask() const {
    Answer result;
    // With no prompt installed, the default Answer goes back, with outcome NoPrompt and an empty
    // pin.
    if (!platform::ProviderPinCache::hasPrompt()) {
        return result;
    }
    platform::PinRequest request{certificateId_, platform::PinAsk::KeptPinRefused, true};
    for (;;) {
        platform::PinAnswer answer = platform::ProviderPinCache::prompt(request);
        const platform::ScopedWipe wipe(answer.pin);
        // A cancel or an empty PIN ends the loop before the key is tried, so no token try is
        // spent.
        if (answer.status != platform::kStatusOk || answer.pin.empty()) {
            result.outcome = Outcome::Cancelled;
            return result;
        }
        const PinVerdict verdict = checkKeyPin(signer_, certificateId_, answer.pin, onToken_);
        if (verdict == PinVerdict::Refused) {
            core::logLine(core::LogLevel::Warn, "The key of certificate " +
                                                    core::escapeControlBytes(certificateId_) +
                                                    " refused the PIN typed for it");
            if (onToken_) {
                result.outcome = Outcome::Refused;
                return result;
            }
            request.reason = platform::PinAsk::TypedPinRefused;
            continue;
        }
        // A key that cannot sign makes no PIN worth keeping.
        if (answer.remember && verdict != PinVerdict::Unusable &&
            !PinStore::storeChosen(certificateId_, answer.pin)) {
            core::logLine(core::LogLevel::Warn,
                          "PinStore::store failed for " + core::escapeControlBytes(certificateId_));
        }
        result.outcome = Outcome::Given;
        // The Answer keeps its own copy, because the prompt's buffer is wiped when this
        // iteration's ScopedWipe ends.
        result.pin = answer.pin;
        result.verdict = verdict;
        return result;
    }
}

}  // namespace velk::signing
