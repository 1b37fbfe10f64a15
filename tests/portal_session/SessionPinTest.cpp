// The session's PINs against the fake agency with certificates of the store:
// a PIN belongs to one certificate, and one the card refused is forgotten.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "features/etz62/Etz62Declaration.h"
#include "features/odit/OditFileDeclaration.h"
#include "filing/FilingTest.h"
#include "filing/ScriptedSigner.h"
#include "infrastructure/signing/BackedPinIds.h"
#include "infrastructure/signing/PinStore.h"
#include "platform/certstore/ProviderPinCache.h"

namespace velk::core::infra::portal {
namespace {

using operations::SubmissionResult;
using signing::PinStore;
using test::ScriptedSigner;
using testing::ElementsAre;

class SessionPinTest : public FilingTest {
protected:
    // A filing that signs with the session's PIN, the text a refused PIN
    // gives, the PINs a signer that refuses every PIN is handed, and the
    // text of a PIN prompt the user cancelled.
    struct Filing {
        std::string name;
        std::function<SubmissionResult(SessionPinTest&, NapSession&)> file;
        std::string refusal;
        std::vector<std::string> presentedToARefusingKey;
        std::string cancelled;
    };

    std::vector<Filing> filings() {
        const std::string path = writeFile("filing.xml", "<a/>");
        return {
            // Needs no login: the key first sees the PIN when it signs.
            {"REST",
             [path](SessionPinTest& t, NapSession& session) {
                 return t.etz62_.submit(&session, path, {{"eik", kCompanyEik}});
             },
             "Signing failed: Грешен PIN код.",
             {"1111"},
             "Signing failed: Подписването беше отказано."},
            {"PLS",
             [path](SessionPinTest& t, NapSession& session) {
                 return t.odit_.submit(&session, path, {{"eik", kCompanyEik}, {"year", "2025"}});
             },
             "Грешен PIN код.",
             // Logging in first, the key refuses the PIN before the handshake;
             // the filing then signs without it.
             {"1111", ""},
             "Подписването беше отказано."},
        };
    }

    // The user's answers to the prompts after a refused kept PIN ("1111"),
    // the reason each prompt gives, whether the key took a PIN in the end,
    // and what pins.dat keeps then.
    struct PromptCase {
        const char* name;
        std::vector<platform::PinAnswer> answers;
        std::vector<platform::PinAsk> reasons;
        bool taken;
        std::optional<std::string> remembered;
    };

    static std::vector<PromptCase> promptCases() {
        const platform::PinAnswer cancel{platform::kScardWCancelledByUser, ""};
        return {
            {"remembered",
             {{platform::kStatusOk, kPin, true}},
             {platform::PinAsk::KeptPinRefused},
             true,
             kPin},
            {"not remembered",
             {{platform::kStatusOk, kPin, false}},
             {platform::PinAsk::KeptPinRefused},
             true,
             std::nullopt},
            {"wrong, then right",
             {{platform::kStatusOk, "2222", true}, {platform::kStatusOk, kPin, true}},
             {platform::PinAsk::KeptPinRefused, platform::PinAsk::TypedPinRefused},
             true,
             kPin},
            {"cancelled", {cancel}, {platform::PinAsk::KeptPinRefused}, false, std::nullopt},
        };
    }

    // Installs a prompt that gives the case's answers in turn, then cancels;
    // each request it gets goes to asked.
    static void answerWith(const PromptCase& c, std::vector<platform::PinRequest>& asked) {
        platform::ProviderPinCache::setPrompt([&c, &asked](const platform::PinRequest& request) {
            asked.push_back(request);
            return asked.size() <= c.answers.size()
                       ? c.answers[asked.size() - 1]
                       : platform::PinAnswer{platform::kScardWCancelledByUser, ""};
        });
    }

    static std::vector<platform::PinAsk> reasonsOf(const std::vector<platform::PinRequest>& asked) {
        std::vector<platform::PinAsk> reasons;
        for (const platform::PinRequest& request : asked) {
            reasons.push_back(request.reason);
        }
        return reasons;
    }

