// A login with a card whose reader's driver stops answering (a stand-in module
// over a SoftHSM2 token, held while the test keeps it so): a card known not to
// answer is never handed a handshake. The module is process-wide: its own
// executable.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/LoopbackHosts.h"
#include "infrastructure/http/HttpClient.h"
#include "support/HeldToken.h"
#include "support/LogCapture.h"
#include "support/PollUntil.h"
#include "support/SoftHsmToken.h"

namespace velk::core::infra::http {
namespace {

using test::Reply;

constexpr const char* kLoginUrl = "https://login.nra.bg/auth/login/qes";
const std::vector<std::uint8_t> kCkaId = {0x3C, 0x02};

// The transfer fails before it starts, and the log says why once; when the
// driver answers again, the next transfer logs in.
TEST(StuckReaderTlsTest, ALoginWithACardWhoseReaderDoesNotAnswerIsRefusedUntilItAnswers) {
    ASSERT_FALSE(test::SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
    test::LoopbackHosts hosts;
    hosts.add("login.nra.bg", true).on("GET", "/auth/login/qes", Reply::text(200, "welcome"));
    test::SoftHsmToken token("STUCK READER", "Pin-Rd4-qwZ");
    token.addIdentity(hosts.pki().issue(), kCkaId);
    test::HeldToken held(test::SoftHsmToken::modulePath());
    held.exportEnvironment();

    HttpClientOptions options;
    options.clientCertId = token.certificateId(kCkaId);
    options.pkcs11ModulePath = test::HeldToken::modulePath();
    options.pkcs11Pin = token.userPin();
    const auto http = HttpClient::create(options);

    test::LogCapture log;
    held.hold();
    for (int transfer = 0; transfer < 2; ++transfer) {
        const HttpResponse response = http->get(kLoginUrl, {});
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(response.keyPinRefusal, KeyPinRefusal::ReaderNotAnswering) << transfer;
    }
    EXPECT_TRUE(hosts["login.nra.bg"].requests().empty());
    EXPECT_EQ(log.count("WARN", "not read: the card reader does not answer"), 1);

    held.release();
    HttpResponse response;
    ASSERT_TRUE(test::pollUntil(
        [&] {
            response = http->get(kLoginUrl, {});
            return response.keyPinRefusal != KeyPinRefusal::ReaderNotAnswering;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }));
    EXPECT_EQ(response.status, 200) << response.error;
    EXPECT_EQ(hosts["login.nra.bg"].requests().size(), 1u);
}

}  // namespace
}  // namespace velk::core::infra::http
