// A card issued under an intermediate CA, logging in to a server that trusts
// only the root (Debian's `openssl s_server`, tracing each handshake). The
// pkcs11 engine and SoftHSM's configuration are process-wide: this token has
// an executable of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/http/HttpClient.h"
#include "support/CommandLinePki.h"
#include "support/LogCapture.h"
#include "support/OpenSslServer.h"
#include "support/SoftHsmToken.h"

namespace velk::core::infra::http {
namespace {

using testing::ElementsAre;

constexpr const char* kLoginUrl = "https://login.nra.bg/auth/login/qes";
const std::vector<std::uint8_t> kCkaId = {0x45};

class TokenChainTlsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = new test::CommandLinePki;
        pki_->root("serverRoot", "Login Server Root");
        pki_->server("login", {"login.nra.bg"}, "serverRoot");
        pki_->root("root", "User Root");
        pki_->ca("userCa", "User CA", "root");
        pki_->person("alice", "Alice Ivanova", "userCa");
        pki_->root("otherRoot", "Other Root");
        pki_->person("carol", "Carol Georgieva", "otherRoot");
        // The card holds its CA certificates as objects of their own, and a
        // certificate someone else left on it.
        token_ = new test::SoftHsmToken("CHAIN CARD", "Pin-Tk8-qzW");
        token_->addIdentity(pki_->identity("alice"), kCkaId);
        token_->addCertificateObjects({{pki_->identity("carol").der(), {0x46}},
                                       {pki_->identity("userCa").der(), {0x47}},
                                       {pki_->identity("root").der(), {0x48}},
                                       {pki_->identity("otherRoot").der(), {0x49}}});
    }
    static void TearDownTestSuite() {
        delete token_;
        delete pki_;
    }

    static test::CommandLinePki* pki_;
    static test::SoftHsmToken* token_;
};

test::CommandLinePki* TokenChainTlsTest::pki_ = nullptr;
test::SoftHsmToken* TokenChainTlsTest::token_ = nullptr;

TEST_F(TokenChainTlsTest, CardUnderAnIntermediateSendsTheIssuersItHolds) {
    test::OpenSslServer server({"-cert", pki_->certificatePath("login"), "-key", pki_->keyPath("login"),
                                "-Verify", "5", "-CAfile", pki_->certificatePath("root"),
                                "-verify_return_error"});
    ASSERT_NE(server.port(), 0) << server.output();
    test::ScopedEnv connectTo("VELK_TEST_CONNECT_TO",
                              "login.nra.bg:443:127.0.0.1:" + std::to_string(server.port()));
    test::ScopedEnv caFile("VELK_TEST_CA_FILE", pki_->certificatePath("serverRoot"));
    test::LogCapture log;

    HttpClientOptions options;
    options.clientCertId = token_->certificateId(kCkaId);
    options.pkcs11ModulePath = test::SoftHsmToken::modulePath();
    options.pkcs11Pin = token_->userPin();
    const HttpResponse response = HttpClient::create(options)->get(kLoginUrl, {});

    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200) << server.output();
    const auto handshakes = server.clientHandshakes();
    ASSERT_EQ(handshakes.size(), 1u) << server.output();
    EXPECT_THAT(handshakes[0].certificateSubjects,
                ElementsAre("CN = Alice Ivanova", "CN = User CA", "CN = User Root"));
    // TLS 1.3 with a token that makes RSA-PSS: nothing is limited.
    EXPECT_EQ(handshakes[0].signatureScheme, "rsa_pss_rsae_sha256");
    EXPECT_EQ(log.count("INFO", "PKCS#1 v1.5 only"), 0);
    for (const std::string& line : log.stop()) {
        EXPECT_EQ(line.find(token_->userPin()), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace velk::core::infra::http
