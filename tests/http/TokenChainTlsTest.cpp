// A card issued under an intermediate CA, logging in to a server that trusts
// only the root (Debian's `openssl s_server`, tracing each handshake, and the
// JDK's own TLS). The PKCS#11 module and SoftHSM's configuration are
// process-wide: this token has an executable of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "infrastructure/http/HttpClient.h"
#include "support/CommandLinePki.h"
#include "support/GnuTlsServer.h"
#include "support/JdkTlsServer.h"
#include "support/LogCapture.h"
#include "support/OpenSslServer.h"
#include "support/SoftHsmToken.h"

namespace velk::core::infra::http {
namespace {

using testing::ElementsAre;

// The client authenticates to the login server under this host name, and each server below
// presents the "login" certificate issued for it, so the name must stay as written while the
// connection itself is sent to a local port.
constexpr const char* kLoginUrl = "https://login.nra.bg/auth/login/qes";
const std::vector<std::uint8_t> kCkaId = {0x45};
const std::vector<std::uint8_t> kCrossCkaId = {0x50};

// "Issuing CA" held twice on a card: sound (caX, under Root X) and as a copy
// no server can take, written to the card before or after the sound one
// (the order the token lists them in is the token's own).
struct Shape {
    // Shown in failure messages to tell the cards apart.
    const char* name;
    // The CommandLinePki name of the copy of caX that no server can take; crossCertificate issues
    // it below.
    const char* copy;
    // The root that signs the copy: rootY makes it a cross-certificate, and rootX makes it a
    // second certificate from caX's own root.
    const char* copyRoot;
    // Passed to crossCertificate. For example, {-60, -1} makes a copy whose validity began 60 days
    // ago and ended a day ago, and {10, 400} makes one that starts in 10 days.
    test::CommandLinePki::Options options;
};
const std::vector<Shape> kShapes = {
    {"expired cross-certificate", "cardCaExpired", "rootY", {.validFromDays = -60, .validToDays = -1}},
    {"renewal, the old certificate expired",
     "cardCaOld",
     "rootX",
     {.validFromDays = -400, .validToDays = -30}},
    {"cross-certificate signed with SHA-1", "cardCaSha1", "rootY", {.digest = "sha1"}},
    {"renewal not valid yet", "cardCaNext", "rootX", {.validFromDays = 10, .validToDays = 400}},
};
// One card built in SetUpTestSuite for a single shape in a single write order.
struct ShapeCard {
    std::unique_ptr<test::SoftHsmToken> token;
    // Points into kShapes, which outlives every test, so the pointer stays valid.
    const Shape* shape;
    // True when the copy and its root are written before caX and rootX; the message in the shape
    // test reports it as "written first".
    bool unusableFirst;
};

// All tokens live for the whole suite because every card has to exist before the first client
// loads the module.
class TokenChainTlsTest : public testing::Test {
protected:
    // Runs once before any test, so every card, including the eight shape cards, is created before
    // any HttpClient is made.
    static void SetUpTestSuite() {
        pki_ = new test::CommandLinePki;
        // The server's own chain: serverRoot issues the "login" certificate that the client checks
        // through VELK_TEST_CA_FILE.
        pki_->root("serverRoot", "Login Server Root");
        pki_->server("login", {"login.nra.bg"}, "serverRoot");
        // root, then userCa, then the first holder, plus an unrelated root with a person under it
        // whose certificate is only left on the card.
        pki_->root("root", "User Root");
        pki_->ca("userCa", "User CA", "root");
        pki_->person("alice", "Alice Ivanova", "userCa");
        pki_->root("otherRoot", "Other Root");
        pki_->person("carol", "Carol Georgieva", "otherRoot");
        // The card holds its CA certificates as objects of their own, and a
        // certificate someone else left on it.
        token_ = new test::SoftHsmToken("CHAIN CARD", "Pin-Tk8-qzW");
        token_->addIdentity(pki_->identity("alice"), kCkaId);
        // The certificate objects get IDs 0x46 to 0x49, none equal to kCkaId, so only the identity
        // written at 0x45 is the one the client selects.
        token_->addCertificateObjects({{pki_->identity("carol").der(), {0x46}},
                                       {pki_->identity("userCa").der(), {0x47}},
                                       {pki_->identity("root").der(), {0x48}},
                                       {pki_->identity("otherRoot").der(), {0x49}}});
        // Bob's CA is certified by two roots; the card lists Y's path first.
        pki_->root("rootX", "Root X");
        pki_->root("rootY", "Root Y");
        pki_->ca("caX", "Issuing CA", "rootX");
        // caY is caX certified again by rootY. The holder's path can end at either root, as the
        // cross-certificate test expects.
        pki_->crossCertificate("caY", "caX", "rootY");
        pki_->person("bob", "Bob Petrov", "caX");
        token_->addIdentity(pki_->identity("bob"), kCrossCkaId);
        // caY and rootY are written before caX and rootX, which is the order the comment above
        // refers to.
        token_->addCertificateObjects({{pki_->identity("caY").der(), {0x51}},
                                       {pki_->identity("rootY").der(), {0x52}},
                                       {pki_->identity("caX").der(), {0x53}},
                                       {pki_->identity("rootX").der(), {0x54}}});
        // A card of each shape in each order, one holder for them all. The
        // module lists no card made after its first use in the process.
        pki_->person("holder", "Card Holder", "caX");
        // The loops below make 4 shapes times 2 orders, which is 8 cards labelled SHAPE CARD 0 to
        // 7. Each label uses the vector's size before the card is pushed.
        shapeCards_ = new std::vector<ShapeCard>;
        for (const Shape& shape : kShapes) {
            pki_->crossCertificate(shape.copy, "caX", shape.copyRoot, shape.options);
            for (const bool unusableFirst : {true, false}) {
                auto token = std::make_unique<test::SoftHsmToken>(
                    *token_, "SHAPE CARD " + std::to_string(shapeCards_->size()), token_->userPin());
                token->addIdentity(pki_->identity("holder"), kCkaId);
                std::vector<std::string> order = {shape.copy, shape.copyRoot, "caX", "rootX"};
                if (!unusableFirst) {
                    // Rotating by two turns {copy, copyRoot, caX, rootX} into {caX, rootX, copy,
                    // copyRoot}, so the sound path is written first.
                    std::rotate(order.begin(), order.begin() + 2, order.end());
                }
                std::vector<test::SoftHsmToken::CertificateObject> objects;
                for (const std::string& certificate : order) {
                    // IDs follow the write order, 0x60 to 0x63, taken from the size before each
                    // push_back.
                    objects.push_back({pki_->identity(certificate).der(),
                                       {static_cast<std::uint8_t>(0x60 + objects.size())}});
                }
                token->addCertificateObjects(objects);
                shapeCards_->push_back({std::move(token), &shape, unusableFirst});
            }
        }
    }
    static void TearDownTestSuite() {
        delete shapeCards_;  // before the first card
        delete token_;
        delete pki_;
    }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite; they are null outside the suite.
    static test::CommandLinePki* pki_;
    static test::SoftHsmToken* token_;
    static std::vector<ShapeCard>* shapeCards_;
};

test::CommandLinePki* TokenChainTlsTest::pki_ = nullptr;
test::SoftHsmToken* TokenChainTlsTest::token_ = nullptr;
std::vector<ShapeCard>* TokenChainTlsTest::shapeCards_ = nullptr;

TEST_F(TokenChainTlsTest, CardUnderAnIntermediateSendsTheIssuersItHolds) {
    // -Verify 5 requires a client certificate, -CAfile trusts only the user root, and
    // -verify_return_error makes a failed check end the handshake, so a 200 proves that the card's
    // chain verified.
    test::OpenSslServer server({"-cert", pki_->certificatePath("login"), "-key", pki_->keyPath("login"),
                                "-Verify", "5", "-CAfile", pki_->certificatePath("root"),
                                "-verify_return_error"});
    // A port of 0 is treated as a failed start, and the server's output explains why.
    ASSERT_NE(server.port(), 0) << server.output();
    // The value pairs the URL's host and port with the loopback port the server listens on.
    test::ScopedEnv connectTo("VELK_TEST_CONNECT_TO",
                              "login.nra.bg:443:127.0.0.1:" + std::to_string(server.port()));
    // Points the client's check of the server certificate at serverRoot, which issued "login".
    test::ScopedEnv caFile("VELK_TEST_CA_FILE", pki_->certificatePath("serverRoot"));
    test::LogCapture log;

    HttpClientOptions options;
    options.clientCertId = token_->certificateId(kCkaId);
    options.pkcs11ModulePath = test::SoftHsmToken::modulePath();
    options.pkcs11Pin = token_->userPin();
    const HttpResponse response = HttpClient::create(options)->get(kLoginUrl, {});

    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200) << server.output();
    // Only one handshake is expected, so the client made a single attempt.
    const auto handshakes = server.clientHandshakes();
    ASSERT_EQ(handshakes.size(), 1u) << server.output();
    // The client sends the holder, then userCa and root taken from the card's own objects; the
    // unrelated person and root on the card are not sent.
    EXPECT_THAT(handshakes[0].certificateSubjects,
                ElementsAre("CN = Alice Ivanova", "CN = User CA", "CN = User Root"));
    // TLS 1.3 with a token that makes RSA-PSS: nothing is limited.
    EXPECT_EQ(handshakes[0].signatureScheme, "rsa_pss_rsae_sha256");
    // No message says that signing was limited to PKCS#1 v1.5.
    EXPECT_EQ(log.count("INFO", "PKCS#1 v1.5 only"), 0);
    // stop() returns the captured lines; the PIN must appear in none of them.
    for (const std::string& line : log.stop()) {
        EXPECT_EQ(line.find(token_->userPin()), std::string::npos) << line;
    }
}

// Whichever root the server trusts, the card logs in: a server that names
// it gets the path to it, one that names none every CA the card holds.
TEST_F(TokenChainTlsTest, CrossCertifiedIssuerOnTheCardLogsInWhicheverRootTheServerTrusts) {
    test::ScopedEnv caFile("VELK_TEST_CA_FILE", pki_->certificatePath("serverRoot"));
    HttpClientOptions options;
    options.clientCertId = token_->certificateId(kCrossCkaId);
    options.pkcs11ModulePath = test::SoftHsmToken::modulePath();
    options.pkcs11Pin = token_->userPin();
    using Names = test::JdkTlsServer::Names;
    struct Case {
        const char* name;
        std::string root;
        bool jdk;
        // Only the JdkTlsServer cases use this field: it chooses whether the server's certificate
        // request names its trusted subjects or none.
        Names names;
    };
    const std::vector<Case> cases = {
        {"s_server trusting X", "rootX", false, Names::TrustedSubjects},
        {"s_server trusting Y", "rootY", false, Names::TrustedSubjects},
        {"JDK trusting X", "rootX", true, Names::TrustedSubjects},
        {"JDK trusting Y, naming none", "rootY", true, Names::None},
    };
    for (const Case& c : cases) {
        std::unique_ptr<test::OpenSslServer> openssl;
        std::unique_ptr<test::JdkTlsServer> jdk;
        if (c.jdk) {
            jdk = std::make_unique<test::JdkTlsServer>(pki_->certificatePath("login"), pki_->keyPath("login"),
                                                       pki_->certificatePath(c.root), c.names);
        } else {
            openssl = std::make_unique<test::OpenSslServer>(std::vector<std::string>{
                "-cert", pki_->certificatePath("login"), "-key", pki_->keyPath("login"), "-Verify", "5",
                "-CAfile", pki_->certificatePath(c.root), "-verify_return_error"});
        }
        // Exactly one of the two servers exists in each case.
        const int port = jdk ? jdk->port() : openssl->port();
        ASSERT_NE(port, 0) << c.name << (jdk ? jdk->output() : openssl->output());
        test::ScopedEnv connectTo("VELK_TEST_CONNECT_TO",
                                  "login.nra.bg:443:127.0.0.1:" + std::to_string(port));

        // A new client is made for every case, so no session carries over from the server before.
        const HttpResponse response = HttpClient::create(options)->get(kLoginUrl, {});

        EXPECT_EQ(response.status, 200)
            << c.name << ": " << response.errorDetail << (jdk ? jdk->output() : openssl->output());
        // Only OpenSslServer reports handshakes; for the JDK cases the 200 is the only check.
        if (openssl) {
            const auto handshakes = openssl->clientHandshakes();
            ASSERT_EQ(handshakes.size(), 1u) << openssl->output();
            // The sent chain ends at whichever root this server trusts, through caY for Root Y.
            EXPECT_THAT(handshakes[0].certificateSubjects,
                        ElementsAre("CN = Bob Petrov", "CN = Issuing CA",
                                    c.root == "rootX" ? "CN = Root X" : "CN = Root Y"));
        }
    }
}

// Whatever the order, the sound copy goes: every login answers, at TLS 1.2
// and 1.3, with servers that name both roots.
TEST_F(TokenChainTlsTest, UnusableCopyOfTheIssuingCaOnTheCardNeverHidesTheSoundOne) {
    test::ScopedEnv caFile("VELK_TEST_CA_FILE", pki_->certificatePath("serverRoot"));
    // One PEM file holding both roots, so each server accepts a path through either root.
    const std::string bothRoots = pki_->bundle("bothRoots.pem", {"rootX", "rootY"});
    std::unique_ptr<test::OpenSslServer> openssl;
    std::unique_ptr<test::GnuTlsServer> gnutls;
    std::unique_ptr<test::JdkTlsServer> jdk;
    struct Server {
        const char* name;
        std::function<int()> start;
        bool everyOrder;  // the JDK, slow to answer, sees the order that fails
    };
    const std::vector<Server> servers = {
        {"s_server, TLS 1.3",
         [&] {
             openssl = std::make_unique<test::OpenSslServer>(std::vector<std::string>{
                 "-cert", pki_->certificatePath("login"), "-key", pki_->keyPath("login"), "-Verify", "5",
                 "-CAfile", bothRoots, "-verify_return_error"});
             return openssl->port();
         },
         true},
        {"gnutls-serv, TLS 1.2",
         [&] {
             gnutls = std::make_unique<test::GnuTlsServer>(
                 pki_->certificatePath("login"), pki_->keyPath("login"), bothRoots,
                 std::vector<std::string>{"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"});
             return gnutls->port();
         },
         true},
        {"JDK",
         [&] {
             jdk = std::make_unique<test::JdkTlsServer>(pki_->certificatePath("login"),
                                                        pki_->keyPath("login"), bothRoots);
             return jdk->port();
         },
         false},
    };
    for (const Server& server : servers) {
        const int port = server.start();
        // The servers are reset at the end of each pass, so this shows only the current one.
        const auto output = [&] {
            return (openssl ? openssl->output() : "") + (gnutls ? gnutls->output() : "") +
                   (jdk ? jdk->output() : "");
        };
        ASSERT_NE(port, 0) << server.name << output();
        test::ScopedEnv connectTo("VELK_TEST_CONNECT_TO",
                                  "login.nra.bg:443:127.0.0.1:" + std::to_string(port));
        for (const ShapeCard& card : *shapeCards_) {
            // The JDK sees only the four cards with the copy written first; the other servers see
            // all eight.
            if (!server.everyOrder && !card.unusableFirst) {
                continue;
            }
            HttpClientOptions options;
            options.clientCertId = card.token->certificateId(kCkaId);
            options.pkcs11ModulePath = test::SoftHsmToken::modulePath();
            options.pkcs11Pin = card.token->userPin();

            const HttpResponse response = HttpClient::create(options)->get(kLoginUrl, {});

            EXPECT_EQ(response.status, 200)
                << server.name << ", " << card.shape->name << (card.unusableFirst ? ", written first" : "")
                << ": " << response.errorDetail << output();
        }
        if (openssl) {
            // Every traced chain must be the sound path through caX and Root X, never the copy or
            // its root.
            for (const auto& handshake : openssl->clientHandshakes()) {
                EXPECT_THAT(handshake.certificateSubjects,
                            ElementsAre("CN = Card Holder", "CN = Issuing CA", "CN = Root X"));
            }
        }
        // Resetting stops the server and leaves the pointer null, so the next pass neither
        // re-checks OpenSSL's handshakes nor mixes old output into its messages.
        openssl.reset();
        gnutls.reset();
        jdk.reset();
    }
}

}  // namespace
}  // namespace velk::core::infra::http
