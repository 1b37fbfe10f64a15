/*
 * Exercises NapSession's login against the fake agency of PortalSessionTest: the first use, reuse
 * after a probe of the taxpayers endpoint, and a new login after the agency expires its sessions.
 * Other tests cover certificates kept in store files and their PINs. These decide whether a client
 * certificate is presented at all, and what lastError and the WARN log say on each failure. PINs
 * and session values must never reach the log. The tests also check which session state configure,
 * reset and PIN changes made elsewhere drop, and that the raw request helpers pass responses
 * through unchanged. While a test holds a ScriptedPinPrompt, it answers in the user's place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/signing/pins/CertificatePins.h"

#include "portal_session/PortalSessionTest.h"
#include "portal_session/TestPortalHandler.h"
#include "support/CertStoreFolder.h"
#include "support/LogCapture.h"
#include "support/ScriptedPinPrompt.h"

namespace velk::core::infra::portal {
namespace {

using test::Reply;
using testing::HasSubstr;
using testing::Not;

const std::string kBase = "https://portal.nra.bg";
// The INFO line ensureLoggedIn writes when it finds no active session; counting it tells a fresh
// login from a reused one.
const std::string kNotActive = "NapSession::ensureLoggedIn: session not active — calling login()";
// PINs of a shape nothing else in the log takes by chance: it holds hex
// thumbprints, ports and pointers, never dashes and letters past "f".
constexpr const char* kExportPin = "Pin-Kq7-wzX";
// Used only as the refused answer, so finding it in any log line would mean a typed PIN was
// logged.
constexpr const char* kWrongPin = "Pin-Wv3-yjR";
const std::string kFileWrongPin = "Грешен PIN код. Файлът със сертификата за КЕП не се отваря с него.";

class NapSessionLoginTest : public PortalSessionTest {
protected:
    // ensureLoggedIn checks a live session with a request to this path, so the request count is
    // the number of probes.
    std::size_t probes() const { return portal_.requestsTo("/api/base/taxpayers").size(); }
};

TEST_F(NapSessionLoginTest, LogsInOnFirstUseReusesTheSessionAndLogsInAgainWhenItExpired) {
    test::LogCapture log;

    ASSERT_TRUE(session_.ensureLoggedIn()) << session_.lastError();
    EXPECT_EQ(agency_.sessionsOpened(), 1);
    const auto qes = login_.requestsTo("/auth/login/qes");
    ASSERT_EQ(qes.size(), 1u);
    // rfind with position 0 checks that the presented client certificate's subject starts with
    // this CN.
    EXPECT_EQ(qes[0].clientCertSubject.rfind("CN=Иван Петров Иванов", 0), 0u) << qes[0].clientCertSubject;

    // Alive: one probe, no login, nothing logged.
    const std::size_t probesBefore = probes();
    ASSERT_TRUE(session_.ensureLoggedIn());
    EXPECT_EQ(probes(), probesBefore + 1);
    EXPECT_EQ(agency_.sessionsOpened(), 1);

    // Expiring the agency's sessions makes the next probe fail, so ensureLoggedIn opens a second
    // session.
    agency_.expireSessions();
    ASSERT_TRUE(session_.ensureLoggedIn()) << session_.lastError();
    EXPECT_EQ(agency_.sessionsOpened(), 2);
    EXPECT_EQ(login_.requestsTo("/auth/login/qes").size(), 2u);
    // The first and the last call; the one that found the session alive is silent.
    EXPECT_EQ(log.count("INFO", kNotActive), 2);

    // stop ends the capture and returns its lines; none may hold the agency's session value.
    for (const std::string& line : log.stop()) {
        EXPECT_THAT(line, Not(HasSubstr(test::FakeAgency::kSessionValuePrefix)));
    }
}

TEST_F(NapSessionLoginTest, LoginAddsTheTwoPortalCookiesForTheBareHost) {
    ASSERT_TRUE(session_.login());
    const std::string jar = session_.cookieJarText();
    // Lines in the tab-separated Netscape cookie-jar form: host without a leading dot, subdomain
    // flag FALSE, path /, secure FALSE, expiry 0, then name and value.
    EXPECT_THAT(jar, HasSubstr("portal.nra.bg\tFALSE\t/\tFALSE\t0\tloggedIn\tdHJ1ZQ==\n"));
    EXPECT_THAT(jar, HasSubstr("portal.nra.bg\tFALSE\t/\tFALSE\t0\tes-onb\tinitial\n"));
    // Later portal requests carry them with the portal's own session.
    session_.httpGet(kBase + "/home.html");
    const auto home = portal_.requestsTo("/home.html").back();
    EXPECT_EQ(home.cookie("loggedIn"), "dHJ1ZQ==");
    EXPECT_EQ(home.cookie("es-onb"), "initial");
    // The portal's own session cookie travels beside the two added ones.
    EXPECT_TRUE(home.cookie(test::FakeAgency::kSessionCookie).has_value());
}

TEST_F(NapSessionLoginTest, LoginWithoutCertificateSendsNothing) {
    // With an empty certificate id the login fails before any request, so neither host records
    // one.
    session_.configure(identity(""));
    test::LogCapture log;
    EXPECT_FALSE(session_.login());
    EXPECT_EQ(session_.lastError(), "Не е избран сертификат (certificateId is empty).");
    EXPECT_EQ(log.count("WARN", "NapSession::login: Не е избран сертификат (certificateId is empty)."), 1);
    EXPECT_TRUE(portal_.requests().empty());
    EXPECT_TRUE(login_.requests().empty());
}

TEST_F(NapSessionLoginTest, FailedLoginKeepsTheFlowsWordsAndTriesAgainNextTime) {
    // A 401 from the taxpayers check fails the login's validation step; its words become both
    // lastError and the WARN line.
    portal_.on("GET", "/api/base/taxpayers", Reply::json(401, "{}"));
    test::LogCapture log;
    EXPECT_FALSE(session_.ensureLoggedIn());
    EXPECT_EQ(session_.lastError(), "validation returned HTTP 401");
    EXPECT_EQ(log.count("WARN", "NapSession::login failed: validation returned HTTP 401"), 1);

    // Not logged in, so no probe first: straight to the login.
    agency_.script();
    portal_.clearRequests();
    EXPECT_TRUE(session_.ensureLoggedIn());
    // A session that is not logged in goes straight to the entrypoint, with no taxpayers probe
    // first.
    EXPECT_EQ(portal_.requests().front().path, "/auth/entrypoint");
    EXPECT_EQ(session_.lastError(), "");
}

// The user's certificate as `openssl pkcs12 -export` makes it, with its
// companion certificate and no sidecar: its key asks for the PIN in the
// handshake, and the user's answer decides how the login ends.
TEST_F(NapSessionLoginTest, PinOfTheStoreKeyRefusedOrCancelledEndsTheLoginWithItsOwnWords) {
    test::CertificateSpec certSpec;
    certSpec.commonName = "Петър Стоянов";
    const test::TestIdentity exported = hosts_.pki().issue(certSpec);
    const test::CertStoreFolder folder;
    folder.addExported("exported", exported, kExportPin);
    folder.addCompanion("exported", ".crt", exported, test::CertStoreFolder::Encoding::Pem);
    const std::string id = exported.thumbprint();
    session_.configure(identity(id));

    struct Case {
        const char* name;
        // The person's answers in turn; then the prompt is cancelled.
        std::vector<platform::PinAnswer> answers;
        std::string error;
        int asked;
    };
    // Case one: the wrong PIN is refused, the prompt asks again, and the script runs out, which
    // cancels it, so it asks twice. A blocked status ends at once with the file's wrong-PIN
    // message; a cancel ends with the refused-login message.
    const std::vector<Case> cases = {
        {"wrong PIN, told and asked again, then cancelled",
         {{platform::kStatusOk, kWrongPin}},
         "Входът в портала на НАП беше отказан.",
         2},
        {"blocked", {{platform::kScardWChvBlocked, ""}}, kFileWrongPin, 1},
        {"cancelled", {{platform::kScardWCancelledByUser, ""}}, "Входът в портала на НАП беше отказан.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ScriptedPinPrompt prompt(c.answers);
        test::LogCapture log;
        EXPECT_FALSE(session_.ensureLoggedIn());
        EXPECT_EQ(session_.lastError(), c.error);
        EXPECT_EQ(log.count("WARN", "NapSession::login failed: " + c.error), 1);
        EXPECT_EQ(prompt.asked(), c.asked);
        // Refused: not kept, so the next login asks again.
        EXPECT_EQ(signing::CertificatePins::pinFor(id), std::nullopt);
        // The handshake fails before anything reaches the login host.
        EXPECT_TRUE(login_.requests().empty());
        for (const std::string& line : log.stop()) {
            // The refused PIN must not appear in any log line of the case.
            EXPECT_THAT(line, Not(HasSubstr(kWrongPin)));
        }
    }

    // With no scripted answers, the prompt answers from its second argument, the export PIN. asked
    // stays 1 over two logins because the accepted PIN is kept.
    const test::ScriptedPinPrompt prompt({}, {platform::kStatusOk, kExportPin});
    EXPECT_TRUE(session_.ensureLoggedIn()) << session_.lastError();
    EXPECT_EQ(session_.lastError(), "");
    agency_.expireSessions();
    EXPECT_TRUE(session_.ensureLoggedIn()) << session_.lastError();
    // Accepted once, remembered for the rest of the agent's run.
    EXPECT_EQ(prompt.asked(), 1);
    const auto qes = login_.requestsTo("/auth/login/qes");
    ASSERT_EQ(qes.size(), 2u);
    EXPECT_EQ(qes[0].clientCertSubject.rfind("CN=Петър Стоянов", 0), 0u) << qes[0].clientCertSubject;
}

// A store file's failures are told as what happened to the file, never as a
// card to look for; the log line names the certificate and the cause.
TEST_F(NapSessionLoginTest, StoreFileFailuresNameTheFileAndTheCertificate) {
    const test::CertStoreFolder folder;
    test::CertificateSpec weakSpec;
    weakSpec.commonName = "Слаб Ключ";
    // The 1024-bit key makes this the certificate the TLS library refuses in the third case.
    weakSpec.rsaBits = 1024;
    const test::TestIdentity weak = hosts_.pki().issue(weakSpec);
    const std::string weakId = store_.add("weak", weak, kPin, true);
    // The certificate beside an exported file belongs to another key.
    const test::TestIdentity exported = hosts_.pki().issue();
    test::CertificateSpec otherSpec;
    otherSpec.commonName = "Друго Лице";
    const test::TestIdentity other = hosts_.pki().issue(otherSpec);
    folder.addExported("mixed", exported, kExportPin);
    // The companion holds another person's certificate, so that certificate is listed with a key
    // that is not in the file.
    folder.addCompanion("mixed", ".crt", other, test::CertStoreFolder::Encoding::Pem);

    struct Case {
        const char* name;
        std::string certificateId;
        std::string error;   // its start
        std::string logged;  // the WARN line naming the certificate and the cause
    };
    // An id that matches no certificate in the store.
    const std::string missing(40, 'A');
    const std::vector<Case> cases = {
        {"not in the store", missing, "Файлът със сертификата за КЕП не е намерен в хранилището",
         "HttpClient: no certificate with a private key at CurrentUser\\MY\\" + missing},
        {"key not in its file", other.thumbprint(),
         "Ключът на сертификата за КЕП не може да бъде прочетен от файла му.",
         "HttpClient: the key of CN=Друго Лице"},
        {"certificate the TLS library refuses", weakId,
         "Сертификатът за КЕП от файла не може да се използва за вход: TLS библиотеката го отказва",
         "HttpClient: the TLS library refuses the certificate CN=Слаб Ключ"},
    };
    // PINs are given up front, so each case fails on the file or the certificate rather than at a
    // prompt.
    signing::CertificatePins::give(weakId, kPin);
    signing::CertificatePins::give(other.thumbprint(), kExportPin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_.configure(identity(c.certificateId));
        test::LogCapture log;
        EXPECT_FALSE(session_.ensureLoggedIn());
        EXPECT_THAT(session_.lastError(), testing::StartsWith(c.error));
        // No message sends the user to look for a card.
        EXPECT_THAT(session_.lastError(), Not(HasSubstr("карта")));
        EXPECT_EQ(log.count("WARN", c.logged), 1);
        EXPECT_TRUE(login_.requests().empty());
    }
}

// The user follows the WARN and writes the companion while the agent runs:
// the next login of the same session presents the certificate.
TEST_F(NapSessionLoginTest, CompanionWrittenAfterAFailedLoginIsUsedByTheNextOne) {
    test::CertificateSpec certSpec;
    certSpec.commonName = "Петър Стоянов";
    const test::TestIdentity exported = hosts_.pki().issue(certSpec);
    const test::CertStoreFolder folder;
    folder.addExported("exported", exported, kExportPin);
    const std::string id = exported.thumbprint();
    session_.configure(identity(id));
    signing::CertificatePins::give(id, kExportPin);
    // Clears the pin table when the test ends, even when an ASSERT returns early.
    struct PinReset {
        ~PinReset() { signing::CertificatePins::clear(); }
    } pinReset;

    // Without the companion the file's certificate cannot be read, so the file is not listed and
    // the login fails before any request.
    EXPECT_FALSE(session_.ensureLoggedIn());
    // The file is not listed until its certificate can be read: nothing
    // sends its owner to look for a card.
    EXPECT_THAT(session_.lastError(),
                testing::StartsWith("Файлът със сертификата за КЕП не е намерен в хранилището"));
    EXPECT_THAT(session_.lastError(), Not(HasSubstr("смарт карта")));
    EXPECT_TRUE(login_.requests().empty());

    // Writes the companion from the exported file opened with its PIN; the assertion takes 0 as
    // success.
    ASSERT_EQ(folder.extractCompanion("exported", kExportPin), 0);
    // Same session, not configured again: this login finds the file through the new companion.
    EXPECT_TRUE(session_.ensureLoggedIn()) << session_.lastError();
    const auto qes = login_.requestsTo("/auth/login/qes");
    ASSERT_EQ(qes.size(), 1u);
    EXPECT_EQ(qes[0].clientCertSubject.rfind("CN=Петър Стоянов", 0), 0u) << qes[0].clientCertSubject;
}

TEST_F(NapSessionLoginTest, ConfigureKeepsTheSessionUnlessTheCertificateChanges) {
    ASSERT_TRUE(session_.ensureLoggedIn());
    ASSERT_TRUE(session_.selectTaxpayer(kCompanyEik)) << session_.lastError();

    SessionIdentity sameCertificate = identity(certificateId_);
    // Only the API key differs, so the selected taxpayer, the cookies and the live session stay,
    // and no second session opens.
    sameCertificate.apiKey = "api-key-2";
    session_.configure(sameCertificate);
    EXPECT_EQ(session_.identity().apiKey, "api-key-2");
    EXPECT_TRUE(session_.selectedTaxpayer().has_value());
    EXPECT_THAT(session_.cookieJarText(), HasSubstr("\tloggedIn\t"));
    EXPECT_TRUE(session_.ensureLoggedIn());
    EXPECT_EQ(agency_.sessionsOpened(), 1);

    const std::string otherId = addCertificate("other", "Мария Георгиева");
    // A different certificate clears the cookies, the taxpayer and the CSRF token, so the next use
    // opens a new session that presents the new subject.
    session_.configure(identity(otherId));
    EXPECT_EQ(session_.cookieJarText(), "");
    EXPECT_FALSE(session_.selectedTaxpayer().has_value());
    EXPECT_EQ(session_.csrfToken(), "");
    ASSERT_TRUE(session_.ensureLoggedIn()) << session_.lastError();
    EXPECT_EQ(agency_.sessionsOpened(), 2);
    EXPECT_EQ(login_.requestsTo("/auth/login/qes").back().clientCertSubject.rfind("CN=Мария Георгиева", 0),
              0u);
}

// A PIN given or taken back elsewhere (the main window, a page) reaches the
// session at its next use: it logs in anew with the PIN held then, asking
// when none is; the same PIN given again changes nothing.
TEST_F(NapSessionLoginTest, APinGivenOrTakenBackElsewhereMakesTheNextUseLogInAgain) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool newLogin;
        std::vector<platform::PinAsk> asked;
    };
    // The same PIN changes nothing and asks nothing. After the PIN is forgotten, a new login asks
    // with NoPin. Under another PIN, 9999 is refused and the prompt asks with KeptPinRefused. Each
    // prompt answers kPin, so the table ends every case holding kPin.
    const std::vector<Case> cases = {
        {"the same PIN given again",
         [&] { signing::CertificatePins::give(certificateId_, kPin); },
         false,
         {}},
        {"taken back",
         [&] { signing::CertificatePins::forget(certificateId_); },
         true,
         {platform::PinAsk::NoPin}},
        {"another PIN given",
         [&] { signing::CertificatePins::give(certificateId_, "9999"); },
         true,
         {platform::PinAsk::KeptPinRefused}},
    };
    test::ScriptedPinPrompt prompt({}, {platform::kStatusOk, kPin, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a live session, the one left by the previous case.
        ASSERT_TRUE(session_.ensureLoggedIn()) << session_.lastError();
        const int opened = agency_.sessionsOpened();
        // Cleared so reasons() holds only what this case asked.
        prompt.clearRequests();
        c.change();
        test::LogCapture log;
        EXPECT_TRUE(session_.ensureLoggedIn()) << session_.lastError();
        EXPECT_EQ(log.count("INFO", kNotActive), c.newLogin ? 1 : 0);
        EXPECT_EQ(agency_.sessionsOpened(), opened + (c.newLogin ? 1 : 0));
        EXPECT_EQ(prompt.reasons(), c.asked);
        EXPECT_EQ(signing::CertificatePins::pinFor(certificateId_), kPin);
    }
}

TEST_F(NapSessionLoginTest, ResetForgetsTheSessionAndKeepsIdentityAndLastError) {
    test::TestPortalHandler handler("dept-and-payments-report", "", "dept-and-payments-report-1");
    ASSERT_TRUE(session_.prepareFor(handler, kCompanyEik, 0)) << session_.lastError();
    ASSERT_TRUE(session_.ensureLoggedIn());
    // An unknown EIK finds no taxpayer; whatever lastError holds now is kept to show reset leaves
    // it alone.
    EXPECT_EQ(session_.findTaxpayerByEik("000"), nullptr);
    const std::string error = session_.lastError();

    // Drops the cookies, taxpayer, system id and CSRF token, but keeps the identity and lastError.
    session_.reset();
    EXPECT_EQ(session_.cookieJarText(), "");
    EXPECT_FALSE(session_.selectedTaxpayer().has_value());
    EXPECT_EQ(session_.systemId(), 0);
    EXPECT_EQ(session_.csrfToken(), "");
    EXPECT_EQ(session_.lastError(), error);
    EXPECT_EQ(session_.identity().certificateId, certificateId_);

    // Not logged in any more: the next use logs in without a probe.
    portal_.clearRequests();
    EXPECT_TRUE(session_.ensureLoggedIn());
    // After reset the session counts as logged out, so the first request goes to the entrypoint
    // with no probe.
    EXPECT_EQ(portal_.requests().front().path, "/auth/entrypoint");
}

TEST_F(NapSessionLoginTest, CsrfTokenComesOnlyAsAStringMember) {
    ASSERT_TRUE(session_.login());
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: the agency's own answer
        std::string token;
        std::string level;
        std::string line;
    };
    // Only the live answer's string _csrf gives a token. A missing member, a number, HTML, an
    // empty 204 and a 401 that even carries a string token all leave the token empty, and the WARN
    // names the status.
    const std::vector<Case> cases = {
        {"live session", std::nullopt, agency_.csrfToken(), "INFO", "NapSession::refreshCsrfToken: acquired"},
        {"no member", Reply::json(200, R"({"user":"ivan"})"), "", "WARN",
         "NapSession::refreshCsrfToken: failed (HTTP 200)"},
        {"number", Reply::json(200, R"({"_csrf":5})"), "", "WARN",
         "NapSession::refreshCsrfToken: failed (HTTP 200)"},
        {"not JSON", Reply::text(200, "<html>"), "", "WARN",
         "NapSession::refreshCsrfToken: failed (HTTP 200)"},
        {"empty body", Reply::json(204, ""), "", "WARN", "NapSession::refreshCsrfToken: failed (HTTP 204)"},
        {"refused", Reply::json(401, R"({"_csrf":"x"})"), "", "WARN",
         "NapSession::refreshCsrfToken: failed (HTTP 401)"},
    };
    for (const Case& c : cases) {
        // Restores the agency's replies and fetches a real token, so every case has a token that a
        // failing refresh must clear.
        agency_.script();
        session_.refreshCsrfToken();  // a token to lose
        if (c.reply) {
            portal_.on("GET", "/auth/users/me", *c.reply);
        }
        test::LogCapture log;
        session_.refreshCsrfToken();
        EXPECT_EQ(session_.csrfToken(), c.token) << c.name;
        EXPECT_EQ(log.count(c.level, c.line), 1) << c.name;
    }
}

TEST_F(NapSessionLoginTest, RequestHelpersForwardWithoutJudging) {
    // Echoes the form body and the X-Test header back under an unusual status, to show the helpers
    // judge neither.
    portal_.on("POST", "/form", [](const test::RecordedRequest& r) {
        return Reply::text(418, "form:" + r.body).header("X-Echo", r.header("X-Test").value_or(""));
    });
    portal_.on("GET", "/bytes", Reply::text(500, std::string("a\0b", 3)));

    const PortalResponse posted = session_.httpPostForm(kBase + "/form", {{"k", "a b"}}, {{"X-Test", "1"}});
    EXPECT_EQ(posted.status, 418);
    // The field is form-encoded, with the space as %20.
    EXPECT_EQ(posted.body, "form:k=a%20b");
    EXPECT_EQ(posted.headers.at("X-Echo"), "1");

    const PortalResponse withHeaders = session_.httpGetWithHeaders(kBase + "/home.html", {{"X-Test", "2"}});
    EXPECT_EQ(withHeaders.status, 200);
    EXPECT_EQ(portal_.requestsTo("/home.html").back().header("X-Test"), "2");

    // The body comes back as raw bytes, NUL included, even with status 500.
    EXPECT_EQ(session_.httpGetBytes(kBase + "/bytes"), (std::vector<std::uint8_t>{'a', 0, 'b'}));
    EXPECT_EQ(session_.httpGet(kBase + "/missing").status, 404);
    // No response at all: status 0, nothing thrown.
    EXPECT_EQ(session_.httpGet("https://127.0.0.1:1/").status, 0);
    // The bytes helper answers an unreachable host with an empty vector.
    EXPECT_TRUE(session_.httpGetBytes("https://127.0.0.1:1/").empty());
}

}  // namespace
}  // namespace velk::core::infra::portal
