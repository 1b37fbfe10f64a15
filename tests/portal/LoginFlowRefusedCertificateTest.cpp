// A store file's certificate refused by the login's TLS server: Debian's
// `openssl s_server` in place of the portal and its login host, requiring a
// client certificate from a CA other than the person's, at TLS 1.2 (the
// refusal ends the handshake) and at TLS 1.3 (it comes after the client's
// side of the handshake, while the request waits for its answer, or meets
// the socket the server has closed: GnuTLS's `gnutls-serv`), and a
// certificate that has expired. And the logins that fail for the connection,
// not the certificate: nothing listening, a close before TLS, plain HTTP, no
// answer in time, a server that takes the certificate and goes away, one that
// goes away without a word after it, one that breaks its own handshake; and a
// certificate whose key is EC.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "fakes/TestServer.h"
#include "infrastructure/portal/LoginFlow.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "support/CertStoreFolder.h"
#include "support/ClosingTlsServer.h"
#include "support/CommandLinePki.h"
#include "support/GnuTlsServer.h"
#include "support/LogCapture.h"
#include "support/OpenSslServer.h"
#include "support/RefusingTlsServer.h"
#include "support/SilentListener.h"

namespace velk::core::infra::portal {
namespace {

constexpr const char* kPin = "Pin-Rf7-qzD";
const std::string kUnreachable =
    "Сървърът на НАП не може да бъде достигнат. Проверете връзката с интернет и опитайте отново.";
const std::string kFileRefused =
    "Сървърът на НАП не прие сертификата за КЕП от файла. Проверете дали сертификатът е валиден "
    "квалифициран сертификат за електронен подпис и дали файлът съдържа и сертификатите на издателите му.";
const std::string kServerFailed =
    "Защитената връзка със сървъра на НАП не можа да бъде установена поради грешка в сървъра. Опитайте "
    "отново по-късно.";

// certificates self-signed certificates of authorities with long names, and
// then the certificate at also, as one PEM file at path: more names than a
// server's certificate request can carry (64 KiB).
void writeManyAuthorities(const std::string& path, int certificates, const std::string& also) {
    const platform::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    const platform::BioPtr out(BIO_new_file(path.c_str(), "wb"));
    ASSERT_TRUE(key && out);
    for (int i = 0; i < certificates; ++i) {
        const platform::X509Ptr certificate(X509_new());
        X509_NAME* name = X509_get_subject_name(certificate.get());
        const std::string commonName = "Certification Authority " + std::to_string(i) + " of a long list";
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Some Trust Services Provider"), -1,
                                   -1, 0);
        X509_set_issuer_name(certificate.get(), name);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), i + 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
        X509_set_pubkey(certificate.get(), key.get());
        ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
        ASSERT_EQ(PEM_write_bio_X509(out.get(), certificate.get()), 1);
    }
    const platform::BioPtr in(BIO_new_file(also.c_str(), "rb"));
    ASSERT_TRUE(in);
    const platform::X509Ptr last(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(last);
    ASSERT_EQ(PEM_write_bio_X509(out.get(), last.get()), 1);
}

// A CRL of the CA issuer (its certificate and key as CommandLinePki wrote
// them) that revokes the certificate of revoked, written to path as PEM.
void writeRevocation(const std::string& path, const test::CommandLinePki& pki, const std::string& issuer,
                     const std::string& revoked) {
    const auto read = [](const std::string& file) {
        return platform::BioPtr(BIO_new_file(file.c_str(), "rb"));
    };
    const platform::BioPtr issuerFile = read(pki.certificatePath(issuer));
    const platform::BioPtr keyFile = read(pki.keyPath(issuer));
    const platform::BioPtr revokedFile = read(pki.certificatePath(revoked));
    ASSERT_TRUE(issuerFile && keyFile && revokedFile);
    const platform::X509Ptr issuerCertificate(PEM_read_bio_X509(issuerFile.get(), nullptr, nullptr, nullptr));
    const platform::EvpPkeyPtr key(PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    const platform::X509Ptr revokedCertificate(
        PEM_read_bio_X509(revokedFile.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(issuerCertificate && key && revokedCertificate);
    const std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
    const std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> before(X509_gmtime_adj(nullptr, -3600),
                                                                       ASN1_TIME_free);
    const std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> after(X509_gmtime_adj(nullptr, 86400),
                                                                      ASN1_TIME_free);
    X509_REVOKED* entry = X509_REVOKED_new();
    ASSERT_TRUE(crl && before && after && entry);
    ASSERT_EQ(X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(revokedCertificate.get())), 1);
    ASSERT_EQ(X509_REVOKED_set_revocationDate(entry, before.get()), 1);
    ASSERT_EQ(X509_CRL_add0_revoked(crl.get(), entry), 1);
    ASSERT_EQ(X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2), 1);
    ASSERT_EQ(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuerCertificate.get())), 1);
    ASSERT_EQ(X509_CRL_set1_lastUpdate(crl.get(), before.get()), 1);
    ASSERT_EQ(X509_CRL_set1_nextUpdate(crl.get(), after.get()), 1);
    ASSERT_EQ(X509_CRL_sort(crl.get()), 1);
    ASSERT_GT(X509_CRL_sign(crl.get(), key.get(), EVP_sha256()), 0);
    const platform::BioPtr out(BIO_new_file(path.c_str(), "wb"));
    ASSERT_TRUE(out);
    ASSERT_EQ(PEM_write_bio_X509_CRL(out.get(), crl.get()), 1);
}

