// Logins with a card that is pulled out of its reader and put back, and with
// a reader that stops answering the handshake's signature (a stand-in module
// over a SoftHSM2 token). The PKCS#11 module and SoftHSM's configuration are
// process-wide: its own executable.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/LoopbackHosts.h"
#include "infrastructure/http/HttpClient.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pkcs11/Pkcs11Module.h"
#include "support/HeldToken.h"
#include "support/LogCapture.h"
#include "support/PollUntil.h"
#include "support/SoftHsmToken.h"

namespace velk::core::infra::http {
namespace {

using test::Reply;

constexpr const char* kLoginUrl = "https://login.nra.bg/auth/login/qes";
const std::vector<std::uint8_t> kCkaId = {0x4B, 0x07};
constexpr const char* kPin = "Pin-Cr8-vwT";

// One client, its card's PIN held as the agent keeps it; each login a new
// handshake.
class CardInReaderTlsTest : public testing::Test {
protected:
    explicit CardInReaderTlsTest(const std::string& heldCalls = "")
        : held_(test::SoftHsmToken::modulePath(), heldCalls) {}

    void SetUp() override {
        ASSERT_FALSE(test::SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
        hosts_.add("login.nra.bg", true).on("GET", "/auth/login/qes", Reply::text(200, "welcome"));
        identity_ = hosts_.pki().issue();
        token_.addIdentity(identity_, kCkaId);
        held_.exportEnvironment();
        signing::CertificatePins::give(token_.certificateId(kCkaId), kPin);
        HttpClientOptions options;
        options.clientCertId = token_.certificateId(kCkaId);
        options.pkcs11ModulePath = test::HeldToken::modulePath();
        http_ = HttpClient::create(options);
    }
    void TearDown() override {
        signing::CertificatePins::clear();
        signing::Pkcs11Module::setCallBounds(signing::Pkcs11Module::kCallBound,
                                             signing::Pkcs11Module::kPersonCallBound);
    }

    HttpResponse login() { return http_->getFresh(kLoginUrl, {}); }
    std::size_t served() { return hosts_["login.nra.bg"].requests().size(); }

    test::LoopbackHosts hosts_;
    test::SoftHsmToken token_{"CARD IN READER", kPin};
    test::TestIdentity identity_;
    test::HeldToken held_;
    std::unique_ptr<HttpClient> http_;
};

// While out, no handshake is tried and the card's absence is told; put back,
// the card logs in again with the PIN held, its old login gone with the pull.
TEST_F(CardInReaderTlsTest, ACardPutBackLogsInAgainAndOneOutIsToldSo) {
    ASSERT_EQ(login().status, 200);
    ASSERT_EQ(held_.logins().size(), 1u);
    for (int round = 0; round < 2; ++round) {
        test::LogCapture log;
        held_.pullCard(token_.slotId());
        for (int transfer = 0; transfer < 2; ++transfer) {
            const HttpResponse out = login();
            EXPECT_EQ(out.status, 0) << round;
            EXPECT_EQ(out.keyPinRefusal, KeyPinRefusal::CardNotInReader) << round;
        }

        held_.putCardBack();
        const HttpResponse back = login();
        EXPECT_EQ(back.status, 200) << round << ": " << back.errorDetail;
        EXPECT_EQ(log.count("WARN", "is not in a reader"), 1) << round;
        EXPECT_EQ(log.count("INFO", "is in a reader again"), 1) << round;
        EXPECT_EQ(served(), 2u + round) << round;
        EXPECT_EQ(held_.logins(), std::vector<std::string>(2 + round, kPin)) << round;
    }
}

// A card that comes back under another slot id (as real readers may number
// it) is found by its certificate; another person's card whose key has the
// same CKA_ID is never taken for it.
TEST_F(CardInReaderTlsTest, ACardIsFoundAgainByItsCertificateInAnotherSlot) {
    // The same card again, as a second token beside it, and another
    // person's card whose key has the same id; made before the module's
    // first use, which lists no card made after it.
    const test::TestIdentity other = hosts_.pki().issue();
    test::SoftHsmToken sameCard(token_, "SAME CARD", kPin);
    sameCard.addIdentity(identity_, kCkaId);
    test::SoftHsmToken otherCard(token_, "OTHER CARD", kPin);
    otherCard.addIdentity(other, kCkaId);
    ASSERT_EQ(login().status, 200);

    held_.pullCard(token_.slotId());
    test::LogCapture log;
    const HttpResponse moved = login();
    EXPECT_EQ(moved.status, 200) << moved.errorDetail;
    EXPECT_EQ(log.count("INFO", "is now in slot " + std::to_string(sameCard.slotId())), 1);
    ASSERT_EQ(hosts_["login.nra.bg"].requests().size(), 2u);
    EXPECT_EQ(hosts_["login.nra.bg"].requests()[1].clientCertSubject,
              hosts_["login.nra.bg"].requests()[0].clientCertSubject);
    EXPECT_EQ(login().status, 200) << "the card was not kept where it was found";

    held_.pullCard(sameCard.slotId());
    const HttpResponse out = login();
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.keyPinRefusal, KeyPinRefusal::CardNotInReader);
    EXPECT_EQ(served(), 3u);
}

class HeldSignatureTlsTest : public CardInReaderTlsTest {
protected:
    HeldSignatureTlsTest() : CardInReaderTlsTest("C_Sign") {}
};

// The handshake's signature waits on the module's call thread, within the
// bound of a signature (shortened here, for the held signature only, which
// cannot return before the test lets it): past it the login is answered, and
// the reader is told as not answering until the signature returns.
TEST_F(HeldSignatureTlsTest, ASignatureTheReaderHoldsIsAnsweredAtItsBound) {
    ASSERT_EQ(login().status, 200);
    signing::Pkcs11Module::setCallBounds(signing::Pkcs11Module::kCallBound, std::chrono::seconds(3));
    held_.hold();

    const HttpResponse held = login();
    // The signatures that follow are the token's own: their real bound.
    signing::Pkcs11Module::setCallBounds(signing::Pkcs11Module::kCallBound,
                                         signing::Pkcs11Module::kPersonCallBound);

    EXPECT_EQ(held.status, 0);
    EXPECT_EQ(held.keyProblem, ClientKeyProblem::ReaderNotAnswering);
    EXPECT_EQ(held_.heldCalls(), std::vector<std::string>{"C_Sign"});
    EXPECT_EQ(login().keyPinRefusal, KeyPinRefusal::ReaderNotAnswering);
    EXPECT_EQ(served(), 1u);

    held_.release();
    ASSERT_TRUE(held_.waitUntilReturned());
    HttpResponse again;
    ASSERT_TRUE(test::pollUntil(
        [&] {
            again = login();
            return again.keyPinRefusal != KeyPinRefusal::ReaderNotAnswering;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }));
    EXPECT_EQ(again.status, 200) << again.errorDetail;
}

}  // namespace
}  // namespace velk::core::infra::http
