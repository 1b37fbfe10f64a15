// The OpenSSL pkcs11 engine is process-wide, and a token stays logged in once
// a login succeeded: these tests need a token nobody logged in to yet, in an
// executable of their own, and run in order.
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
#include "infrastructure/signing/PinStore.h"
#include "infrastructure/signing/SignerPkcs11.h"
#include "platform/certstore/PinPrompt.h"
#include "platform/certstore/ProviderPinCache.h"
#include "support/SoftHsmToken.h"

namespace velk::core::infra::portal {
namespace {

using signing::PinStore;
using testing::ElementsAre;

const std::vector<std::uint8_t> kCkaId = {0x01};
const std::vector<std::uint8_t> kOtherCkaId = {0x7F};  // no key on the token

// The token's signer, recording the PINs tried on the token and those
// handed to its signatures.
class RecordingSigner : public signing::ISigner {
public:
    explicit RecordingSigner(signing::ISigner& real) : real_(real) {}

    std::vector<signing::CertificateInfo> listCertificates() override { return real_.listCertificates(); }
    signing::Bytes signData(const signing::Bytes& data, const std::string& certificateId,
                            const std::string& pin) override {
        signedWith.push_back(pin);
        return real_.signData(data, certificateId, pin);
    }
    bool warmUp(const std::string& certificateId, const std::string& pin) override {
        tried.push_back(pin);
        return real_.warmUp(certificateId, pin);
    }
    signing::Bytes getCertificateDer(const std::string& certificateId) override {
        return real_.getCertificateDer(certificateId);
    }

    std::vector<std::string> tried;
    std::vector<std::string> signedWith;

private:
    signing::ISigner& real_;
};

class SessionPinPkcs11Test : public testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new test::IsolatedHome;
        hosts_ = new test::LoopbackHosts;
        agency_ = new test::FakeAgency(*hosts_);
        token_ = new test::SoftHsmToken;
        token_->addIdentity(hosts_->pki().issue(), kCkaId);
        module_ = new test::ScopedEnv("VELK_PKCS11_MODULE", test::SoftHsmToken::modulePath());
        signer_ = new signing::SignerPkcs11(test::SoftHsmToken::modulePath());
        // The signer initialises the module on its own thread: a listing
        // waits for that, so that a test's own session on the token never
        // initialises the module first and then finalises it under the
        // signer and the TLS engine.
        signer_->listCertificates();
    }
    static void TearDownTestSuite() {
        NapSession::resetProcessCachesForTests();
        delete signer_;
        delete module_;
        delete token_;
        delete agency_;
        delete hosts_;
        delete home_;
    }

    static SessionIdentity identity(const std::vector<std::uint8_t>& ckaId) {
        SessionIdentity id;
        id.identifier = "123456789";
        id.identifierType = 5;
        id.certificateId = token_->certificateId(ckaId);
        return id;
    }

    static std::unique_ptr<NapSession> newSession() {
        return std::make_unique<NapSession>([](std::chrono::milliseconds) {});
    }

    // A session for the token's certificate, signing through signer, with
    // "0000" remembered for it, which the token refuses. The prompt answers
    // typed; each request it gets goes to asked.
    static std::unique_ptr<NapSession> sessionWithAWrongKeptPin(RecordingSigner& signer,
                                                                const std::string& typed, bool remember,
                                                                std::vector<platform::PinRequest>& asked) {
        EXPECT_TRUE(PinStore::store(identity(kCkaId).certificateId, "0000"));
        platform::ProviderPinCache::setPrompt([typed, remember, &asked](const platform::PinRequest& request) {
            asked.push_back(request);
            return platform::PinAnswer{platform::kStatusOk, typed, remember};
        });
        auto session = newSession();
        session->setSigner(&signer);
        session->configure(identity(kCkaId));
        return session;
    }

    // The user was asked once, told that the kept PIN was refused, and
    // offered to have the new one remembered.
    static void expectAskedOnceAfterTheRefusal(const std::vector<platform::PinRequest>& asked) {
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].certificateId, identity(kCkaId).certificateId);
        EXPECT_EQ(asked[0].reason, platform::PinAsk::KeptPinRefused);
        EXPECT_TRUE(asked[0].offerRemember);
    }

    static test::IsolatedHome* home_;
    static test::LoopbackHosts* hosts_;
    static test::FakeAgency* agency_;
    static test::SoftHsmToken* token_;
    static test::ScopedEnv* module_;
    static signing::SignerPkcs11* signer_;
};

