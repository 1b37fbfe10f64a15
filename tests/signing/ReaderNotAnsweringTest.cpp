// A card reader's driver that stops answering, as a wedged reader or daemon
// does: a stand-in module over a SoftHSM2 token holds its calls while the test
// keeps it so. Modules are process-wide: these tests run in an executable of
// their own. Shut-down's end of waits lasts for the process: its test is
// ReaderShutDownTest, in-process, and the built agent's StuckQuitTest.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/signing/pkcs11/Pkcs11Module.h"
#include "infrastructure/signing/pkcs11/Pkcs11TokenKey.h"
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"
#include "infrastructure/signing/signers/SignerPkcs11.h"
#include "support/HeldToken.h"
#include "support/LogCapture.h"
#include "support/PollUntil.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::signing {
namespace {

using test::HeldToken;
using test::LogCapture;
using test::SoftHsmToken;

const Bytes kCkaId = {0xC4, 0x01};
constexpr const char* kNotAnswering = "has not returned within 10 s: the card reader does not answer";
constexpr const char* kAnswersAgain = "has returned: the card reader answers again";

class ReaderNotAnsweringTest : public testing::Test {
protected:
    // One token for the suite: once the TLS token key has read through the
    // module, it stays initialised with the configuration it first read.
    static void SetUpTestSuite() {
        pki_ = new test::TestPki;
        token_ = new SoftHsmToken;
        token_->addIdentity(pki_->issue(), kCkaId);
    }
    static void TearDownTestSuite() {
        delete token_;
        delete pki_;
    }

