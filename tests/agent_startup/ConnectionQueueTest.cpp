// The built agent's local API keeps the connections that come while it cannot
// accept them (a page opening many at once, a machine too busy to run the
// agent): they wait in the queue and are all answered, instead of being
// dropped to a retry a second or more later.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_startup/AgentProcess.h"
#include "platform/UniqueFd.h"
#include "support/FreePort.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"

namespace velk::test {
namespace {

using ::testing::StartsWith;

// Generous: the sanitizer build starts slowly.
constexpr std::chrono::seconds kDeadline{60};
// Far more than the 5 the HTTP library queues by itself.
constexpr int kConnections = 64;

// The connections waiting to be accepted on the loopback listener at port,
// as the kernel tells them; nothing when it is not listening.
std::optional<int> acceptQueueLength(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        fields >> slot >> address >> remote >> state >> queues;
        // For a listener the receive queue is its accept queue.
        if (address == local && state == "0A" && queues.size() > 9) {
            return static_cast<int>(std::stoul(queues.substr(9), nullptr, 16));
        }
    }
    return std::nullopt;
}

platform::UniqueFd startConnecting(int port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        return {};
    }
    return fd;
}

// Sends a health request on a connected socket and reads the answer to its
// end (the request closes the connection), waiting up to kDeadline.
std::string askHealth(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{kDeadline.count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return "send failed";
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return answer;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(ConnectionQueueTest, ConnectionsThatComeWhileTheAgentIsHeldAreQueuedAndAllAnswered) {
    IsolatedHome home;
    const int port = freePort();
    AgentProcess agent(home.dir().str(), ownAgentEnvironment(home, port));
    ASSERT_TRUE(agent.waitUntilServing(port, kDeadline)) << agent.standardError();

    // Held as a busy machine holds it: nothing of the agent runs.
    agent.suspend();
    std::vector<platform::UniqueFd> page;
    for (int i = 0; i < kConnections; ++i) {
        page.push_back(startConnecting(port));
        ASSERT_TRUE(page.back().valid()) << "connection " << i;
    }
    // The kernel completes each handshake and queues it for the agent.
    std::optional<int> queued;
    const bool allQueued = pollUntil(
        [&] {
            queued = acceptQueueLength(port);
            return queued && *queued >= kConnections;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    ASSERT_TRUE(allQueued) << "queued: " << (queued ? std::to_string(*queued) : "no listener");

    std::vector<std::thread> askers;
    std::vector<std::string> answers(kConnections);
    agent.signal(SIGCONT);
    for (int i = 0; i < kConnections; ++i) {
        askers.emplace_back([&, i] { answers[i] = askHealth(page[i].get()); });
    }
    for (std::thread& asker : askers) {
        asker.join();
    }
    for (int i = 0; i < kConnections; ++i) {
        EXPECT_THAT(answers[i], StartsWith("HTTP/1.1 200")) << "connection " << i;
    }
}

}  // namespace
}  // namespace velk::test
