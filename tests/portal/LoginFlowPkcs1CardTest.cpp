// A card that signs with RSA PKCS#1 v1.5 only (no CKM_RSA_PKCS_PSS, no
// CKM_RSA_X_509), logging in to Debian's `openssl s_server` in place of the
// portal and its login host, at TLS 1.2 and at TLS 1.3 only, and to GnuTLS's
// `gnutls-serv` at TLS 1.3 only. SoftHSM reads its configuration once per
// process and the PKCS#11 module is process-wide: this token has an
// executable of its own.
#include <gtest/gtest.h>

#include <functional>

#include "infrastructure/portal/LoginFlow.h"
#include "portal/CardLoginAt.h"
#include "support/CommandLinePki.h"
#include "support/GnuTlsServer.h"
#include "support/LogCapture.h"
#include "support/OpenSslServer.h"
#include "support/SoftHsmToken.h"

namespace velk::core::infra::portal {
namespace {

const std::vector<std::uint8_t> kCkaId = {0x21};
const std::string kTls13Only =
    "Смарт картата не може да подпише така, както изисква сървърът: картата подписва само с RSA PKCS#1 v1.5, "
    "а "
    "сървърът приема само TLS 1.3, който изисква подпис RSA-PSS. (Оригинално: SSL connect error)";

class LoginFlowPkcs1CardTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = new test::CommandLinePki;
        pki_->root("serverRoot", "Agency Server Root");
        pki_->server("agency", {"portal.nra.bg", "login.nra.bg"}, "serverRoot");
        pki_->root("root", "User Root");
        pki_->person("alice", "Alice Ivanova", "root");
        // SoftHSM 2.6.1 keeps the first entry of a list that starts with "-"
        // enabled: the first is one no signature needs.
        token_ = new test::SoftHsmToken("PKCS1 CARD", "Pin-Pk3-vyR",
                                        {"slots.mechanisms = -CKM_MD5,CKM_RSA_PKCS_PSS,CKM_RSA_X_509"});
        token_->addIdentity(pki_->identity("alice"), kCkaId);
    }
    static void TearDownTestSuite() {
        delete token_;
        delete pki_;
    }

    // The portal and the login host both answered by one s_server with
    // these protocol options, requiring the card's certificate.
    static std::unique_ptr<test::OpenSslServer> agency(const std::vector<std::string>& protocol,
                                                       const std::string& trusted = "root") {
        std::vector<std::string> arguments = {"-cert",
                                              pki_->certificatePath("agency"),
                                              "-key",
                                              pki_->keyPath("agency"),
                                              "-Verify",
                                              "5",
                                              "-CAfile",
                                              pki_->certificatePath(trusted),
                                              "-verify_return_error"};
        arguments.insert(arguments.end(), protocol.begin(), protocol.end());
        return std::make_unique<test::OpenSslServer>(arguments);
    }

    // One login as the portal session makes it to both hosts at a port;
    // error() when it failed.
    static bool login(const test::OpenSslServer& server, std::string& error) {
        return login(server.port(), error);
    }
    static bool login(int at, std::string& error) {
        return cardLoginAt(at, pki_->certificatePath("serverRoot"), token_->certificateId(kCkaId),
                           token_->userPin(), error);
    }

    static test::CommandLinePki* pki_;
    static test::SoftHsmToken* token_;
};

test::CommandLinePki* LoginFlowPkcs1CardTest::pki_ = nullptr;
test::SoftHsmToken* LoginFlowPkcs1CardTest::token_ = nullptr;

TEST_F(LoginFlowPkcs1CardTest, AtTls12TheCardSignsWithPkcs1AndLogsIn) {
    const auto server = agency({"-tls1_2"});
    ASSERT_NE(server->port(), 0) << server->output();
    test::LogCapture log;

    std::string error;
    EXPECT_TRUE(login(*server, error)) << error << "\n" << server->output();

    // The entry point, the certificate login and the probe; a handshake
    // that resumes an earlier TLS session of its host signs nothing.
    const auto handshakes = server->clientHandshakes();
    ASSERT_EQ(handshakes.size(), 3u) << server->output();
    EXPECT_EQ(handshakes[0].signatureScheme, "rsa_pkcs1_sha256") << server->output();
    for (const auto& handshake : handshakes) {
        EXPECT_TRUE(handshake.signatureScheme.empty() || handshake.signatureScheme == "rsa_pkcs1_sha256")
            << handshake.signatureScheme;
    }
    EXPECT_EQ(log.count("INFO", "HttpClient: CN=Alice Ivanova (" + token_->certificateId(kCkaId) +
                                    " on token PKCS1 CARD) signs with RSA PKCS#1 v1.5 only"),
              1);
}

