#pragma once

#include <set>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "platform/OpenSslPtr.h"

namespace velk::core::infra::http {

// Sends a client certificate's chain in each TLS handshake that asks for the
// certificate, chosen once the server's certificate request is in: the
// issuers on the path that reaches a certificate authority the server names
// (IssuerChain::towards), or, when it names none or none of them is met,
// every issuer held (a server that builds its own path finds the one it
// trusts). Where a CA is held twice, a copy that is expired, not valid yet
// or refused by the TLS library (a key or signature too weak for its
// security level) is passed over for a sound one, and the INFO line says
// so; two certificates of one subject and issuer (a CA renewed with a new
// key) are told apart there by their serials and validity. A chain
// certificate the TLS library refuses with no sound copy is left out with one
// WARN line for the life of this object, and the handshake goes on: the
// server decides whether the chain it gets is enough. Issuers held past the
// bound of those weighed are told once, as never sent.
class ChainPresenter {
public:
    ChainPresenter() = default;
    // Contexts point at the presenter.
    ChainPresenter(const ChainPresenter&) = delete;
    ChainPresenter& operator=(const ChainPresenter&) = delete;

    // For a new connection's context whose certificate is certificate;
    // issuers as IssuerChain::gather gives them (at most
    // IssuerChain::kMaxHeld), issuersUnweighed when it left some past that
    // bound. Replaces what an earlier connection was given.
    void attach(SSL_CTX* context, X509* certificate, const std::vector<platform::X509Ptr>& issuers,
                bool issuersUnweighed, const std::string& owner);

private:
    static int onCertificateRequest(SSL* ssl, void* self);
    void present(SSL* ssl);

    platform::X509Ptr certificate_;
    std::vector<platform::X509Ptr> issuers_;
    bool issuersUnweighed_ = false;
    std::string owner_;
    std::set<std::string> refused_;  // SHA-256 of each refused certificate
    std::set<std::string> choicesTold_;
    bool unweighedTold_ = false;
};

// How a certificate is named in log lines: its subject, escaped.
std::string certificateLogName(X509* certificate);
// Why the TLS library refused the last thing asked of it ("ca md too weak").
std::string tlsRefusalReason();

}  // namespace velk::core::infra::http
