#include "support/OpenSslServer.h"

#include <sstream>

namespace velk::test {

namespace {

// Drops leading spaces only, since the trace indents its fields; a line of nothing but spaces
// becomes empty.
std::string trimmed(const std::string& line) {
    const std::size_t first = line.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : line.substr(first);
}

// "ACCEPT 127.0.0.1:40123" once the server listens.
int acceptedPort(const std::string& output) {
    const std::string marker = "ACCEPT 127.0.0.1:";
    const std::size_t at = output.find(marker);
    if (at == std::string::npos) {
        return 0;
    }
    const std::size_t end = output.find('\n', at);
    if (end == std::string::npos) {
        return 0;
    }
    return std::stoi(output.substr(at + marker.size(), end - at - marker.size()));
}

std::vector<std::string> withTracing(const std::vector<std::string>& arguments) {
    // stdbuf: the trace reaches the file as it is written, not when a stdio
    // buffer fills, so it is whole once the client has its answer.
    std::vector<std::string> args = {"/usr/bin/stdbuf",  "-o0",      "-e0",
                                     "/usr/bin/openssl", "s_server", "-accept",
                                     "127.0.0.1:0",      "-www",     "-trace"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return args;
}

}  // namespace

OpenSslServer::OpenSslServer(const std::vector<std::string>& arguments)
    : program_(withTracing(arguments)), port_(program_.waitForPort(acceptedPort)) {}

std::vector<OpenSslServer::ClientHandshake> OpenSslServer::clientHandshakes() const {
    std::vector<ClientHandshake> handshakes;
    std::istringstream trace(program_.standardOutput());
    bool received = false;
    bool inCertificate = false;
    bool inVerify = false;
    for (std::string line; std::getline(trace, line);) {
        const std::string text = trimmed(line);
        // Each record header sets the direction and closes any Certificate or CertificateVerify
        // section still open.
        if (text == "Received Record" || text == "Sent Record") {
            received = text == "Received Record";
            inCertificate = inVerify = false;
            continue;
        }
        if (!received) {
            continue;
        }
        if (text.starts_with("ClientHello, Length=")) {
            handshakes.emplace_back();
        } else if (handshakes.empty()) {
            // Lines received before the first ClientHello belong to no handshake and are skipped.
            continue;
        } else if (text.starts_with("Certificate, Length=")) {
            inCertificate = true;
        } else if (text.starts_with("CertificateVerify, Length=")) {
            inCertificate = false;
            inVerify = true;
        } else if (inCertificate && text.starts_with("Subject: ")) {
            handshakes.back().certificateSubjects.push_back(text.substr(9));
        } else if (inVerify && text.starts_with("Signature Algorithm: ")) {
            const std::string scheme = text.substr(21);
            // Keeps the text before the first space, and clearing inVerify means only the first
            // such line after a CertificateVerify counts.
            handshakes.back().signatureScheme = scheme.substr(0, scheme.find(' '));
            inVerify = false;
        }
    }
    return handshakes;
}

}  // namespace velk::test
