#pragma once

#include <set>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "platform/OpenSslPtr.h"

namespace velk::core::infra::http {

// Adds a client certificate's chain to a TLS context, after the certificate
// itself. A chain certificate the TLS library refuses (a key or signature
// too weak for its security level) is left out with one WARN line for the
// life of this object, and the handshake goes on: the server decides whether
// the chain it gets is enough.
class ChainPresenter {
public:
    void present(SSL_CTX* context, const std::vector<platform::X509Ptr>& chain, const std::string& owner);

private:
    std::set<std::string> refused_;  // SHA-256 of each refused certificate
};

// How a certificate is named in log lines: its subject, escaped.
std::string certificateLogName(X509* certificate);
// Why the TLS library refused the last thing asked of it ("ca md too weak").
std::string tlsRefusalReason();

}  // namespace velk::core::infra::http
