// What a store key's TLS handshake sends as its chain, seen by servers
// others wrote: Debian's `openssl s_server`, requiring a client certificate
// and trusting only the client's root, with a trace of every handshake, and
// the JDK's own TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <openssl/pkcs12.h>

#include "infrastructure/http/HttpClient.h"
#include "infrastructure/signing/CertificateText.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "platform/certstore/IssuerChain.h"
#include "support/CertStoreFolder.h"
#include "support/CommandLinePki.h"
#include "support/GnuTlsServer.h"
#include "support/JdkTlsServer.h"
#include "support/LogCapture.h"
#include "support/OpenSslServer.h"
#include "support/TempDir.h"

namespace velk::core::infra::http {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr const char* kLoginUrl = "https://login.nra.bg/auth/login/qes";
constexpr const char* kPin = "Pin-Cq5-wkT";

// A keystore of several people's keys, as keytool keeps one: each key and
// its certificate under a local key id, each entry's CA certificates beside
// them in the order given; certificates in clear (or under the PIN, as
// `openssl pkcs12 -export` keeps them), keys and the MAC under the PIN.
enum class Certificates { InClear, UnderPin };
test::Der keystore(const std::vector<std::pair<test::TestIdentity, std::vector<test::TestIdentity>>>& entries,
                   const std::string& pin, Certificates certificatesAre = Certificates::InClear) {
    STACK_OF(PKCS12_SAFEBAG)* certificates = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keys = nullptr;
    bool made = true;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [person, issuers] = entries[i];
        unsigned char id[] = {'k', static_cast<unsigned char>('0' + i)};
        PKCS12_SAFEBAG* certificate = PKCS12_add_cert(&certificates, person.certificate.get());
        PKCS12_SAFEBAG* key = PKCS12_add_key(&keys, person.key.get(), 0, 2048, NID_aes_256_cbc, pin.c_str());
        for (PKCS12_SAFEBAG* bag : {certificate, key}) {
            made = made && bag != nullptr && PKCS12_add_localkeyid(bag, id, sizeof id) == 1;
        }
        for (const test::TestIdentity& issuer : issuers) {
            made = made && PKCS12_add_cert(&certificates, issuer.certificate.get()) != nullptr;
        }
    }
    STACK_OF(PKCS7)* parts = nullptr;
    const bool underPin = certificatesAre == Certificates::UnderPin;
    made = made &&
           PKCS12_add_safe(&parts, certificates, underPin ? NID_aes_256_cbc : -1, underPin ? 2048 : 0,
                           underPin ? pin.c_str() : nullptr) == 1 &&
           PKCS12_add_safe(&parts, keys, -1, 0, nullptr) == 1;
    sk_PKCS12_SAFEBAG_pop_free(certificates, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keys, PKCS12_SAFEBAG_free);
    platform::Pkcs12Ptr p12(made ? PKCS12_add_safes(parts, 0) : nullptr);
    sk_PKCS7_pop_free(parts, PKCS7_free);
    if (!p12 || PKCS12_set_mac(p12.get(), pin.c_str(), -1, nullptr, 0, 2048, EVP_sha256()) != 1) {
        throw std::runtime_error("keystore");
    }
    test::Der der(static_cast<std::size_t>(i2d_PKCS12(p12.get(), nullptr)));
    unsigned char* out = der.data();
    i2d_PKCS12(p12.get(), &out);
    return der;
}

// The user's PKI and the login host's, made by the openssl command line; the
// client reaches the server under the login host's real name.
class StoreChainTlsTest : public testing::Test {
protected:
    StoreChainTlsTest() {
        pki_.root("serverRoot", "Login Server Root");
        pki_.server("login", {"login.nra.bg"}, "serverRoot");
        pki_.root("root", "User Root");
    }
    void SetUp() override { signing::CertificatePins::clear(); }
    void TearDown() override { signing::CertificatePins::clear(); }

