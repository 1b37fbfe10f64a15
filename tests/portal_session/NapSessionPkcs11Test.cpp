// The PKCS#11 module is process-wide and SoftHSM reads its
// configuration once: one token for the executable, its tests in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/signers/SignerPkcs11.h"

#include "fakes/agency/FakeAgency.h"
#include "infrastructure/portal/NapSession.h"
#include "portal_session/TestPortalHandler.h"
#include "support/ScriptedPinPrompt.h"
#include "support/SoftHsmToken.h"

namespace velk::core::infra::portal {
namespace {

using namespace std::chrono_literals;

// Tests a NapSession that logs in to the fake agency with a certificate on a SoftHSM token,
// reached through the PKCS#11 module named in VELK_PKCS11_MODULE. The fixture builds one home,
// host set, agency, token, environment setting and session for the whole suite, and deletes them
// in reverse order. Because of this, the tests share the session, the token's kept login and the
// recorded waits. The wrong-PIN test must run first, before any login is kept; the second test
// counts agency sessions relative to what the first one opened.
const std::vector<std::uint8_t> kCkaId = {0x01};

class NapSessionPkcs11Test : public testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new test::IsolatedHome;
        hosts_ = new test::LoopbackHosts;
        agency_ = new test::FakeAgency(*hosts_);
        token_ = new test::SoftHsmToken;
        // The key is stored under kCkaId; the same CKA_ID later yields the certificate id the
        // session is configured with.
        token_->addIdentity(hosts_->pki().issue(), kCkaId);
        // Set before the session is created and deleted after it, so every use of the module in
        // the suite sees SoftHSM.
        module_ = new test::ScopedEnv("VELK_PKCS11_MODULE", test::SoftHsmToken::modulePath());
        // Records each wait instead of sleeping, so a test can check the retry delay without time
        // passing.
        session_ = new NapSession([](std::chrono::milliseconds wait) { sleeps_.push_back(wait); });
        SessionIdentity identity;
        identity.certificateId = token_->certificateId(kCkaId);
        session_->configure(identity);
        // Reset after configure, so the suite starts with empty process-wide caches.
        NapSession::resetProcessCachesForTests();
    }
    static void TearDownTestSuite() {
        NapSession::resetProcessCachesForTests();
        delete session_;
        delete module_;
        delete token_;
        delete agency_;
        delete hosts_;
        delete home_;
    }

    static test::IsolatedHome* home_;
    static test::LoopbackHosts* hosts_;
    static test::FakeAgency* agency_;
    static test::SoftHsmToken* token_;
    static test::ScopedEnv* module_;
    static NapSession* session_;
    static std::vector<std::chrono::milliseconds> sleeps_;
};

test::IsolatedHome* NapSessionPkcs11Test::home_ = nullptr;
test::LoopbackHosts* NapSessionPkcs11Test::hosts_ = nullptr;
test::FakeAgency* NapSessionPkcs11Test::agency_ = nullptr;
test::SoftHsmToken* NapSessionPkcs11Test::token_ = nullptr;
test::ScopedEnv* NapSessionPkcs11Test::module_ = nullptr;
NapSession* NapSessionPkcs11Test::session_ = nullptr;
std::vector<std::chrono::milliseconds> NapSessionPkcs11Test::sleeps_;

// First: once the token accepted a PIN, the agent keeps it logged in.
TEST_F(NapSessionPkcs11Test, WrongPinFailsAndANewPinGetsANewClient) {
    signing::CertificatePins::give(session_->identity().certificateId, "0000");
    EXPECT_FALSE(session_->ensureLoggedIn());
    EXPECT_EQ(session_->lastError(), "Грешен PIN код. Смарт картата не го прие.");

    // The card has refused a PIN nobody typed: the right one a page gives
    // next is not presented either, until the person's typed PIN is taken
    // (here through the signer, as a run's login does first).
    signing::CertificatePins::give(session_->identity().certificateId, token_->userPin());
    EXPECT_FALSE(session_->ensureLoggedIn());
    // While the refused PIN blocks the card, no agency session is opened at all.
    EXPECT_EQ(agency_->sessionsOpened(), 0);
    {
        test::ScriptedPinPrompt person({{platform::kStatusOk, token_->userPin(), false}});
        signing::SignerPkcs11 signer(test::SoftHsmToken::modulePath());
        // The empty PIN makes warmUp ask the scripted person, whose single answer is the user PIN;
        // the scope ends the prompt before the session logs in.
        EXPECT_TRUE(signer.warmUp(session_->identity().certificateId, ""));
        EXPECT_EQ(person.asked(), 1);
    }
    EXPECT_TRUE(session_->ensureLoggedIn()) << session_->lastError();
    EXPECT_EQ(agency_->sessionsOpened(), 1);
    const auto qes = agency_->login().requestsTo("/auth/login/qes");
    ASSERT_FALSE(qes.empty());
    // rfind with position 0 returns 0 only when the subject starts with that CN.
    EXPECT_EQ(qes.back().clientCertSubject.rfind("CN=Иван Петров Иванов", 0), 0u)
        << qes.back().clientCertSubject;
}

TEST_F(NapSessionPkcs11Test, TokenSessionIsReusedAndRenewedWhenItExpires) {
    signing::CertificatePins::give(session_->identity().certificateId, token_->userPin());
    ASSERT_TRUE(session_->ensureLoggedIn());
    // Counts are relative, since the first test already opened a session.
    const int opened = agency_->sessionsOpened();
    ASSERT_TRUE(session_->ensureLoggedIn());
    EXPECT_EQ(agency_->sessionsOpened(), opened);

    // Expiring the agency's sessions forces prepareFor to open a new one rather than reuse the one
    // kept.
    agency_->expireSessions();
    test::TestPortalHandler payments("dept-and-payments-report", "", "dept-and-payments-report-1");
    const std::optional<ServiceLink> link = session_->prepareFor(payments, "123456789", 0);
    ASSERT_TRUE(link) << session_->lastError();
    EXPECT_EQ(link->id, "101");
    EXPECT_EQ(agency_->sessionsOpened(), opened + 1);
    EXPECT_EQ(sleeps_.back(), 1000ms);
}

}  // namespace
}  // namespace velk::core::infra::portal
