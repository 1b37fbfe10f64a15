#pragma once

#include <cstdint>

namespace velk::signing {

// Raises what a smart-card status of a key's PIN means to a caller
// (platform/certstore/PinPrompt.h): a refused PIN InvalidPinException, a
// blocked one PinLockedException, a cancelled prompt
// SigningCancelledException, a PIN nobody could be asked for
// PinNeededException. Returns for any other.
void throwForPinStatus(std::uint32_t status);

}  // namespace velk::signing
