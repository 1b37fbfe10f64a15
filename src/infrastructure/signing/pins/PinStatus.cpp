/*
 * Turns a PIN status code from platform/certstore/PinPrompt.h into the exception it stands for, or
 * returns.
 */
#include "infrastructure/signing/pins/PinStatus.h"

#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pins/PinLockedException.h"
#include "infrastructure/signing/pins/PinNeededException.h"
#include "infrastructure/signing/signers/SigningCancelledException.h"
#include "platform/certstore/PinPrompt.h"

namespace velk::signing {

// Any status without a case here, success or another error, falls to default and returns without
// throwing.
void throwForPinStatus(std::uint32_t status) {
    switch (status) {
        case platform::kScardWWrongChv:
            throw InvalidPinException();
        case platform::kScardWChvBlocked:
            throw PinLockedException();
        case platform::kScardWCancelledByUser:
            throw SigningCancelledException();
        case platform::kNteSilentContext:
            throw PinNeededException();
        // The withheld case uses typedPinNeeded's message instead of the default constructor's, so
        // it reads differently from a silent context.
        case platform::kHeldPinWithheld:
            throw PinNeededException::typedPinNeeded();
        default:
            return;
    }
}

}  // namespace velk::signing
