#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "platform/OpenSslPtr.h"
#include "support/LoopbackAcceptLoop.h"

namespace velk::test {

// OpenSSL's server side on a loopback port, requiring a client certificate
// and failing its check with one verification error, so that OpenSSL sends
// the alert it has for that error: X509_V_ERR_OUT_OF_MEM gives
// internal_error, as a server whose own check broke. At TLS 1.3 the alert
// comes after the client's side of the handshake. The connection is then
// closed in order (the client's bytes read first), so the alert is never lost
// to a reset.
class RefusingTlsServer {
public:
    // PEM files. maxVersion: TLS1_2_VERSION or TLS1_3_VERSION.
    RefusingTlsServer(int verifyError, const std::string& certificate, const std::string& key,
                      int maxVersion);
    RefusingTlsServer(const RefusingTlsServer&) = delete;
    RefusingTlsServer& operator=(const RefusingTlsServer&) = delete;

    int port() const { return loop_.port(); }

private:
    void serve(int connection) const;

    int verifyError_;
    std::unique_ptr<SSL_CTX, platform::OpenSslDeleter<SSL_CTX_free>> context_;
    // Last: its thread serves with the members above and ends first.
    LoopbackAcceptLoop loop_;
};

}  // namespace velk::test
