#include "support/JdkTlsServer.h"

#include <sstream>

namespace velk::test {

namespace {

int listeningPort(const std::string& output) {
    const std::size_t at = output.find("PORT ");
    const std::size_t end = at == std::string::npos ? at : output.find('\n', at);
    return end == std::string::npos ? 0 : std::stoi(output.substr(at + 5, end - at - 5));
}

}  // namespace

JdkTlsServer::JdkTlsServer(const std::string& certificate, const std::string& key, const std::string& trusted,
                           Names names)
    : program_({VELK_TEST_JAVA_PROGRAM, "-cp", VELK_TEST_JDK_TLS_SERVER_CLASSES, "JdkTlsServer", certificate,
                key, trusted, names == Names::None ? "--no-ca-names" : "--ca-names"}),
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
