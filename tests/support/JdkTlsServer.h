#pragma once

#include <string>
#include <vector>

#include "support/ServerProgram.h"

namespace velk::test {

// The JDK's own TLS (JSSE) as an HTTPS server on a loopback port
// (JdkTlsServer.java): it requires a client certificate that chains to the
// trusted certificates, building the path as the JDK does, and answers every
// request with 200. Its certificate requests name the trusted certificates'
// subjects, or none at all. A limit on the length of the chains it takes
// (jdk.tls.maxCertificateChainLength) stands for servers configured so.
class JdkTlsServer {
public:
    enum class Names { TrustedSubjects, None };

    // PEM files: the server's certificate, its PKCS#8 key, the trusted ones;
    // maxChainLength: the most certificates a client may send, 0 for the
    // JDK's default.
    JdkTlsServer(const std::string& certificate, const std::string& key, const std::string& trusted,
                 Names names = Names::TrustedSubjects, int maxChainLength = 0);

    // 0 when the server did not come up (output() says why).
    int port() const { return port_; }
    // Per connection, in order: "CLIENT | <subject> | ..." with the chain it
    // was sent, or "REFUSED <why>".
    std::vector<std::string> connections() const;
    std::string output() const { return program_.output(); }

private:
    ServerProgram program_;
    int port_ = 0;
};

}  // namespace velk::test
