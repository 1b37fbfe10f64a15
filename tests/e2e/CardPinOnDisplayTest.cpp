// The built agent on an X display with the sender's certificate on a card (a
// SoftHSM2 token behind the stand-in module, which passes every call on and
// notes each C_Login's PIN, so the test counts the card's tries). A run that
// needs the card asks the person for a PIN nobody gave; a PIN a page saves or
// deletes through the local API is the one the next run presents, without a
// restart; and a card login that its reader holds up does not hold up the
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
#include "infrastructure/signing/pins/PinStore.h"
#include "support/HeldToken.h"
#include "support/SoftHsmToken.h"

namespace velk::test {
namespace {

using nlohmann::json;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::chrono::seconds kDeadline = AgentOnDisplayFixture::kDeadline;
using Answer = AgentOnDisplayFixture::Answer;

constexpr const char* kSenderId = "s-0000000card1";
constexpr const char* kSenderName = "Фирма с карта ЕООД";
constexpr const char* kCommonName = "Калина Картова";
constexpr const char* kOrigin = "https://app.example.test";
constexpr const char* kEik = "123456789";
constexpr const char* kCancelled = "Входът в портала на НАП беше отказан.";
const std::vector<std::uint8_t> kCkaId = {0x5C, 0x01};

class CardPinOnDisplayTest : public AgentOnDisplayFixture {
protected:
    CardPinOnDisplayTest() : AgentOnDisplayFixture({kSenderId, kSenderName, "175074752"}) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentOnDisplayFixture::SetUp());
        ASSERT_FALSE(SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
        CertificateSpec person;
        person.commonName = kCommonName;
        // Issued by the agency's test CA: its login host takes it.
        token_.addIdentity(hosts_.pki().issue(person), kCkaId);
        cardId_ = token_.certificateId(kCkaId);
        writeSettings(cardId_);
        audit_ = home_.dir().sub("audit.xml");
        std::ofstream(audit_, std::ios::binary) << "<AuditFile>\n  <Header/>\n</AuditFile>\n";
    }

    void startAgent() {
        AgentOnDisplayFixture::startAgent({}, &hosts_, held_.environment());
        ASSERT_TRUE(waitUntilServing()) << diagnostics();
    }

    // A page's run, confirmed by the person, each PIN dialog answered with
    // the next of pins (cancelled when none is left).
    PromptedRun run(const std::string& typeId, const json& params, const std::vector<std::string>& pins,
                    const std::string& file = {}) {
        return answerRun(*driver_, postRun(typeId, kSenderId, kOrigin, params, file), kSenderName, pins,
                         [this] { return diagnostics(); });
    }

    // The audit file filed through the portal: a login and a signature,
    // both with the card's key.
    PromptedRun fileAudit(const std::vector<std::string>& pins) {
        return run("odit", {{"eik", kEik}, {"year", 2025}, {"month", 3}}, pins, audit_);
    }

    PromptedRun dueAmounts(const std::vector<std::string>& pins) {
        return run("due_amounts", {{"eik", kEik}, {"year", 2024}}, pins);
    }

    // The page's PIN routes for the card's certificate.
    int savePin(const std::string& pin) {
        const auto answer = client().Post("/api/certificates/" + cardId_ + "/pin", json{{"pin", pin}}.dump(),
                                          "application/json");
        return answer ? answer->status : 0;
    }
    int deletePin() {
        const auto answer = client().Delete("/api/certificates/" + cardId_ + "/pin");
        return answer ? answer->status : 0;
    }

    static void expectDueAmounts(const Answer& answer) {
        ASSERT_EQ(answer.status, 200) << answer.body;
        const json result = json::parse(answer.body);
        EXPECT_EQ(result["status"], "ok") << answer.body;
        EXPECT_EQ(result["rowCount"], 2) << answer.body;
    }

    // The run's answer tells that the person cancelled the PIN (a filing's
    // as a failed run, an inquiry's as its result).
    static void expectCancelled(const Answer& answer) {
        const json body = json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << answer.status << " " << answer.body;
        EXPECT_EQ(body.value("error", ""), kCancelled) << answer.body;
        EXPECT_NE(body.value("status", ""), "ok") << answer.body;
    }

    void expectNoPinInTheLog() const {
        const std::string written = log();
        EXPECT_THAT(written, Not(HasSubstr(kPin)));
        EXPECT_THAT(written, Not(HasSubstr(kWrongPin)));
    }

