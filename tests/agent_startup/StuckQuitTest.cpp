// The built agent whose card reader's driver never answers (a stand-in module
// over a SoftHSM2 token, held for good): SIGTERM ends it as any quit does, in
// order, with its last line and exit code 0, whoever waits on the driver (a
// page's PIN save, the start itself, the main window's listing). Shut-down
// answers the work that waits on the driver at once and leaves the driver as
// it is; the quit's backstop, which would end it with its own exit code 10 s
// after the signal, is never needed.
//
// Where the quit itself is stuck (a GUI thread held for good, which no bound
// foresaw; a preloaded stand-in holds it), the backstop ends the agent, not
// before its limit, with one ERROR line and an exit code of its own; a test's
// clock for the agent (VELK_TEST_CLOCK_FILE), standing still, changes nothing
// of that.
#include <signal.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/QuitBackstop.h"
#include "agent_startup/AgentProcess.h"
#include "e2e/AgentClock.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/HeldToken.h"
#include "support/MadeUpPinsPage.h"
#include "support/PollUntil.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous for a busy machine or a sanitizer build.
constexpr std::chrono::seconds kDeadline{60};

// Who waits on the driver when the quit comes.
enum class Waiter { PinSave, Start, Window };

struct StuckCase {
    const char* name;
    // The driver's call that never returns.
    const char* heldCall;
    Waiter waiter;
};

void PrintTo(const StuckCase& c, std::ostream* out) {
    *out << c.name;
}

class StuckQuitTest : public ::testing::TestWithParam<StuckCase> {
protected:
    int postPin(const std::string& id) const { return postPinStatus(port_, id, "0000", kDeadline); }

    IsolatedHome home_;
    const int port_ = freePort();
    TestPki pki_;
    SoftHsmToken token_;
};

TEST_P(StuckQuitTest, SigtermEndsTheAgentInOrder) {
    ASSERT_FALSE(SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
    const StuckCase& c = GetParam();
    token_.addIdentity(pki_.issue(), {0x51});
    HeldToken held(SoftHsmToken::modulePath(), c.heldCall);
    std::vector<std::string> args;
    if (c.waiter == Waiter::Window) {
        // Shown at start, the window lists the certificates to name the
        // sender's.
        writeOneSenderSettings(home_, "s-00000000qt01", "Фирма с четец", token_.certificateId({0x51}));
        args.push_back("--show");
    }
    if (c.waiter != Waiter::PinSave) {
        held.hold();
    }
    AgentProcess agent(home_.dir().str(), ownAgentEnvironment(home_, port_, held.environment()), args);
    ASSERT_TRUE(agent.waitUntilServing(port_, kDeadline)) << agent.standardError();
    std::future<int> save;
    if (c.waiter == Waiter::PinSave) {
        // A PIN save on a full pins.dat asks for the signer's list.
        ASSERT_EQ(postPin("m-first"), 204);
        ASSERT_EQ(MadeUpPinsPage::fillWithSmallIds(signing::PinStore::path()), "");
        held.hold();
        save = std::async(std::launch::async, [this] { return postPin("m-new"); });
    }
    ASSERT_TRUE(held.waitUntilHeld()) << agent.standardError();

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(kDeadline), 0) << agent.standardError();
    if (save.valid()) {
        EXPECT_NE(save.get(), 0);  // answered, whatever it said
    }
    EXPECT_THAT(held.heldCalls(), testing::ElementsAre(c.heldCall));
    const std::string log = readFileText(home_.dataHome() + "/VEZORodar/Logs/VezoRodarC.log");
    EXPECT_THAT(log, HasSubstr("VezoRodarC exiting\n"));
    EXPECT_THAT(log, Not(HasSubstr("did not end within 10 s")));
    if (c.waiter == Waiter::Window) {
        // The window's listing was answered by the quit, not by the driver's
        // bound: nobody waited long enough to find that it does not answer.
        EXPECT_THAT(log, Not(HasSubstr("the card reader does not answer")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, StuckQuitTest,
    testing::Values(StuckCase{"ASaveWaitsOnTheListing", "C_GetSlotList", Waiter::PinSave},
                    StuckCase{"ItsStartNeverEnded", "C_Initialize", Waiter::Start},
                    StuckCase{"TheWindowsListingWaits", "C_GetSlotList", Waiter::Window}),
    [](const testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

// The agent's GUI thread held for good once it serves: the event loop never
// learns of SIGTERM, so only the backstop ends the quit.
class StuckGuiQuitTest : public ::testing::TestWithParam<bool> {};

TEST_P(StuckGuiQuitTest, SigtermEndsAnAgentWhoseGuiThreadIsStuck) {
    const bool testClock = GetParam();
    const IsolatedHome home;
    const int port = freePort();
    const std::string gate = home.dir().sub("gui-gate");
    const std::string stuck = home.dir().sub("gui-stuck");
    std::map<std::string, std::string> extra = {
        {"LD_PRELOAD", VELK_STUCK_GUI_MODULE}, {"STUCK_GUI_GATE", gate}, {"STUCK_GUI_MARK", stuck}};
    std::unique_ptr<AgentClock> clock;
    if (testClock) {
        // Never moved: a backstop on this clock would never end the quit.
        clock = std::make_unique<AgentClock>(home.dir().sub("clock"));
        extra.merge(clock->environment());
    }
    AgentProcess agent(home.dir().str(), ownAgentEnvironment(home, port, extra));
    // The local API serves from threads of its own, also once the GUI thread
    // is stuck.
    ASSERT_TRUE(agent.waitUntilServing(port, kDeadline)) << agent.standardError();
    writeFileText(gate, "");
    ASSERT_TRUE(waitForFile(stuck)) << agent.standardError();
    ASSERT_EQ(healthStatus(port, kDeadline), 200);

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
    EXPECT_EQ(countContaining(lines(log), "[ERROR]"), 1) << log;
    EXPECT_THAT(log, Not(HasSubstr("VezoRodarC exiting")));
}

INSTANTIATE_TEST_SUITE_P(Clocks, StuckGuiQuitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "TestClockStandingStill" : "SystemClock";
                         });

}  // namespace
}  // namespace velk::test
