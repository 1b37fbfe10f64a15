/*
 * Judges each issuer a client certificate holds for one TLS connection. The dates are checked
 * first. An issuer with sound dates is then offered to the connection as its only extra chain
 * certificate, and a refusal is recorded with the TLS library's reason. Flaws and reasons sit in
 * vectors parallel to the held pointers and are found by pointer identity. The connection's chain
 * is left empty at the end.
 */
#include "infrastructure/http/HeldIssuerFlaws.h"

#include <algorithm>

#include <openssl/err.h>

#include "infrastructure/http/ChainPresenter.h"

namespace velk::core::infra::http {

HeldIssuerFlaws::HeldIssuerFlaws(SSL* ssl, const std::vector<platform::X509Ptr>& issuers, std::time_t now) {
    for (const platform::X509Ptr& issuer : issuers) {
        held_.push_back(issuer.get());
        platform::IssuerFlaw flaw = platform::IssuerChain::datesAt(issuer.get(), now);
        std::string refusal;
        if (flaw == platform::IssuerFlaw::None) {
            // Clearing before each add tests every issuer alone, so an issuer accepted earlier
            // cannot change the next result. Clearing the error queue leaves only what this add
            // reports.
            SSL_clear_chain_certs(ssl);
            ERR_clear_error();
            if (SSL_add1_chain_cert(ssl, issuer.get()) != 1) {
                flaw = platform::IssuerFlaw::Refused;
                refusal = tlsRefusalReason();
            }
        }
        flaws_.push_back(flaw);
        refusals_.push_back(std::move(refusal));
    }
    SSL_clear_chain_certs(ssl);
    ERR_clear_error();
}

platform::IssuerChain::FlawOf HeldIssuerFlaws::flawOf() const {
    return [this](X509* certificate) {
        const std::size_t at = indexOf(certificate);
        // A pointer that is not held gets an index equal to the size, and so no flaw.
        return at < flaws_.size() ? flaws_[at] : platform::IssuerFlaw::None;
    };
}

std::string HeldIssuerFlaws::why(X509* certificate, platform::IssuerFlaw flaw) const {
    switch (flaw) {
        case platform::IssuerFlaw::Expired:
            return "expired";
        case platform::IssuerFlaw::NotYetValid:
            return "not valid yet";
        case platform::IssuerFlaw::Refused: {
            const std::size_t at = indexOf(certificate);
            return "refused by the TLS library: " + (at < refusals_.size() ? refusals_[at] : "refused");
        }
        case platform::IssuerFlaw::None:
            break;
    }
    return "sound";
}

std::size_t HeldIssuerFlaws::indexOf(X509* certificate) const {
    return static_cast<std::size_t>(std::find(held_.begin(), held_.end(), certificate) - held_.begin());
}

}  // namespace velk::core::infra::http
