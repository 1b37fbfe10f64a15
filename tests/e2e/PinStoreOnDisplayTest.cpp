// The built agent on an X display, after a page has filled pins.dat with PINs
// for ids of its own making until the agent refused them: the user picks a
// certificate of the store in the main window and types its PIN with
// "Запомни PIN" ticked, and the PIN is remembered, beside every PIN saved
// before for a certificate of the store.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentOnDisplayFixture.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "support/CertStoreFolder.h"
#include "support/FileText.h"
#include "support/MadeUpPinsPage.h"
#include "support/PollUntil.h"
#include "support/TestPki.h"

namespace velk::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSenderId = "s-00000000e2e9";
// Another PIN of the fixture's shape.
constexpr const char* kEarlierPin = "Pin-Hq4-rvT";

class PinStoreOnDisplayTest : public AgentOnDisplayFixture {
protected:
    PinStoreOnDisplayTest() : AgentOnDisplayFixture({kSenderId, "Тестова фирма ЕООД", "123456789"}) {}

    // As any page may send it: a simple request, no preflight.
    std::optional<int> postPin(const std::string& id, const std::string& pin) const {
        const auto answer =
            client().Post("/api/certificates/" + id + "/pin", json{{"pin", pin}}.dump(), "text/plain");
        return answer ? std::optional<int>(answer->status) : std::nullopt;
    }
};

TEST_F(PinStoreOnDisplayTest, TheMainWindowRemembersAStoreCertificatesPinAfterAPageFilledTheFile) {
    // The picker lists the store by file name: the one to pick comes first.
    const TestPki pki;
    const TestIdentity picked = pki.issue();
    const TestIdentity earlier = pki.issue();
    const CertStoreFolder store;
    // The one to pick opens with its PIN (one that opens without asks none).
    store.addExported("a-picked", picked, kPin);
    ASSERT_EQ(store.extractCompanion("a-picked", kPin), 0);
    store.addSoftware("b-earlier", earlier);
    writeSettings(earlier.thumbprint());
    startAgent({"--show"});
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    ASSERT_EQ(postPin(earlier.thumbprint(), kEarlierPin), 204) << diagnostics();

    // The page fills the file with made-up ids until the agent refuses them.
    const std::string pinsFile = signing::PinStore::path();
    MadeUpPinsPage page([this](const std::string& id) {
        const std::optional<int> status = postPin(id, "0000");
        // Only a refusal tells the page the file is full; no answer at all is a fault of its own.
        EXPECT_TRUE(status.has_value()) << "no answer to a page's PIN" << diagnostics();
        return status == 204;
    });
    ASSERT_EQ(page.fill(pinsFile, json::parse(readFileText(pinsFile))[earlier.thumbprint()]), "")
        << diagnostics();

    // The user picks the other certificate in the main window (the picker
    // opens on the sender's) and types its PIN.
    ASSERT_TRUE(driver_->waitForWindow(kMainTitle, kDeadline)) << "no main window" << diagnostics();
    ASSERT_EQ(driver_->press(kMainTitle, "...", {}, kDeadline), "") << diagnostics();
    ASSERT_EQ(driver_->selectAndPress(kCertificatePickerTitle, "a-picked", "Добре", kDeadline), "")
        << diagnostics();
    ASSERT_EQ(driver_->fillAndPress(kPinTitle, kPin, "Продължи", kDeadline), "") << diagnostics();

    const bool told = pollUntil(
        [&] {
            return signing::PinStore::get(picked.thumbprint()) == kPin ||
                   log().find("PinStore::store failed") != std::string::npos;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    ASSERT_TRUE(told) << diagnostics();
    EXPECT_EQ(signing::PinStore::get(picked.thumbprint()), kPin) << diagnostics();
    EXPECT_EQ(signing::PinStore::get(earlier.thumbprint()), kEarlierPin);
    EXPECT_LE(readFileText(pinsFile).size(), platform::kMaxSmallFileBytes);
    const std::string agentLog = log();
    EXPECT_THAT(agentLog,
                HasSubstr("ids that neither a person nor a listed certificate backed were removed"));
    EXPECT_THAT(agentLog, Not(HasSubstr(kPin)));
    EXPECT_THAT(agentLog, Not(HasSubstr(kEarlierPin)));
}

}  // namespace
}  // namespace velk::test
