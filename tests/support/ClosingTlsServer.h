#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "platform/OpenSslPtr.h"
#include "support/LoopbackAcceptLoop.h"

namespace velk::test {

// A loopback server that ends every connection without answering, at one of
// two moments: before any TLS (it accepts and closes), or once a TLS
// handshake that required and verified a client certificate is complete
// (its session tickets sent, at TLS 1.3), with a close_notify. OpenSSL's
// server side, as a server that takes the certificate and then goes away.
// Without its session tickets, a TLS 1.3 client cannot tell that going away
// from a silent refusal of its certificate.
class ClosingTlsServer {
public:
    enum class When { BeforeTls, AfterHandshake, AfterHandshakeWithoutTicket };

    // PEM files; trusted is the CA the client's certificate must chain to.
    // maxVersion: TLS1_2_VERSION or TLS1_3_VERSION.
    ClosingTlsServer(When when, const std::string& certificate = {}, const std::string& key = {},
                     const std::string& trusted = {}, int maxVersion = 0);
    ClosingTlsServer(const ClosingTlsServer&) = delete;
    ClosingTlsServer& operator=(const ClosingTlsServer&) = delete;

    int port() const { return loop_.port(); }
    // Handshakes that were complete when the connection was ended.
    int completedHandshakes() const { return completed_.load(); }

private:
    void serve(int connection);

    When when_;
    // Null for BeforeTls.
    std::unique_ptr<SSL_CTX, platform::OpenSslDeleter<SSL_CTX_free>> context_;
    std::atomic<int> completed_{0};
    // Last: its thread serves with the members above and ends first.
    LoopbackAcceptLoop loop_;
};

}  // namespace velk::test
