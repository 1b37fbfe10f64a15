// The certificates that come with a key (a PKCS#12 file and its companion, a
// token's objects) and the certificate authorities a server names, as any
// bytes make them: the first byte says which candidates' subjects the server
// names (bit i: candidate i; bit 7: an authority of no candidate), then DER
// certificates separated by "\n--\n", the key's own first. The issuers found
// are candidates, never the certificate itself, each once and within the
// bound; the path chosen runs from the certificate up, each one issued by
// the next, all of them issuers found; nothing throws.

#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "FuzzCheck.h"
#include "platform/certstore/IssuerChain.h"

namespace {

using velk::platform::IssuerChain;
using velk::platform::X509Ptr;

// Past any real file; each candidate costs the walk.
constexpr std::size_t kMaxCandidates = 24;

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
        const std::vector<X509Ptr> issuers = IssuerChain::of(leaf.get(), candidates);
        VELK_FUZZ_CHECK(issuers.size() <= IssuerChain::kMaxIssuers);
        std::vector<X509*> found;
        for (const X509Ptr& issuer : issuers) {
            VELK_FUZZ_CHECK(issuer != nullptr && among(issuer.get(), candidates));
            VELK_FUZZ_CHECK(!leaf || X509_cmp(issuer.get(), leaf.get()) != 0);
            VELK_FUZZ_CHECK(!among(issuer.get(), found));
            found.push_back(issuer.get());
        }
        const std::optional<std::vector<X509Ptr>> path = IssuerChain::towards(leaf.get(), found, authorities);
        VELK_FUZZ_CHECK(!path || (!authorities.empty() && leaf));
        if (path) {
            VELK_FUZZ_CHECK(path->size() <= IssuerChain::kMaxIssuers);
            X509* below = leaf.get();
            for (const X509Ptr& issuer : *path) {
                VELK_FUZZ_CHECK(among(issuer.get(), found));
                VELK_FUZZ_CHECK(issued(issuer.get(), below));
                below = issuer.get();
            }
        }
    });
    X509_NAME_free(nobody);
    return 0;
}
