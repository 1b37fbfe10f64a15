/*
 * Starts the Java test server as a child program and reads what it prints: the constructor builds
 * the java command line, and the port comes from its "PORT <n>" line. connections() rescans the
 * whole standard output on each call.
 */
#include "support/JdkTlsServer.h"

#include <sstream>

namespace velk::test {

namespace {

int listeningPort(const std::string& output) {
    const std::size_t at = output.find("PORT ");
    // A number is read only once its line has ended, so a partly printed one is never parsed. With
    // no marker or no newline yet, the port is 0. For example, "PORT 40123\n" gives 40123.
    const std::size_t end = at == std::string::npos ? at : output.find('\n', at);
    return end == std::string::npos ? 0 : std::stoi(output.substr(at + 5, end - at - 5));
}

std::vector<std::string> commandLine(const std::string& certificate, const std::string& key,
                                     const std::string& trusted, JdkTlsServer::Names names,
                                     int maxChainLength) {
    std::vector<std::string> argv = {VELK_TEST_JAVA_PROGRAM};
    if (maxChainLength > 0) {
        // The system property goes before -cp, since the java launcher takes options only ahead of
        // the class name.
        argv.push_back("-Djdk.tls.maxCertificateChainLength=" + std::to_string(maxChainLength));
    }
    argv.insert(argv.end(), {"-cp", VELK_TEST_JDK_TLS_SERVER_CLASSES, "JdkTlsServer", certificate, key,
                             trusted, names == JdkTlsServer::Names::None ? "--no-ca-names" : "--ca-names"});
    return argv;
}

}  // namespace

// program_ is declared before port_, so the program is running before waitForPort reads its
// output.
JdkTlsServer::JdkTlsServer(const std::string& certificate, const std::string& key, const std::string& trusted,
                           Names names, int maxChainLength)
    : program_(commandLine(certificate, key, trusted, names, maxChainLength)),
      port_(program_.waitForPort(listeningPort)) {}

std::vector<std::string> JdkTlsServer::connections() const {
    std::vector<std::string> out;
    std::istringstream text(program_.standardOutput());
    for (std::string line; std::getline(text, line);) {
        if (line.starts_with("CLIENT") || line.starts_with("REFUSED")) {
            out.push_back(line);
        }
    }
    return out;
}

}  // namespace velk::test
