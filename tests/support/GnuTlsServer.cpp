/*
 * Starts gnutls-serv as a child program on a port picked ahead of time, then records that port
 * once the server's output shows it is listening. The public constructor gets the port from
 * freePort() and delegates to the private one. The private constructor builds the command line,
 * starts the program in program_, and only then sets port_ from program_'s output. That order
 * holds because program_ is declared before port_.
 */
#include "support/GnuTlsServer.h"

#include "support/FreePort.h"

namespace velk::test {

namespace {

// gnutls-serv takes no port 0: it is given one no other test takes.
std::vector<std::string> arguments(int port, const std::string& certificate, const std::string& key,
                                   const std::string& trusted, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"/usr/bin/gnutls-serv",
                                     "--http",
                                     "-p",
                                     std::to_string(port),
                                     "--x509certfile",
                                     certificate,
                                     "--x509keyfile",
                                     key,
                                     "--require-client-cert",
                                     "--verify-client-cert",
                                     "--x509cafile",
                                     trusted};
    // Extra options go after the fixed ones.
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

}  // namespace

GnuTlsServer::GnuTlsServer(const std::string& certificate, const std::string& key, const std::string& trusted,
                           const std::vector<std::string>& more)
    : GnuTlsServer(freePort(), certificate, key, trusted, more) {}

GnuTlsServer::GnuTlsServer(int port, const std::string& certificate, const std::string& key,
                           const std::string& trusted, const std::vector<std::string>& more)
    : program_(arguments(port, certificate, key, trusted, more)),
      port_(port == 0 ? 0 : program_.waitForPort([port](const std::string& output) {
          // The lambda returns the port once the output contains the IPv4 listening line, and 0
          // until then. port_ takes whatever waitForPort yields, and a port of 0 skips the wait
          // entirely.
          return output.find("listening on IPv4") != std::string::npos ? port : 0;
      })) {}

}  // namespace velk::test
