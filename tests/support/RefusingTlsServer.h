#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"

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
    ~RefusingTlsServer();
    RefusingTlsServer(const RefusingTlsServer&) = delete;
    RefusingTlsServer& operator=(const RefusingTlsServer&) = delete;

    int port() const { return port_; }

private:
    void serve();

    int verifyError_;
    void* context_ = nullptr;  // SSL_CTX
    platform::UniqueFd listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velk::test
