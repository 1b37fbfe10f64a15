// The PIN of a store certificate in the portal session, against the fake
// agency: every use of the key (the login's handshake, a filing's signature)
// presents the PIN held for the certificate then, and asks the person when
// none is held or the held one is refused.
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
#include "infrastructure/signing/pins/BackedPinIds.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "support/ScriptedPinPrompt.h"

namespace velk::core::infra::portal {
namespace {

using operations::SubmissionResult;
using platform::PinAnswer;
using platform::PinAsk;
using platform::PinRequest;
using signing::CertificatePins;
using signing::PinStore;

class SessionPinTest : public FilingTest {
protected:
    // A filing that signs with the certificate's key, the text a refused PIN
    // gives when nobody can be asked, and the text of a cancelled prompt.
    struct Filing {
        std::string name;
        std::function<SubmissionResult(SessionPinTest&, NapSession&)> file;
        std::string refusal;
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
             "Signing failed: Грешен PIN код.", "Подписването беше отказано."},
            // Logs in first: the handshake meets the PIN before the signature.
            {"PLS",
             [path](SessionPinTest& t, NapSession& session) {
                 return t.odit_.submit(&session, path, {{"eik", kCompanyEik}, {"year", "2025"}});
             },
             "Грешен PIN код. Файлът със сертификата за КЕП не се отваря с него.",
             "Входът в портала на НАП беше отказан."},
        };
    }

    // The person's answers to the prompts after a refused kept PIN ("1111"),
    // the reason each prompt gives, whether the key took a PIN in the end,
    // and what pins.dat keeps then.
    struct PromptCase {
        const char* name;
        std::vector<PinAnswer> answers;
        std::vector<PinAsk> reasons;
        bool taken;
        std::optional<std::string> remembered;
    };

    static std::vector<PromptCase> promptCases() {
        const PinAnswer cancel{platform::kScardWCancelledByUser, ""};
        return {
            {"remembered", {{platform::kStatusOk, kPin, true}}, {PinAsk::KeptPinRefused}, true, kPin},
            {"not remembered",
             {{platform::kStatusOk, kPin, false}},
             {PinAsk::KeptPinRefused},
             true,
             std::nullopt},
            {"wrong, then right",
             {{platform::kStatusOk, "2222", true}, {platform::kStatusOk, kPin, true}},
             {PinAsk::KeptPinRefused, PinAsk::TypedPinRefused},
             true,
             kPin},
            {"cancelled", {cancel}, {PinAsk::KeptPinRefused}, false, std::nullopt},
        };
    }

    // Why the prompt asked, each time for the certificate.
    std::vector<PinAsk> reasonsOf(const test::ScriptedPinPrompt& prompt) const {
        for (const PinRequest& request : prompt.requests()) {
            EXPECT_EQ(request.certificateId, certificateId_);
        }
        return prompt.reasons();
    }

    // Nothing held or remembered for the certificate.
    void forgetPin() {
        CertificatePins::clear();
        CertificatePins::forget(certificateId_);
    }

    features::etz62::Etz62Declaration etz62_;
    features::odit::OditFileDeclaration odit_;
};

// A PIN given for one certificate is never presented for another: after a
// switch of sender, the filing's key asks for its own.
TEST_F(SessionPinTest, AfterASwitchOfSenderTheKeyAsksForItsOwnPin) {
    const std::string second = addCertificate("second", "Мария Георгиева");
    for (const Filing& filing : filings()) {
        SCOPED_TRACE(filing.name);
        CertificatePins::give(second, "");
        const test::ScriptedPinPrompt prompt({{platform::kStatusOk, kPin, false}});
        session_.configure(identity(certificateId_));
        session_.configure(identity(second));
        const SubmissionResult result = filing.file(*this, session_);
        EXPECT_TRUE(result.success) << result.errorMessage;
        const std::vector<PinRequest> asked = prompt.requests();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].certificateId, second);
        EXPECT_EQ(asked[0].reason, PinAsk::NoPin);
    }
}

// With nobody to ask, a kept PIN the key refuses fails the filing in the
// words of a wrong PIN, and is forgotten everywhere; the next run, also after
// a restart, presents none, and says that the PIN is needed.
TEST_F(SessionPinTest, ARefusedPinIsForgottenAndNotPresentedOnTheNextRun) {
    for (const Filing& filing : filings()) {
        SCOPED_TRACE(filing.name);
        forgetPin();
        ASSERT_TRUE(PinStore::store(certificateId_, "1111"));
        NapSession session([](std::chrono::milliseconds) {});
        session.setSigner(&signer_);
        session.configure(identity(certificateId_));
        EXPECT_EQ(filing.file(*this, session).errorMessage, filing.refusal);
        EXPECT_EQ(CertificatePins::pinFor(certificateId_), std::nullopt);
        EXPECT_FALSE(PinStore::get(certificateId_).has_value());

        NapSession restarted([](std::chrono::milliseconds) {});
        restarted.setSigner(&signer_);
        restarted.configure(identity(certificateId_));
        const SubmissionResult next = filing.file(*this, restarted);
        EXPECT_FALSE(next.success);
        EXPECT_THAT(next.errorMessage, testing::HasSubstr("Нужен е PIN кодът"));
    }
}