TEST_F(LoginFlowPkcs1CardTest, AServerThatSpeaksOnlyTls13IsToldInBulgarian) {
    const auto server = agency({"-tls1_3"});
    ASSERT_NE(server->port(), 0) << server->output();
    test::LogCapture log;

    std::string error;
    EXPECT_FALSE(login(*server, error));

    EXPECT_EQ(error, kTls13Only);
    EXPECT_EQ(log.count("WARN", "HttpClient: CN=Alice Ivanova (" + token_->certificateId(kCkaId) +
                                    " on token PKCS1 CARD) cannot sign as the server asks"),
              1);
    EXPECT_EQ(log.count("ERROR", "LoginFlow: entrypoint: SSL connect error"), 1);
}

// A server that does not trust the card's CA refuses its certificate after
// the card has signed: the words name the card and that the server knows no
// issuer of it, the log line the server's alert.
TEST_F(LoginFlowPkcs1CardTest, ACardTheServerRefusesIsToldWithTheAlertLogged) {
    const auto server = agency({"-tls1_2"}, "serverRoot");
    ASSERT_NE(server->port(), 0) << server->output();
    test::LogCapture log;

    std::string error;
    EXPECT_FALSE(login(*server, error));

    EXPECT_EQ(
        error,
        "Сървърът на НАП не прие сертификата за КЕП от смарт картата, защото не познава издателя му. "
        "Проверете дали сертификатът на картата е валиден квалифициран сертификат за електронен подпис.");
    EXPECT_EQ(log.count("WARN", "HttpClient: the server refused the certificate CN=Alice Ivanova (" +
                                    token_->certificateId(kCkaId) +
                                    " on token PKCS1 CARD): TLS alert unknown CA ("),
              1);
    for (const std::string& line : log.stop()) {
        EXPECT_EQ(line.find(token_->userPin()), std::string::npos) << line;
    }
}

// Servers that ask the card for a signature it cannot make: a TLS 1.2 one
// that takes only RSA-PSS (the card then sends no certificate), and GnuTLS
// at TLS 1.3 only, which answers the card's TLS 1.2 hello with
// handshake_failure where OpenSSL says protocol_version. The person is told
// that the card cannot sign as the server asks, never that the server
// refused it.
TEST_F(LoginFlowPkcs1CardTest, ServersAskingASignatureTheCardCannotMakeAreToldSo) {
    const std::string card =
        "HttpClient: CN=Alice Ivanova (" + token_->certificateId(kCkaId) + " on token PKCS1 CARD)";
    struct Case {
        const char* name;
        std::function<int()> start;  // the port
        std::string error;
        std::string warned;
        // libcurl's own words for the failure.
        std::string libraryText;
    };
    std::unique_ptr<test::OpenSslServer> openssl;
    std::unique_ptr<test::GnuTlsServer> gnutls;
    const std::vector<Case> cases = {
        {"TLS 1.2, RSA-PSS only",
         [&] {
             openssl = agency({"-tls1_2", "-client_sigalgs", "RSA-PSS+SHA256:RSA-PSS+SHA384"});
             return openssl->port();
         },
         "Смарт картата не може да подпише така, както изисква сървърът на НАП: сървърът не приема нито един "
         "от "
         "начините на подпис, които картата поддържа.",
         card + " cannot sign as the server asks: none of the signature schemes the server takes "
                "(rsa_pss_rsae_sha256, rsa_pss_rsae_sha384) is one its key makes, so no certificate was sent",
         "alert handshake failure"},
        {"GnuTLS, TLS 1.3 only",
         [&] {
             gnutls = std::make_unique<test::GnuTlsServer>(
                 pki_->certificatePath("agency"), pki_->keyPath("agency"), pki_->certificatePath("root"),
                 std::vector<std::string>{"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"});
             return gnutls->port();
         },
         kTls13Only, card + " cannot sign as the server asks: its token signs with RSA PKCS#1 v1.5 only",
         "alert handshake failure"},
    };
    for (const Case& c : cases) {
        const int port = c.start();
        ASSERT_NE(port, 0) << c.name << (openssl ? openssl->output() : "")
                           << (gnutls ? gnutls->output() : "");
        test::LogCapture log;

        std::string error;
        EXPECT_FALSE(login(port, error)) << c.name;

        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(log.count("WARN", c.warned), 1) << c.name;
        EXPECT_EQ(log.count("WARN", "refused the certificate"), 0) << c.name;
        // The login's ERROR line keeps libcurl's own words.
        EXPECT_EQ(log.count("ERROR", c.libraryText), 1) << c.name;
        if (openssl) {
            const auto handshakes = openssl->clientHandshakes();
            ASSERT_FALSE(handshakes.empty()) << c.name;
            EXPECT_TRUE(handshakes[0].certificateSubjects.empty()) << c.name;
        }
        openssl.reset();
        gnutls.reset();
    }
}

}  // namespace
}  // namespace velk::core::infra::portal
