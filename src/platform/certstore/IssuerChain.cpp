#include "platform/certstore/IssuerChain.h"

#include <algorithm>

#include <openssl/err.h>

namespace velk::platform {

namespace {

bool sameCertificate(X509* a, X509* b) {
    return a == b || X509_cmp(a, b) == 0;
}

// The first candidate, not yet in the chain, that issued subject.
X509* issuerOf(X509* subject, std::span<X509* const> candidates, X509* leaf,
               const std::vector<X509Ptr>& chain) {
    for (X509* candidate : candidates) {
        if (candidate == nullptr || sameCertificate(candidate, leaf) ||
            std::any_of(chain.begin(), chain.end(),
                        [&](const X509Ptr& found) { return sameCertificate(found.get(), candidate); })) {
            continue;
        }
        if (X509_check_issued(candidate, subject) == X509_V_OK) {
            return candidate;
        }
    }
    return nullptr;
}

bool selfIssued(X509* certificate) {
    return X509_check_issued(certificate, certificate) == X509_V_OK;
}

}  // namespace

std::vector<X509Ptr> IssuerChain::of(X509* certificate, std::span<X509* const> candidates) {
    std::vector<X509Ptr> chain;
    if (certificate == nullptr || selfIssued(certificate)) {
        ERR_clear_error();
        return chain;
    }
    X509* subject = certificate;
    // A certificate already in the chain is never taken again, so a loop ends
    // the walk like a missing issuer does.
    while (chain.size() < kMaxIssuers) {
        X509* issuer = issuerOf(subject, candidates, certificate, chain);
        if (issuer == nullptr || X509_up_ref(issuer) != 1) {
            break;
        }
        chain.emplace_back(issuer);
        if (selfIssued(issuer)) {
            break;
        }
        subject = issuer;
    }
    // The checks leave errors for the candidates that did not issue it.
    ERR_clear_error();
    return chain;
}

}  // namespace velk::platform
