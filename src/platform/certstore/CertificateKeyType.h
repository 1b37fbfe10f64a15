#pragma once

#include <string>

#include <openssl/x509.h>

namespace velk::platform {

// OpenSSL's name of the kind of the certificate's public key ("EC", "ED25519",
// "DSA") when it is not RSA, the only kind this agent signs with; empty for
// RSA or a key that does not decode. The store and both signers tell it so.
std::string keyTypeUnlessRsa(const X509* certificate);

}  // namespace velk::platform
