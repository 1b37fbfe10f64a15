// A card that makes RSA-PSS only the token's own way (CKM_RSA_PKCS_PSS over a
// digest, no raw CKM_RSA_X_509 for the agent to pad), logging in to Debian's
// `openssl s_server` at TLS 1.3 and 1.2, to `gnutls-serv` at TLS 1.3 and to
// the JDK's own TLS. SoftHSM reads its configuration once per process: this
// token has an executable of its own.
#include <functional>

#include <gtest/gtest.h>

#include "infrastructure/http/HttpClient.h"
#include "support/CommandLinePki.h"
#include "support/GnuTlsServer.h"
#include "support/JdkTlsServer.h"
#include "support/LogCapture.h"
#include "support/OpenSslServer.h"
#include "support/SoftHsmToken.h"

namespace velk::core::infra::http {
namespace {

constexpr const char* kLoginUrl = "https://login.nra.bg/auth/login/qes";
const std::vector<std::uint8_t> kCkaId = {0x31};

// Each case starts one server, logs in once with the card, and expects status 200 with no "PKCS#1
// v1.5 only" notice logged.
TEST(TokenPssTlsTest, ACardThatPadsRsaPssItselfLogsInAtTls13AndTls12) {
    test::CommandLinePki pki;
    pki.root("serverRoot", "Login Server Root");
    pki.server("login", {"login.nra.bg"}, "serverRoot");
    pki.root("root", "User Root");
    pki.person("dora", "Dora Petrova", "root");
    // SoftHSM 2.6.1 keeps the first entry of a list that starts with "-"
    // enabled: the first is one no signature needs.
    test::SoftHsmToken token("PSS CARD", "Pin-Ps5-zqW", {"slots.mechanisms = -CKM_MD5,CKM_RSA_X_509"});
    // The key and certificate go in under kCkaId, so the login below finds them by that id.
    token.addIdentity(pki.identity("dora"), kCkaId);
    test::ScopedEnv caFile("VELK_TEST_CA_FILE", pki.certificatePath("serverRoot"));
    // Shared s_server arguments. "-Verify 5" demands a client certificate with a chain depth of up
    // to 5. "-CAfile" gives the person's root. "-verify_return_error" makes a failed check end the
    // handshake. Each s_server case adds its own version flag.
    const std::vector<std::string> openssl = {"-cert",
                                              pki.certificatePath("login"),
                                              "-key",
                                              pki.keyPath("login"),
                                              "-Verify",
                                              "5",
                                              "-CAfile",
                                              pki.certificatePath("root"),
                                              "-verify_return_error"};
    // start launches a server and returns its port, plus a getter for its output that is appended
    // to failure messages.
    struct Case {
        const char* name;
        std::function<std::pair<int, std::function<std::string()>>()> start;
        // The scheme s_server saw; empty where the trace is not read.
        const char* scheme;
    };
    // The servers live outside the lambdas because the output getters capture these pointers by
    // reference. That way they read the server that is current when they are called, after start
    // has returned.
    std::unique_ptr<test::OpenSslServer> sServer;
    std::unique_ptr<test::GnuTlsServer> gnutls;
    std::unique_ptr<test::JdkTlsServer> jdk;
    const std::vector<Case> cases = {
        {"s_server, TLS 1.3",
         [&] {
             // This is a copy, so the shared list never builds up the flags of earlier cases.
             auto arguments = openssl;
             arguments.push_back("-tls1_3");
             sServer = std::make_unique<test::OpenSslServer>(arguments);
             return std::make_pair(sServer->port(),
                                   std::function<std::string()>([&] { return sServer->output(); }));
         },
         "rsa_pss_rsae_sha256"},
        {"s_server, TLS 1.2",
         [&] {
             auto arguments = openssl;
             arguments.push_back("-tls1_2");
             sServer = std::make_unique<test::OpenSslServer>(arguments);
             return std::make_pair(sServer->port(),
                                   std::function<std::string()>([&] { return sServer->output(); }));
         },
         "rsa_pss_rsae_sha256"},
        {"gnutls-serv, TLS 1.3",
         [&] {
             // The priority string turns every version off and then enables only TLS 1.3.
             gnutls = std::make_unique<test::GnuTlsServer>(
                 pki.certificatePath("login"), pki.keyPath("login"), pki.certificatePath("root"),
                 std::vector<std::string>{"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"});
             return std::make_pair(gnutls->port(),
                                   std::function<std::string()>([&] { return gnutls->output(); }));
         },
         ""},
        {"JDK",
         [&] {
             jdk = std::make_unique<test::JdkTlsServer>(pki.certificatePath("login"), pki.keyPath("login"),
                                                        pki.certificatePath("root"));
             return std::make_pair(jdk->port(), std::function<std::string()>([&] { return jdk->output(); }));
         },
         ""},
    };
    for (const Case& c : cases) {
        const auto [port, output] = c.start();
        // A port of 0 means the server did not start; the assertion stops the test before any
        // login is tried.
        ASSERT_NE(port, 0) << c.name << output();
        test::ScopedEnv connectTo("VELK_TEST_CONNECT_TO",
                                  "login.nra.bg:443:127.0.0.1:" + std::to_string(port));
        test::LogCapture log;
        HttpClientOptions options;
        options.clientCertId = token.certificateId(kCkaId);
        options.pkcs11ModulePath = test::SoftHsmToken::modulePath();
        options.pkcs11Pin = token.userPin();

        const HttpResponse response = HttpClient::create(options)->get(kLoginUrl, {});

        EXPECT_EQ(response.status, 200) << c.name << ": " << response.errorDetail << output();
        EXPECT_EQ(log.count("INFO", "PKCS#1 v1.5 only"), 0) << c.name;
        // Only the s_server cases carry a scheme, and only they set sServer, so the dereference
        // below is reached only when sServer holds a server.
        if (*c.scheme != '\0') {
            const auto handshakes = sServer->clientHandshakes();
            ASSERT_EQ(handshakes.size(), 1u) << c.name << output();
            EXPECT_EQ(handshakes[0].signatureScheme, c.scheme) << c.name;
        }
        // Resetting all three ends whichever server this case started before the next case begins,
        // and leaves sServer null until an s_server case sets it again.
        sServer.reset();
        gnutls.reset();
        jdk.reset();
    }
}

}  // namespace
}  // namespace velk::core::infra::http
