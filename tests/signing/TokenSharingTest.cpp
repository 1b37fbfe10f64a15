// The signer and the TLS client's token key on one PKCS#11 module at once.
// Once read through, the token key keeps the module initialised for the
// process, and SoftHSM reads its configuration only when initialised: these
// tests share one token and run in their own executable.
#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pkcs11/Pkcs11TokenKey.h"
#include "infrastructure/signing/signers/SignerPkcs11.h"
#include "support/DetachedCms.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::signing {
namespace {

using test::SoftHsmToken;

const Bytes kCkaId = {0x5C, 0x01};
constexpr const char* kUserPin = "Pin-Qm4-rtZ";
constexpr const char* kWrongPin = "Pin-Xk7-vnP";
constexpr int kRounds = 40;

class TokenSharingTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = new test::TestPki;
        user_ = new test::TestIdentity(pki_->issue());
        token_ = new SoftHsmToken("SHARED CARD", kUserPin);
        token_->addIdentity(*user_, kCkaId);
    }
    static void TearDownTestSuite() {
        delete token_;
        delete user_;
        delete pki_;
    }

    bool verifies(const Bytes& cms) const {
        const auto parsed = test::DetachedCms::parse(cms);
        return parsed && parsed->verify(data_, pki_->trustStore().get());
    }

    // The two sides, each its own rounds on its own thread, started together.
    static void runTogether(const std::function<void(int)>& one, const std::function<void(int)>& other) {
        std::latch start(2);
        const auto side = [&start](const std::function<void(int)>& work) {
            return std::thread([&start, &work] {
                start.arrive_and_wait();
                for (int round = 0; round < kRounds; ++round) {
                    work(round);
                }
            });
        };
        std::thread a = side(one);
        std::thread b = side(other);
        a.join();
        b.join();
    }

    const Bytes data_{'s', 'h', 0x00, 0xFE};
    test::IsolatedHome home_;
    static test::TestPki* pki_;
    static test::TestIdentity* user_;
    static SoftHsmToken* token_;
};

test::TestPki* TokenSharingTest::pki_ = nullptr;
test::TestIdentity* TokenSharingTest::user_ = nullptr;
SoftHsmToken* TokenSharingTest::token_ = nullptr;

// A token's login holds for all the process's sessions: were the two sides'
// sessions open at once, a PIN would be let through by the other side's
// login (the token answers "already logged in" without checking it). Each
// side gets the token's own verdict on its PIN, every round.
TEST_F(TokenSharingTest, EachSidesPinIsTakenByTheTokenWhileTheOtherWorks) {
    const std::string module = SoftHsmToken::modulePath();
    const std::string id = token_->certificateId(kCkaId);
    SignerPkcs11 signer(module);
    int tokenKeyVerdictsRight = 0;
    int signerVerdictsRight = 0;
    runTogether(
        [&](int) {
            std::string failure;
            const auto facts = Pkcs11TokenKey::read(module, id, kUserPin, failure);
            ASSERT_TRUE(facts) << failure;
            tokenKeyVerdictsRight +=
                facts->pin == TokenKeyFacts::Pin::Accepted && facts->certificate == user_->der() ? 1 : 0;
        },
        [&](int) { signerVerdictsRight += verifies(signer.signData(data_, id, kUserPin)) ? 1 : 0; });
    EXPECT_EQ(tokenKeyVerdictsRight, kRounds);
    EXPECT_EQ(signerVerdictsRight, kRounds);
}

// Both sides given a wrong PIN at once, round after round: the token judges
// it once; from then on neither side presents a PIN nobody typed, so the
// card loses one try, not eighty. (Last: the token's refusal lasts for the
// process.)
TEST_F(TokenSharingTest, AWrongPinGivenOnBothSidesAtOnceIsRefusedByTheTokenOnce) {
    const std::string module = SoftHsmToken::modulePath();
    const std::string id = token_->certificateId(kCkaId);
    SignerPkcs11 signer(module);
    // Both sides count.
    std::atomic<int> refused{0};
    std::atomic<int> taken{0};
    runTogether(
        [&](int) {
            std::string failure;
            const auto facts = Pkcs11TokenKey::read(module, id, kWrongPin, failure);
            ASSERT_TRUE(facts) << failure;
            refused += facts->pin == TokenKeyFacts::Pin::Incorrect ? 1 : 0;
            taken += facts->pin == TokenKeyFacts::Pin::Accepted ? 1 : 0;
        },
        [&](int) {
            try {
                taken += signer.warmUp(id, kWrongPin) ? 1 : 0;
            } catch (const InvalidPinException&) {
                ++refused;
            }
        });
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(taken.load(), 0);
}

}  // namespace
}  // namespace velk::signing