// A loopback port bound and never listened on: every connection to it is
// refused, before any TLS.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~RefusingPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

class LoginFlowRefusedCertificateTest : public testing::Test {
protected:
    LoginFlowRefusedCertificateTest() {
        pki_.root("serverRoot", "Agency Server Root");
        pki_.server("agency", {"portal.nra.bg", "login.nra.bg"}, "serverRoot");
        pki_.root("root", "User Root");
        pki_.person("alice", "Alice Ivanova", "root");
        pki_.root("otherRoot", "Other Root");
        pki_.ecPerson("eve", "Eve Dimitrova", "root");
        alice_ = pki_.identity("alice");
        eve_ = pki_.identity("eve");
        // Their certificates are encrypted: the store lists them by their
        // companions.
        for (const auto& [name, person] : {std::pair{"alice", &alice_}, std::pair{"eve", &eve_}}) {
            folder_.addExported(name, *person, kPin);
            EXPECT_EQ(folder_.extractCompanion(name, kPin), 0);
            signing::CertificatePins::give(person->thumbprint(), kPin);
        }
    }
    ~LoginFlowRefusedCertificateTest() override { signing::CertificatePins::clear(); }

    // One login as the portal session makes it, to both hosts at port.
    bool login(int port, std::string& error, const test::TestIdentity* person = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const std::string at = std::to_string(port);
        test::ScopedEnv connectTo("VELK_TEST_CONNECT_TO",
                                  "portal.nra.bg:443:127.0.0.1:" + at + ",login.nra.bg:443:127.0.0.1:" + at);
        test::ScopedEnv caFile("VELK_TEST_CA_FILE", pki_.certificatePath(clientTrusts_));
        const std::string id = (person != nullptr ? *person : alice_).thumbprint();
        http::HttpClientOptions options;
        options.clientCertId = id;
        options.timeout = timeout;
        auto http = http::HttpClient::create(options);
        LoginFlow flow(http.get(), nullptr, id, {});
        const bool ok = flow.run();
        error = flow.error();
        return ok;
    }

