// The built agent whose card reader's driver never answers (a stand-in module
// over a SoftHSM2 token, held for good): SIGTERM ends it as any quit does, in
// order, with its last line and exit code 0, whoever waits on the driver (a
// page's PIN save, the start itself, the main window's listing). Shut-down
// answers the work that waits on the driver at once and leaves the driver as
// it is; the quit's backstop, which would end it with its own exit code 10 s
// after the signal, is never needed.
#include <signal.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_startup/AgentProcess.h"
#include "infrastructure/signing/PinStore.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/HeldToken.h"
#include "support/MadeUpPinsPage.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::test {
namespace {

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

}  // namespace
}  // namespace velk::test
