// The built agent beside a card reader whose driver stops answering (a stand-in
// module over a SoftHSM2 token, held while the test keeps it so), with
// pins.dat at its bound: a page's 40 PIN saves for new ids each ask for the
// signer's list. Every save gets an answer, each health probe is answered
// within a second throughout, the log tells once that the reader does not
// answer and once that it answers again, and then the next listing goes
// through.
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_startup/AgentProcess.h"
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

// Generous: the sanitizer build starts slowly.
constexpr std::chrono::seconds kDeadline{60};
// How long a health probe may take: the agent answers each within a second
// whatever the card reader does. An answer that waited on the driver, or on
// a save that does, would come after the driver's call overran its bound
// (10 s) or never, as the reader is held until the test lets it go; one that
// waits for nothing takes milliseconds, also on a busy machine.
constexpr std::chrono::seconds kPrompt{1};
constexpr int kSaves = 40;
const std::vector<std::uint8_t> kCkaId = {0x5A, 0x11};

constexpr const char* kNotAnswering = "has not returned within 10 s: the card reader does not answer";
constexpr const char* kAnswersAgain = "has returned: the card reader answers again";

class StuckCardReaderTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
        token_.addIdentity(pki_.issue(), kCkaId);
        agent_.emplace(home_.dir().str(), ownAgentEnvironment(home_, port_, held_.environment()));
        ASSERT_TRUE(agent_->waitUntilServing(port_, kDeadline)) << agent_->standardError();
    }

    int postPin(const std::string& id, const std::string& pin) const {
        return postPinStatus(port_, id, pin, kDeadline);
    }

    std::string log() const { return readFileText(home_.dataHome() + "/VEZORodar/Logs/VezoRodarC.log"); }

    // Ten health probes, one after another, each on a connection of its
    // own: each is answered, within kPrompt.
    void probeHealth(const std::string& phase) const {
        for (int i = 0; i < 10; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const int status = healthStatus(port_, kDeadline);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            EXPECT_EQ(status, 200) << phase << ": probe " << i << " after " << took.count() << " ms";
            EXPECT_LT(took, kPrompt) << phase << ": probe " << i;
        }
    }

    IsolatedHome home_;
    const int port_ = freePort();
    TestPki pki_;
    SoftHsmToken token_;
    HeldToken held_{SoftHsmToken::modulePath()};
    std::optional<AgentProcess> agent_;
};

TEST_F(StuckCardReaderTest, PinSavesAreAnsweredAndHealthAnswersWhileTheReaderDoesNotAnswer) {
    // pins.dat as the agent writes it, then filled to its bound by a page.
    ASSERT_EQ(postPin("m-first", "0000"), 204);
    ASSERT_EQ(MadeUpPinsPage::fillWithSmallIds(signing::PinStore::path()), "");

    held_.hold();
    std::vector<std::future<int>> saves;
    for (int i = 0; i < kSaves; ++i) {
        saves.push_back(std::async(std::launch::async,
                                   [this, i] { return postPin("m-new-" + std::to_string(i), "0000"); }));
    }
    ASSERT_TRUE(held_.waitUntilHeld()) << agent_->standardError();
    // While a save's listing waits on the driver within the call's bound...
    probeHealth("waiting");
    // Made-up ids, with no list to back them, find the file full.
    for (auto& save : saves) {
        EXPECT_EQ(save.get(), 500);
    }
    // ...and once the driver is known not to answer, still held.
    ASSERT_EQ(countContaining(lines(log()), kNotAnswering), 1);
    probeHealth("not answering");
    // One listing reached the driver; none queued behind it.
    EXPECT_THAT(held_.heldCalls(), testing::ElementsAre("C_GetSlotList"));

    // Once the driver answers again, the next listing goes through: the PIN
    // of the token's certificate, which the signer lists, is saved in the
    // full file.
    held_.release();
    const std::string listedId = token_.certificateId(kCkaId);
    ASSERT_TRUE(pollUntil([&] { return postPin(listedId, token_.userPin()) == 204; },
                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }))
        << agent_->standardError();
    EXPECT_EQ(signing::PinStore::get(listedId), token_.userPin());
    const std::vector<std::string> logLines = lines(log());
    EXPECT_EQ(countContaining(logLines, kNotAnswering), 1);
    EXPECT_EQ(countContaining(logLines, kAnswersAgain), 1);

    // A driver that answers again is left nothing of the quit to wait on.
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->waitForExit(kDeadline), 0) << agent_->standardError();
    EXPECT_EQ(countContaining(lines(log()), "is left loaded and not finalised"), 0);
}

}  // namespace
}  // namespace velk::test