    // s_server requiring a client certificate that chains to trusted, and
    // failing the handshake when it does not.
    std::unique_ptr<test::OpenSslServer> startServer(const std::string& trusted,
                                                     const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments = {
            "-cert", pki_.certificatePath("login"), "-key", pki_.keyPath("login"), "-Verify", "5", "-CAfile",
            trusted, "-verify_return_error"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        auto server = std::make_unique<test::OpenSslServer>(arguments);
        connectTo(server->port());
        return server;
    }

    void connectTo(int port) {
        connectTo_.reset();  // it puts back what was there before it
        connectTo_ = std::make_unique<test::ScopedEnv>("VELK_TEST_CONNECT_TO",
                                                       "login.nra.bg:443:127.0.0.1:" + std::to_string(port));
    }

    test::IsolatedHome home_;
    test::CertStoreFolder folder_;
    test::CommandLinePki pki_;
    test::ScopedEnv caFile_{"VELK_TEST_CA_FILE", pki_.certificatePath("serverRoot")};
    std::unique_ptr<test::ScopedEnv> connectTo_;
};

TEST_F(StoreChainTlsTest, KeystoresSecondKeySendsItsOwnIssuersAndNothingElse) {
    pki_.ca("aliceCa", "Alice CA", "root");
    pki_.person("alice", "Alice Ivanova", "aliceCa");
    pki_.ca("bobCa", "Bob CA", "root");
    pki_.person("bob", "Bob Petrov", "bobCa");
    const test::TestIdentity bob = pki_.identity("bob");
    folder_.add("keystore",
                keystore({{pki_.identity("alice"), {pki_.identity("aliceCa"), pki_.identity("root")}},
                          {bob, {pki_.identity("bobCa")}}},
                         kPin));
    signing::CertificatePins::give(bob.thumbprint(), kPin);
    const auto server = startServer(pki_.certificatePath("root"));
    ASSERT_NE(server->port(), 0) << server->output();

    const HttpResponse response = HttpClient::forPortal(bob.thumbprint(), "")->get(kLoginUrl, {});

    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200) << server->output();
    const auto handshakes = server->clientHandshakes();
    ASSERT_EQ(handshakes.size(), 1u) << server->output();
    EXPECT_THAT(handshakes[0].certificateSubjects,
                ElementsAre("CN = Bob Petrov", "CN = Bob CA", "CN = User Root"));
}

// A file whose export took in whatever the exporter held: another person's
// certificate, and an old CA no TLS library takes today (SHA-1, 1024 bits).
TEST_F(StoreChainTlsTest, FileWithAnotherPersonsCertificateAndAnOldCaLogsInSendingNeither) {
    pki_.ca("userCa", "User CA", "root");
    pki_.person("alice", "Alice Ivanova", "userCa");
    pki_.root("oldCa", "Old CA", {1024, "sha1"});
    pki_.person("carol", "Carol Georgieva", "oldCa");
    const std::string extras = pki_.bundle("extras.pem", {"userCa", "carol", "oldCa"});
    const test::TestIdentity alice = pki_.identity("alice");
    folder_.addExported("alice", alice, kPin, {"-certfile", extras});
    ASSERT_EQ(folder_.extractCompanion("alice", kPin), 0);
    signing::CertificatePins::give(alice.thumbprint(), kPin);
    const auto server = startServer(pki_.certificatePath("root"));
    ASSERT_NE(server->port(), 0) << server->output();
    test::LogCapture log;

    const HttpResponse response = HttpClient::forPortal(alice.thumbprint(), "")->get(kLoginUrl, {});

    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200) << server->output();
    const auto handshakes = server->clientHandshakes();
    ASSERT_EQ(handshakes.size(), 1u) << server->output();
    EXPECT_THAT(handshakes[0].certificateSubjects, ElementsAre("CN = Alice Ivanova", "CN = User CA"));
    // Neither was a candidate: nothing to leave out.
    EXPECT_EQ(log.count("WARN", "left out"), 0);
}

