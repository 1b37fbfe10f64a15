#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <openssl/x509.h>

#include "platform/OpenSslPtr.h"

namespace velk::platform {

// Why a server could not take an issuer's certificate as it stands.
enum class IssuerFlaw { None, Expired, NotYetValid, Refused };

// The issuers of one certificate among the certificates that came with it (a
// PKCS#12 file and its companion, a token's certificate objects): what a TLS
// client may send as its chain. A candidate belongs only when it issued the
// certificate or one of its issuers by name and key identifiers (its subject
// is that one's issuer, its subject key id matches that one's authority key
// id, its key usage allows signing certificates), so another key's
// certificate or an unrelated one never does. Where several candidates of
// one name pass (a CA renewed with a new key, the old certificate kept, and
// no key identifiers to tell them apart), the one whose key verifies the
// certificate below it is preferred; otherwise the signatures are the
// server's to judge.
//
// One CA may be held twice (same subject and key): certified by two roots (a
// cross-certificate), or renewed by its root, the old certificate kept. Then
// there are several paths up; a server that trusts only one of the roots
// takes only the path that reaches it, and no server takes a copy that is
// flawed (expired, not valid yet, refused by the TLS library) while a sound
// one would do. Roots that certify each other (a loop, a mesh) make paths
// that go round them: a path never holds two copies of one CA.
class IssuerChain {
public:
    // What is sent: far beyond any real chain (a leaf, two or three CAs,
    // each perhaps cross-certified once).
    static constexpr std::size_t kMaxIssuers = 8;
    // What is collected and weighed before choosing what is sent: a CA
    // certified by many roots, each with its root. A bound on the work a file
    // made to waste time can cause.
    static constexpr std::size_t kMaxHeld = 64;

    // The flaw of a held issuer; each is asked once per choice.
    using FlawOf = std::function<IssuerFlaw(X509*)>;

    // What gather() found.
    struct Gathered {
        std::vector<X509Ptr> issuers;
        // Further candidates issued one of them (or the certificate) past
        // kMaxHeld: never weighed, so never sent, whatever the server needs.
        bool beyondBound = false;
    };

    // Every candidate that issued the certificate or one of its issuers,
    // nearest first (those that issued the certificate, then theirs; among
    // those of one certificate, the ones whose key verifies it first), each
    // once, at most kMaxHeld. The certificate itself is never among them,
    // and a self-issued one has none. References of their own.
    static Gathered gather(X509* certificate, std::span<X509* const> candidates);
    // gather()'s issuers alone.
    static std::vector<X509Ptr> of(X509* certificate, std::span<X509* const> candidates);

    // Expired or not valid yet at now, else None.
    static IssuerFlaw datesAt(X509* certificate, std::time_t now);

    // One path up from the certificate through issuers (as of() gives
    // them), chosen by the certificate authorities a server names: among the
    // paths that meet a named authority, the one with the fewest flawed
    // certificates, then the shortest, then the first in the order held. A
    // path meets a named authority where it reaches a certificate of that
    // authority, or where its top was issued by one and no issuer of the top
    // is held; it runs from the certificate's issuer up to there, at most
    // kMaxIssuers, never through a second copy of a CA on it, and at each
    // step through an issuer whose key verifies the certificate below where
    // one of them does. Nothing when no path meets a named authority.
    static std::optional<std::vector<X509Ptr>> towards(X509* certificate, std::span<X509* const> issuers,
                                                       std::span<X509_NAME* const> authorities,
                                                       const FlawOf& flawOf);

    // For a server that names no authority on any path: every issuer held,
    // nearest first, but a flawed one while a sound copy of its CA is held;
    // at most kMaxIssuers.
    static std::vector<X509Ptr> everyHeld(std::span<X509* const> issuers, const FlawOf& flawOf);

    // The flawed issuers left out of chain for a sound copy of their CA in
    // it, in the order held, with their flaws.
    struct PassedOver {
        X509* certificate;
        IssuerFlaw flaw;
    };
    static std::vector<PassedOver> passedOver(std::span<const X509Ptr> chain, std::span<X509* const> issuers,
                                              const FlawOf& flawOf);
};

}  // namespace velk::platform
