// A card's PIN tries are the person's. Over a SoftHSM2 token, the stand-in
// card keeps a try counter as a card does (three wrong logins in a row block
// it), with its flags reported or, as many cards' drivers do, not. Modules
// are process-wide: these tests run in an executable of their own.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pins/PinLockedException.h"
#include "infrastructure/signing/signers/SignerPkcs11.h"
#include "infrastructure/signing/signers/SigningCancelledException.h"
#include "support/HeldToken.h"
#include "support/LogCapture.h"
#include "support/ScriptedPinPrompt.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::signing {
namespace {

using platform::PinAnswer;
using platform::PinAsk;
using platform::PinTries;
using test::HeldToken;
using test::ScriptedPinPrompt;
using test::SoftHsmToken;

const Bytes kCkaId = {0xCA, 0x3D};
const Bytes kData = {'d', 'e', 'c'};
constexpr const char* kWrong = "0000";

PinAnswer typed(const std::string& pin) {
    return {platform::kStatusOk, pin, false};
}

// withFlags: the card reports its count in C_GetTokenInfo's flags.
class CardTriesTest : public testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { pki_ = new test::TestPki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        CertificatePins::clear();
        token_ = std::make_unique<SoftHsmToken>();
        token_->addIdentity(pki_->issue(), kCkaId);
        id_ = token_->certificateId(kCkaId);
        card_ = std::make_unique<HeldToken>(SoftHsmToken::modulePath());
        card_->countTries(GetParam());
        card_->exportEnvironment();
        signer_ = std::make_unique<SignerPkcs11>(HeldToken::modulePath());
        signer_->listCertificates();
    }
    void TearDown() override {
        signer_.reset();
        CertificatePins::clear();
    }

    // A run that signs: the PIN held for the certificate, else the person's.
    bool signs() { return !signer_->signData(kData, id_, "").empty(); }

    int wrongLogins() const {
        int wrong = 0;
        for (const std::string& pin : card_->logins()) {
            wrong += pin != token_->userPin() ? 1 : 0;
        }
        return wrong;
    }

    static test::TestPki* pki_;
    test::IsolatedHome home_;
    std::unique_ptr<SoftHsmToken> token_;
    std::unique_ptr<HeldToken> card_;
    std::unique_ptr<SignerPkcs11> signer_;
    std::string id_;
};

test::TestPki* CardTriesTest::pki_ = nullptr;

// A page saves a wrong PIN before each of three runs whose PIN dialog the
// person cancels: the card is given the page's PIN once, never again, and
// the person's right PIN then logs it in with tries to spare.
TEST_P(CardTriesTest, APagesWrongPinBeforeEachOfThreeCancelledRunsCostsOneTryAtMost) {
    ScriptedPinPrompt person;
    std::vector<PinAsk> reasons;
    for (int run = 0; run < 3; ++run) {
        CertificatePins::give(id_, kWrong);
        person.clearRequests();
        EXPECT_THROW(signs(), SigningCancelledException) << "run " << run;
        ASSERT_EQ(person.asked(), 1) << "run " << run;
        reasons.push_back(person.requests()[0].reason);
        EXPECT_EQ(person.requests()[0].tries, PinTries::Low) << "run " << run;
    }
    EXPECT_EQ(reasons, (std::vector<PinAsk>{PinAsk::KeptPinRefused, PinAsk::KeptPinWithheld,
                                            PinAsk::KeptPinWithheld}));
    EXPECT_EQ(wrongLogins(), 1);
    EXPECT_FALSE(card_->blocked());

    person.script({typed(token_->userPin())});
    EXPECT_TRUE(signs());
    EXPECT_EQ(card_->wrongInARow(), 0);
    EXPECT_EQ(card_->logins(), (std::vector<std::string>{kWrong, token_->userPin()}));
}

// The person's own typos are theirs to spend: with a page's wrong PIN
// before, the person still has two tries, told how many are left where the
// card says so.
TEST_P(CardTriesTest, ThePersonKeepsTheTriesAPageDidNotSpend) {
    CertificatePins::give(id_, kWrong);
    ScriptedPinPrompt person({typed("1111"), typed(token_->userPin())});
    EXPECT_TRUE(signs());
    EXPECT_EQ(card_->logins(), (std::vector<std::string>{kWrong, "1111", token_->userPin()}));
    EXPECT_FALSE(card_->blocked());
    const std::vector<platform::PinRequest> asked = person.requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].reason, PinAsk::KeptPinRefused);
    EXPECT_EQ(asked[1].reason, PinAsk::TypedPinRefused);
    // Two wrong in a row: the card's flags say the next is its last.
    EXPECT_EQ(asked[1].tries, GetParam() ? PinTries::Final : PinTries::Low);
}

// A page posting a wrong PIN again and again is given to the card once; the
// person is asked each time, and nothing the page does lifts the hold: only
// the person's typed PIN does.
TEST_P(CardTriesTest, APagePostingAgainDoesNotLiftTheHold) {
    ScriptedPinPrompt person;
    for (int post = 0; post < 20; ++post) {
        CertificatePins::give(id_, post % 2 == 0 ? kWrong : token_->userPin());
        EXPECT_THROW(signs(), SigningCancelledException) << "post " << post;
    }
    EXPECT_EQ(wrongLogins(), 1);
    EXPECT_EQ(card_->logins().size(), 1u);
    person.script({typed(token_->userPin())});
    CertificatePins::give(id_, kWrong);
    EXPECT_TRUE(signs());
    // The person's PIN is held from then on and serves the next run at once.
    person.script({});
    person.clearRequests();
    EXPECT_TRUE(signs());
    EXPECT_EQ(person.asked(), 0);
    EXPECT_EQ(wrongLogins(), 1);
}

// A blocked card is told as blocked, and nobody is asked for its PIN where
// the card says so before any login.
TEST_P(CardTriesTest, ABlockedCardIsToldAsBlocked) {
    ScriptedPinPrompt person({typed("1111"), typed("2222"), typed("3333")});
    test::LogCapture log;
    EXPECT_THROW(signs(), PinLockedException);
    EXPECT_TRUE(card_->blocked());
    EXPECT_EQ(person.asked(), 3);

    person.script({typed(token_->userPin())});
    person.clearRequests();
    CertificatePins::give(id_, token_->userPin());
    try {
        signs();
        ADD_FAILURE() << "a blocked card signed";
    } catch (const PinLockedException& e) {
        EXPECT_NE(std::string(e.what()).find("PUK"), std::string::npos) << e.what();
    }
    // Known blocked, by its flags or by its last answer: nothing asked,
    // nothing presented.
    EXPECT_EQ(person.asked(), 0);
    EXPECT_EQ(card_->logins().size(), 3u);
    EXPECT_GE(log.count("WARN", "PIN is"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cards, CardTriesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ReportingItsTries" : "ReportingNothing";
                         });

}  // namespace
}  // namespace velk::signing
