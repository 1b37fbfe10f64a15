// A store file's certificate refused by the login's TLS server: Debian's
// `openssl s_server` in place of the portal and its login host, requiring a
// client certificate from a CA other than the person's, at TLS 1.2 (the
// refusal ends the handshake) and at TLS 1.3 (it comes after the client's
// side of the handshake, while the request waits for its answer).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "infrastructure/portal/LoginFlow.h"
#include "platform/certstore/ProviderPinCache.h"
#include "support/CertStoreFolder.h"
#include "support/CommandLinePki.h"
#include "support/LogCapture.h"
#include "support/OpenSslServer.h"

namespace velk::core::infra::portal {
namespace {

using platform::ProviderPinCache;

constexpr const char* kPin = "Pin-Rf7-qzD";
const std::string kFileRefused =
    "Сървърът на НАП не прие сертификата за КЕП от файла. Проверете дали сертификатът е валиден "
    "квалифициран сертификат за електронен подпис и дали файлът съдържа и сертификатите на издателите му. "
    "(Оригинално: ";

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
        alice_ = pki_.identity("alice");
        // Its certificates are encrypted: the store lists it by its companion.
        folder_.addExported("alice", alice_, kPin);
        EXPECT_EQ(folder_.extractCompanion("alice", kPin), 0);
        ProviderPinCache::remember(alice_.thumbprint(), kPin);
    }
    ~LoginFlowRefusedCertificateTest() override { ProviderPinCache::clear(); }

    // One login as the portal session makes it, to both hosts at port.
    bool login(int port, std::string& error) {
        const std::string at = std::to_string(port);
        test::ScopedEnv connectTo("VELK_TEST_CONNECT_TO",
                                  "portal.nra.bg:443:127.0.0.1:" + at + ",login.nra.bg:443:127.0.0.1:" + at);
        test::ScopedEnv caFile("VELK_TEST_CA_FILE", pki_.certificatePath("serverRoot"));
        auto http = http::HttpClient::forPortal(alice_.thumbprint(), "");
        LoginFlow flow(http.get(), nullptr, alice_.thumbprint(), {});
        const bool ok = flow.run();
        error = flow.error();
        return ok;
    }

    test::IsolatedHome home_;
    test::CertStoreFolder folder_;
    test::CommandLinePki pki_;
    test::TestIdentity alice_;
};

// The person is told that the agency's server did not take the certificate
// from their file; one WARN line names the certificate and the server's
// alert. A login that never reached TLS keeps libcurl's words and blames no
// certificate.
TEST_F(LoginFlowRefusedCertificateTest, RefusalIsToldForTheFileWithTheCauseLogged) {
    struct Case {
        const char* name;
        std::vector<std::string> protocol;  // s_server's; none: no server at all
        std::string error;
        std::string cause;  // in the WARN line; empty: no such line
    };
    const std::vector<Case> cases = {
        {"TLS 1.2", {"-tls1_2"}, kFileRefused + "SSL connect error)", ": TLS alert unknown CA ("},
        {"TLS 1.3",
         {"-tls1_3"},
         kFileRefused + "Failure when receiving data from the peer)",
         ": TLS alert unknown CA ("},
        {"connection refused", {}, "Couldn't connect to server", ""},
    };
    const std::string refused =
        "HttpClient: the server refused the certificate CN=Alice Ivanova (" + alice_.thumbprint();
    for (const Case& c : cases) {
        std::unique_ptr<test::OpenSslServer> server;
        RefusingPort nothing;
        int port = nothing.port();
        if (!c.protocol.empty()) {
            std::vector<std::string> arguments = {"-cert",
                                                  pki_.certificatePath("agency"),
                                                  "-key",
                                                  pki_.keyPath("agency"),
                                                  "-Verify",
                                                  "1",
                                                  "-CAfile",
                                                  pki_.certificatePath("otherRoot"),
                                                  "-verify_return_error"};
            arguments.insert(arguments.end(), c.protocol.begin(), c.protocol.end());
            server = std::make_unique<test::OpenSslServer>(arguments);
            port = server->port();
        }
        ASSERT_NE(port, 0) << c.name << (server ? server->output() : "");
        test::LogCapture log;

        std::string error;
        EXPECT_FALSE(login(port, error)) << c.name;

        EXPECT_EQ(error, c.error) << c.name;
        if (c.cause.empty()) {
            EXPECT_EQ(log.count("WARN", "the server refused the certificate"), 0) << c.name;
        } else {
            EXPECT_EQ(log.count("WARN", refused), 1) << c.name;
            EXPECT_EQ(log.count("WARN", c.cause), 1) << c.name;
        }
        for (const std::string& line : log.stop()) {
            EXPECT_EQ(line.find(kPin), std::string::npos) << c.name << ": " << line;
        }
    }
}

}  // namespace
}  // namespace velk::core::infra::portal