    void SetUp() override {
        ASSERT_FALSE(SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
        id_ = token_->certificateId(kCkaId);
        held_.exportEnvironment();
        signer_ = std::make_unique<SignerPkcs11>(HeldToken::modulePath());
    }
    void TearDown() override {
        held_.release();
        signer_.reset();
    }

    // Takes the gate down and lists until a listing goes through: its list,
    // empty when none did before the poll's deadline.
    std::vector<CertificateInfo> releaseAndListAgain() {
        held_.release();
        std::vector<CertificateInfo> listed;
        const bool answered = test::pollUntil(
            [&] {
                listed = signer_->listCertificatesIfFree();
                return !listed.empty();
            },
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
        return answered ? listed : std::vector<CertificateInfo>{};
    }

    // Whether the call throws ReaderNotAnsweringException.
    template <class Call>
    static bool notAnswering(Call call) {
        try {
            call();
        } catch (const ReaderNotAnsweringException&) {
            return true;
        }
        return false;
    }

    static test::TestPki* pki_;
    static SoftHsmToken* token_;
    test::IsolatedHome home_;
    std::string id_;
    HeldToken held_{SoftHsmToken::modulePath()};
    std::unique_ptr<SignerPkcs11> signer_;
};

test::TestPki* ReaderNotAnsweringTest::pki_ = nullptr;
SoftHsmToken* ReaderNotAnsweringTest::token_ = nullptr;

// A driver whose C_Initialize does not answer holds nobody's start: the
// signer is made at once (the agent makes it on the GUI thread) and nobody
// waits out the bound until an operation asks. Operations wait for the
// initialisation as for a call of their own; once it answers, the signer
// says the module is initialised and the next listing goes through. First in
// the file: the token key of the test below keeps its module for the process.
TEST_F(ReaderNotAnsweringTest, AnInitialisationThatDoesNotAnswerHoldsOnlyTheOperationsBehindIt) {
    // Let go, the fixture's signer finalises the module; the next one
    // initialises it again.
    signer_.reset();
    held_.hold();
    {
        LogCapture start;
        signer_ = std::make_unique<SignerPkcs11>(HeldToken::modulePath());
        ASSERT_TRUE(held_.waitUntilHeld());
        EXPECT_EQ(start.count("WARN", kNotAnswering), 0) << "the signer was made after waiting out the bound";
        EXPECT_EQ(start.count("INFO", "SignerPkcs11: module initialised"), 0);
    }

    LogCapture log;
    EXPECT_TRUE(notAnswering([&] { signer_->listCertificates(); }));
    EXPECT_TRUE(notAnswering([&] { signer_->signData({1, 2, 3}, id_, token_->userPin()); }));
    EXPECT_TRUE(signer_->listCertificatesIfFree().empty());
    EXPECT_THAT(held_.heldCalls(), testing::ElementsAre("C_Initialize"));

    const std::vector<CertificateInfo> listed = releaseAndListAgain();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0].id, id_);
    EXPECT_EQ(log.count("WARN", "C_Initialize of " + HeldToken::modulePath() + " " + kNotAnswering), 1);
    EXPECT_EQ(log.count("INFO", "SignerPkcs11: module initialised (" + HeldToken::modulePath() + ")"), 1);
    EXPECT_EQ(log.count("INFO", kAnswersAgain), 1);
    EXPECT_EQ(log.count("ERROR"), 0);
}

// The agent's own card login may wait for a person (a PIN typed on the
// reader's pad), so C_Login has a bound of its own, kPersonCallBound, and not
// the ordinary call's: a login held past it is given up, and its caller is
// answered. The bounds are made short here (the ordinary one longer than any
// test), so that a login bound a thousand times longer fails the wait below.
TEST_F(ReaderNotAnsweringTest, TheCardsLoginIsGivenUpAfterThePersonsBound) {
    struct RealBounds {
        ~RealBounds() {
            Pkcs11Module::setCallBounds(Pkcs11Module::kCallBound, Pkcs11Module::kPersonCallBound);
        }
    } restore;
    Pkcs11Module::setCallBounds(std::chrono::hours(1), std::chrono::seconds(1));
    HeldToken loginOnly(SoftHsmToken::modulePath(), "C_Login");
    loginOnly.exportEnvironment();
    loginOnly.hold();

    LogCapture log;
    std::future<bool> warmUp = std::async(std::launch::async, [this] {
        return notAnswering([&] { signer_->warmUp(id_, token_->userPin()); });
    });
    ASSERT_EQ(warmUp.wait_for(test::kPollDeadline), std::future_status::ready)
        << "the login was not given up";
    EXPECT_TRUE(warmUp.get());
    EXPECT_THAT(loginOnly.heldCalls(), testing::ElementsAre("C_Login"));
    EXPECT_EQ(log.count("WARN", "Pkcs11Module: C_Login of " + HeldToken::modulePath() +
                                    " has not returned within 1 s: the card reader does not answer"),
              1);
    loginOnly.release();
    ASSERT_TRUE(loginOnly.waitUntilReturned());
}

// A driver that refuses its C_Initialize leaves its signer answering empty
// for good, with one ERROR; a signer made once the driver would answer
// initialises the module anew and lists, also after the first signer has
// gone, while the first still answers empty.
TEST_F(ReaderNotAnsweringTest, AFailedInitialisationIsTriedAgainByTheNextSigner) {
    signer_.reset();
    LogCapture log;
    held_.refuse();
    auto refused = std::make_unique<SignerPkcs11>(HeldToken::modulePath());
    EXPECT_TRUE(refused->listCertificates().empty());
    EXPECT_TRUE(refused->signData({1, 2, 3}, id_, token_->userPin()).empty());
    EXPECT_FALSE(refused->warmUp(id_, token_->userPin()));
    EXPECT_TRUE(refused->getCertificateDer(id_).empty());
    EXPECT_TRUE(refused->listCertificatesIfFree().empty());
    // CKR_GENERAL_ERROR
    EXPECT_EQ(log.count("ERROR", "SignerPkcs11: C_Initialize returned 5"), 1);
    EXPECT_EQ(log.stop().size(), 1u);

    held_.release();
    signer_ = std::make_unique<SignerPkcs11>(HeldToken::modulePath());
    ASSERT_EQ(signer_->listCertificates().size(), 1u);
    EXPECT_TRUE(refused->listCertificates().empty());
    refused.reset();
    ASSERT_EQ(signer_->listCertificates().size(), 1u);
    EXPECT_FALSE(signer_->getCertificateDer(id_).empty());
}

// A call that does not return holds only itself: its caller and the one
// queued behind it are answered once it overruns its bound, with one WARN;
// callers after them at once, without a call reaching the driver; work that
// need not be done is not waited for. Once the driver answers (one INFO), the
// next listing goes through.
TEST_F(ReaderNotAnsweringTest, AStuckCallHoldsOnlyItselfUntilTheDriverAnswersAgain) {
    ASSERT_EQ(signer_->listCertificates().size(), 1u);
    LogCapture log;
    held_.hold();
    auto first =
        std::async(std::launch::async, [&] { return notAnswering([&] { signer_->listCertificates(); }); });
    ASSERT_TRUE(held_.waitUntilHeld());
    EXPECT_TRUE(signer_->listCertificatesIfFree().empty());
    auto queued = std::async(std::launch::async, [&] {
        return notAnswering([&] { signer_->signData({1, 2, 3}, id_, token_->userPin()); });
    });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(queued.get());

    EXPECT_TRUE(notAnswering([&] { signer_->warmUp(id_, token_->userPin()); }));
    EXPECT_TRUE(notAnswering([&] { signer_->getCertificateDer(id_); }));
    std::string failure;
    EXPECT_TRUE(notAnswering([&] { Pkcs11TokenKey::read(HeldToken::modulePath(), id_, "", failure); }));
    EXPECT_TRUE(Pkcs11TokenKey::knownNotAnswering(HeldToken::modulePath()));
    EXPECT_TRUE(signer_->listCertificatesIfFree().empty());
    EXPECT_THAT(held_.heldCalls(), testing::ElementsAre("C_GetSlotList"));

    const std::vector<CertificateInfo> listed = releaseAndListAgain();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0].id, id_);
    EXPECT_FALSE(Pkcs11TokenKey::knownNotAnswering(HeldToken::modulePath()));
    EXPECT_EQ(signer_->getCertificateDer(id_).empty(), false);
    EXPECT_EQ(log.count("WARN", kNotAnswering), 1);
    EXPECT_EQ(log.count("WARN", "C_GetSlotList of " + HeldToken::modulePath()), 1);
    EXPECT_EQ(log.count("INFO", kAnswersAgain), 1);
}

