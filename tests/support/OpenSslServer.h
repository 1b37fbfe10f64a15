#pragma once

#include <string>
#include <vector>

#include "support/ServerProgram.h"

namespace velk::test {

// Debian's `openssl s_server` on a loopback port, answering every GET with
// its status page (-www) and tracing every handshake (-trace), so a test
// sees what its client sent as the peer of a TLS implementation written by
// others. Stopped, by its process id, when the object goes.
class OpenSslServer {
public:
    // What the client sent in one handshake, as the server's trace shows it.
    struct ClientHandshake {
        // The subjects of the client's Certificate message, leaf first, in
        // the trace's words ("CN = Ivan Petrov").
        std::vector<std::string> certificateSubjects;
        // The scheme of the client's CertificateVerify ("rsa_pkcs1_sha256");
        // empty when it sent none.
        std::string signatureScheme;
    };

    // arguments: s_server's options besides the port and the tracing (the
    // certificate, key, client verification, protocol versions).
    explicit OpenSslServer(const std::vector<std::string>& arguments);

    // 0 when the server did not come up (output() says why).
    int port() const { return port_; }
    // Each handshake a client began, in order.
    std::vector<ClientHandshake> clientHandshakes() const;
    // Its standard output and error, for a failure message.
    std::string output() const { return program_.output(); }

private:
    ServerProgram program_;
    int port_ = 0;
};

}  // namespace velk::test