    features::etz62::Etz62Declaration etz62_;
    features::odit::OditFileDeclaration odit_;
};

TEST_F(SessionPinTest, APinIsPresentedOnlyForTheCertificateItWasGivenFor) {
    const std::string second = addCertificate("second", "Мария Георгиева");
    const std::string third = addCertificate("third", "Петър Петров");
    session_.setPin(certificateId_, "1111");
    EXPECT_EQ(session_.pin(), "1111");

    session_.configure(identity(second));
    EXPECT_EQ(session_.pin(), "");  // nothing typed or remembered for it

    // Typed for a certificate not in use: kept for it, and it wins over an
    // older remembered one.
    ASSERT_TRUE(PinStore::store(third, "9999"));
    session_.setPin(third, "3333");
    EXPECT_EQ(session_.pin(), "");
    session_.configure(identity(third));
    EXPECT_EQ(session_.pin(), "3333");

    ASSERT_TRUE(PinStore::store(second, "2222"));
    session_.configure(identity(second));
    EXPECT_EQ(session_.pin(), "2222");
    session_.configure(identity(certificateId_));
    EXPECT_EQ(session_.pin(), "1111");
}

TEST_F(SessionPinTest, SigningAfterASwitchOfSenderNeverGetsTheFirstSendersPin) {
    const std::string second = addCertificate("second", "Мария Георгиева");
    for (const Filing& filing : filings()) {
        SCOPED_TRACE(filing.name);
        session_.configure(identity(certificateId_));
        session_.setPin(certificateId_, kPin);
        session_.configure(identity(second));
        ScriptedSigner recording(signer_);
        session_.setSigner(&recording);
        const SubmissionResult result = filing.file(*this, session_);
        EXPECT_TRUE(result.success) << result.errorMessage;
        EXPECT_THAT(recording.pins, ElementsAre(""));
    }
}

TEST_F(SessionPinTest, APinTheCardRefusedIsForgottenAndNotPresentedOnTheNextRun) {
    for (const Filing& filing : filings()) {
        SCOPED_TRACE(filing.name);
        ASSERT_TRUE(PinStore::store(certificateId_, "1111"));
        session_.setPin(certificateId_, "1111");
        ScriptedSigner refusing(signer_, ScriptedSigner::Behaviour::WrongPin);
        session_.setSigner(&refusing);
        EXPECT_EQ(filing.file(*this, session_).errorMessage, filing.refusal);
        EXPECT_EQ(refusing.pins, filing.presentedToARefusingKey);
        EXPECT_EQ(session_.pin(), "");
        EXPECT_FALSE(PinStore::get(certificateId_).has_value());

        // The next run, also after a restart, presents no PIN.
        NapSession restarted;
        restarted.configure(identity(certificateId_));
        EXPECT_EQ(restarted.pin(), "");
        ScriptedSigner recording(signer_);
        session_.setSigner(&recording);
        const SubmissionResult result = filing.file(*this, session_);
        EXPECT_TRUE(result.success) << result.errorMessage;
        EXPECT_THAT(recording.pins, ElementsAre(""));
    }
}

// The PIN given for a store certificate, typed or remembered, reaches the
// key's provider before the login's handshake, which then asks nothing. One
// the key refuses is forgotten, and the user is asked once, told why; the
// handshake uses the PIN given then.
TEST_F(SessionPinTest, TheLoginsHandshakeUsesThePinGivenForTheCertificate) {
    struct Case {
        const char* name;
        std::string remembered;  // in pins.dat at the start
        std::string typed;       // given to the running session
        int asked;               // after a refusal
        std::string presented;   // the session's PIN afterwards
        bool stillRemembered;
    };
    const std::vector<Case> cases = {
        {"typed", "", kPin, 0, kPin, false},
        {"remembered", kPin, "", 0, kPin, true},
        {"typed wrong", "", "1111", 1, kPin, false},
        {"remembered wrong", "1111", "", 1, kPin, false},
    };
    std::vector<platform::PinRequest> asked;
    platform::ProviderPinCache::setPrompt([&asked](const platform::PinRequest& request) {
        asked.push_back(request);
        return platform::PinAnswer{platform::kStatusOk, kPin};
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ProviderPinCache::clear();
        PinStore::remove(certificateId_);
        if (!c.remembered.empty()) {
            ASSERT_TRUE(PinStore::store(certificateId_, c.remembered));
        }
        asked.clear();
        const int opened = agency_.sessionsOpened();

        NapSession session([](std::chrono::milliseconds) {});
        session.setSigner(&signer_);
        session.configure(identity(certificateId_));
        if (!c.typed.empty()) {
            session.setPin(certificateId_, c.typed);
        }
        EXPECT_TRUE(session.ensureLoggedIn()) << session.lastError();
        EXPECT_EQ(agency_.sessionsOpened(), opened + 1);
        ASSERT_EQ(asked.size(), static_cast<std::size_t>(c.asked));
        for (const platform::PinRequest& request : asked) {
            EXPECT_EQ(request.certificateId, certificateId_);
            EXPECT_EQ(request.reason, platform::PinAsk::KeptPinRefused);
            EXPECT_TRUE(request.offerRemember);
        }
        EXPECT_EQ(session.pin(), c.presented);
        EXPECT_EQ(PinStore::get(certificateId_).has_value(), c.stillRemembered);
    }
    platform::ProviderPinCache::setPrompt({});
}

// After a kept PIN was refused, the user's answers to the prompt: the PIN the
// key takes is kept in pins.dat when "remember" is ticked (and backs its id),
// a wrong one asks again (a file's key costs nothing to try), and a cancel
// ends the login without the handshake asking once more.
TEST_F(SessionPinTest, AfterARefusedKeptPinThePromptsAnswerIsKeptWhenTheUserAsks) {
    for (const PromptCase& c : promptCases()) {
        SCOPED_TRACE(c.name);
        std::vector<platform::PinRequest> asked;
        answerWith(c, asked);
        platform::ProviderPinCache::clear();
        ASSERT_TRUE(PinStore::store(certificateId_, "1111"));
        const int opened = agency_.sessionsOpened();

        NapSession session([](std::chrono::milliseconds) {});
        session.setSigner(&signer_);
        session.configure(identity(certificateId_));
        EXPECT_EQ(session.ensureLoggedIn(), c.taken) << session.lastError();
        EXPECT_EQ(agency_.sessionsOpened(), opened + (c.taken ? 1 : 0));
        EXPECT_EQ(reasonsOf(asked), c.reasons);
        EXPECT_EQ(PinStore::get(certificateId_), c.remembered);
        if (!c.taken) {
            EXPECT_EQ(session.lastError(), "Подписването беше отказано.");
        }
        const std::vector<std::string> backed = signing::BackedPinIds::load();
        EXPECT_EQ(std::find(backed.begin(), backed.end(), certificateId_) != backed.end(), c.taken);
        platform::ProviderPinCache::setPrompt({});
        std::filesystem::remove(signing::BackedPinIds::path());
    }
}

// After the key refused the PIN kept for it, every filing asks the user,
// told why, whether the refusal came at the login or at the signature: it
// then signs with the PIN the key takes, kept in pins.dat when the user asks.
// A wrong typed PIN asks again (a file's key costs nothing to try); a cancel
// files nothing.
TEST_F(SessionPinTest, AfterARefusedKeptPinAFilingAsksAndSignsWithTheTypedPin) {
    for (const Filing& filing : filings()) {
        for (const PromptCase& c : promptCases()) {
            SCOPED_TRACE(filing.name + " " + c.name);
            std::vector<platform::PinRequest> asked;
            answerWith(c, asked);
            platform::ProviderPinCache::clear();
            ASSERT_TRUE(PinStore::store(certificateId_, "1111"));
            NapSession session([](std::chrono::milliseconds) {});
            ScriptedSigner recording(signer_);
            session.setSigner(&recording);
            session.configure(identity(certificateId_));

            const SubmissionResult result = filing.file(*this, session);
            platform::ProviderPinCache::setPrompt({});
            EXPECT_EQ(result.success, c.taken) << result.errorMessage;
            for (const platform::PinRequest& request : asked) {
                EXPECT_EQ(request.certificateId, certificateId_);
                EXPECT_TRUE(request.offerRemember);
            }
            EXPECT_EQ(reasonsOf(asked), c.reasons);
            EXPECT_EQ(PinStore::get(certificateId_), c.remembered);
            if (c.taken) {
                EXPECT_EQ(session.pin(), kPin);
                ASSERT_FALSE(recording.pins.empty());
                EXPECT_EQ(recording.pins.back(), kPin);  // the filing's own signature
            } else {
                EXPECT_EQ(result.errorMessage, filing.cancelled);
                EXPECT_EQ(session.pin(), "");
            }
            PinStore::remove(certificateId_);
        }
    }
}

TEST_F(SessionPinTest, ARefusalKeepsAnotherPinRememberedMeanwhile) {
    ASSERT_TRUE(PinStore::store(certificateId_, "5555"));
    session_.setPin(certificateId_, "1111");
    session_.pinRefused();
    EXPECT_EQ(session_.pin(), "");
    EXPECT_EQ(PinStore::get(certificateId_), "5555");

    // Without a PIN for the certificate nothing was presented: nothing goes.
    session_.pinRefused();
    EXPECT_EQ(PinStore::get(certificateId_), "5555");
}

}  // namespace
}  // namespace velk::core::infra::portal
