#pragma once

#include <string>

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace velk::core::infra::http {

// Whether the server refused the client certificate in the TLS exchange of
// one transfer, and why. libcurl tells a refusal only as "SSL connect error"
// (TLS 1.2) or as a failed receive (TLS 1.3, where the server judges the
// certificate after the client's side of the handshake is done); the alert
// the server sends names the cause ("unknown CA"). Watches the latest
// handshake of every connection made from the contexts it is attached to.
class HandshakeWatch {
public:
    HandshakeWatch() = default;
    // Contexts point at the watch.
    HandshakeWatch(const HandshakeWatch&) = delete;
    HandshakeWatch& operator=(const HandshakeWatch&) = delete;

    // For libcurl's context of each new connection, before its handshake.
    void attach(SSL_CTX* context);
    // Before each transfer.
    void reset();
    // The cause when a transfer that ended with result was refused for the
    // certificate: the client sent it in its latest handshake, and then a
    // fatal alert came, or the exchange broke off before any response
    // (responded: a response status was received). Empty otherwise: a
    // failure with no certificate sent is not the certificate's.
    std::string refusalCause(CURLcode result, bool responded) const;

private:
    static void onInfo(const SSL* ssl, int where, int value);

    bool certificateSent_ = false;
    // The first fatal alert received after the certificate was sent.
    int alert_ = -1;
};

}  // namespace velk::core::infra::http
