#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <openssl/x509.h>

#include "platform/OpenSslPtr.h"

namespace velk::platform {

// The issuers of one certificate among the certificates that came with it (a
// PKCS#12 file and its companion, a token's certificate objects): what a TLS
// client may send as its chain. A candidate belongs only when it issued the
// certificate or one of its issuers by name and key identifiers (its subject
// is that one's issuer, its subject key id matches that one's authority key
// id, its key usage allows signing certificates), so another key's
// certificate or an unrelated one never does. The signatures themselves are
// the server's to judge.
//
// One CA may be held twice, certified by two roots (a cross-certificate:
// same subject and key): then there are two paths up, and a server that
// trusts only one of the roots takes only the path that reaches it.
class IssuerChain {
public:
    // Far beyond any real chain (a leaf, two or three CAs, each perhaps
    // cross-certified once).
    static constexpr std::size_t kMaxIssuers = 8;

    // Every candidate that issued the certificate or one of its issuers,
    // nearest first (those that issued the certificate, then theirs), each
    // once, at most kMaxIssuers. The certificate itself is never among them,
    // and a self-issued one has none. References of their own.
    static std::vector<X509Ptr> of(X509* certificate, std::span<X509* const> candidates);

    // One path up from the certificate through issuers (as of() gives
    // them), chosen by the certificate authorities a server names: the path
    // on which a named authority issued a certificate farthest up, the first
    // such path on a tie. The whole path, from the certificate's issuer to
    // where it ends. Nothing when no path meets a named authority.
    static std::optional<std::vector<X509Ptr>> towards(X509* certificate, std::span<X509* const> issuers,
                                                       std::span<X509_NAME* const> authorities);
};

}  // namespace velk::platform
