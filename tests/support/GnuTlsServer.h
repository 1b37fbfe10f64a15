#pragma once

#include <string>
#include <vector>

#include "support/ServerProgram.h"

namespace velk::test {

// GnuTLS's `gnutls-serv` on a loopback port as an HTTPS server (--http),
// requiring a client certificate that chains to the trusted certificates and
// naming their subjects in its certificate requests. Stopped, by its process
// id, when the object goes.
class GnuTlsServer {
public:
    // PEM files: the server's certificate and key, the trusted ones; more:
    // further options ("--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2").
    GnuTlsServer(const std::string& certificate, const std::string& key, const std::string& trusted,
                 const std::vector<std::string>& more = {});

    // 0 when the server did not come up (output() says why).
    int port() const { return port_; }
    std::string output() const { return program_.output(); }

private:
    GnuTlsServer(int port, const std::string& certificate, const std::string& key, const std::string& trusted,
                 const std::vector<std::string>& more);

    ServerProgram program_;
    int port_ = 0;
};

}  // namespace velk::test