test::IsolatedHome* SessionPinPkcs11Test::home_ = nullptr;
test::LoopbackHosts* SessionPinPkcs11Test::hosts_ = nullptr;
test::FakeAgency* SessionPinPkcs11Test::agency_ = nullptr;
test::SoftHsmToken* SessionPinPkcs11Test::token_ = nullptr;
test::ScopedEnv* SessionPinPkcs11Test::module_ = nullptr;
signing::SignerPkcs11* SessionPinPkcs11Test::signer_ = nullptr;

// A PIN the TLS login would present with every new client, run after run,
// is tried once on the token first; refused, it is forgotten before TLS
// gets it.
TEST_F(SessionPinPkcs11Test, ARefusedPinIsForgottenBeforeTheLoginAndNeverTriedAgain) {
    const std::string certificateId = identity(kCkaId).certificateId;
    ASSERT_TRUE(PinStore::store(certificateId, "0000"));
    RecordingSigner signer(*signer_);
    auto session = newSession();
    session->setSigner(&signer);
    session->configure(identity(kCkaId));  // takes the remembered PIN
    EXPECT_EQ(session->pin(), "0000");
    const int opened = agency_->sessionsOpened();

    EXPECT_FALSE(session->ensureLoggedIn());
    EXPECT_EQ(session->lastError(), "Грешен PIN код. Смарт картата не го прие.");
    EXPECT_EQ(session->pin(), "");
    EXPECT_FALSE(PinStore::get(certificateId).has_value());
    EXPECT_EQ(agency_->sessionsOpened(), opened);

    // The next run finds no PIN to try.
    session = newSession();
    session->setSigner(&signer);
    session->configure(identity(kCkaId));
    EXPECT_EQ(session->pin(), "");
    EXPECT_THAT(signer.tried, ElementsAre("0000"));
}

// The engine keeps the last PIN it was given: a certificate without a PIN of
// its own must not have its token logged in with another certificate's.
TEST_F(SessionPinPkcs11Test, APinGivenForAnotherCertificateNeverLogsThisOneIn) {
    auto session = newSession();
    session->configure(identity(kOtherCkaId));
    session->setPin(identity(kOtherCkaId).certificateId, token_->userPin());
    session->cookieJarText();  // the client, with that PIN handed to the engine

    session->configure(identity(kCkaId));
    EXPECT_EQ(session->pin(), "");
    const int opened = agency_->sessionsOpened();
    EXPECT_FALSE(session->ensureLoggedIn());
    EXPECT_EQ(agency_->sessionsOpened(), opened);
}

// A REST filing needs no login: the token first sees the kept PIN when the
// filing signs. Refused there, the user is asked once, told why; the filing
// is signed with a PIN the token takes, and one it refuses too files nothing
// (each refusal spends one of the card's few tries). Before any test that
// logs in: a token stays logged in once a login succeeded, and its refusals
// are then the agent's, not the card's.
TEST_F(SessionPinPkcs11Test, ARestFilingAsksOnceAfterTheTokenRefusedTheKeptPin) {
    const std::string certificateId = identity(kCkaId).certificateId;
    test::TempDir files;
    const std::string path = files.sub("etz62.xml");
    std::ofstream(path, std::ios::binary) << "<notice/>";
    struct Case {
        const char* name;
        std::string typed;
        bool filed;
    };
    for (const Case& c : {Case{"refused too", "9999", false}, Case{"taken", token_->userPin(), true}}) {
        SCOPED_TRACE(c.name);
        std::vector<platform::PinRequest> asked;
        RecordingSigner signer(*signer_);
        auto session = sessionWithAWrongKeptPin(signer, c.typed, false, asked);
        const std::size_t filedBefore = agency_->restApi().documents().size();

        RestSubmissionExecutor executor(
            *session, signer, std::string(AgencyEndpoints::kRestSubmitUrl),
            std::string(AgencyEndpoints::kRestResultUrl), test::RestApiRoutes::kDefaultApiKey,
            {code(DocumentFamily::Etz62), code(DocumentType::Etz62), code(ExportFormat::Xml), false});
        const operations::SubmissionResult result = executor.submitFile(path, {});
        platform::ProviderPinCache::setPrompt({});

        EXPECT_EQ(result.success, c.filed) << result.errorMessage;
        ASSERT_NO_FATAL_FAILURE(expectAskedOnceAfterTheRefusal(asked));
        EXPECT_THAT(signer.tried, ElementsAre(c.typed));
        EXPECT_FALSE(PinStore::get(certificateId).has_value());
        EXPECT_EQ(agency_->restApi().documents().size(), filedBefore + (c.filed ? 1 : 0));
        if (c.filed) {
            EXPECT_THAT(signer.signedWith, ElementsAre("0000", c.typed));
            EXPECT_EQ(session->pin(), c.typed);
        } else {
            EXPECT_THAT(signer.signedWith, ElementsAre("0000"));
            EXPECT_EQ(result.errorMessage, "Signing failed: Грешен PIN код.");
            EXPECT_EQ(session->pin(), "");
        }
    }
    EXPECT_TRUE(agency_->restApi().rejections().empty());
}

