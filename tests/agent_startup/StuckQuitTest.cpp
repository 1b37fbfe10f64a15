// The built agent whose window, shown at start, asks a token that never
// answers for the sender's certificate: the GUI thread is held for good, and
// the event loop never learns of SIGTERM. The quit's backstop still ends the
// agent, not before its limit, with one line in the log and an exit code of
// its own.
#include <signal.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/QuitBackstop.h"
#include "agent_startup/AgentProcess.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"

namespace velk::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous for a busy machine or a sanitizer build: the limit itself is the
// agent's, 10 s of the monotonic clock the test reads too.
constexpr std::chrono::seconds kDeadline{60};

TEST(StuckQuitTest, SigtermEndsAnAgentWhoseWindowIsStuckInAToken) {
    const IsolatedHome home;
    const int port = freePort();
    writeOneSenderSettings(home, "s-0000000000q1", "Фирма", "0:01");
    const std::string asked = home.dir().sub("token-asked");
    AgentProcess agent(
        home.dir().str(),
        ownAgentEnvironment(home, port,
                            {{"VELK_PKCS11_MODULE", VELK_STUCK_TOKEN_MODULE}, {"STUCK_TOKEN_MARK", asked}}),
        {"--show"});
    // The local API serves from threads of its own; the window is stuck.
    ASSERT_TRUE(agent.waitUntilServing(port, kDeadline)) << agent.standardError();
    ASSERT_TRUE(waitForFile(asked)) << agent.standardError();

    const auto sent = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    const std::optional<int> exitCode = agent.waitForExit(kDeadline);
    const auto took = std::chrono::steady_clock::now() - sent;

    ASSERT_EQ(exitCode, agent::QuitBackstop::kExitCode) << agent.standardError();
    // The agent cannot have armed before the signal was sent, and both
    // clocks are the system's monotonic one: no machine shortens this.
    EXPECT_GE(took, agent::QuitBackstop::kLimit);
    const std::string log = readFileText(home.dataHome() + "/VEZORodar/Logs/VezoRodarC.log");
    EXPECT_THAT(log,
                EndsWith("[ERROR] VezoRodarC: the quit after SIGTERM did not end within 10 s; ending the "
                         "process\n"));
    EXPECT_THAT(log, Not(HasSubstr("VezoRodarC exiting")));
}

}  // namespace
}  // namespace velk::test
