// The built agent with a local program that keeps opening connections whose
// requests never end, one byte every two seconds on each: its API answers,
// and SIGTERM ends it promptly.
#include <signal.h>

#include <chrono>
#include <thread>

#include <httplib.h>

#include <gtest/gtest.h>

#include "agent_startup/AgentProcess.h"
#include "support/FreePort.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"
#include "support/TricklingRequests.h"

namespace velk::test {
namespace {

// Generous: the sanitizer build starts slowly.
constexpr std::chrono::seconds kDeadline{60};
// Well past what the agent's shut-down takes, even in the sanitizer build;
// far short of what connections still being read held it before.
constexpr std::chrono::seconds kPromptExit{15};

TEST(SlowPeersTest, HoldUpNeitherTheApiNorTheQuit) {
    IsolatedHome home;
    const int port = freePort();
    AgentProcess agent(home.dir().str(), ownAgentEnvironment(home, port));
    ASSERT_TRUE(agent.waitUntilServing(port, kDeadline)) << agent.standardError();

    // Twice as many as the agent has workers, a new one whenever one closes.
    TricklingRequests::Options slow;
    slow.connections = 64;
    slow.reopen = true;
    TricklingRequests peers(port, slow);
    ASSERT_TRUE(
        pollUntil([&] { return peers.opened() >= slow.connections && peers.sent() >= slow.connections; },
                  [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(kDeadline);
    client.set_read_timeout(kDeadline);
    for (const char* path : {"/api/health", "/api/info"}) {
        const auto answer = client.Get(path);
        EXPECT_TRUE(answer && answer->status == 200) << path;
    }

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(kPromptExit), 0) << agent.standardError();
}

}  // namespace
}  // namespace velk::test
