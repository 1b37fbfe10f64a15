// The built agent whose window, shown at start, asks a token that never
// answers for the sender's certificate: the GUI thread is held for good, and
// the event loop never learns of SIGTERM. The quit's backstop still ends the
// agent, not before its limit, with one line in the log and an exit code of
// its own; a test's clock for the agent (VELK_TEST_CLOCK_FILE), standing
// still, changes nothing of that.
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/QuitBackstop.h"
#include "agent_startup/AgentProcess.h"
#include "e2e/AgentClock.h"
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

class StuckQuitTest : public ::testing::TestWithParam<bool> {};

TEST_P(StuckQuitTest, SigtermEndsAnAgentWhoseWindowIsStuckInAToken) {
    const bool testClock = GetParam();
    const IsolatedHome home;
    const int port = freePort();
    writeOneSenderSettings(home, "s-0000000000q1", "Фирма", "0:01");
    const std::string asked = home.dir().sub("token-asked");
    std::map<std::string, std::string> extra = {{"VELK_PKCS11_MODULE", VELK_STUCK_TOKEN_MODULE},
                                                {"STUCK_TOKEN_MARK", asked}};
    std::unique_ptr<AgentClock> clock;
    if (testClock) {
        clock = std::make_unique<AgentClock>(home.dir().sub("clock"));
        extra.merge(clock->environment());
    }
    AgentProcess agent(home.dir().str(), ownAgentEnvironment(home, port, extra), {"--show"});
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

INSTANTIATE_TEST_SUITE_P(Clocks, StuckQuitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "TestClockStandingStill" : "SystemClock";
                         });

}  // namespace
}  // namespace velk::test
