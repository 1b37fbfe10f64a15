#pragma once

#include <string_view>

namespace velk::signing {

// "<decimal slot>:<even number of hex digits>", the id the PKCS#11 signer
// gives a token's certificate (0:A1B2 yes; :A1B2, 0:, 0:ABC and x:AB no).
bool isTokenSlotId(std::string_view id);

// A PKCS#11 URI ("pkcs11:", lower case) or a slot id: a certificate on a
// card or token. Anything else names a certificate of the certificate store
// (its SHA-1 in 40 upper-case hex digits). The signers and the TLS client
// read an id by this one rule, so a key is always sought where its id says.
bool isTokenCertificateId(std::string_view id);

}  // namespace velk::signing
