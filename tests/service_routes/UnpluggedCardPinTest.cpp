// The web application saves card PINs through the local API while two real
// cards (SoftHSM2 tokens) are plugged in. A PIN saved for a card the signer
// lists stays when the card is later unplugged and a page fills pins.dat with
// made-up ids, and a backed-ids.json broken by hand is told once, replaced,
// and backed again by the next listing.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/signing/pins/BackedPinIds.h"
#include "infrastructure/signing/pins/ListingRecordingSigner.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "infrastructure/signing/signers/SignerPkcs11.h"
#include "platform/AtomicFile.h"
#include "server_http/ServerHarness.h"
#include "support/BackedIdsFile.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/MadeUpPinsPage.h"
#include "support/PollUntil.h"
#include "support/SoftHsmToken.h"
#include "support/TestPki.h"
#include "support/UnusualFiles.h"

namespace velk::test {
namespace {

using signing::BackedPinIds;
using signing::PinStore;

constexpr const char* kPinA = "Pin-Aa1-card";
constexpr const char* kPinB = "Pin-Bb2-card";

// Cards A and B in one reader's module, the agent's signer over it as start-up
// makes it, and the local API.
class UnpluggedCardPinTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
        cardA_ = std::make_unique<SoftHsmToken>("CARD A", "1111");
        cardB_ = std::make_unique<SoftHsmToken>(*cardA_, "CARD B", "2222");
        const TestPki pki;
        cardA_->addIdentity(pki.issue(), {0xA1});
        cardB_->addIdentity(pki.issue(), {0xB2});
        idA_ = cardA_->certificateId({0xA1});
        idB_ = cardB_->certificateId({0xB2});
        signer_ = std::make_unique<signing::ListingRecordingSigner>(
            std::make_unique<signing::SignerPkcs11>(SoftHsmToken::modulePath()));
        PinStore::setListedIds([this] {
            std::vector<std::string> ids;
            for (const signing::CertificateInfo& certificate : signer_->listCertificates()) {
                ids.push_back(certificate.id);
            }
            return ids;
        });
    }
    void TearDown() override {
        PinStore::setListedIds({});
        signer_.reset();
        cardB_.reset();
        cardA_.reset();
    }

    Answer postPin(const std::string& id, const std::string& pin) {
        return harness_.post("/api/certificates/" + id + "/pin", nlohmann::json{{"pin", pin}}.dump());
    }

    ServerHarness harness_;
    std::unique_ptr<SoftHsmToken> cardA_;
    std::unique_ptr<SoftHsmToken> cardB_;
    std::string idA_;
    std::string idB_;
    std::unique_ptr<signing::ListingRecordingSigner> signer_;
};

TEST_F(UnpluggedCardPinTest, ASavedPinStaysWhenItsCardIsUnpluggedAndAPageFillsTheFile) {
    ASSERT_EQ(postPin(idA_, kPinA).status, 204);
    ASSERT_TRUE(waitUntilBacked({idA_}));
    cardA_->unplug();

    MadeUpPinsPage page([this](const std::string& id) {
        const Answer answer = postPin(id, "0000");
        EXPECT_TRUE(answer.status == 204 || answer.error() == "could not persist pin") << answer.body;
        return answer.status == 204;
    });
    const nlohmann::json saved = nlohmann::json::parse(readFileText(PinStore::path()));
    ASSERT_EQ(page.fill(PinStore::path(), saved.at(idA_)), "");

    const Answer answer = postPin(idB_, kPinB);
    EXPECT_EQ(answer.status, 204) << answer.body;
    EXPECT_EQ(PinStore::get(idB_), kPinB);
    EXPECT_EQ(PinStore::get(idA_), kPinA);
    EXPECT_LE(readFileText(PinStore::path()).size(), platform::kMaxSmallFileBytes);
    // The page's ids were never listed, so never backed.
    std::vector<std::string> both = {idA_, idB_};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(backedIdsInFile(), both);
}

TEST_F(UnpluggedCardPinTest, ABackedIdsFileBrokenByHandIsToldOnceAndTheNextListingBacksAgain) {
    ASSERT_EQ(postPin(idA_, kPinA).status, 204);
    ASSERT_EQ(postPin(idB_, kPinB).status, 204);
    ASSERT_TRUE(waitUntilBacked({idA_, idB_}));
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> breakIt;
    };
    const std::vector<Case> cases = {
        {"not JSON", [&](const std::string& file) { writeFileText(file, "[\"" + idA_ + "\", \"" + idB_); }},
        {"too large",
         [](const std::string& file) { writeSparseFile(file, "[", BackedPinIds::kMaxFileBytes + 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The saves' own listing may still be under way and read the file at
        // any moment: it is replaced whole, as an editor saves, and the
        // capture counts from before, so whichever listing reads the broken
        // file first is the one that tells it.
        LogCapture log;
        const std::string beside = BackedPinIds::path() + ".by-hand";
        c.breakIt(beside);
        std::filesystem::rename(beside, BackedPinIds::path());
        // A page's PIN for an id of its own: the listing it asks for backs
        // the listed cards with a saved PIN again, never the page's id.
        ASSERT_EQ(postPin("made-up-" + std::string(c.name), "0000").status, 204);
        EXPECT_TRUE(waitUntilBacked({idA_, idB_}));
        std::vector<std::string> both = {idA_, idB_};
        std::sort(both.begin(), both.end());
        EXPECT_EQ(backedIdsInFile(), both);
        EXPECT_EQ(log.count("WARN", "backed-ids.json"), 1);
    }
}

}  // namespace
}  // namespace velk::test