// An issuer of the certificate itself that the TLS library refuses is left
// out with one WARN line for the client's life; the server, which names and
// holds it, takes the login with the certificate alone (the shortest path
// to what it names).
TEST_F(StoreChainTlsTest, IssuerTheTlsLibraryRefusesIsLeftOutOnceAndTheServerDecides) {
    pki_.ca("weakCa", "Weak CA", "root", {2048, "sha1"});
    pki_.person("alice", "Alice Ivanova", "weakCa");
    const test::TestIdentity alice = pki_.identity("alice");
    folder_.addExported("alice", alice, kPin, {"-certfile", pki_.bundle("chain.pem", {"weakCa", "root"})});
    ASSERT_EQ(folder_.extractCompanion("alice", kPin), 0);
    signing::CertificatePins::give(alice.thumbprint(), kPin);
    // It takes SHA-1 signatures, and knows the CA the client leaves out.
    const auto server = startServer(pki_.bundle("trusted.pem", {"root", "weakCa"}), {"-auth_level", "0"});
    ASSERT_NE(server->port(), 0) << server->output();
    test::LogCapture log;

    auto client = HttpClient::forPortal(alice.thumbprint(), "");
    const HttpResponse first = client->get(kLoginUrl, {});
    const HttpResponse second = client->getFresh(kLoginUrl, {});

    EXPECT_EQ(first.error, "");
    EXPECT_EQ(first.status, 200) << server->output();
    EXPECT_EQ(second.status, 200) << second.error;
    const auto handshakes = server->clientHandshakes();
    ASSERT_EQ(handshakes.size(), 2u) << server->output();
    for (const auto& handshake : handshakes) {
        EXPECT_THAT(handshake.certificateSubjects, ElementsAre("CN = Alice Ivanova"));
    }
    EXPECT_EQ(log.count("WARN", "HttpClient: chain certificate CN=Weak CA of CN=Alice Ivanova (" +
                                    alice.thumbprint()),
              1);
    EXPECT_EQ(log.count("WARN", "left out: the TLS library refuses it (ca md too weak)"), 1);
}

// The person's CA is certified by two roots (a cross-certificate: one
// subject and key), and a file holds both paths, in either order. A server
// that names the root it trusts gets the path to it; one that names none
// (the JDK's, here) gets every issuer and finds its own path. Every login
// answers, with no certificate of the file left out that a path needs.
TEST_F(StoreChainTlsTest, CrossCertifiedIssuerLogsInWhicheverRootTheServerTrusts) {
    pki_.root("rootX", "Root X");
    pki_.root("rootY", "Root Y");
    pki_.ca("caX", "Issuing CA", "rootX");
    pki_.crossCertificate("caY", "caX", "rootY");
    pki_.person("alice", "Alice Ivanova", "caX");
    pki_.person("bob", "Bob Petrov", "caX");
    // Alice's file holds X's path first, Bob's Y's.
    const std::vector<std::pair<std::string, std::vector<std::string>>> people = {
        {"alice", {"caX", "rootX", "caY", "rootY"}}, {"bob", {"caY", "rootY", "caX", "rootX"}}};
    for (const auto& [name, held] : people) {
        const test::TestIdentity person = pki_.identity(name);
        folder_.addExported(name, person, kPin, {"-certfile", pki_.bundle(name + "-cas.pem", held)});
        ASSERT_EQ(folder_.extractCompanion(name, kPin), 0);
        signing::CertificatePins::give(person.thumbprint(), kPin);
    }
    std::unique_ptr<test::OpenSslServer> openssl;
    std::unique_ptr<test::JdkTlsServer> jdk;
    const auto opensslTrusting = [&](const std::string& root) {
        return [&, root] {
            openssl = startServer(pki_.certificatePath(root));
            return openssl->port();
        };
    };
    const auto jdkTrusting = [&](const std::string& root, test::JdkTlsServer::Names names) {
        return [&, root, names] {
            jdk = std::make_unique<test::JdkTlsServer>(pki_.certificatePath("login"), pki_.keyPath("login"),
                                                       pki_.certificatePath(root), names);
            connectTo(jdk->port());
            return jdk->port();
        };
    };
    using Names = test::JdkTlsServer::Names;
    const std::vector<std::pair<std::string, std::function<int()>>> servers = {
        {"s_server trusting X", opensslTrusting("rootX")},
        {"s_server trusting Y", opensslTrusting("rootY")},
        {"JDK trusting X", jdkTrusting("rootX", Names::TrustedSubjects)},
        {"JDK trusting Y", jdkTrusting("rootY", Names::TrustedSubjects)},
        {"JDK trusting X, naming none", jdkTrusting("rootX", Names::None)},
        {"JDK trusting Y, naming none", jdkTrusting("rootY", Names::None)},
    };
    for (const auto& [server, start] : servers) {
        const int port = start();
        ASSERT_NE(port, 0) << server << (openssl ? openssl->output() : "") << (jdk ? jdk->output() : "");
        for (const auto& [name, held] : people) {
            const HttpResponse response =
                HttpClient::forPortal(pki_.identity(name).thumbprint(), "")->get(kLoginUrl, {});
            EXPECT_EQ(response.status, 200) << server << ", " << name << ": " << response.errorDetail;
        }
        if (openssl) {
            // The path to the root it names, nothing of the other.
            const std::string root = std::string(server).ends_with("X") ? "CN = Root X" : "CN = Root Y";
            for (const auto& handshake : openssl->clientHandshakes()) {
                EXPECT_THAT(handshake.certificateSubjects,
                            testing::ElementsAre(testing::_, "CN = Issuing CA", root))
                    << server;
            }
        }
        if (jdk) {
            EXPECT_EQ(jdk->connections().size(), people.size()) << server << jdk->output();
        }
        if (jdk && std::string(server).ends_with("none")) {
            for (const std::string& connection : jdk->connections()) {
                // Every issuer held, each CA once.
                EXPECT_THAT(connection,
                            testing::MatchesRegex("CLIENT \\| CN=[A-Za-z ]+ \\| CN=Issuing CA \\| "
                                                  "CN=Issuing CA \\| CN=Root . \\| CN=Root ."))
                    << server;
            }
        }
        openssl.reset();
        jdk.reset();
    }
}