// A listing the caller may go without is answered at once, empty, while the
// card reader is busy with another caller's call (a signature held in C_Sign,
// whose bound is two minutes: nobody waits that out here), and lists as ever
// once that call has returned.
TEST_F(ReaderNotAnsweringTest, AListingThatMayBeGoneWithoutIsAnsweredAtOnceWhileTheReaderIsBusy) {
    HeldToken signing(SoftHsmToken::modulePath(), "C_Sign");
    signing.exportEnvironment();
    // The module's initialisation, the call thread's first work, has
    // returned: the reader is free.
    ASSERT_EQ(signer_->listCertificates().size(), 1u);
    const std::vector<CertificateInfo> free = signer_->listCertificatesIfFree();
    ASSERT_EQ(free.size(), 1u);
    EXPECT_EQ(free[0].id, id_);

    LogCapture log;
    signing.hold();
    auto signature = std::async(std::launch::async, [&] {
        return signer_->signData({1, 2, 3}, id_, token_->userPin());
    });
    ASSERT_TRUE(signing.waitUntilHeld());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(signer_->listCertificatesIfFree().empty()) << i;
    }
    // Answered while the call was in flight, and without waiting for its
    // bound: nobody has found the reader not answering.
    EXPECT_EQ(signature.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_FALSE(Pkcs11TokenKey::knownNotAnswering(HeldToken::modulePath()));

    signing.release();
    EXPECT_FALSE(signature.get().empty());
    const std::vector<CertificateInfo> listed = signer_->listCertificatesIfFree();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, id_);
    // The signature's first C_Sign was the one call held.
    EXPECT_THAT(signing.heldCalls(), testing::ElementsAre("C_Sign"));
    EXPECT_EQ(log.count("WARN"), 0);
}

}  // namespace
}  // namespace velk::signing
