#include "support/OpenSslServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/PollUntil.h"

extern char** environ;

namespace velk::test {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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

}  // namespace

OpenSslServer::OpenSslServer(const std::vector<std::string>& arguments) {
    // stdbuf: the trace reaches the file as it is written, not when a stdio
    // buffer fills, so it is whole once the client has its answer.
    std::vector<std::string> args = {"/usr/bin/stdbuf",  "-o0",      "-e0",
                                     "/usr/bin/openssl", "s_server", "-accept",
                                     "127.0.0.1:0",      "-www",     "-trace"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, dir_.sub("trace.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, dir_.sub("errors.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // None of the test's sockets and files stays open in the server.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return;
    }
    pid_ = pid;
    // Up once it says where it listens; gone when it ended on a bad option.
    bool ended = false;
    const bool up = pollUntil(
        [&] {
            port_ = acceptedPort(readFile(dir_.sub("trace.txt")));
            ended = port_ == 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            return port_ != 0 || ended;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    if (ended) {
        pid_ = -1;  // reaped: its id is no longer ours to signal
    }
    if (!up) {
        port_ = 0;
    }
}

OpenSslServer::~OpenSslServer() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const bool ended = pollUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; },
                                 [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string OpenSslServer::output() const {
    return readFile(dir_.sub("trace.txt")) + readFile(dir_.sub("errors.txt"));
}

std::vector<OpenSslServer::ClientHandshake> OpenSslServer::clientHandshakes() const {
    std::vector<ClientHandshake> handshakes;
    std::istringstream trace(readFile(dir_.sub("trace.txt")));
    bool received = false;
    bool inCertificate = false;
    bool inVerify = false;
    for (std::string line; std::getline(trace, line);) {
        const std::string text = trimmed(line);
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
            handshakes.back().signatureScheme = scheme.substr(0, scheme.find(' '));
            inVerify = false;
        }
    }
    return handshakes;
}

}  // namespace velk::test
