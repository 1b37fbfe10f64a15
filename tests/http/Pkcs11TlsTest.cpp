// The PKCS#11 module is process-wide, and SoftHSM reads its configuration
// once: these tests share one token and run in their own executable.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "fakes/LoopbackHosts.h"
#include "infrastructure/http/HttpClient.h"
#include "support/LogCapture.h"
#include "support/SoftHsmToken.h"

namespace velk::core::infra::http {
namespace {

using test::Reply;

constexpr const char* kLoginUrl = "https://login.nra.bg/auth/login/qes";
const std::vector<std::uint8_t> kCkaId = {0x0A, 0x1B};
// PINs of a shape nothing else in the log takes by chance: it holds ports,
// slots and pointers, never dashes and letters past "f".
constexpr const char* kUserPin = "Pin-Hn6-tsB";
constexpr const char* kWrongPin = "Pin-Wv3-yjR";

class Pkcs11TlsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        hosts_ = new test::LoopbackHosts;
        hosts_->add("login.nra.bg", true).on("GET", "/auth/login/qes", Reply::text(200, "welcome"));
        token_ = new test::SoftHsmToken("VELK TEST", kUserPin);
        test::CertificateSpec certSpec;
        certSpec.commonName = "Петър Токенов";
        token_->addIdentity(hosts_->pki().issue(certSpec), kCkaId);
    }
    static void TearDownTestSuite() {
        delete token_;
        delete hosts_;
    }
    void SetUp() override { (*hosts_)["login.nra.bg"].clearRequests(); }

    static std::unique_ptr<HttpClient> client(const std::string& id, const std::string& pin) {
        HttpClientOptions options;
        options.clientCertId = id;
        options.pkcs11ModulePath = test::SoftHsmToken::modulePath();
        options.pkcs11Pin = pin;
        return HttpClient::create(std::move(options));
    }

    static test::LoopbackHosts* hosts_;
    static test::SoftHsmToken* token_;
};

test::LoopbackHosts* Pkcs11TlsTest::hosts_ = nullptr;
test::SoftHsmToken* Pkcs11TlsTest::token_ = nullptr;

// The token is asked once; the client never presents the refused PIN again,
// and the log names the key by its certificate.
TEST_F(Pkcs11TlsTest, WrongPinFailsAsTheTokensRefusalAndIsNotTriedAgain) {
    test::LogCapture log;
    auto http = client(token_->certificateId(kCkaId), kWrongPin);
    for (int transfer = 0; transfer < 2; ++transfer) {
        const HttpResponse response = http->get(kLoginUrl, {});
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(response.error, curl_easy_strerror(CURLE_SSL_CERTPROBLEM));
        EXPECT_EQ(response.keyPinRefusal, KeyPinRefusal::WrongPin);
    }
    EXPECT_TRUE((*hosts_)["login.nra.bg"].requests().empty());
    EXPECT_EQ(log.count("WARN", "HttpClient: the token refused the PIN of CN=Петър Токенов"), 1);
    EXPECT_EQ(log.count("WARN", "(" + token_->certificateId(kCkaId) + " on token VELK TEST): wrong PIN"), 1);
    EXPECT_EQ(log.count("INFO", "HttpClient: PKCS#11 module = " + test::SoftHsmToken::modulePath()), 1);
    EXPECT_EQ(log.count("INFO", "HttpClient: token key " + token_->certificateId(kCkaId) +
                                    " [signs through the agent's PKCS#11 module, logged in by the agent]"),
              1);
    for (const std::string& line : log.stop()) {
        EXPECT_EQ(line.find(kWrongPin), std::string::npos) << line;
    }
}

TEST_F(Pkcs11TlsTest, TokenKeyPassesTheHandshake) {
    test::LogCapture log;
    const HttpResponse response =
        client(token_->certificateId(kCkaId), token_->userPin())->get(kLoginUrl, {});
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200);
    const auto seen = (*hosts_)["login.nra.bg"].requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].clientCertSubject.find("CN=Петър Токенов"), std::string::npos)
        << seen[0].clientCertSubject;
    for (const std::string& line : log.stop()) {
        EXPECT_EQ(line.find(token_->userPin()), std::string::npos) << line;
    }
}

// After a handshake the token stays logged in for the process. A wrong PIN
// given then is still judged by the token and told as its refusal, before
// any handshake. The card has lost a try: the right PIN given afterwards,
// which nobody typed, is not presented to it.
TEST_F(Pkcs11TlsTest, AWrongPinIsRefusedWhileTheTokenIsLoggedIn) {
    ASSERT_EQ(client(token_->certificateId(kCkaId), token_->userPin())->get(kLoginUrl, {}).status, 200);
    (*hosts_)["login.nra.bg"].clearRequests();
    test::LogCapture log;
    const HttpResponse wrong = client(token_->certificateId(kCkaId), kWrongPin)->get(kLoginUrl, {});
    EXPECT_EQ(wrong.status, 0);
    EXPECT_EQ(wrong.keyPinRefusal, KeyPinRefusal::WrongPin);
    EXPECT_TRUE((*hosts_)["login.nra.bg"].requests().empty());
    EXPECT_EQ(log.count("WARN", "HttpClient: the token refused the PIN of CN=Петър Токенов"), 1);
    const HttpResponse right = client(token_->certificateId(kCkaId), token_->userPin())->get(kLoginUrl, {});
    EXPECT_EQ(right.status, 0);
    EXPECT_EQ(right.keyPinRefusal, KeyPinRefusal::PinNeeded);
    EXPECT_TRUE((*hosts_)["login.nra.bg"].requests().empty());
}

TEST_F(Pkcs11TlsTest, UriNamesTheKeyUnchanged) {
    const std::string uri = "pkcs11:token=" + token_->label() + ";id=%0A%1B";
    test::LogCapture log;
    const HttpResponse response = client(uri, token_->userPin())->get(kLoginUrl, {});
    EXPECT_EQ(response.status, 200) << response.error;
    EXPECT_EQ(log.count("INFO", "HttpClient: token key " + uri +
                                    " [signs through the agent's PKCS#11 module, logged in by the agent]"),
              1);
}

// A client whose module cannot be loaded hands the server nothing, and one
// on the real module beside it still logs in.
TEST_F(Pkcs11TlsTest, AModuleThatCannotBeLoadedSendsNothing) {
    HttpClientOptions other;
    other.clientCertId = token_->certificateId(kCkaId);
    other.pkcs11ModulePath = "/nonexistent/other-pkcs11.so";
    test::LogCapture log;
    const HttpResponse response = HttpClient::create(other)->get(kLoginUrl, {});
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE((*hosts_)["login.nra.bg"].requests().empty());
    EXPECT_EQ(log.count("WARN", "cannot load the PKCS#11 module /nonexistent/other-pkcs11.so"), 1);
    EXPECT_EQ(client(token_->certificateId(kCkaId), token_->userPin())->get(kLoginUrl, {}).status, 200);
}

}  // namespace
}  // namespace velk::core::infra::http