    // s_server in place of both hosts, requiring a client certificate that
    // chains to trusted.
    std::unique_ptr<test::OpenSslServer> agency(const std::string& trusted,
                                                const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments = {"-cert",
                                              pki_.certificatePath("agency"),
                                              "-key",
                                              pki_.keyPath("agency"),
                                              "-Verify",
                                              "1",
                                              "-CAfile",
                                              pki_.certificatePath(trusted),
                                              "-verify_return_error"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return std::make_unique<test::OpenSslServer>(arguments);
    }

    // The CA the agent trusts for the servers' certificates.
    std::string clientTrusts_ = "serverRoot";
    test::IsolatedHome home_;
    test::CertStoreFolder folder_;
    test::CommandLinePki pki_;
    test::TestIdentity alice_;
    test::TestIdentity eve_;
};

// The person is told by what the server's alert says that it did not take
// the certificate from their file, in Bulgarian words alone: libcurl's
// words, which change with the moment the alert was read, stay in the ERROR
// line, and one WARN line names the certificate and the alert. The server's
// own internal_error is told as the server's failure, never as a refusal of
// the certificate. A login that never reached TLS blames no certificate.
TEST_F(LoginFlowRefusedCertificateTest, ARefusalIsToldByWhatTheAlertSaysWithLibcurlsWordsLogged) {
    test::TempDir files;
    const std::string revocations = files.sub("revoked.crl");
    ASSERT_NO_FATAL_FAILURE(writeRevocation(revocations, pki_, "root", "alice"));
    const std::string unknownIssuer =
        "Сървърът на НАП не прие сертификата за КЕП от файла, защото не познава издателя му. Проверете дали "
        "сертификатът е валиден квалифициран сертификат за електронен подпис и дали файлът съдържа и "
        "сертификатите на издателите му.";
    const std::string revoked =
        "Сървърът на НАП не прие сертификата за КЕП от файла, защото сертификатът е оттеглен (прекратен) от "
        "издателя си. За вход е нужен друг валиден квалифициран сертификат за електронен подпис.";
    struct Case {
        const char* name;
        std::function<int()> start;  // the port
        std::string error;
        std::string alert;   // in the WARN line; empty: no such line
        std::string logged;  // in the ERROR line
    };
    std::unique_ptr<test::OpenSslServer> server;
    std::unique_ptr<test::RefusingTlsServer> failing;
    RefusingPort nothing;
    const auto sServer = [&](const std::string& trusted, std::vector<std::string> more) {
        return [&, trusted, more] {
            server = agency(trusted, more);
            return server->port();
        };
    };
    // The server's own check of the certificate breaks.
    const auto failingServer = [&](int version) {
        return [&, version] {
            failing = std::make_unique<test::RefusingTlsServer>(
                X509_V_ERR_OUT_OF_MEM, pki_.certificatePath("agency"), pki_.keyPath("agency"), version);
            return failing->port();
        };
    };
    const std::vector<std::string> checkRevocation = {"-crl_check", "-CRL", revocations};
    const auto with = [](std::vector<std::string> first, const std::vector<std::string>& more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    const std::vector<Case> cases = {
        {"unknown CA, TLS 1.2", sServer("otherRoot", {"-tls1_2"}), unknownIssuer, ": TLS alert unknown CA (",
         "LoginFlow: entrypoint: SSL connect error ("},
        {"unknown CA, TLS 1.3", sServer("otherRoot", {"-tls1_3"}), unknownIssuer, ": TLS alert unknown CA (",
         "LoginFlow: entrypoint: Failure when receiving data from the peer ("},
        {"revoked, TLS 1.2", sServer("root", with({"-tls1_2"}, checkRevocation)), revoked,
         ": TLS alert certificate revoked (", "LoginFlow: entrypoint: SSL connect error ("},
        {"revoked, TLS 1.3", sServer("root", with({"-tls1_3"}, checkRevocation)), revoked,
         ": TLS alert certificate revoked (",
         "LoginFlow: entrypoint: Failure when receiving data from the peer ("},
        {"internal error, TLS 1.2", failingServer(TLS1_2_VERSION), kServerFailed, "",
         "LoginFlow: entrypoint: SSL connect error ("},
        {"internal error, TLS 1.3", failingServer(TLS1_3_VERSION), kServerFailed, "",
         "LoginFlow: entrypoint: "},
        {"connection refused", [&] { return nothing.port(); }, kUnreachable, "",
         "LoginFlow: entrypoint: Couldn't connect to server ("},
    };
    const std::string refused =
        "HttpClient: the server refused the certificate CN=Alice Ivanova (" + alice_.thumbprint();
    for (const Case& c : cases) {
        const int port = c.start();
        ASSERT_NE(port, 0) << c.name << (server ? server->output() : "");
        test::LogCapture log;

        std::string error;
        EXPECT_FALSE(login(port, error)) << c.name;

        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(log.count("ERROR", c.logged), 1) << c.name;
        if (c.alert.empty()) {
            EXPECT_EQ(log.count("WARN", "the server refused the certificate"), 0) << c.name;
        } else {
            EXPECT_EQ(log.count("WARN", refused), 1) << c.name;
            EXPECT_EQ(log.count("WARN", c.alert), 1) << c.name;
        }
        for (const std::string& line : log.stop()) {
            EXPECT_EQ(line.find(kPin), std::string::npos) << c.name << ": " << line;
        }
        server.reset();
        failing.reset();
    }
}

// A login that failed for the connection is told so in Bulgarian, never as a
// certificate the server refused; the ERROR line keeps libcurl's words.
TEST_F(LoginFlowRefusedCertificateTest, ConnectionFailuresAreToldInBulgarianWithLibcurlsWordsLogged) {
    const std::string ended = "Сървърът на НАП прекъсна връзката, без да отговори. Опитайте отново по-късно.";
    struct Case {
        const char* name;
        std::function<int()> start;  // the port
        std::string error;
        std::string logged;  // in the ERROR line
        std::string warned;  // a WARN line; empty: none about the certificate
        std::chrono::milliseconds timeout = std::chrono::seconds(60);
    };
    std::unique_ptr<test::ClosingTlsServer> closing;
    std::unique_ptr<test::TestServer> plain;
    std::unique_ptr<test::SilentListener> silent;
    std::unique_ptr<test::OpenSslServer> broken;
    using When = test::ClosingTlsServer::When;
    const auto closingServer = [&](When when, int version) {
        return [&, when, version] {
            closing = std::make_unique<test::ClosingTlsServer>(when, pki_.certificatePath("agency"),
                                                               pki_.keyPath("agency"),
                                                               pki_.certificatePath("root"), version);
            return closing->port();
        };
    };
    const std::string tookIt =
        "HttpClient: the server ended the connection, with no TLS alert, after taking the "
        "certificate CN=Alice Ivanova (" +
        alice_.thumbprint();
    const std::string receivedIt =
        "HttpClient: the server ended the connection, with no TLS alert, after receiving the "
        "certificate CN=Alice Ivanova (" +
        alice_.thumbprint();
    // Whether it took the certificate no alert and no ticket tells.
    const std::string eitherWay =
        "Сървърът на НАП прекъсна връзката след сертификата за КЕП от файла, без да каже защо: или не е "
        "приел сертификата, или е прекъснал връзката по друга причина. Проверете дали сертификатът е "
        "валиден квалифициран сертификат за електронен подпис и опитайте отново.";
    // s_server cannot send the names of so many authorities in its request
    // for the certificate: it ends its own handshake with internal_error.
    test::TempDir files;
    const std::string authorities = files.sub("authorities.pem");
    ASSERT_NO_FATAL_FAILURE(writeManyAuthorities(authorities, 1000, pki_.certificatePath("root")));
    const auto breakingServer = [&](const std::string& protocol) {
        return [&, protocol] {
            broken = std::make_unique<test::OpenSslServer>(std::vector<std::string>{
                "-cert", pki_.certificatePath("agency"), "-key", pki_.keyPath("agency"), "-Verify", "1",
                "-CAfile", authorities, "-verify_return_error", protocol});
            return broken->port();
        };
    };
    const auto helloServer = [&](const std::vector<std::string>& more) {
        return [&, more] {
            broken = agency("root", more);
            return broken->port();
        };
    };
    const std::string helloRefused =
        "Защитената връзка със сървъра на НАП не можа да започне: сървърът не приема нито една от версиите "
        "на "
        "TLS или от шифрите, които агентът предлага.";
    const std::string notTrusted =
        "Сертификатът на сървъра на НАП не премина проверката на агента, затова връзката беше прекъсната, "
        "преди да бъде изпратено каквото и да е. Проверете датата и часа на компютъра и дали прокси или "
        "антивирусна програма не подменя защитените връзки.";
    const std::vector<Case> cases = {
        {"closed before TLS", closingServer(When::BeforeTls, 0), kUnreachable,
         "LoginFlow: entrypoint: SSL connect "
         "error (",
         ""},
        {"plain HTTP",
         [&] {
             plain = test::TestServer::plain();
             plain->start();
             return plain->port();
         },
         kUnreachable, "LoginFlow: entrypoint: SSL connect error (", ""},
        {"no answer in time",
         [&] {
             silent = std::make_unique<test::SilentListener>();
             return silent->port();
         },
         "Сървърът на НАП не отговори навреме. Опитайте отново по-късно.",
         "LoginFlow: entrypoint: Timeout was "
         "reached (",
         "", std::chrono::milliseconds(500)},
        {"certificate taken at TLS 1.2, then closed", closingServer(When::AfterHandshake, TLS1_2_VERSION),
         ended, "LoginFlow: entrypoint: ", tookIt},
        {"certificate taken at TLS 1.3, then closed", closingServer(When::AfterHandshake, TLS1_3_VERSION),
         ended, "LoginFlow: entrypoint: ", tookIt},
        {"certificate received at TLS 1.3, no ticket, then closed",
         closingServer(When::AfterHandshakeWithoutTicket, TLS1_3_VERSION), eitherWay,
         "LoginFlow: entrypoint: ", receivedIt},
        {"server breaks its handshake at TLS 1.2", breakingServer("-tls1_2"), kServerFailed,
         "LoginFlow: entrypoint: SSL connect error (", ""},
        {"server breaks its handshake at TLS 1.3", breakingServer("-tls1_3"), kServerFailed,
         "LoginFlow: entrypoint: SSL connect error (", ""},
        // The hello refused with handshake_failure: an RSA certificate and
        // only ECDSA suites.
        {"server takes no cipher suite the agent offers",
         helloServer({"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}), helloRefused,
         "LoginFlow: entrypoint: SSL connect error (", ""},
        {"server's certificate fails the agent's check",
         [&] {
             clientTrusts_ = "root";
             return helloServer({"-tls1_3"})();
         },
         notTrusted, "LoginFlow: entrypoint: SSL peer certificate or SSH remote key was not OK (", ""},
    };
    for (const Case& c : cases) {
        const int port = c.start();
        ASSERT_NE(port, 0) << c.name;
        test::LogCapture log;

        std::string error;
        EXPECT_FALSE(login(port, error, nullptr, c.timeout)) << c.name;

        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(log.count("ERROR", c.logged), 1) << c.name;
        EXPECT_EQ(log.count("WARN", "the server refused the certificate"), 0) << c.name;
        if (!c.warned.empty()) {
            EXPECT_EQ(log.count("WARN", c.warned), 1) << c.name;
        }
        closing.reset();
        plain.reset();
        silent.reset();
        broken.reset();
        clientTrusts_ = "serverRoot";
    }
}

// A certificate past its end of validity: the server's certificate_expired
// alert, which libcurl tells at TLS 1.2 as if the server's own certificate
// had failed ("SSL peer certificate or SSH remote key was not OK"), is told
// as the refusal it is, in Bulgarian only; the WARN line names the alert, the
// ERROR line keeps libcurl's words.
TEST_F(LoginFlowRefusedCertificateTest, AnExpiredCertificateIsToldAsRefusedForItsExpiry) {
    pki_.expiredPerson("boris", "Boris Petrov", "root");
    const test::TestIdentity boris = pki_.identity("boris");
    folder_.addExported("boris", boris, kPin);
    ASSERT_EQ(folder_.extractCompanion("boris", kPin), 0);
    signing::CertificatePins::give(boris.thumbprint(), kPin);
    const std::string expired =
        "Сървърът на НАП не прие сертификата за КЕП от файла, защото срокът на валидност на сертификата или "
        "на "
        "някой от издателите му е изтекъл. Проверете срока на сертификата и при нужда го подновете.";
    struct Case {
        const char* name;
        std::string protocol;
        std::string logged;  // in the ERROR line
    };
    const std::vector<Case> cases = {
        {"TLS 1.2", "-tls1_2", "LoginFlow: entrypoint: SSL peer certificate or SSH remote key was not OK ("},
        {"TLS 1.3", "-tls1_3", "LoginFlow: entrypoint: "},
    };
    for (const Case& c : cases) {
        const auto server = agency("root", {c.protocol});
        ASSERT_NE(server->port(), 0) << c.name << server->output();
        test::LogCapture log;

        std::string error;
        EXPECT_FALSE(login(server->port(), error, &boris)) << c.name;

        EXPECT_EQ(error, expired) << c.name;
        EXPECT_EQ(log.count("WARN", "HttpClient: the server refused the certificate CN=Boris Petrov (" +
                                        boris.thumbprint() + " in "),
                  1)
            << c.name;
        EXPECT_EQ(log.count("WARN", ": TLS alert certificate expired ("), 1) << c.name;
        EXPECT_EQ(log.count("ERROR", c.logged), 1) << c.name;
    }
}

// At TLS 1.3 the server refuses the certificate after the client's side of
// the handshake, and GnuTLS closes at once: the request either waits for the
// refusal or meets the closed socket, by the machine's timing. Every login
// reads the server's alert and tells the refusal, whichever came first.
TEST_F(LoginFlowRefusedCertificateTest, ATls13RefusalIsToldInEveryLoginWhateverTheTiming) {
    // gnutls-serv in place of both hosts, requiring a certificate the other
    // root issued.
    const test::GnuTlsServer server(pki_.certificatePath("agency"), pki_.keyPath("agency"),
                                    pki_.certificatePath("otherRoot"),
                                    {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"});
    const int port = server.port();
    ASSERT_NE(port, 0) << server.output();
    // libcurl's words are those of what came first: they stay in the log.
    const std::vector<std::string> logged = {
        "LoginFlow: entrypoint: Failure when receiving data from the peer",
        "LoginFlow: entrypoint: Failed sending data to the peer"};
    const std::string refused =
        "HttpClient: the server refused the certificate CN=Alice Ivanova (" + alice_.thumbprint();
    for (int run = 0; run < 30; ++run) {
        test::LogCapture log;

        std::string error;
        EXPECT_FALSE(login(port, error)) << run;

        EXPECT_EQ(error, kFileRefused) << run;
        EXPECT_EQ(log.count("ERROR", logged[0]) + log.count("ERROR", logged[1]), 1) << run;
        EXPECT_EQ(log.count("WARN", refused), 1) << run;
        EXPECT_EQ(log.count("WARN", ": TLS alert access denied ("), 1) << run;
    }
}

// A key the agent cannot sign with (Ed25519) in a file behind its PIN, and in
// one that opens without, which the store leaves out with its certificate:
// the login is told in Bulgarian words only, asking for no PIN; the ERROR
// line keeps libcurl's words.
TEST_F(LoginFlowRefusedCertificateTest, AKeyThatCannotSignIsToldInBulgarianWordsOnly) {
    pki_.ed25519Person("ed", "Ed Stoyanov", "root");
    const test::TestIdentity ed = pki_.identity("ed");
    const auto server = agency("root");
    ASSERT_NE(server->port(), 0) << server->output();
    struct Case {
        const char* name;
        std::string pin;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"behind its PIN", kPin,
         "Сертификатът за КЕП от файла е НЕПОДХОДЯЩ ЗА ПОДПИС: ключът му не е RSA, а агентът подписва само с "
         "RSA "
         "ключове."},
        {"without a PIN", "",
         "Файлът със сертификата за КЕП не е намерен в хранилището на сертификати или сертификатът в него не "
         "може да бъде прочетен."},
    };
    for (const Case& c : cases) {
        const test::IsolatedHome home;
        const test::CertStoreFolder folder;
        folder.addExported("ed", ed, c.pin);
        ASSERT_EQ(folder.extractCompanion("ed", c.pin), 0) << c.name;
        test::LogCapture log;

        std::string error;
        EXPECT_FALSE(login(server->port(), error, &ed)) << c.name;

        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(log.count("ERROR", "LoginFlow: entrypoint: Problem with the local SSL certificate"), 1)
            << c.name;
    }
    EXPECT_TRUE(server->clientHandshakes().empty());
}

// A certificate whose key is EC may log in where the server takes it; where
// the server does not, the person is told that the certificate cannot sign
// (the agent signs with RSA keys only), in words only, and the log says what
// the server did.
TEST_F(LoginFlowRefusedCertificateTest, AnEcKeyLogsInWhereTakenAndIsToldAsUnableToSignWhereNot) {
    const std::string cannotSign =
        "Сертификатът за КЕП от файла не може да подписва: ключът му е EC, а агентът подписва само с RSA "
        "ключове. Сървърът на НАП не го прие за вход.";
    const std::string eve = "CN=Eve Dimitrova (" + eve_.thumbprint();
    struct Case {
        const char* name;
        std::string trusted;
        std::vector<std::string> more;
        bool loggedIn;
        std::string warned;
    };
    const std::vector<Case> cases = {
        {"taken", "root", {}, true, ""},
        {"TLS 1.3, RSA schemes only",
         "root",
         {"-tls1_3", "-client_sigalgs", "rsa_pss_rsae_sha256:rsa_pkcs1_sha256"},
         false,
         ") cannot sign as the server asks (its key is EC, not RSA): none of the signature schemes the "
         "server "
         "takes (rsa_pss_rsae_sha256, rsa_pkcs1_sha256) is one its key makes, so no certificate was sent"},
        {"TLS 1.2, RSA schemes only",
         "root",
         {"-tls1_2", "-client_sigalgs", "RSA+SHA256"},
         false,
         "(its key is EC, not RSA): none of the signature schemes the server takes (rsa_pkcs1_sha256)"},
        {"TLS 1.3, another CA",
         "otherRoot",
         {"-tls1_3"},
         false,
         "/eve.p12), whose key is EC, not RSA: TLS alert unknown CA ("},
    };
    for (const Case& c : cases) {
        const auto server = agency(c.trusted, c.more);
        ASSERT_NE(server->port(), 0) << c.name << server->output();
        test::LogCapture log;

        std::string error;
        EXPECT_EQ(login(server->port(), error, &eve_), c.loggedIn) << c.name << ": " << error;

        EXPECT_EQ(error, c.loggedIn ? "" : cannotSign) << c.name;
        if (!c.loggedIn) {
            EXPECT_EQ(log.count("WARN", c.warned), 1) << c.name;
        }
    }
}

}  // namespace
}  // namespace velk::core::infra::portal
