// The PKCS#11 module is process-wide and SoftHSM reads its
// configuration once: one token for the executable, its tests in order.
// Besides the fake agency, Debian's `openssl s_server` stands in for the
// portal and its login host where a server refuses the card's certificate.
#include <gtest/gtest.h>

#include "fakes/agency/FakeAgency.h"
#include "infrastructure/portal/LoginFlow.h"
#include "portal/CardLoginAt.h"
#include "support/CommandLinePki.h"
#include "support/LogCapture.h"
#include "support/OpenSslServer.h"
#include "support/SoftHsmToken.h"

namespace velk::core::infra::portal {
namespace {

const std::vector<std::uint8_t> kCkaId = {0x01};
// A certificate that has expired, beside the first.
const std::vector<std::uint8_t> kExpiredCkaId = {0x02};

class LoginFlowPkcs11Test : public testing::Test {
protected:
    static void SetUpTestSuite() {
        hosts_ = new test::LoopbackHosts;
        agency_ = new test::FakeAgency(*hosts_);
        token_ = new test::SoftHsmToken;
        token_->addIdentity(hosts_->pki().issue(), kCkaId);
        pki_ = new test::CommandLinePki;
        pki_->root("serverRoot", "Agency Server Root");
        pki_->server("agency", {"portal.nra.bg", "login.nra.bg"}, "serverRoot");
        pki_->root("root", "User Root");
        pki_->expiredPerson("boris", "Boris Petrov", "root");
        token_->addIdentity(pki_->identity("boris"), kExpiredCkaId);
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete token_;
        delete agency_;
        delete hosts_;
    }

    static bool login(const std::string& pin, std::string& error) {
        test::ScopedEnv module("VELK_PKCS11_MODULE", test::SoftHsmToken::modulePath());
        auto http = http::HttpClient::forPortal(token_->certificateId(kCkaId), pin);
        LoginFlow flow(http.get(), nullptr, token_->certificateId(kCkaId), {});
        const bool ok = flow.run();
        error = flow.error();
        return ok;
    }

    // One login with the key under ckaId to s_server in place of both hosts.
    static bool loginAt(int port, const std::vector<std::uint8_t>& ckaId, std::string& error) {
        return cardLoginAt(port, pki_->certificatePath("serverRoot"), token_->certificateId(ckaId),
                           token_->userPin(), error);
    }

    static test::LoopbackHosts* hosts_;
    static test::FakeAgency* agency_;
    static test::SoftHsmToken* token_;
    static test::CommandLinePki* pki_;
};

test::LoopbackHosts* LoginFlowPkcs11Test::hosts_ = nullptr;
test::FakeAgency* LoginFlowPkcs11Test::agency_ = nullptr;
test::SoftHsmToken* LoginFlowPkcs11Test::token_ = nullptr;
test::CommandLinePki* LoginFlowPkcs11Test::pki_ = nullptr;

// First: once the token accepted a PIN, the agent keeps it logged in.
TEST_F(LoginFlowPkcs11Test, WrongTokenPinIsToldAsTheCardsRefusal) {
    std::string error;
    EXPECT_FALSE(login("0000", error));
    EXPECT_EQ(error, "Грешен PIN код. Смарт картата не го прие.");
    EXPECT_TRUE(agency_->portal().requests().empty());
}

TEST_F(LoginFlowPkcs11Test, TokenKeyLogsIn) {
    std::string error;
    EXPECT_TRUE(login(token_->userPin(), error)) << error;
    const auto qes = agency_->login().requestsTo("/auth/login/qes");
    ASSERT_FALSE(qes.empty());
    EXPECT_FALSE(qes.back().clientCertSubject.empty());
}

// A card whose certificate has expired: the server's certificate_expired
// alert is told as the refusal it is, for the card, in Bulgarian only; the
// WARN line names the alert.
TEST_F(LoginFlowPkcs11Test, AnExpiredCardCertificateIsToldAsRefusedForItsExpiry) {
    const std::string expired =
        "Сървърът на НАП не прие сертификата за КЕП от смарт картата, защото срокът на валидност на "
        "сертификата или на някой от издателите му е изтекъл. Проверете срока на сертификата и при нужда го "
        "подновете.";
    for (const char* protocol : {"-tls1_2", "-tls1_3"}) {
        const test::OpenSslServer server({"-cert", pki_->certificatePath("agency"), "-key",
                                          pki_->keyPath("agency"), "-Verify", "1", "-CAfile",
                                          pki_->certificatePath("root"), "-verify_return_error", protocol});
        ASSERT_NE(server.port(), 0) << protocol << server.output();
        test::LogCapture log;

        std::string error;
        EXPECT_FALSE(loginAt(server.port(), kExpiredCkaId, error)) << protocol;

        EXPECT_EQ(error, expired) << protocol;
        EXPECT_EQ(log.count("WARN", "HttpClient: the server refused the certificate CN=Boris Petrov (" +
                                        token_->certificateId(kExpiredCkaId) +
                                        " on token VELK TEST): TLS alert certificate expired ("),
                  1)
            << protocol;
        EXPECT_EQ(log.count("ERROR", "LoginFlow: entrypoint: "), 1) << protocol;
    }
}

}  // namespace
}  // namespace velk::core::infra::portal