// "Issuing CA" is held twice: sound (caX, under Root X) and as a copy no
// server can take, which an export may keep before it. Whatever the order,
// the sound copy goes, and every login answers, at TLS 1.2 and 1.3, with
// servers that name both roots.
TEST_F(StoreChainTlsTest, UnusableCopyOfTheIssuingCaNeverHidesTheSoundOne) {
    pki_.root("rootX", "Root X");
    pki_.root("rootY", "Root Y");
    pki_.ca("caX", "Issuing CA", "rootX");
    struct Shape {
        const char* name;
        const char* copy;
        const char* copyRoot;
        test::CommandLinePki::Options options;
        const char* passedOver;  // why, in the log
    };
    const std::vector<Shape> shapes = {
        {"expired cross-certificate",
         "caExpired",
         "rootY",
         {.validFromDays = -60, .validToDays = -1},
         "CN=Issuing CA by CN=Root Y (expired)"},
        {"renewal, the old certificate expired",
         "caOld",
         "rootX",
         {.validFromDays = -400, .validToDays = -30},
         "CN=Issuing CA by CN=Root X (expired)"},
        {"cross-certificate signed with SHA-1",
         "caSha1",
         "rootY",
         {.digest = "sha1"},
         "CN=Issuing CA by CN=Root Y (refused by the TLS library: ca md too weak)"},
        {"renewal not valid yet",
         "caNext",
         "rootX",
         {.validFromDays = 10, .validToDays = 400},
         "CN=Issuing CA by CN=Root X (not valid yet)"},
    };
    struct Person {
        std::string name;
        const Shape* shape;
        bool unusableFirst;
    };
    std::vector<Person> people;
    for (const Shape& shape : shapes) {
        pki_.crossCertificate(shape.copy, "caX", shape.copyRoot, shape.options);
        for (const bool unusableFirst : {true, false}) {
            const std::string name = std::string(shape.copy) + (unusableFirst ? "-first" : "-last");
            pki_.person(name, "Person " + std::to_string(people.size()), "caX");
            const std::vector<std::string> order =
                unusableFirst ? std::vector<std::string>{shape.copy, shape.copyRoot, "caX", "rootX"}
                              : std::vector<std::string>{"caX", "rootX", shape.copy, shape.copyRoot};
            std::vector<std::string> names;  // an export holds each root once
            std::vector<test::TestIdentity> held;
            for (const std::string& certificate : order) {
                if (std::find(names.begin(), names.end(), certificate) == names.end()) {
                    names.push_back(certificate);
                    held.push_back(pki_.identity(certificate));
                }
            }
            const test::TestIdentity person = pki_.identity(name);
            // As an export keeps it: its certificates under the PIN, the
            // person's beside it as its companion.
            folder_.add(name, keystore({{person, held}}, kPin, Certificates::UnderPin));
            folder_.addCompanion(name, ".crt", person, test::CertStoreFolder::Encoding::Pem);
            signing::CertificatePins::give(person.thumbprint(), kPin);
            people.push_back({name, &shape, unusableFirst});
        }
    }
    const std::string bothRoots = pki_.bundle("roots.pem", {"rootX", "rootY"});
    std::unique_ptr<test::OpenSslServer> openssl;
    std::unique_ptr<test::GnuTlsServer> gnutls;
    std::unique_ptr<test::JdkTlsServer> jdk;
    const auto withOpenSsl = [&](std::vector<std::string> more) {
        return [&, more] {
            openssl = startServer(bothRoots, more);
            return openssl->port();
        };
    };
    const auto withGnuTls = [&](std::vector<std::string> more) {
        return [&, more] {
            gnutls = std::make_unique<test::GnuTlsServer>(pki_.certificatePath("login"),
                                                          pki_.keyPath("login"), bothRoots, more);
            connectTo(gnutls->port());
            return gnutls->port();
        };
    };
    struct Server {
        std::string name;
        std::function<int()> start;
        bool everyOrder;  // the JDK, slow to answer, sees the order that failed
    };
    const std::vector<Server> servers = {
        {"s_server, TLS 1.3", withOpenSsl({}), true},
        {"s_server, TLS 1.2", withOpenSsl({"-tls1_2"}), true},
        {"gnutls-serv, TLS 1.3", withGnuTls({}), true},
        {"gnutls-serv, TLS 1.2", withGnuTls({"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}), true},
        {"JDK",
         [&] {
             jdk = std::make_unique<test::JdkTlsServer>(pki_.certificatePath("login"), pki_.keyPath("login"),
                                                        bothRoots);
             connectTo(jdk->port());
             return jdk->port();
         },
         false},
    };
    for (const auto& [server, start, everyOrder] : servers) {
        const int port = start();
        const auto output = [&] {
            return (openssl ? openssl->output() : "") + (gnutls ? gnutls->output() : "") +
                   (jdk ? jdk->output() : "");
        };
        ASSERT_NE(port, 0) << server << output();
        for (const Person& person : people) {
            if (!everyOrder && !person.unusableFirst) {
                continue;
            }
            test::LogCapture log;
            const HttpResponse response =
                HttpClient::forPortal(pki_.identity(person.name).thumbprint(), "")->get(kLoginUrl, {});
            EXPECT_EQ(response.status, 200) << server << ", " << person.shape->name << " (" << person.name
                                            << "): " << response.errorDetail << output();
            EXPECT_EQ(log.count("INFO", std::string("passed over: ") + person.shape->passedOver), 1)
                << server << ", " << person.name;
        }
        if (openssl) {
            for (const auto& handshake : openssl->clientHandshakes()) {
                EXPECT_THAT(handshake.certificateSubjects,
                            ElementsAre(testing::_, "CN = Issuing CA", "CN = Root X"))
                    << server;
            }
        }
        openssl.reset();
        gnutls.reset();
        jdk.reset();
    }
}

// A CA certified by ten roots, each copy with its root in the file: a server
// that trusts only the tenth root gets the path to it.
TEST_F(StoreChainTlsTest, CaCertifiedByTenRootsLogsInToAServerNamingOnlyTheTenth) {
    pki_.root("root1", "Root 1");
    pki_.ca("ca1", "Issuing CA", "root1");
    std::vector<std::string> held = {"ca1", "root1"};
    for (int i = 2; i <= 10; ++i) {
        const std::string root = "root" + std::to_string(i);
        pki_.root(root, "Root " + std::to_string(i));
        pki_.crossCertificate("ca" + std::to_string(i), "ca1", root);
        held.insert(held.end(), {"ca" + std::to_string(i), root});
    }
    pki_.person("alice", "Alice Ivanova", "ca1");
    const test::TestIdentity alice = pki_.identity("alice");
    folder_.addExported("alice", alice, kPin, {"-certfile", pki_.bundle("cas.pem", held)});
    ASSERT_EQ(folder_.extractCompanion("alice", kPin), 0);
    signing::CertificatePins::give(alice.thumbprint(), kPin);
    const auto server = startServer(pki_.certificatePath("root10"));
    ASSERT_NE(server->port(), 0) << server->output();

    const HttpResponse response = HttpClient::forPortal(alice.thumbprint(), "")->get(kLoginUrl, {});

    EXPECT_EQ(response.status, 200) << response.errorDetail << server->output();
    const auto handshakes = server->clientHandshakes();
    ASSERT_EQ(handshakes.size(), 1u) << server->output();
    EXPECT_THAT(handshakes[0].certificateSubjects,
                ElementsAre("CN = Alice Ivanova", "CN = Issuing CA", "CN = Root 10"));
}

// Files whose issuers make paths that go round roots certifying each other,
// or hold a CA's old and new keys under one name. Each server trusts one
// root and names it: s_server, gnutls-serv, and the JDK taking chains of
// at most four certificates. Every login answers, with the shortest path to
// that root, each CA on it once, through the certificates whose keys signed
// the ones below them.
TEST_F(StoreChainTlsTest, LoopsMeshesAndRenewedKeysSendTheShortestPathThatSigned) {
    struct Shape {
        std::string person;
        std::vector<std::string> held;  // the file's CA certificates, in order
        std::string trusted;            // the root the server trusts
        std::vector<std::string> sent;  // s_server's words for the chain, after the person's
        std::string sentCa;             // the CA certificate that must go, where two share its name
    };
    std::vector<Shape> shapes;
    {
        // Two roots, each certified by the other too.
        pki_.root("rootA", "Root A");
        pki_.root("rootB", "Root B");
        pki_.crossCertificate("aByB", "rootA", "rootB");
        pki_.crossCertificate("bByA", "rootB", "rootA");
        pki_.ca("loopCa", "Loop CA", "rootA");
        pki_.person("loop", "Loop Person", "loopCa");
        shapes.push_back({"loop",
                          {"loopCa", "rootA", "rootB", "aByB", "bByA"},
                          "rootA",
                          {"CN = Loop CA", "CN = Root A"},
                          ""});
    }
    {
        // Six roots, each certified by every other.
        constexpr int kRoots = 6;
        std::vector<std::string> held = {"meshCa"};
        for (int i = 1; i <= kRoots; ++i) {
            pki_.root("mesh" + std::to_string(i), "Mesh Root " + std::to_string(i));
            held.push_back("mesh" + std::to_string(i));
        }
        for (int i = 1; i <= kRoots; ++i) {
            for (int j = 1; j <= kRoots; ++j) {
                if (i != j) {
                    const std::string name = "mesh" + std::to_string(i) + "by" + std::to_string(j);
                    pki_.crossCertificate(name, "mesh" + std::to_string(i), "mesh" + std::to_string(j));
                    held.push_back(name);
                }
            }
        }
        pki_.ca("meshCa", "Mesh CA", "mesh1");
        pki_.person("mesh", "Mesh Person", "meshCa");
        shapes.push_back(
            {"mesh", held, "mesh6", {"CN = Mesh CA", "CN = Mesh Root 1", "CN = Mesh Root 6"}, ""});
    }
    {
        // The root's key renewed, the old root kept before the new one; the
        // CA under the new one names its issuer by name alone.
        pki_.root("rootOld", "Renewed Root");
        pki_.root("rootNew", "Renewed Root");
        pki_.ca("renewedRootCa", "Renewed Root CA", "rootNew", {.authorityKeyId = false});
        pki_.person("renewedRoot", "Renewed Root Person", "renewedRootCa");
        shapes.push_back({"renewedRoot",
                          {"renewedRootCa", "rootOld", "rootNew"},
                          "rootNew",
                          {"CN = Renewed Root CA", "CN = Renewed Root"},
                          "rootNew"});
    }
    {
        // The CA's key renewed under its root, the old certificate kept
        // first, both valid: the person's certificate carries no authority
        // key id, or the old CA certificate no subject key id.
        pki_.root("renewalRoot", "Renewal Root");
        pki_.ca("caOld", "Renewed CA", "renewalRoot");
        pki_.ca("caOldNoId", "Renewed CA", "renewalRoot", {.subjectKeyId = false});
        pki_.ca("caNew", "Renewed CA", "renewalRoot");
        pki_.person("renewedCa", "Renewed CA Person", "caNew", {.authorityKeyId = false});
        pki_.person("renewedCaOldNoId", "Renewed CA Person 2", "caNew");
        for (const auto& [person, old] :
             {std::pair{"renewedCa", "caOld"}, std::pair{"renewedCaOldNoId", "caOldNoId"}}) {
            shapes.push_back({person,
                              {old, "caNew", "renewalRoot"},
                              "renewalRoot",
                              {"CN = Renewed CA", "CN = Renewal Root"},
                              "caNew"});
        }
    }
    for (const Shape& shape : shapes) {
        const test::TestIdentity person = pki_.identity(shape.person);
        folder_.addExported(shape.person, person, kPin,
                            {"-certfile", pki_.bundle(shape.person + "-cas.pem", shape.held)});
        ASSERT_EQ(folder_.extractCompanion(shape.person, kPin), 0) << shape.person;
        signing::CertificatePins::give(person.thumbprint(), kPin);
    }
    for (const Shape& shape : shapes) {
        const test::TestIdentity person = pki_.identity(shape.person);
        const std::string trusted = pki_.certificatePath(shape.trusted);
        std::unique_ptr<test::OpenSslServer> openssl;
        std::unique_ptr<test::GnuTlsServer> gnutls;
        std::unique_ptr<test::JdkTlsServer> jdk;
        const std::vector<std::pair<std::string, std::function<int()>>> servers = {
            {"s_server",
             [&] {
                 openssl = startServer(trusted);
                 return openssl->port();
             }},
            {"gnutls-serv",
             [&] {
                 gnutls = std::make_unique<test::GnuTlsServer>(pki_.certificatePath("login"),
                                                               pki_.keyPath("login"), trusted);
                 connectTo(gnutls->port());
                 return gnutls->port();
             }},
            {"JDK taking four certificates at most",
             [&] {
                 jdk = std::make_unique<test::JdkTlsServer>(pki_.certificatePath("login"),
                                                            pki_.keyPath("login"), trusted,
                                                            test::JdkTlsServer::Names::TrustedSubjects, 4);
                 connectTo(jdk->port());
                 return jdk->port();
             }},
        };
        std::vector<std::string> jdkSent = {"CLIENT | CN=" + person.subjectCommonName()};
        for (const std::string& subject : shape.sent) {
            jdkSent.front() += " | CN=" + subject.substr(std::string("CN = ").size());
        }
        for (const auto& [server, start] : servers) {
            const std::string where = shape.person + " to " + server;
            const auto output = [&] {
                return (openssl ? openssl->output() : "") + (gnutls ? gnutls->output() : "") +
                       (jdk ? jdk->output() : "");
            };
            ASSERT_NE(start(), 0) << where << output();
            test::LogCapture log;
            const HttpResponse response = HttpClient::forPortal(person.thumbprint(), "")->get(kLoginUrl, {});
            EXPECT_EQ(response.status, 200) << where << ": " << response.errorDetail << output();
            if (openssl) {
                const auto handshakes = openssl->clientHandshakes();
                ASSERT_EQ(handshakes.size(), 1u) << where << output();
                std::vector<std::string> expected = {"CN = " + person.subjectCommonName()};
                expected.insert(expected.end(), shape.sent.begin(), shape.sent.end());
                EXPECT_EQ(handshakes[0].certificateSubjects, expected) << where;
            }
            if (jdk) {
                EXPECT_EQ(jdk->connections(), jdkSent) << where << output();
            }
            if (!shape.sentCa.empty()) {
                // The INFO line tells which of the two went.
                EXPECT_EQ(log.count("INFO", "[serial " +
                                                signing::serialNumberHex(
                                                    pki_.identity(shape.sentCa).certificate.get()) +
                                                ","),
                          1)
                    << where;
            }
            openssl.reset();
            gnutls.reset();
            jdk.reset();
        }
    }
}

// A CA certified by more roots than are weighed, the one the server trusts
// last in the file: its path is never tried, the login is refused, and the
// log and the response say that issuers were left unweighed, so the file is
// not blamed for lacking them.
TEST_F(StoreChainTlsTest, IssuersPastTheBoundAreToldWhenTheServerRefuses) {
    pki_.ca("boundCa", "Bound CA", "root");
    pki_.person("alice", "Alice Ivanova", "boundCa");
    pki_.root("farRoot", "Far Root");
    pki_.crossCertificate("caByFar", "boundCa", "farRoot");
    // Copies of the CA by roots nobody trusts, made here: one key signs them
    // all, and their own certificates are not held.
    const test::TestIdentity ca = pki_.identity("boundCa");
    const std::shared_ptr<EVP_PKEY> junkKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::vector<test::TestIdentity> held;
    for (std::size_t i = 0; i < platform::IssuerChain::kMaxHeld; ++i) {
        std::shared_ptr<X509> copy(X509_new(), X509_free);
        X509_set_version(copy.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(copy.get()), static_cast<long>(i + 1));
        X509_set_subject_name(copy.get(), X509_get_subject_name(ca.certificate.get()));
        const std::string junk = "Junk Root " + std::to_string(i);
        X509_NAME* issuer = X509_get_issuer_name(copy.get());
        X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(junk.c_str()), -1, -1, 0);
        X509_gmtime_adj(X509_getm_notBefore(copy.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(copy.get()), 3600);
        X509_set_pubkey(copy.get(), X509_get0_pubkey(ca.certificate.get()));
        ASSERT_GT(X509_sign(copy.get(), junkKey.get(), EVP_sha256()), 0);
        held.push_back({copy, junkKey});
    }
    held.push_back(pki_.identity("caByFar"));
    held.push_back(pki_.identity("farRoot"));
    const test::TestIdentity alice = pki_.identity("alice");
    folder_.add("alice", keystore({{alice, held}}, kPin));
    signing::CertificatePins::give(alice.thumbprint(), kPin);
    const auto server = startServer(pki_.certificatePath("farRoot"), {"-tls1_2"});
    ASSERT_NE(server->port(), 0) << server->output();
    test::LogCapture log;

    auto client = HttpClient::forPortal(alice.thumbprint(), "");
    const HttpResponse first = client->get(kLoginUrl, {});
    const HttpResponse second = client->getFresh(kLoginUrl, {});

    for (const HttpResponse* response : {&first, &second}) {
        EXPECT_EQ(response->status, 0);
        EXPECT_EQ(response->keyProblem, ClientKeyProblem::IssuerUnknown) << response->errorDetail;
        EXPECT_TRUE(response->issuersUnweighed);
    }
    EXPECT_EQ(log.count("WARN", "HttpClient: CN=Alice Ivanova (" + alice.thumbprint()), 1);
    EXPECT_EQ(log.count("WARN",
                        "holds more issuers than the 64 weighed for its chain: those beyond the bound "
                        "were left unweighed, and none of them goes with it"),
              1);
}

}  // namespace
}  // namespace velk::core::infra::http
