// A card with an elliptic-curve key (P-256), logging in to Debian's
// `openssl s_server` at TLS 1.3 and 1.2: the token signs with CKM_ECDSA, and
// the agent hands OpenSSL its r and s as DER. SoftHSM reads its
// configuration once per process: this token has an executable of its own.
#include <cstdlib>

#include <gtest/gtest.h>

#include "infrastructure/http/HttpClient.h"
#include "support/CommandLinePki.h"
#include "support/OpenSslServer.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"

namespace velk::core::infra::http {
namespace {

constexpr const char* kLoginUrl = "https://login.nra.bg/auth/login/qes";
const std::vector<std::uint8_t> kCkaId = {0x32};

// The key and the certificate written to the token as a person's middleware
// would, by OpenSC's pkcs11-tool.
int writeToToken(const test::SoftHsmToken& token, const test::CommandLinePki& pki, const std::string& name,
                 const test::TempDir& dir) {
    const std::string key = dir.sub("key.der");
    const std::string certificate = dir.sub("certificate.der");
    const std::string tool = "pkcs11-tool --module " + test::SoftHsmToken::modulePath() + " --slot " +
                             std::to_string(token.slotId()) + " --login --pin " + token.userPin() +
                             " --id 32";
    const std::string commands =
        "openssl pkcs8 -topk8 -nocrypt -in " + pki.keyPath(name) + " -outform DER -out " + key +
        " && openssl x509 -in " + pki.certificatePath(name) + " -outform DER -out " + certificate + " && " +
        tool + " --write-object " + key + " --type privkey --usage-sign >/dev/null && " + tool +
        " --write-object " + certificate + " --type cert >/dev/null";
    return std::system(commands.c_str());
}

TEST(TokenEcTlsTest, AnEcCardSignsTheHandshakeAtTls13AndTls12) {
    test::CommandLinePki pki;
    pki.root("serverRoot", "Login Server Root");
    pki.server("login", {"login.nra.bg"}, "serverRoot");
    pki.root("root", "User Root");
    pki.ecPerson("erin", "Erin Dimitrova", "root");
    test::SoftHsmToken token("EC CARD", "Pin-Ec6-wqZ");
    const test::TempDir dir;
    ASSERT_EQ(writeToToken(token, pki, "erin", dir), 0);
    test::ScopedEnv caFile("VELK_TEST_CA_FILE", pki.certificatePath("serverRoot"));
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
        test::OpenSslServer server({"-cert", pki.certificatePath("login"), "-key", pki.keyPath("login"),
                                    "-Verify", "5", "-CAfile", pki.certificatePath("root"),
                                    "-verify_return_error", version});
        ASSERT_NE(server.port(), 0) << version << server.output();
        test::ScopedEnv connectTo("VELK_TEST_CONNECT_TO",
                                  "login.nra.bg:443:127.0.0.1:" + std::to_string(server.port()));
        HttpClientOptions options;
        options.clientCertId = token.certificateId(kCkaId);
        options.pkcs11ModulePath = test::SoftHsmToken::modulePath();
        options.pkcs11Pin = token.userPin();

        const HttpResponse response = HttpClient::create(options)->get(kLoginUrl, {});

        EXPECT_EQ(response.status, 200) << version << ": " << response.errorDetail << server.output();
        const auto handshakes = server.clientHandshakes();
        ASSERT_EQ(handshakes.size(), 1u) << version << server.output();
        EXPECT_EQ(handshakes[0].signatureScheme, "ecdsa_secp256r1_sha256") << version;
    }
}

}  // namespace
}  // namespace velk::core::infra::http