// A token's refused kept PIN: the user is asked once, told why, and a PIN
// the token refuses too ends the login (each refusal spends one of the
// card's few tries); one it takes logs in and, with "remember", is kept for
// the next start. Before the test that logs in with the PIN: a token stays
// logged in once a login succeeded.
TEST_F(SessionPinPkcs11Test, AfterARefusedKeptPinTheUserIsAskedOnceAndTheNewPinIsKept) {
    const std::string certificateId = identity(kCkaId).certificateId;
    struct Case {
        const char* name;
        std::string typed;
        bool loggedIn;
    };
    for (const Case& c : {Case{"refused too", "9999", false}, Case{"taken", token_->userPin(), true}}) {
        SCOPED_TRACE(c.name);
        std::vector<platform::PinRequest> asked;
        RecordingSigner signer(*signer_);
        auto session = sessionWithAWrongKeptPin(signer, c.typed, true, asked);
        const int opened = agency_->sessionsOpened();

        EXPECT_EQ(session->ensureLoggedIn(), c.loggedIn) << session->lastError();
        platform::ProviderPinCache::setPrompt({});
        EXPECT_THAT(signer.tried, ElementsAre("0000", c.typed));
        ASSERT_NO_FATAL_FAILURE(expectAskedOnceAfterTheRefusal(asked));
        EXPECT_EQ(agency_->sessionsOpened(), opened + (c.loggedIn ? 1 : 0));
        if (c.loggedIn) {
            EXPECT_EQ(PinStore::get(certificateId), token_->userPin());
            EXPECT_EQ(session->pin(), token_->userPin());
        } else {
            EXPECT_EQ(session->lastError(), "Грешен PIN код. Смарт картата не го прие.");
            EXPECT_FALSE(PinStore::get(certificateId).has_value());
            EXPECT_EQ(session->pin(), "");
        }
    }
}

TEST_F(SessionPinPkcs11Test, TheRememberedPinOfTheNewCertificateLogsItIn) {
    const std::string certificateId = identity(kCkaId).certificateId;
    ASSERT_TRUE(PinStore::store(certificateId, token_->userPin()));
    auto session = newSession();
    session->configure(identity(kOtherCkaId));
    session->setPin(identity(kOtherCkaId).certificateId, "5555");
    session->configure(identity(kCkaId));
    EXPECT_EQ(session->pin(), token_->userPin());
    // The suite shares one agency; in one process the tests before have
    // opened sessions of their own.
    const int opened = agency_->sessionsOpened();
    EXPECT_TRUE(session->ensureLoggedIn()) << session->lastError();
    EXPECT_EQ(agency_->sessionsOpened(), opened + 1);
}

// While the token is logged in (here kept so by a session the test holds
// open, as the engine keeps its own for the process), it answers "already
// logged in" for any PIN: a wrong PIN kept for it is still told as wrong,
// before the login, and not kept; the right one logs in and is kept.
TEST_F(SessionPinPkcs11Test, WhileTheTokenIsLoggedInAWrongPinIsToldAndNotKept) {
    const std::string certificateId = identity(kCkaId).certificateId;
    const auto open = token_->openSession();
    struct Case {
        const char* name;
        std::string pin;
        bool loggedIn;
    };
    for (const Case& c : {Case{"right, logging the token in", token_->userPin(), true},
                          Case{"wrong", "9999", false}, Case{"right again", token_->userPin(), true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(PinStore::store(certificateId, c.pin));
        RecordingSigner signer(*signer_);
        auto session = newSession();
        session->setSigner(&signer);
        session->configure(identity(kCkaId));
        const int opened = agency_->sessionsOpened();

        EXPECT_EQ(session->ensureLoggedIn(), c.loggedIn) << session->lastError();
        EXPECT_THAT(signer.tried, ElementsAre(c.pin));
        EXPECT_EQ(agency_->sessionsOpened(), opened + (c.loggedIn ? 1 : 0));
        if (c.loggedIn) {
            EXPECT_EQ(PinStore::get(certificateId), c.pin);
            EXPECT_EQ(session->pin(), c.pin);
        } else {
            EXPECT_EQ(session->lastError(), "Грешен PIN код. Смарт картата не го прие.");
            EXPECT_FALSE(PinStore::get(certificateId).has_value());
            EXPECT_EQ(session->pin(), "");
        }
    }
}

}  // namespace
}  // namespace velk::core::infra::portal
