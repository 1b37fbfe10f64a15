// The built agent over a card reader (a stand-in module over SoftHSM2 tokens,
// held while the test keeps it so, as a slow or busy reader): a page posts a
// card's PIN while the reader is busy with another call and pins.dat is full,
// or the person quits while the listing that would back a saved PIN still
// waits on the reader. Neither loses the card's PIN to a page's made-up ids.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_startup/AgentProcess.h"
#include "infrastructure/signing/pins/PendingPinIds.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "platform/AtomicFile.h"
#include "support/BackedIdsFile.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/HeldToken.h"
#include "support/MadeUpPinsPage.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::test {
namespace {

using signing::PinStore;

// Generous: the sanitizer build starts slowly.
constexpr std::chrono::seconds kDeadline{60};
constexpr const char* kNoList = "PinStore: the signer gave no list for a PIN save";

// A key id of 20 bytes, as cards name keys by a hash: the certificate's id
// and its entry in pins.dat are larger than a page's small made-up ones, so
// the largest-first order alone would make the card's PIN go first.
std::vector<std::uint8_t> keyId(std::uint8_t first) {
    std::vector<std::uint8_t> id(20, 0x5A);
    id[0] = first;
    return id;
}

// Card A with two certificates and card B with one, in one reader's module.
class CardPinSaveTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
        cardA_ = std::make_unique<SoftHsmToken>("CARD A", "1111");
        cardB_ = std::make_unique<SoftHsmToken>(*cardA_, "CARD B", "2222");
        cardA_->addIdentity(pki_.issue(), keyId(0xA1));
        cardA_->addIdentity(pki_.issue(), keyId(0xA2));
        cardB_->addIdentity(pki_.issue(), keyId(0xB1));
        idA1_ = cardA_->certificateId(keyId(0xA1));
        idA2_ = cardA_->certificateId(keyId(0xA2));
        idB_ = cardB_->certificateId(keyId(0xB1));
    }
    void TearDown() override {
        held_.release();
        agent_.reset();
    }

    void start() {
        agent_.emplace(home_.dir().str(), ownAgentEnvironment(home_, port_, held_.environment()));
        ASSERT_TRUE(agent_->waitUntilServing(port_, kDeadline)) << agent_->standardError();
    }
    // As a person quits: in order, whatever waits on the reader.
    void quit() {
        agent_->signal(SIGTERM);
        ASSERT_EQ(agent_->waitForExit(kDeadline), 0) << agent_->standardError();
        agent_.reset();
    }

    int postPin(const std::string& id, const std::string& pin) const {
        return postPinStatus(port_, id, pin, kDeadline);
    }

    std::string log() const { return readFileText(home_.dataHome() + "/VEZORodar/Logs/VezoRodarC.log"); }

    IsolatedHome home_;
    const int port_ = freePort();
    TestPki pki_;
    std::unique_ptr<SoftHsmToken> cardA_;
    std::unique_ptr<SoftHsmToken> cardB_;
    std::string idA1_;
    std::string idA2_;
    std::string idB_;
    HeldToken held_{SoftHsmToken::modulePath()};
    std::optional<AgentProcess> agent_;
};

// A listing that saw card A's second certificate (without a PIN yet), then a
// listing of the page's that waits in the reader: the PIN store's own list,
// asked for a save in the full file, finds the reader busy. That is no
// listing: the card's certificate is still the signer's, and its PIN is saved.
TEST_F(CardPinSaveTest, ACardsPinIsSavedInAFullFileWhileTheReaderIsBusy) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(postPin(idA1_, "1111"), 204);
    // Its listing showed both of card A's certificates.
    ASSERT_TRUE(waitUntilBacked({idA1_})) << agent_->standardError();

    held_.hold();
    ASSERT_EQ(postPin("m-first", "0000"), 204);
    ASSERT_TRUE(held_.waitUntilHeld()) << agent_->standardError();
    ASSERT_EQ(MadeUpPinsPage::fillWithSmallIds(PinStore::path()), "");

    EXPECT_EQ(postPin("m-while-busy", "0000"), 500);
    EXPECT_EQ(postPin(idA2_, "1111"), 204);
    EXPECT_EQ(PinStore::get(idA2_), "1111");
    EXPECT_EQ(PinStore::get(idA1_), "1111");
    EXPECT_LE(readFileText(PinStore::path()).size(), platform::kMaxSmallFileBytes);
    EXPECT_EQ(countContaining(lines(log()), kNoList), 1);

    held_.release();
    ASSERT_NO_FATAL_FAILURE(quit());
}

