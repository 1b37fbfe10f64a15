#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"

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
    ~ClosingTlsServer();
    ClosingTlsServer(const ClosingTlsServer&) = delete;
    ClosingTlsServer& operator=(const ClosingTlsServer&) = delete;

    int port() const { return port_; }
    // Handshakes that were complete when the connection was ended.
    int completedHandshakes() const { return completed_.load(); }

private:
    void serve();

    When when_;
    void* context_ = nullptr;  // SSL_CTX, for AfterHandshake
    platform::UniqueFd listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> completed_{0};
    std::thread thread_;
};

}  // namespace velk::test
