// TLS logins with a token key (the token signs in the handshake)
// beside the PKCS#11 signer on the same module. The module and
// SoftHSM's configuration are process-wide: these tests share one token and
// run in their own executable.
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/LoopbackHosts.h"
#include "infrastructure/http/HttpClient.h"
#include "infrastructure/signing/signers/SignerPkcs11.h"
#include "support/DetachedCms.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"

namespace velk::core::infra::http {
namespace {

using signing::Bytes;
using signing::SignerPkcs11;
using test::Reply;
using test::SoftHsmToken;

constexpr const char* kLoginUrl = "https://login.nra.bg/auth/login/qes";
const std::vector<std::uint8_t> kCkaId = {0x3E, 0x90};
constexpr const char* kUserPin = "Pin-Rb5-wuT";
constexpr int kRounds = 16;

class TokenSharingTlsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        hosts_ = new test::LoopbackHosts;
        hosts_->add("login.nra.bg", true).on("GET", "/auth/login/qes", Reply::text(200, "welcome"));
        token_ = new SoftHsmToken("SHARED CARD", kUserPin);
        test::CertificateSpec holder;
        holder.commonName = "Мария Общова";
        token_->addIdentity(hosts_->pki().issue(holder), kCkaId);
    }
    static void TearDownTestSuite() {
        delete token_;
        delete hosts_;
    }
    void SetUp() override {
        ASSERT_FALSE(SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
        (*hosts_)["login.nra.bg"].clearRequests();
    }

    static std::unique_ptr<SignerPkcs11> makeSigner() {
        return std::make_unique<SignerPkcs11>(SoftHsmToken::modulePath());
    }

    // A client of its own each time: a new handshake, with the token key
    // read anew.
    static HttpResponse logIn() {
        HttpClientOptions options;
        options.clientCertId = token_->certificateId(kCkaId);
        options.pkcs11ModulePath = SoftHsmToken::modulePath();
        options.pkcs11Pin = kUserPin;
        return HttpClient::create(std::move(options))->get(kLoginUrl, {});
    }

    bool signs(SignerPkcs11& signer) const {
        const auto parsed =
            test::DetachedCms::parse(signer.signData(data_, token_->certificateId(kCkaId), kUserPin));
        return parsed && parsed->verify(data_, hosts_->pki().trustStore().get());
    }

    const Bytes data_{'t', 'l', 's', 0x01};
    test::IsolatedHome home_;
    static test::LoopbackHosts* hosts_;
    static SoftHsmToken* token_;
};

test::LoopbackHosts* TokenSharingTlsTest::hosts_ = nullptr;
SoftHsmToken* TokenSharingTlsTest::token_ = nullptr;

// First, while the signer alone holds the module: it initialised it, and
// its going must not finalise it under the engine's sessions.
TEST_F(TokenSharingTlsTest, EitherSideFinishingLeavesTheOtherWorking) {
    auto signer = makeSigner();
    ASSERT_TRUE(signs(*signer));
    ASSERT_EQ(logIn().status, 200);
    signer.reset();
    const HttpResponse afterSigner = logIn();
    EXPECT_EQ(afterSigner.status, 200) << afterSigner.error;
    // The clients are gone: their handshakes' end leaves a new signer working.
    EXPECT_TRUE(signs(*makeSigner()));
    EXPECT_EQ((*hosts_)["login.nra.bg"].requests().size(), 2u);
}

TEST_F(TokenSharingTlsTest, LoginsAndSignaturesRunAtOnce) {
    const auto signer = makeSigner();
    std::vector<HttpResponse> logins(kRounds);
    std::vector<bool> signatures(kRounds);
    std::latch start(2);
    std::thread tls([&] {
        start.arrive_and_wait();
        for (HttpResponse& response : logins) {
            response = logIn();
        }
    });
    std::thread signing([&] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            signatures[round] = signs(*signer);
        }
    });
    tls.join();
    signing.join();
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(logins[round].status, 200) << round << ": " << logins[round].error;
        EXPECT_TRUE(signatures[round]) << round;
    }
    const auto seen = (*hosts_)["login.nra.bg"].requests();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRounds));
    for (const auto& request : seen) {
        EXPECT_NE(request.clientCertSubject.find("CN=Мария Общова"), std::string::npos)
            << request.clientCertSubject;
    }
}

}  // namespace
}  // namespace velk::core::infra::http