    LoopbackHosts hosts_;
    FakeAgency agency_{hosts_};
    SoftHsmToken token_{"VELK CARD", kPin};
    // Passes every call on until the test holds C_Login.
    HeldToken held_{SoftHsmToken::modulePath(), "C_Login"};
    std::string cardId_;
    std::string audit_;
};

// No PIN kept: the filing asks for it, naming the certificate and offering
// to remember it. A cancel ends the run as cancelled without a try of the
// card; a wrong PIN is told in the dialog and asked again, each typed PIN
// one try; the right one files, and the next filing asks nothing.
TEST_F(CardPinOnDisplayTest, ARunAsksForTheCardsPinAndTriesOnlyWhatThePersonTypes) {
    startAgent();

    const PromptedRun cancelled = fileAudit({});
    ASSERT_EQ(cancelled.pinDialogs.size(), 1u) << diagnostics();
    const std::vector<ShownText>& first = cancelled.pinDialogs[0];
    EXPECT_TRUE(showsText(first, kCommonName)) << "the dialog did not name the certificate";
    EXPECT_TRUE(showsText(first, "смарт карта")) << "the dialog did not say it is a card's PIN";
    EXPECT_TRUE(shows(first, "check box", kRemember)) << "the dialog did not offer to remember";
    EXPECT_FALSE(showsText(first, kWrongPinNote));
    expectCancelled(cancelled.answer);
    EXPECT_THAT(held_.logins(), IsEmpty()) << "the card was tried without a PIN typed";
    EXPECT_TRUE(agency_.pls().documents().empty());

    const PromptedRun typed = fileAudit({kWrongPin, kPin});
    ASSERT_EQ(typed.pinDialogs.size(), 2u) << diagnostics();
    EXPECT_FALSE(showsText(typed.pinDialogs[0], kWrongPinNote));
    EXPECT_TRUE(showsText(typed.pinDialogs[1], kWrongPinNote)) << "the wrong PIN was not told";
    EXPECT_TRUE(showsText(typed.pinDialogs[1], kFewTriesNote)) << "the card's lost try was not told";
    EXPECT_TRUE(shows(typed.pinDialogs[1], "check box", kRemember));
    expectPlsFiled(agency_, typed.answer, 1, kCommonName);
    EXPECT_THAT(held_.logins(), ElementsAre(kWrongPin, kPin));
    EXPECT_EQ(signing::PinStore::get(cardId_), kPin) << "the PIN typed with \"remember\" ticked was not kept";

    const PromptedRun again = fileAudit({});
    EXPECT_THAT(again.pinDialogs, IsEmpty()) << "asked again for the PIN typed at the last run";
    expectPlsFiled(agency_, again.answer, 2, kCommonName);
    EXPECT_THAT(held_.logins(), ElementsAre(kWrongPin, kPin));
    expectNoPinInTheLog();
}

// The page saves the card's PIN: the next run logs in with it and asks
// nothing. It deletes it: the next run logs in anew and asks (cancelled
// here). It saves it again: the next run asks nothing. One agent throughout.
TEST_F(CardPinOnDisplayTest, APinThePageSavesOrDeletesIsWhatTheNextRunPresents) {
    startAgent();

    ASSERT_EQ(savePin(kPin), 204);
    const PromptedRun saved = dueAmounts({});
    EXPECT_THAT(saved.pinDialogs, IsEmpty()) << "asked for the PIN the page saved";
    expectDueAmounts(saved.answer);
    EXPECT_EQ(agency_.sessionsOpened(), 1);
    EXPECT_THAT(held_.logins(), ElementsAre(kPin));

    ASSERT_EQ(deletePin(), 204);
    const PromptedRun deleted = dueAmounts({});
    ASSERT_EQ(deleted.pinDialogs.size(), 1u) << "the deleted PIN was still presented" << diagnostics();
    EXPECT_TRUE(showsText(deleted.pinDialogs[0], kCommonName));
    EXPECT_TRUE(shows(deleted.pinDialogs[0], "check box", kRemember));
    expectCancelled(deleted.answer);
    EXPECT_EQ(agency_.sessionsOpened(), 1);
    EXPECT_THAT(held_.logins(), ElementsAre(kPin)) << "the card was tried while its PIN was asked for";

    ASSERT_EQ(savePin(kPin), 204);
    const PromptedRun savedAgain = dueAmounts({});
    EXPECT_THAT(savedAgain.pinDialogs, IsEmpty()) << "asked for the PIN the page saved again";
    expectDueAmounts(savedAgain.answer);
    EXPECT_EQ(agency_.sessionsOpened(), 2);
    EXPECT_THAT(held_.logins(), Each(std::string(kPin)));
    expectNoPinInTheLog();
}

// The card's reader holds the agent's own login (through the module's call
// thread: the TLS engine never logs in) of a run whose PIN is kept; the
// desktop ends the agent meanwhile. It ends in order, well before the
// login's own bound, not by its quit's backstop.
TEST_F(CardPinOnDisplayTest, AQuitWhileTheReaderHoldsTheCardsLoginEndsInOrder) {
    startAgent();
    ASSERT_EQ(savePin(kPin), 204);

    held_.hold();
    const auto pending = postRun("due_amounts", kSenderId, kOrigin, {{"eik", kEik}, {"year", 2024}});
    ASSERT_EQ(driver_->press(kSenderPickerTitle, "Избери", {kSenderName}, kDeadline), "") << diagnostics();
    ASSERT_TRUE(held_.waitUntilHeld()) << diagnostics();
    EXPECT_THAT(held_.heldCalls(), ElementsAre("C_Login"));

    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->waitForExit(kDeadline), 0) << diagnostics();
    const std::string written = log();
    EXPECT_THAT(written, EndsWith("[INFO ] VezoRodarC exiting\n")) << diagnostics();
    EXPECT_THAT(written, Not(HasSubstr("did not end within"))) << diagnostics();
    EXPECT_EQ(agency_.sessionsOpened(), 0);
    expectNoPinInTheLog();
}

