// Shut-down's end of waits beside a card reader's driver that stops answering
// (a stand-in module over a SoftHSM2 token holds its slot listing while the
// test keeps it so). The end of waits lasts for the process: an executable of
// its own. The driver's call is made to return before the program ends, so no
// driver call outlives it.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"
#include "infrastructure/signing/signers/SignerPkcs11.h"
#include "support/HeldToken.h"
#include "support/LogCapture.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::signing {
namespace {

using test::HeldToken;
using test::LogCapture;
using test::SoftHsmToken;

const Bytes kCkaId = {0xC4, 0x02};

// Whether the call throws ReaderNotAnsweringException.
template <class Call>
bool notAnswering(Call call) {
    try {
        call();
    } catch (const ReaderNotAnsweringException&) {
        return true;
    }
    return false;
}

// Shut-down answers a caller waiting on a driver that does not answer at
// once, and one queued behind it, and every later one, and the signer goes
// without waiting for the driver, which is left as it is.
TEST(ReaderShutDownTest, ShutDownAnswersAWaitingCallerAndLeavesTheDriverAsItIs) {
    ASSERT_FALSE(SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
    const test::IsolatedHome home;
    test::TestPki pki;
    SoftHsmToken token;
    token.addIdentity(pki.issue(), kCkaId);
    const std::string id = token.certificateId(kCkaId);
    // Only the listing's first call is held: refused, it ends the listing's
    // work with the driver.
    HeldToken held(SoftHsmToken::modulePath(), "C_GetSlotList");
    held.exportEnvironment();
    auto signer = std::make_unique<SignerPkcs11>(HeldToken::modulePath());
    ASSERT_EQ(signer->listCertificates().size(), 1u);

    LogCapture log;
    held.hold();
    auto waiting =
        std::async(std::launch::async, [&] { return notAnswering([&] { signer->listCertificates(); }); });
    ASSERT_TRUE(held.waitUntilHeld());
    // Queued behind the listing, or refused on its way: answered either way.
    auto queued = std::async(std::launch::async, [&] {
        return notAnswering([&] { signer->signData({1, 2, 3}, id, token.userPin()); });
    });
    SignerPkcs11::endWaits();
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(queued.get());
    EXPECT_TRUE(notAnswering([&] { signer->warmUp(id, token.userPin()); }));
    EXPECT_TRUE(signer->listCertificatesIfFree().empty());
    signer.reset();
    EXPECT_THAT(held.heldCalls(), testing::ElementsAre("C_GetSlotList"));
    EXPECT_TRUE(held.returnedCalls().empty());
    log.stop();
    // Answered by the end of waits, not by the call's bound (10 s), past
    // which the first caller to look would have said that the reader does
    // not answer.
    EXPECT_EQ(log.count("WARN", "the card reader does not answer"), 0);
    EXPECT_EQ(log.count("INFO", "is left loaded and not finalised"), 1);

    // The held call fails and returns; the listing makes no call after it.
    held.refuse();
    ASSERT_TRUE(held.waitUntilReturned());
    EXPECT_THAT(held.returnedCalls(), testing::ElementsAre("C_GetSlotList"));
}

}  // namespace
}  // namespace velk::signing
