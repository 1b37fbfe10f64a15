#pragma once

#include <ctime>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "platform/OpenSslPtr.h"
#include "platform/certstore/IssuerChain.h"

namespace velk::core::infra::http {

// What stands in the way of each issuer a client certificate holds, judged
// for one handshake: its dates, else the TLS library's security level (a key
// or signature too weak), which is asked by adding it to the connection's
// chain and clearing the chain again.
class HeldIssuerFlaws {
public:
    HeldIssuerFlaws(SSL* ssl, const std::vector<platform::X509Ptr>& issuers, std::time_t now);

    // The issuers, in the order held.
    const std::vector<X509*>& held() const { return held_; }
    // The flaw of one of them; valid while this object lives.
    platform::IssuerChain::FlawOf flawOf() const;
    // For the log: "expired", "not valid yet", "refused by the TLS library:
    // ca md too weak".
    std::string why(X509* certificate, platform::IssuerFlaw flaw) const;

private:
    std::size_t indexOf(X509* certificate) const;

    std::vector<X509*> held_;
    std::vector<platform::IssuerFlaw> flaws_;
    std::vector<std::string> refusals_;  // the TLS library's reason, where it refuses
};

}  // namespace velk::core::infra::http
