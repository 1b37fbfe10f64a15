// The built agent on an X display with the sender's certificate on a card (a
// SoftHSM2 token behind the stand-in module, which can pull the card out of
// its reader and put it back, and hold the token's signatures), its PIN kept.
// A card put back serves every run again: a login (an inquiry), a VAT return
// and a filing, in the same agent and after a restart; a run while it is out
// is told so. A handshake's signature the reader holds does not hold up the
// agent's quit.
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentOnDisplayFixture.h"
#include "e2e/PromptedRun.h"
#include "fakes/LoopbackHosts.h"
#include "fakes/agency/FakeAgency.h"
#include "support/HeldToken.h"
#include "support/SoftHsmToken.h"

namespace velk::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::chrono::seconds kDeadline = AgentOnDisplayFixture::kDeadline;
using Answer = AgentOnDisplayFixture::Answer;

constexpr const char* kSenderId = "s-000000pulled";
constexpr const char* kSenderName = "Фирма с извадена карта ЕООД";
constexpr const char* kCommonName = "Мила Картова";
constexpr const char* kOrigin = "https://app.example.test";
constexpr const char* kEik = "123456789";
constexpr const char* kCardOut = "Смарт картата не е в четеца. Поставете картата и опитайте отново.";
const std::vector<std::uint8_t> kCkaId = {0x5D, 0x02};

class CardPulledOnDisplayTest : public AgentOnDisplayFixture {
protected:
    CardPulledOnDisplayTest() : AgentOnDisplayFixture({kSenderId, kSenderName, kEik}) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentOnDisplayFixture::SetUp());
        ASSERT_FALSE(SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
        CertificateSpec person;
        person.commonName = kCommonName;
        // Issued by the agency's test CA: its login host takes it.
        const TestIdentity identity = hosts_.pki().issue(person);
        token_.addIdentity(identity, kCkaId);
        certificateDer_ = identity.der();
        cardId_ = token_.certificateId(kCkaId);
        writeSettings(cardId_);
        audit_ = home_.dir().sub("audit.xml");
        std::ofstream(audit_, std::ios::binary) << "<AuditFile>\n  <Header/>\n</AuditFile>\n";
        returnFolder_ = writeVatReturn();
    }

    void startAgent() {
        std::map<std::string, std::string> extra = held_.environment();
        extra.merge(vatClientEnvironment());
        AgentOnDisplayFixture::startAgent({}, &hosts_, extra);
        ASSERT_TRUE(waitUntilServing()) << diagnostics();
    }

    void quitAgent() {
        agent_->signal(SIGTERM);
        ASSERT_EQ(agent_->waitForExit(kDeadline), 0) << diagnostics();
    }

    // A page's run, confirmed by the person; a PIN dialog is cancelled.
    PromptedRun run(const std::string& typeId, const json& params, const std::string& file = {}) {
        return answerRun(*driver_, postRun(typeId, kSenderId, kOrigin, params, file), kSenderName, {},
                         [this] { return diagnostics(); });
    }

    PromptedRun dueAmounts() { return run("due_amounts", {{"eik", kEik}, {"year", 2024}}); }
    PromptedRun fileReturn() {
        return run("vat", {{"eik", kEik}, {"year", 2025}, {"month", 3}}, returnFolder_);
    }
    PromptedRun fileAudit() { return run("odit", {{"eik", kEik}, {"year", 2025}, {"month", 3}}, audit_); }

    int savePin() {
        const auto answer = client().Post("/api/certificates/" + cardId_ + "/pin", json{{"pin", kPin}}.dump(),
                                          "application/json");
        return answer ? answer->status : 0;
    }

    // A login, a VAT return and a filing, none asking for the kept PIN.
    void expectEveryRunServed(const std::string& when) {
        SCOPED_TRACE(when);
        const PromptedRun inquiry = dueAmounts();
        EXPECT_THAT(inquiry.pinDialogs, IsEmpty()) << when;
        ASSERT_EQ(inquiry.answer.status, 200) << when << ": " << inquiry.answer.body;
        EXPECT_EQ(json::parse(inquiry.answer.body).value("status", ""), "ok")
            << when << ": " << inquiry.answer.body << diagnostics();

        const PromptedRun vat = fileReturn();
        EXPECT_THAT(vat.pinDialogs, IsEmpty()) << when;
        ASSERT_NO_FATAL_FAILURE(expectReturnFiled(agency_, hosts_.pki(), vat.answer, ++returnsFiled_,
                                                  certificateDer_, [this] { return diagnostics(); }));

        const PromptedRun filing = fileAudit();
        EXPECT_THAT(filing.pinDialogs, IsEmpty()) << when;
        expectPlsFiled(agency_, filing.answer, ++auditsFiled_, kCommonName);
    }

    // Pulled out, a run is told that the card is not in the reader, and the
    // agency sees no new session; put back, every run is served.
    void pullAndPutBack(const std::string& when) {
        const int sessions = agency_.sessionsOpened();
        held_.pullCard(token_.slotId());
        const PromptedRun out = dueAmounts();
        EXPECT_THAT(out.pinDialogs, IsEmpty()) << when << ": asked for a PIN of a card not in its reader";
        EXPECT_THAT(out.answer.body, HasSubstr(kCardOut)) << when << diagnostics();
        EXPECT_THAT(out.answer.body, Not(HasSubstr("HTTP 0"))) << when;
        EXPECT_EQ(agency_.sessionsOpened(), sessions) << when;

        held_.putCardBack();
        expectEveryRunServed(when + ", put back");
    }

    LoopbackHosts hosts_;
    FakeAgency agency_{hosts_};
    SoftHsmToken token_{"PULLED CARD", kPin};
    // Holds the token's signatures while the test keeps its gate up.
    HeldToken held_{SoftHsmToken::modulePath(), "C_Sign"};
    std::string cardId_;
    std::vector<std::uint8_t> certificateDer_;
    std::string audit_;
    std::string returnFolder_;
    std::size_t returnsFiled_ = 0;
    std::size_t auditsFiled_ = 0;
};

