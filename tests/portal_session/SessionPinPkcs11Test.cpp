// A card's PIN in the portal session: the card is logged in through the
// module's call thread before the TLS handshake, with the PIN held for its
// certificate, the person asked when none is; the OpenSSL engine is never
// given a PIN and never logs in itself. The card is SoftHSM2 behind the
// tests' stand-in module, which notes every C_Login: the tries the card was
// given. A token stays logged in by the agent's kept login for the process,
// so each test first takes the PIN back, which ends that login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/AgencyEndpoints.h"
#include "common/CodeTables.h"
#include "fakes/agency/FakeAgency.h"
#include "infrastructure/portal/NapSession.h"
#include "infrastructure/portal/RestSubmissionExecutor.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/PinNeededException.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "infrastructure/signing/signers/SignerPkcs11.h"
#include "platform/certstore/PinPrompt.h"
#include "support/HeldToken.h"
#include "support/ScriptedPinPrompt.h"
#include "support/SoftHsmToken.h"

namespace velk::core::infra::portal {
namespace {

using platform::PinAnswer;
using platform::PinAsk;
using platform::PinRequest;
using signing::CertificatePins;
using signing::PinStore;
using testing::ElementsAre;
using testing::IsEmpty;

const std::vector<std::uint8_t> kCkaId = {0x01};
const std::vector<std::uint8_t> kOtherCkaId = {0x7F};  // no key on the token

constexpr const char* kWrongPinWords = "Грешен PIN код. Смарт картата не го прие.";
constexpr const char* kCancelled = "Подписването беше отказано.";
constexpr const char* kLoginCancelled = "Входът в портала на НАП беше отказан.";

class SessionPinPkcs11Test : public testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new test::IsolatedHome;
        hosts_ = new test::LoopbackHosts;
        agency_ = new test::FakeAgency(*hosts_);
        token_ = new test::SoftHsmToken;
        token_->addIdentity(hosts_->pki().issue(), kCkaId);
        card_ = new test::HeldToken(test::SoftHsmToken::modulePath());
        card_->exportEnvironment();
        signer_ = new signing::SignerPkcs11(test::HeldToken::modulePath());
        // The signer initialises the module on its own thread: a listing
        // waits for that.
        signer_->listCertificates();
    }
    static void TearDownTestSuite() {
        NapSession::resetProcessCachesForTests();
        delete signer_;
        delete card_;
        delete token_;
        delete agency_;
        delete hosts_;
        delete home_;
    }

    void SetUp() override { startAfresh(); }

    // No PIN held for either certificate, and the card's login that a test
    // before kept ended: a use of the key with no PIN held ends it, and
    // with nobody to ask it tries nothing. First the person's own PIN logs
    // the card in, so that a PIN a test before had refused leaves no hold on
    // the PINs nobody typed.
    void startAfresh() {
        CertificatePins::setPrompt({});
        CertificatePins::forget(id());
        CertificatePins::forget(otherId());
        {
            const test::ScriptedPinPrompt person({typed(token_->userPin())});
            signer_->warmUp(id(), {});
        }
        CertificatePins::forget(id());
        try {
            signer_->warmUp(id(), {});
        } catch (const signing::PinNeededException&) {
        }
        loginsBefore_ = card_->logins().size();
    }

    static std::string id() { return token_->certificateId(kCkaId); }
    static std::string otherId() { return token_->certificateId(kOtherCkaId); }

    static SessionIdentity identity(const std::string& certificateId) {
        SessionIdentity identity;
        identity.identifier = "123456789";
        identity.identifierType = 5;
        identity.certificateId = certificateId;
        return identity;
    }

    static std::unique_ptr<NapSession> newSession(const std::string& certificateId) {
        auto session = std::make_unique<NapSession>([](std::chrono::milliseconds) {});
        session->setSigner(signer_);
        session->configure(identity(certificateId));
        return session;
    }

    // Why the prompt asked, each time for the certificate.
    static std::vector<PinAsk> reasonsOf(const test::ScriptedPinPrompt& prompt) {
        for (const PinRequest& request : prompt.requests()) {
            EXPECT_EQ(request.certificateId, id());
        }
        return prompt.reasons();
    }

    // The PINs the card was given since the test began.
    std::vector<std::string> tries() const {
        const std::vector<std::string> all = card_->logins();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(loginsBefore_, all.size())), all.end()};
    }

    static PinAnswer typed(const std::string& pin, bool remember = false) {
        return PinAnswer{platform::kStatusOk, pin, remember};
    }

    static test::IsolatedHome* home_;
    static test::LoopbackHosts* hosts_;
    static test::FakeAgency* agency_;
    static test::SoftHsmToken* token_;
    static test::HeldToken* card_;
    static signing::SignerPkcs11* signer_;

    std::size_t loginsBefore_ = 0;
};

