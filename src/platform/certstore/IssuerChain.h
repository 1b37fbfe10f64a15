#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <openssl/x509.h>

#include "platform/OpenSslPtr.h"

namespace velk::platform {

// The issuers of one certificate among the certificates that came with it (a
// PKCS#12 file and its companion, a token's certificate objects), in order
// from the certificate up: what a TLS client sends as its chain. A candidate
// belongs only when it issued the one before it by name and key identifiers
// (its subject is that one's issuer, its subject key id matches that one's
// authority key id, its key usage allows signing certificates), so another
// key's certificate or an unrelated one never does. The walk stops at a
// self-issued certificate, at a loop and after kMaxIssuers; the signatures
// themselves are the server's to judge.
class IssuerChain {
public:
    // Far beyond any real chain (a leaf, two or three CAs).
    static constexpr std::size_t kMaxIssuers = 8;

    // References of their own to the issuers found; the certificate itself
    // and duplicates of one issuer are never among them.
    static std::vector<X509Ptr> of(X509* certificate, std::span<X509* const> candidates);
};

}  // namespace velk::platform
