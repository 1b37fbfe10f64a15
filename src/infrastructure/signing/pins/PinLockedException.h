#pragma once

#include "infrastructure/signing/pins/InvalidPinException.h"

namespace velk::signing {

// The card's PIN is blocked: no PIN is taken until its PUK unblocks it. An
// InvalidPinException, so that every use that stops at a refused PIN stops
// here too, told in its own words.
class PinLockedException : public InvalidPinException {
public:
    PinLockedException();
};

}  // namespace velk::signing
