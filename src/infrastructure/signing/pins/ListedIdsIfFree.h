#pragma once

#include <optional>
#include <string>
#include <vector>

#include "infrastructure/signing/signers/ISigner.h"

namespace velk::signing {

// The ids of the certificates signer lists now, for a caller to whom the list
// is optional (the PIN store's save in a full pins.dat): the signer's
// listCertificatesIfFree. Nothing when it gave no answer: an empty answer may
// only mean that the card reader was busy with another call. What the signer
// throws passes on (the PIN store takes it for no answer).
std::optional<std::vector<std::string>> listedIdsIfFree(ISigner& signer);

}  // namespace velk::signing