// The listing asked after the save of card A's PIN waits on a slow reader
// when the person quits. At the next start card A is out of the reader, and
// a page fills pins.dat; card B's PIN then needs room: the page's PINs give
// way, card A's stays.
TEST_F(CardPinSaveTest, APinSavedBeforeAQuitCutItsListingShortOutlivesARestartWithoutTheCard) {
    ASSERT_NO_FATAL_FAILURE(start());
    held_.hold();
    ASSERT_EQ(postPin(idA1_, "Pin-Aa1-card"), 204);
    ASSERT_TRUE(held_.waitUntilHeld()) << agent_->standardError();
    ASSERT_NO_FATAL_FAILURE(quit());

    held_.release();
    cardA_->unplug();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(MadeUpPinsPage::fillWithSmallIds(PinStore::path()), "");
    // The module may still be starting: the save waits for the run's first
    // listing rather than taking the busy reader for a refusal.
    EXPECT_EQ(postPin(idB_, "2222"), 204) << agent_->standardError();
    EXPECT_EQ(PinStore::get(idB_), "2222");
    EXPECT_EQ(PinStore::get(idA1_), "Pin-Aa1-card");
    EXPECT_LE(readFileText(PinStore::path()).size(), platform::kMaxSmallFileBytes);
    ASSERT_NO_FATAL_FAILURE(quit());
}

// As above, after a page posted PINs for more made-up ids than
// pending-ids.json keeps: card A's save, the last before the quit, still
// waits there, in the place of the page's oldest, and its PIN outlives the
// restart without the card.
TEST_F(CardPinSaveTest, ACardsPinSavedAfterAPagesMadeUpIdsOutlivesARestartWithoutTheCard) {
    ASSERT_NO_FATAL_FAILURE(start());
    held_.hold();
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(postPin("page-made-up-" + std::to_string(i), "0000"), 204) << i;
    }
    ASSERT_TRUE(held_.waitUntilHeld()) << agent_->standardError();
    ASSERT_EQ(postPin(idA1_, "Pin-Aa1-card"), 204);
    ASSERT_NO_FATAL_FAILURE(quit());

    std::vector<std::string> waiting;
    for (const signing::PendingPinIds::Mark& mark :
         signing::PendingPinIds::parse(readFileText(signing::PendingPinIds::path()))
             .value_or(std::vector<signing::PendingPinIds::Mark>{})) {
        waiting.push_back(mark.id);
    }
    EXPECT_EQ(waiting.size(), signing::PendingPinIds::kMaxIds);
    EXPECT_EQ(std::count(waiting.begin(), waiting.end(), idA1_), 1);

    held_.release();
    cardA_->unplug();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(MadeUpPinsPage::fillWithSmallIds(PinStore::path()), "");
    EXPECT_EQ(postPin(idB_, "2222"), 204) << agent_->standardError();
    EXPECT_EQ(PinStore::get(idB_), "2222");
    EXPECT_EQ(PinStore::get(idA1_), "Pin-Aa1-card");
    EXPECT_LE(readFileText(PinStore::path()).size(), platform::kMaxSmallFileBytes);
    ASSERT_NO_FATAL_FAILURE(quit());
}

}  // namespace
}  // namespace velk::test