// The PIN held for a store certificate, typed or remembered, is the one the
// login's handshake presents, asking nothing. One the key refuses is
// forgotten, and the person is asked once, told why; the handshake uses the
// PIN given then, which is held from then on.
TEST_F(SessionPinTest, TheLoginsHandshakeUsesThePinHeldForTheCertificate) {
    struct Case {
        const char* name;
        std::string remembered;  // in pins.dat at the start
        std::string typed;       // given in this process
        int asked;               // after a refusal
        bool stillRemembered;
    };
    const std::vector<Case> cases = {
        {"typed", "", kPin, 0, false},
        {"remembered", kPin, "", 0, true},
        {"typed wrong", "", "1111", 1, false},
        {"remembered wrong", "1111", "", 1, false},
        {"typed over a remembered wrong one", "1111", kPin, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forgetPin();
        const test::ScriptedPinPrompt prompt({{platform::kStatusOk, kPin, false}});
        if (!c.remembered.empty()) {
            ASSERT_TRUE(PinStore::store(certificateId_, c.remembered));
        }
        CertificatePins::give(certificateId_, c.typed);
        const int opened = agency_.sessionsOpened();

        NapSession session([](std::chrono::milliseconds) {});
        session.setSigner(&signer_);
        session.configure(identity(certificateId_));
        EXPECT_TRUE(session.ensureLoggedIn()) << session.lastError();
        EXPECT_EQ(agency_.sessionsOpened(), opened + 1);
        // The PIN its own handshake asked for is no reason to log in again.
        EXPECT_TRUE(session.ensureLoggedIn()) << session.lastError();
        EXPECT_EQ(agency_.sessionsOpened(), opened + 1);
        EXPECT_EQ(reasonsOf(prompt), std::vector<PinAsk>(c.asked, PinAsk::KeptPinRefused));
        EXPECT_EQ(CertificatePins::pinFor(certificateId_), kPin);
        EXPECT_EQ(PinStore::get(certificateId_).has_value(), c.stillRemembered);
    }
}

// After a refused kept PIN, the person's answers to the prompt: the PIN the
// key takes is kept in pins.dat when "remember" is ticked (and backs its id),
// a wrong one asks again (a file's key costs nothing to try), and a cancel
// ends the login without the handshake asking once more.
TEST_F(SessionPinTest, AfterARefusedKeptPinThePromptsAnswerIsKeptWhenThePersonAsks) {
    for (const PromptCase& c : promptCases()) {
        SCOPED_TRACE(c.name);
        forgetPin();
        const test::ScriptedPinPrompt prompt(c.answers);
        ASSERT_TRUE(PinStore::store(certificateId_, "1111"));
        const int opened = agency_.sessionsOpened();

        NapSession session([](std::chrono::milliseconds) {});
        session.setSigner(&signer_);
        session.configure(identity(certificateId_));
        EXPECT_EQ(session.ensureLoggedIn(), c.taken) << session.lastError();
        EXPECT_EQ(agency_.sessionsOpened(), opened + (c.taken ? 1 : 0));
        EXPECT_EQ(reasonsOf(prompt), c.reasons);
        EXPECT_EQ(PinStore::get(certificateId_), c.remembered);
        if (!c.taken) {
            EXPECT_EQ(session.lastError(), "Входът в портала на НАП беше отказан.");
        }
        const std::vector<std::string> backed = signing::BackedPinIds::load();
        EXPECT_EQ(std::find(backed.begin(), backed.end(), certificateId_) != backed.end(), c.taken);
        std::filesystem::remove(signing::BackedPinIds::path());
    }
}

// After the key refused the PIN kept for it, every filing asks the person,
// told why, whether the refusal came at the login or at the signature: it
// then signs with the PIN the key takes, held from then on and kept in
// pins.dat when the person asks. A cancel files nothing.
TEST_F(SessionPinTest, AfterARefusedKeptPinAFilingAsksAndSignsWithTheTypedPin) {
    for (const Filing& filing : filings()) {
        for (const PromptCase& c : promptCases()) {
            SCOPED_TRACE(filing.name + " " + c.name);
            forgetPin();
            const test::ScriptedPinPrompt prompt(c.answers);
            ASSERT_TRUE(PinStore::store(certificateId_, "1111"));
            NapSession session([](std::chrono::milliseconds) {});
            session.setSigner(&signer_);
            session.configure(identity(certificateId_));

            const SubmissionResult result = filing.file(*this, session);
            EXPECT_EQ(result.success, c.taken) << result.errorMessage;
            EXPECT_EQ(reasonsOf(prompt), c.reasons);
            EXPECT_EQ(PinStore::get(certificateId_), c.remembered);
            if (c.taken) {
                EXPECT_EQ(CertificatePins::pinFor(certificateId_), kPin);
            } else {
                EXPECT_EQ(result.errorMessage, filing.cancelled);
                EXPECT_EQ(CertificatePins::pinFor(certificateId_), std::nullopt);
            }
        }
    }
}

}  // namespace
}  // namespace velk::core::infra::portal
