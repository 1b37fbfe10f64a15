// The certificates that come with a key (a PKCS#12 file and its companion, a
// token's objects) and the certificate authorities a server names, as any
// bytes make them: the first byte says which candidates' subjects the server
// names (bit i: candidate i; bit 7: an authority of no candidate), then DER
// certificates separated by "\n--\n", the key's own first. A candidate is
// flawed as its own dates make it at a fixed time, or, signed with SHA-1, as
// the TLS library refuses it. The issuers found are candidates, never the
// certificate itself, each once and within the bound, told as past it only
// when the bound is full; the path chosen runs from the certificate up, each
// one issued by the next (by a key that verifies it wherever a found issuer
// of that one does), all of them issuers found, no CA twice, no longer than
// what may be sent; every issuer held without names
// leaves out only a flawed copy of a CA whose sound copy it sends; what is
// told as passed over is flawed and not sent; nothing throws.

#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "FuzzCheck.h"
#include "platform/certstore/IssuerChain.h"

namespace {

using velk::platform::IssuerChain;
using velk::platform::IssuerFlaw;
using velk::platform::X509Ptr;

// Past any real file and past what is weighed; each candidate costs the walk.
constexpr std::size_t kMaxCandidates = IssuerChain::kMaxHeld + 8;

X509Ptr certificateOf(std::string_view der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
}

bool among(X509* certificate, const std::vector<X509*>& pool) {
    return std::any_of(pool.begin(), pool.end(),
                       [&](X509* held) { return held != nullptr && X509_cmp(held, certificate) == 0; });
}

bool issued(X509* issuer, X509* subject) {
    return X509_check_issued(issuer, subject) == X509_V_OK;
}

// A fixed moment, so a run repeats: 2025-01-01.
constexpr std::time_t kNow = 1735689600;

IssuerFlaw flawOf(X509* certificate) {
    const IssuerFlaw dates = IssuerChain::datesAt(certificate, kNow);
    if (dates != IssuerFlaw::None) {
        return dates;
    }
    return X509_get_signature_nid(certificate) == NID_sha1WithRSAEncryption ? IssuerFlaw::Refused
                                                                            : IssuerFlaw::None;
}

bool sameCa(X509* a, X509* b) {
    return X509_NAME_cmp(X509_get_subject_name(a), X509_get_subject_name(b)) == 0 &&
           ASN1_STRING_cmp(X509_get0_pubkey_bitstr(a), X509_get0_pubkey_bitstr(b)) == 0;
}

bool verifies(X509* issuer, X509* subject) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    return key != nullptr && X509_verify(subject, key) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velk::fuzz::InputParts parts(data, size);
    const std::uint8_t named = parts.byte();
    const X509Ptr leaf = certificateOf(parts.text());
    std::vector<X509Ptr> held;
    while (!parts.empty() && held.size() < kMaxCandidates) {
        held.push_back(certificateOf(parts.text()));
    }
    std::vector<X509*> candidates;
    for (const X509Ptr& certificate : held) {
        candidates.push_back(certificate.get());  // a null one stands for bytes that are no certificate
    }
    std::vector<X509_NAME*> authorities;
    for (std::size_t i = 0; i < 7 && i < held.size(); ++i) {
        if ((named & (1u << i)) != 0 && held[i]) {
            authorities.push_back(X509_get_subject_name(held[i].get()));
        }
    }
    X509_NAME* nobody = X509_NAME_new();
    X509_NAME_add_entry_by_txt(nobody, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nobody"),
                               -1, -1, 0);
    if ((named & 0x80) != 0) {
        authorities.push_back(nobody);
    }

    VELK_FUZZ_NO_THROW({
        const IssuerChain::Gathered gathered = IssuerChain::gather(leaf.get(), candidates);
        const std::vector<X509Ptr>& issuers = gathered.issuers;
        VELK_FUZZ_CHECK(issuers.size() <= IssuerChain::kMaxHeld);
        VELK_FUZZ_CHECK(!gathered.beyondBound || issuers.size() == IssuerChain::kMaxHeld);
        std::vector<X509*> found;
        for (const X509Ptr& issuer : issuers) {
            VELK_FUZZ_CHECK(issuer != nullptr && among(issuer.get(), candidates));
            VELK_FUZZ_CHECK(!leaf || X509_cmp(issuer.get(), leaf.get()) != 0);
            VELK_FUZZ_CHECK(!among(issuer.get(), found));
            found.push_back(issuer.get());
        }
        const std::optional<std::vector<X509Ptr>> path =
            IssuerChain::towards(leaf.get(), found, authorities, flawOf);
        VELK_FUZZ_CHECK(!path || (!authorities.empty() && leaf));
        if (path) {
            VELK_FUZZ_CHECK(path->size() <= IssuerChain::kMaxIssuers);
            X509* below = leaf.get();
            for (std::size_t i = 0; i < path->size(); ++i) {
                X509* issuer = (*path)[i].get();
                VELK_FUZZ_CHECK(among(issuer, found));
                VELK_FUZZ_CHECK(issued(issuer, below));
                // Copies of the certificate itself are never stepped to.
                VELK_FUZZ_CHECK(
                    verifies(issuer, below) || std::none_of(found.begin(), found.end(), [&](X509* other) {
                        return !sameCa(other, leaf.get()) && issued(other, below) && verifies(other, below);
                    }));
                for (std::size_t j = 0; j < i; ++j) {
                    VELK_FUZZ_CHECK(!sameCa((*path)[j].get(), issuer));
                }
                below = issuer;
            }
        }
        const std::vector<X509Ptr> every = IssuerChain::everyHeld(found, flawOf);
        VELK_FUZZ_CHECK(every.size() <= IssuerChain::kMaxIssuers);
        std::vector<X509*> sent;
        for (const X509Ptr& issuer : every) {
            VELK_FUZZ_CHECK(among(issuer.get(), found) && !among(issuer.get(), sent));
            sent.push_back(issuer.get());
        }
        // Below the bound on what is sent, only flawed copies are left out,
        // each for a sound copy of its CA that is held.
        if (found.size() <= IssuerChain::kMaxIssuers) {
            for (X509* issuer : found) {
                if (!among(issuer, sent)) {
                    VELK_FUZZ_CHECK(flawOf(issuer) != IssuerFlaw::None);
                    VELK_FUZZ_CHECK(std::any_of(found.begin(), found.end(), [&](X509* other) {
                        return other != issuer && flawOf(other) == IssuerFlaw::None && sameCa(other, issuer);
                    }));
                }
            }
        }
        for (const std::vector<X509Ptr>* chain : {&every, path ? &*path : &every}) {
            for (const IssuerChain::PassedOver& passed : IssuerChain::passedOver(*chain, found, flawOf)) {
                VELK_FUZZ_CHECK(passed.flaw != IssuerFlaw::None && passed.flaw == flawOf(passed.certificate));
                VELK_FUZZ_CHECK(among(passed.certificate, found));
                VELK_FUZZ_CHECK(std::none_of(chain->begin(), chain->end(), [&](const X509Ptr& certificate) {
                    return X509_cmp(certificate.get(), passed.certificate) == 0;
                }));
            }
        }
    });
    X509_NAME_free(nobody);
    return 0;
}
