/*
 * Drives HttpClient::forPortal logins against a loopback host that demands a client certificate,
 * while the user's PIN-locked certificate sits in a fake certificate store. Each test sets how the
 * PIN arrives: cached in signing::CertificatePins, typed into a scripted prompt, or not at all. It
 * then checks the status, the subject the server saw, the refusal or key problem in the response,
 * and that no PIN reaches the log. CertificatePins is process-wide, so SetUp and TearDown both
 * clear it, and TearDown also drops any prompt a test installed. Exported files and their
 * companion certificates are written into a CertStoreFolder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <curl/curl.h>

#include "fakes/FakeCertStore.h"
#include "fakes/LoopbackHosts.h"
#include "infrastructure/http/HttpClient.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "support/CertStoreFolder.h"
#include "support/LogCapture.h"
#include "support/ScriptedPinPrompt.h"
#include "support/TempDir.h"

namespace velk::core::infra::http {
namespace {

using platform::PinAnswer;
using platform::PinAsk;
using platform::PinRequest;
using test::Reply;

constexpr const char* kLoginUrl = "https://login.nra.bg/auth/login/qes";
// PINs of a shape nothing else in the log takes by chance: it holds hex
// thumbprints, ports and pointers, never dashes and letters past "f".
constexpr const char* kStorePin = "Pin-Mt4-qzK";
constexpr const char* kExportPin = "Pin-Kq7-wzX";
constexpr const char* kWrongPin = "Pin-Wv3-yjR";

// A login host that demands a client certificate, and the user's certificate
// in the certificate store, its key locked by a PIN.
class StoreCertificateTlsTest : public testing::Test {
protected:
    // login_ binds to a server owned by hosts_, which is declared before it and so is built first;
    // reordering the members would bind the reference to an unbuilt object.
    StoreCertificateTlsTest() : login_(hosts_.add("login.nra.bg", true)) {
        login_.on("GET", "/auth/login/qes", Reply::text(200, "welcome"));
        test::CertificateSpec certSpec;
        certSpec.commonName = "Мария Иванова";
        user_ = hosts_.pki().issue(certSpec);
        store_.add("user", user_, kStorePin, true);
    }
    // A PIN cached by an earlier test would otherwise satisfy this test's handshake without the
    // path under test ever running.
    void SetUp() override { signing::CertificatePins::clear(); }
    void TearDown() override {
        signing::CertificatePins::clear();
        // UnusableKeyFailsAsALocalCertificateProblem installs its prompts itself.
        signing::CertificatePins::setPrompt({});
    }

    // A new client per call, so a later login reuses nothing held by an earlier client, only what
    // the process keeps.
    HttpResponse login(const std::string& certificateId) {
        return HttpClient::forPortal(certificateId, "")->get(kLoginUrl, {});
    }

    test::IsolatedHome home_;
    test::FakeCertStore store_;
    test::LoopbackHosts hosts_;
    test::TestServer& login_;
    test::TestIdentity user_;
};

TEST_F(StoreCertificateTlsTest, HandshakePresentsTheCertificateWithTheCachedPin) {
    // No prompt is installed, so the handshake can only succeed through this cached PIN.
    signing::CertificatePins::give(user_.thumbprint(), kStorePin);
    test::LogCapture log;

    const HttpResponse response = login(user_.thumbprint());

    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200);
    const auto seen = login_.requestsTo("/auth/login/qes");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].clientCertSubject.find("CN=Мария Иванова"), std::string::npos)
        << seen[0].clientCertSubject;
    EXPECT_EQ(seen[0].header("Host"), "login.nra.bg");
    // A bare thumbprint resolves to the current user's MY store; a LocalMachine path is reported
    // as not in the store (see the last test).
    EXPECT_EQ(log.count("INFO", "HttpClient: SChannel cert path = CurrentUser\\MY\\" + user_.thumbprint()),
              1);
    // stop() ends the capture and returns its lines; the PIN's shape cannot match anything else by
    // chance.
    for (const std::string& line : log.stop()) {
        EXPECT_EQ(line.find(kStorePin), std::string::npos) << line;
    }
}

TEST_F(StoreCertificateTlsTest, WithoutACachedPinTheProviderAsksOnceAndCachesIt) {
    // No answers are queued and every ask gets the right PIN, so the request count alone shows how
    // often the provider asked.
    const test::ScriptedPinPrompt prompt({}, PinAnswer{platform::kStatusOk, kStorePin});

    auto http = HttpClient::forPortal(user_.thumbprint(), "");
    EXPECT_EQ(http->get(kLoginUrl, {}).status, 200);
    // A second transfer on the same client must not ask again: the PIN accepted by the first was
    // cached.
    EXPECT_EQ(http->getFresh(kLoginUrl, {}).status, 200);
    const std::vector<PinRequest> asked = prompt.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].certificateId, user_.thumbprint());
    EXPECT_EQ(signing::CertificatePins::pinFor(user_.thumbprint()), kStorePin);
}

TEST_F(StoreCertificateTlsTest, KeyWithoutPinNeedsNone) {
    const test::TestIdentity plain = hosts_.pki().issue();
    // Empty PIN, no cache and no prompt: a 200 shows the key was used without any PIN.
    store_.add("plain", plain, "", false);
    EXPECT_EQ(login(plain.thumbprint()).status, 200);
}

TEST_F(StoreCertificateTlsTest, ExportedFileWithCompanionPresentsItsCertificateOnceThePinIsTyped) {
    test::CertificateSpec certSpec;
    certSpec.commonName = "Петър Стоянов";
    const test::TestIdentity exported = hosts_.pki().issue(certSpec);
    const test::CertStoreFolder folder;
    folder.addExported("exported", exported, kExportPin);
    // The companion matters here: without one, the thumbprint finds nothing, as
    // CertificateAddedToTheStoreIsUsedByTheNextTransfer shows.
    folder.addCompanion("exported", ".crt", exported, test::CertStoreFolder::Encoding::Pem);
    const test::ScriptedPinPrompt prompt({}, PinAnswer{platform::kStatusOk, kExportPin});

    const HttpResponse response = login(exported.thumbprint());

    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200);
    // One ask: the typed PIN was accepted the first time.
    EXPECT_EQ(prompt.asked(), 1);
    const auto seen = login_.requestsTo("/auth/login/qes");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].clientCertSubject.find("CN=Петър Стоянов"), std::string::npos)
        << seen[0].clientCertSubject;
}

// As older Windows versions and browsers export (`openssl pkcs12 -export
// -legacy`: RC2-40 certificates, 3DES key, SHA-1 MAC), its companion made by
// the command the user is told.
TEST_F(StoreCertificateTlsTest, OlderExportPresentsItsCertificateWithThePinAskedOnce) {
    test::CertificateSpec certSpec;
    certSpec.commonName = "Петър Стоянов";
    const test::TestIdentity exported = hosts_.pki().issue(certSpec);
    const test::CertStoreFolder folder;
    folder.addExported("older", exported, kExportPin, {"-legacy"});
    ASSERT_EQ(folder.extractCompanion("older", kExportPin, {"-legacy"}), 0);
    // The person types a wrong PIN once; asked again, gives up.
    test::ScriptedPinPrompt prompt({PinAnswer{platform::kStatusOk, kWrongPin}});
    test::LogCapture log;

    const HttpResponse wrong = login(exported.thumbprint());
    EXPECT_EQ(wrong.status, 0);
    EXPECT_EQ(wrong.keyPinRefusal, KeyPinRefusal::Cancelled);
    // The first ask is for a missing PIN, the second because the typed one was refused; neither
    // presented a key, so the server saw nothing.
    EXPECT_EQ(prompt.reasons(), (std::vector<PinAsk>{PinAsk::NoPin, PinAsk::TypedPinRefused}));
    EXPECT_TRUE(login_.requests().empty());

    // The queue is now empty, and every ask gets the right PIN.
    prompt.script({}, PinAnswer{platform::kStatusOk, kExportPin});
    const HttpResponse first = login(exported.thumbprint());
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(first.status, 200);
    // The count carries over: two asks in the failed login, one in this one.
    EXPECT_EQ(prompt.asked(), 3);
    // A later client takes the PIN the key accepted.
    EXPECT_EQ(login(exported.thumbprint()).status, 200);
    // Still three, because the PIN the key accepted was cached and the new client asks nobody.
    EXPECT_EQ(prompt.asked(), 3);

    const auto seen = login_.requestsTo("/auth/login/qes");
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) {
        EXPECT_NE(request.clientCertSubject.find("CN=Петър Стоянов"), std::string::npos)
            << request.clientCertSubject;
    }
    // The legacy algorithms are read without any CertStore warning.
    EXPECT_EQ(log.count("WARN", "CertStore"), 0);
    for (const std::string& line : log.stop()) {
        EXPECT_EQ(line.find(kExportPin), std::string::npos) << line;
    }
}

// The store is read again for a handshake while the certificate is missing:
// one added meanwhile is used by the same client, without a restart.
TEST_F(StoreCertificateTlsTest, CertificateAddedToTheStoreIsUsedByTheNextTransfer) {
    test::CertificateSpec certSpec;
    certSpec.commonName = "Петър Стоянов";
    const test::TestIdentity exported = hosts_.pki().issue(certSpec);
    const test::CertStoreFolder folder;
    folder.addExported("exported", exported, kExportPin);
    // The PIN is cached up front, so only the missing companion can fail the first transfer.
    signing::CertificatePins::give(exported.thumbprint(), kExportPin);
    auto http = HttpClient::forPortal(exported.thumbprint(), "");

    const HttpResponse missing = http->get(kLoginUrl, {});
    EXPECT_EQ(missing.status, 0);
    // A missing certificate fails as libcurl's certificate problem, with no server request.
    EXPECT_EQ(missing.error, curl_easy_strerror(CURLE_SSL_CERTPROBLEM));

    ASSERT_EQ(folder.extractCompanion("exported", kExportPin), 0);
    // Same client; the store is read again because the certificate was missing before.
    const HttpResponse added = http->getFresh(kLoginUrl, {});
    EXPECT_EQ(added.error, "");
    EXPECT_EQ(added.status, 200);
    const auto seen = login_.requestsTo("/auth/login/qes");
    // One request: the failed transfer never reached the server.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].clientCertSubject.find("CN=Петър Стоянов"), std::string::npos)
        << seen[0].clientCertSubject;
}

// A key without a PIN is kept between handshakes only while its file is as
// it was read: a file deleted, exported again with a password, or replaced
// by another person's file of the same name is never presented again.
TEST_F(StoreCertificateTlsTest, KeptKeyWithoutPinGoesWithAChangeOfItsFile) {
    const test::TestIdentity other = hosts_.pki().issue();
    struct Case {
        const char* name;
        std::function<void(const test::CertStoreFolder&, const test::TestIdentity&)> change;
        KeyPinRefusal refusal;
        ClientKeyProblem problem;
    };
    const std::vector<Case> cases = {
        {"deleted",
         [](const test::CertStoreFolder& folder, const test::TestIdentity&) {
             std::filesystem::remove(folder.path() + "/plain.p12");
         },
         KeyPinRefusal::None, ClientKeyProblem::NotInStore},
        {"exported again with a password",
         [](const test::CertStoreFolder& folder, const test::TestIdentity& plain) {
             // No PIN is cached and no prompt is set, so the now-locked key can only report that a
             // PIN is needed.
             folder.addPinProtected("plain", plain, kExportPin);
         },
         KeyPinRefusal::PinNeeded, ClientKeyProblem::None},
        {"replaced by another person's file",
         [&](const test::CertStoreFolder& folder, const test::TestIdentity&) {
             // A same-named file with another identity no longer matches the thumbprint, so the
             // key counts as not in the store.
             folder.addSoftware("plain", other);
         },
         KeyPinRefusal::None, ClientKeyProblem::NotInStore},
    };
    for (const Case& c : cases) {
        const test::TestIdentity plain = hosts_.pki().issue();
        const test::CertStoreFolder folder;
        folder.addSoftware("plain", plain);
        login_.clearRequests();
        auto http = HttpClient::forPortal(plain.thumbprint(), "");
        // This first transfer reads the key without a PIN and keeps it for later handshakes.
        ASSERT_EQ(http->get(kLoginUrl, {}).status, 200) << c.name;

        c.change(folder, plain);
        const HttpResponse changed = http->getFresh(kLoginUrl, {});

        EXPECT_EQ(changed.status, 0) << c.name;
        EXPECT_EQ(changed.keyPinRefusal, c.refusal) << c.name;
        EXPECT_EQ(changed.keyProblem, c.problem) << c.name;
        // Still one request, so the changed key was never presented.
        EXPECT_EQ(login_.requestsTo("/auth/login/qes").size(), 1u) << c.name;
        // Every case writes files named "plain", so both are removed before the next case adds its
        // own; a file already gone is just skipped.
        std::filesystem::remove(folder.path() + "/plain.p12");
        std::filesystem::remove(folder.path() + "/plain.json");
    }
}

TEST_F(StoreCertificateTlsTest, UnusableKeyFailsAsALocalCertificateProblem) {
    const std::string certProblem = curl_easy_strerror(CURLE_SSL_CERTPROBLEM);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string certificateId;
        KeyPinRefusal refusal;  // what the response tells beyond libcurl's text
        ClientKeyProblem problem = ClientKeyProblem::None;
    };
    const std::vector<Case> cases = {
        {"wrong cached PIN", [&] { signing::CertificatePins::give(user_.thumbprint(), "0000"); },
         user_.thumbprint(), KeyPinRefusal::WrongPin},
        {"wrong PIN typed, then the prompt cancelled",
         [&] {
             // It answers "9" only when no PIN is known, so the refusal of "9" brings a second ask
             // whose empty answer cancels.
             signing::CertificatePins::setPrompt([](const PinRequest& request) {
                 return request.reason == PinAsk::NoPin ? PinAnswer{platform::kStatusOk, "9"} : PinAnswer{};
             });
         },
         user_.thumbprint(), KeyPinRefusal::Cancelled},
        {"no PIN and nobody to ask", [] { signing::CertificatePins::setPrompt({}); }, user_.thumbprint(),
         KeyPinRefusal::PinNeeded},
        {"prompt cancelled",
         [] { signing::CertificatePins::setPrompt([](const PinRequest&) { return PinAnswer{}; }); },
         user_.thumbprint(), KeyPinRefusal::Cancelled},
        {"not in the store", [] {}, std::string(40, 'A'), KeyPinRefusal::None, ClientKeyProblem::NotInStore},
        {"another store", [] {}, "LocalMachine\\MY\\" + user_.thumbprint(), KeyPinRefusal::None,
         ClientKeyProblem::NotInStore},
    };
    for (const Case& c : cases) {
        // Each arrange step changes process-wide state, so every case starts with no cached PIN
        // and no prompt.
        signing::CertificatePins::clear();
        signing::CertificatePins::setPrompt({});
        c.arrange();
        const HttpResponse response = login(c.certificateId);
        EXPECT_EQ(response.status, 0) << c.name;
        EXPECT_EQ(response.error, certProblem) << c.name;
        EXPECT_EQ(response.keyPinRefusal, c.refusal) << c.name;
        EXPECT_EQ(response.keyProblem, c.problem) << c.name;
        // A refused PIN is not kept for the next handshake.
        EXPECT_EQ(signing::CertificatePins::pinFor(user_.thumbprint()), std::nullopt) << c.name;
    }
    // No case, whatever its failure, reached the login server.
    EXPECT_TRUE(login_.requests().empty());
}

}  // namespace
}  // namespace velk::core::infra::http