// A person's day: the PIN kept, the card taken out and put back, twice; then
// the agent restarted, and the card taken out and put back again.
TEST_F(CardPulledOnDisplayTest, ACardPutBackServesEveryRunAgainAlsoAfterARestart) {
    startAgent();
    ASSERT_EQ(savePin(), 204);
    expectEveryRunServed("before");
    pullAndPutBack("first pull");
    pullAndPutBack("second pull");

    quitAgent();
    startAgent();
    expectEveryRunServed("after a restart");
    pullAndPutBack("pull after a restart");
    EXPECT_THAT(log(), Not(HasSubstr(kPin)));
}

// The reader holds the signature of a login's TLS handshake (on the agent's
// own call thread, within its bound); the desktop ends the agent meanwhile.
// It ends in order, not by its quit's backstop.
TEST_F(CardPulledOnDisplayTest, AQuitWhileTheReaderHoldsTheHandshakesSignatureEndsInOrder) {
    startAgent();
    ASSERT_EQ(savePin(), 204);

    held_.hold();
    const auto pending = postRun("due_amounts", kSenderId, kOrigin, {{"eik", kEik}, {"year", 2024}});
    ASSERT_EQ(driver_->press(kSenderPickerTitle, "Избери", {kSenderName}, kDeadline), "") << diagnostics();
    ASSERT_TRUE(held_.waitUntilHeld()) << diagnostics();
    EXPECT_THAT(held_.heldCalls(), ElementsAre("C_Sign"));

    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->waitForExit(kDeadline), 0) << diagnostics();
    const std::string written = log();
    EXPECT_THAT(written, EndsWith("[INFO ] VezoRodarC exiting\n")) << diagnostics();
    EXPECT_THAT(written, Not(HasSubstr("did not end within"))) << diagnostics();
}

}  // namespace
}  // namespace velk::test