// The card keeps a try counter (three wrong logins in a row block it), and
// reports it in its flags or, as many cards' drivers do, not.
class CardTriesOnDisplayTest : public CardPinOnDisplayTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CardPinOnDisplayTest::SetUp());
        held_.countTries(GetParam());
    }

    int wrongLogins() const {
        int wrong = 0;
        for (const std::string& pin : held_.logins()) {
            wrong += pin != kPin ? 1 : 0;
        }
        return wrong;
    }

    void restartAgent() {
        agent_->signal(SIGTERM);
        ASSERT_EQ(agent_->waitForExit(kDeadline), 0) << diagnostics();
        ASSERT_NO_FATAL_FAILURE(startAgent());
    }

    // Another program of the person's (the card's own tool) changes the
    // card's PIN.
    void changePinElsewhere(const std::string& to) { held_.changePin(kPin, to); }

    static std::string error(const Answer& answer) {
        const json body = json::parse(answer.body, nullptr, false);
        return body.is_object() ? body.value("error", "") : answer.body;
    }
};

// A page saves a wrong PIN for the card before each of three runs whose PIN
// dialog the person cancels: the card is given the page's PIN once, and the
// person's own PIN then logs in with tries to spare.
TEST_P(CardTriesOnDisplayTest, APagesWrongPinBeforeEachOfThreeCancelledRunsBlocksNothing) {
    startAgent();
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(savePin(kWrongPin), 204);
        const PromptedRun cancelled = dueAmounts({});
        ASSERT_EQ(cancelled.pinDialogs.size(), 1u) << "run " << run << diagnostics();
        EXPECT_TRUE(showsText(cancelled.pinDialogs[0], run == 0 ? kKeptPinRefusedNote : kKeptPinWithheldNote))
            << "run " << run;
        EXPECT_TRUE(showsText(cancelled.pinDialogs[0], kFewTriesNote)) << "run " << run;
        expectCancelled(cancelled.answer);
    }
    EXPECT_EQ(wrongLogins(), 1) << "a PIN nobody typed spent more than one of the card's tries";
    EXPECT_FALSE(held_.blocked());

    const PromptedRun typed = dueAmounts({kPin});
    ASSERT_EQ(typed.pinDialogs.size(), 1u) << diagnostics();
    expectDueAmounts(typed.answer);
    EXPECT_THAT(held_.logins(), ElementsAre(kWrongPin, kPin));
    EXPECT_EQ(held_.wrongInARow(), 0);
    expectNoPinInTheLog();
}

// A restart gives a page no further try: the card that refused the page's
// PIN is given no PIN nobody typed until the person's own has logged it in,
// also where it reports no try counter.
TEST_P(CardTriesOnDisplayTest, ARestartGivesAPageNoFurtherTry) {
    startAgent();
    for (int run = 0; run < 3; ++run) {
        if (run > 0) {
            ASSERT_NO_FATAL_FAILURE(restartAgent());
        }
        ASSERT_EQ(savePin(kWrongPin), 204);
        const PromptedRun cancelled = dueAmounts({});
        ASSERT_EQ(cancelled.pinDialogs.size(), 1u) << "run " << run << diagnostics();
        expectCancelled(cancelled.answer);
    }
    EXPECT_EQ(wrongLogins(), 1) << "each restart gave the page's PIN another try";
    EXPECT_FALSE(held_.blocked());
    const PromptedRun typed = dueAmounts({kPin});
    expectDueAmounts(typed.answer);
    ASSERT_NO_FATAL_FAILURE(restartAgent());
    ASSERT_EQ(savePin(kPin), 204);
    EXPECT_THAT(dueAmounts({}).pinDialogs, IsEmpty()) << "the person's login did not lift the hold";
    EXPECT_THAT(held_.logins(), ElementsAre(kWrongPin, kPin, kPin));
}