test::IsolatedHome* SessionPinPkcs11Test::home_ = nullptr;
test::LoopbackHosts* SessionPinPkcs11Test::hosts_ = nullptr;
test::FakeAgency* SessionPinPkcs11Test::agency_ = nullptr;
test::SoftHsmToken* SessionPinPkcs11Test::token_ = nullptr;
test::HeldToken* SessionPinPkcs11Test::card_ = nullptr;
signing::SignerPkcs11* SessionPinPkcs11Test::signer_ = nullptr;

// A card whose PIN is not kept is asked for it by the login that needs it,
// as a store file's key is: the PIN typed logs in (and is kept when the
// person asks), a wrong one is told and asked again, each try the person's
// own, and a cancel ends the login as cancelled. The engine never logs in.
TEST_F(SessionPinPkcs11Test, ACardWithNoPinKeptIsAskedByTheLogin) {
    struct Case {
        const char* name;
        std::vector<PinAnswer> answers;
        std::vector<PinAsk> reasons;
        std::vector<std::string> tries;
        bool loggedIn;
        bool remembered;
    };
    const std::string right = token_->userPin();
    const std::vector<Case> cases = {
        {"cancelled", {PinAnswer{}}, {PinAsk::NoPin}, {}, false, false},
        {"wrong, then right",
         {typed("9999"), typed(right)},
         {PinAsk::NoPin, PinAsk::TypedPinRefused},
         {"9999", right},
         true,
         false},
        {"right, remembered", {typed(right, true)}, {PinAsk::NoPin}, {right}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        const test::ScriptedPinPrompt prompt(c.answers);
        auto session = newSession(id());
        const int opened = agency_->sessionsOpened();

        EXPECT_EQ(session->ensureLoggedIn(), c.loggedIn) << session->lastError();
        EXPECT_EQ(reasonsOf(prompt), c.reasons);
        EXPECT_EQ(tries(), c.tries);
        EXPECT_EQ(agency_->sessionsOpened(), opened + (c.loggedIn ? 1 : 0));
        EXPECT_EQ(PinStore::get(id()).has_value(), c.remembered);
        if (c.loggedIn) {
            EXPECT_EQ(CertificatePins::pinFor(id()), right);
            // Held now: the next login presents it and asks nothing.
            CertificatePins::setPrompt({});
            auto next = newSession(id());
            EXPECT_TRUE(next->ensureLoggedIn()) << next->lastError();
        } else {
            EXPECT_EQ(session->lastError(), kLoginCancelled);
            EXPECT_EQ(CertificatePins::pinFor(id()), std::nullopt);
        }
    }
}

// A cancel ends that login only: the same session's next login, as the next
// run makes it, asks again, and the PIN typed then logs the card in.
TEST_F(SessionPinPkcs11Test, TheSessionsNextLoginAfterACancelAsksAgain) {
    const std::string right = token_->userPin();
    const test::ScriptedPinPrompt prompt({PinAnswer{}, typed(right)});
    auto session = newSession(id());
    EXPECT_FALSE(session->ensureLoggedIn());
    EXPECT_EQ(session->lastError(), kLoginCancelled);
    const int opened = agency_->sessionsOpened();

    EXPECT_TRUE(session->ensureLoggedIn()) << session->lastError();
    EXPECT_EQ(reasonsOf(prompt), (std::vector<PinAsk>{PinAsk::NoPin, PinAsk::NoPin}));
    EXPECT_THAT(tries(), ElementsAre(right));
    EXPECT_EQ(agency_->sessionsOpened(), opened + 1);
}

// Without a desktop nobody can be asked: a card with no PIN kept is told as
// needing its PIN and where to give it, never as a card to check in its
// reader; a kept PIN the card refuses is tried once, told as wrong and
// forgotten, and the next run tries it no more.
TEST_F(SessionPinPkcs11Test, WithNobodyToAskTheMissingOrRefusedPinIsToldAsSuch) {
    auto session = newSession(id());
    EXPECT_FALSE(session->ensureLoggedIn());
    EXPECT_EQ(session->lastError(), signing::PinNeededException().what());
    EXPECT_THAT(session->lastError(), testing::Not(testing::HasSubstr("четеца")));

    ASSERT_TRUE(PinStore::store(id(), "0000"));
    session = newSession(id());
    EXPECT_FALSE(session->ensureLoggedIn());
    EXPECT_EQ(session->lastError(), kWrongPinWords);
    EXPECT_FALSE(PinStore::get(id()).has_value());
    EXPECT_EQ(CertificatePins::pinFor(id()), std::nullopt);

    session = newSession(id());
    EXPECT_FALSE(session->ensureLoggedIn());
    EXPECT_EQ(session->lastError(), signing::PinNeededException().what());
    EXPECT_THAT(tries(), ElementsAre("0000"));
}

// A PIN saved the way a page saves it is the one the next login presents,
// with no restart and no question; taken back, the card's login ends and the
// next login asks again. A different PIN given while the card is logged in
// is judged by the card, not by the login it keeps: refused, told as wrong.
TEST_F(SessionPinPkcs11Test, APinSavedOrTakenBackElsewhereReachesTheNextLogin) {
    const std::string right = token_->userPin();
    auto session = newSession(id());
    ASSERT_TRUE(CertificatePins::keep(id(), right, CertificatePins::Keeper::Page));
    EXPECT_TRUE(session->ensureLoggedIn()) << session->lastError();
    EXPECT_THAT(tries(), ElementsAre(right));

    // Another PIN while the card is logged in with the right one.
    CertificatePins::give(id(), "9999");
    EXPECT_FALSE(session->ensureLoggedIn());
    EXPECT_EQ(session->lastError(), kWrongPinWords);
    EXPECT_THAT(tries(), ElementsAre(right, "9999"));
    EXPECT_EQ(CertificatePins::pinFor(id()), right);  // the saved one stays

    // Taken back: the next login asks.
    ASSERT_TRUE(CertificatePins::forget(id()));
    const test::ScriptedPinPrompt prompt({typed(right)});
    const int opened = agency_->sessionsOpened();
    EXPECT_TRUE(session->ensureLoggedIn()) << session->lastError();
    EXPECT_EQ(reasonsOf(prompt), std::vector<PinAsk>{PinAsk::NoPin});
    EXPECT_EQ(agency_->sessionsOpened(), opened + 1);
    EXPECT_THAT(tries(), ElementsAre(right, "9999", right));
}

// A REST filing needs no login: the card first sees the kept PIN when the
// filing signs. Refused there, the person is asked, told why; the filing is
// signed with a PIN the card takes, and a cancel files nothing.
TEST_F(SessionPinPkcs11Test, ARestFilingAsksAfterTheCardRefusedTheKeptPin) {
    test::TempDir files;
    const std::string path = files.sub("etz62.xml");
    std::ofstream(path, std::ios::binary) << "<notice/>";
    struct Case {
        const char* name;
        std::vector<PinAnswer> answers;
        std::vector<PinAsk> reasons;
        bool filed;
    };
    const std::string right = token_->userPin();
    const std::vector<Case> cases = {
        // First: a card that refused a kept PIN is given none until the
        // person's typed PIN is taken, for the process's life.
        {"taken", {typed(right)}, {PinAsk::KeptPinRefused}, true},
        {"wrong, then cancelled", {typed("9999")}, {PinAsk::KeptPinRefused, PinAsk::TypedPinRefused}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        ASSERT_TRUE(PinStore::store(id(), "0000"));
        const test::ScriptedPinPrompt prompt(c.answers);
        auto session = newSession(id());
        const std::size_t filedBefore = agency_->restApi().documents().size();

        RestSubmissionExecutor executor(
            *session, *signer_, std::string(AgencyEndpoints::kRestSubmitUrl),
            std::string(AgencyEndpoints::kRestResultUrl), test::RestApiRoutes::kDefaultApiKey,
            {code(DocumentFamily::Etz62), code(DocumentType::Etz62), code(ExportFormat::Xml), false});
        const operations::SubmissionResult result = executor.submitFile(path, {});

        EXPECT_EQ(result.success, c.filed) << result.errorMessage;
        EXPECT_EQ(reasonsOf(prompt), c.reasons);
        EXPECT_FALSE(PinStore::get(id()).has_value());
        EXPECT_EQ(agency_->restApi().documents().size(), filedBefore + (c.filed ? 1 : 0));
        if (c.filed) {
            EXPECT_THAT(tries(), ElementsAre("0000", right));
            EXPECT_EQ(CertificatePins::pinFor(id()), right);
        } else {
            EXPECT_THAT(tries(), ElementsAre("0000", "9999"));
            EXPECT_EQ(result.errorMessage, kCancelled);
            EXPECT_EQ(CertificatePins::pinFor(id()), std::nullopt);
        }
    }
    EXPECT_TRUE(agency_->restApi().rejections().empty());
}

// A PIN belongs to its certificate: one given for another certificate on
// the card never logs this one in, and the remembered PIN of the certificate
// turned to does.
TEST_F(SessionPinPkcs11Test, OnlyTheCertificatesOwnPinLogsItIn) {
    CertificatePins::give(otherId(), token_->userPin());
    auto session = newSession(otherId());
    session->configure(identity(id()));
    EXPECT_FALSE(session->ensureLoggedIn());
    EXPECT_EQ(session->lastError(), signing::PinNeededException().what());
    EXPECT_THAT(tries(), IsEmpty());

    ASSERT_TRUE(PinStore::store(id(), token_->userPin()));
    const int opened = agency_->sessionsOpened();
    EXPECT_TRUE(session->ensureLoggedIn()) << session->lastError();
    EXPECT_EQ(agency_->sessionsOpened(), opened + 1);
}

}  // namespace
}  // namespace velk::core::infra::portal