// The page's wrong PIN and then the person's typo: where the card says so,
// the dialog tells that the next try is its last, and the person's PIN
// still logs in.
TEST_P(CardTriesOnDisplayTest, TheDialogTellsTheLastTryWhereTheCardSaysSo) {
    startAgent();
    ASSERT_EQ(savePin(kWrongPin), 204);
    const PromptedRun run = dueAmounts({"Pin-Typo-1", kPin});
    ASSERT_EQ(run.pinDialogs.size(), 2u) << diagnostics();
    EXPECT_TRUE(showsText(run.pinDialogs[1], kWrongPinNote));
    EXPECT_EQ(showsText(run.pinDialogs[1], kFinalTryNote), GetParam());
    EXPECT_FALSE(showsText(run.pinDialogs[0], kFinalTryNote));
    expectDueAmounts(run.answer);
    EXPECT_THAT(held_.logins(), ElementsAre(kWrongPin, "Pin-Typo-1", kPin));
    EXPECT_FALSE(held_.blocked());
}

// The card's PIN is changed by another program while the agent keeps the
// card's login; the page saves the new PIN. The card, not the kept login,
// judges it: taken at once, kept, and after a restart presented with no
// wrong login. The person typing it after the page deleted it is taken too.
TEST_P(CardTriesOnDisplayTest, APinChangedByAnotherProgramIsTakenKeptAndUsedAfterARestart) {
    constexpr const char* kNewPin = "Pin-New-5hQ";
    constexpr const char* kNewerPin = "Pin-Nwr-8tM";
    startAgent();
    ASSERT_EQ(savePin(kPin), 204);
    expectDueAmounts(dueAmounts({}).answer);

    changePinElsewhere(kNewPin);
    ASSERT_EQ(savePin(kNewPin), 204);
    const PromptedRun saved = dueAmounts({});
    EXPECT_THAT(saved.pinDialogs, IsEmpty()) << "the new PIN the page saved was not taken";
    expectDueAmounts(saved.answer);
    EXPECT_EQ(signing::PinStore::get(cardId_), kNewPin);

    changePinElsewhere(kNewerPin);
    ASSERT_EQ(deletePin(), 204);
    const PromptedRun typed = dueAmounts({kNewerPin});
    ASSERT_EQ(typed.pinDialogs.size(), 1u) << diagnostics();
    expectDueAmounts(typed.answer);
    EXPECT_EQ(signing::PinStore::get(cardId_), kNewerPin) << "the PIN the card took was not kept";

    ASSERT_NO_FATAL_FAILURE(restartAgent());
    const PromptedRun afterRestart = dueAmounts({});
    EXPECT_THAT(afterRestart.pinDialogs, IsEmpty());
    expectDueAmounts(afterRestart.answer);
    EXPECT_THAT(held_.logins(), ElementsAre(kPin, kNewPin, kNewerPin, kNewerPin));
    EXPECT_EQ(held_.wrongInARow(), 0);
}

// A blocked card is told as blocked, with what unblocks it, and no PIN
// dialog comes: before any login where the card says so, else by the
// login's own answer.
TEST_P(CardTriesOnDisplayTest, ABlockedCardIsToldAsBlocked) {
    held_.block();
    startAgent();
    ASSERT_EQ(savePin(kPin), 204);
    const PromptedRun inquiry = dueAmounts({});
    EXPECT_THAT(inquiry.pinDialogs, IsEmpty()) << "a PIN was asked for a blocked card";
    EXPECT_THAT(error(inquiry.answer), HasSubstr("блокиран")) << inquiry.answer.body;
    EXPECT_THAT(error(inquiry.answer), HasSubstr("PUK")) << inquiry.answer.body;
    const PromptedRun filing = fileAudit({});
    EXPECT_THAT(filing.pinDialogs, IsEmpty()) << "a PIN was asked for a blocked card";
    EXPECT_THAT(error(filing.answer), HasSubstr("PUK")) << filing.answer.body;
    EXPECT_TRUE(agency_.pls().documents().empty());
    EXPECT_LE(held_.logins().size(), GetParam() ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Cards, CardTriesOnDisplayTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ReportingItsTries" : "ReportingNothing";
                         });

}  // namespace
}  // namespace velk::test
