/*
 * Tests the certificate login sequence and the words its failures leave for the user. A fixture
 * stands up a fake agency with a portal host and a login host on loopback, adds the user's
 * certificate to a fake store and caches its PIN in CertificatePins before each test. An
 * HttpClient that presents that certificate drives LoginFlow::run, and the tests then read the
 * requests each host recorded and the lines the log captured. Other tests feed ClientKeyWords
 * hand-built HttpResponse values to check the message chosen for a file, a card or an unknown
 * holder, and a strict mock signer checks what warmUpPin calls and logs.
 */
#include "infrastructure/portal/LoginFlow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/FakeCertStore.h"
#include "fakes/agency/FakeAgency.h"
#include "infrastructure/portal/ClientKeyWords.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pins/PinNeededException.h"
#include "infrastructure/signing/signers/SignerWin.h"
#include "support/LogCapture.h"
#include "support/ScriptedPinPrompt.h"

namespace velk::core::infra::portal {
namespace {

using namespace std::chrono_literals;
using test::Reply;

// The key is added to the store with this PIN, and SetUp caches the same PIN, so the key opens
// without a prompt unless a case replaces or clears the cache.
constexpr const char* kPin = "4321";
// Every session cookie the fake agency hands out starts with this prefix; the first test searches
// each captured log line for it to show that cookie values never reach the log.
constexpr const char* kSessionValue = test::FakeAgency::kSessionValuePrefix;
// Prefix that ClientKeyWords puts before libcurl's text for a certificate failure when the holder
// is a card or unknown; the full expected message is this prefix, then the original text, then a
// closing parenthesis.
const std::string kSmartCardHint =
    "Сертификатът за КЕП не е достъпен. Проверете че смарт картата е поставена в четеца и драйверите са "
    "активни. "
    "(Оригинално: ";
// Message for a file-held key that refuses its PIN; the login test with a wrong cached PIN and the
// words test both expect it.
const std::string kFileWrongPin = "Грешен PIN код. Файлът със сертификата за КЕП не се отваря с него.";

// The agency's login on loopback, and the user's certificate in the store.
class LoginFlowTest : public testing::Test {
protected:
    // The constructor body runs after every member is built, so the fake PKI and store already
    // exist here, and certificateId_ is ready before SetUp and portalClient use it.
    LoginFlowTest() { certificateId_ = store_.add("user", hosts_.pki().issue(), kPin, true); }
    // FailuresLeaveAReasonForTheUser calls SetUp again before each attempt, because its cases
    // clear or replace this cached PIN.
    void SetUp() override { signing::CertificatePins::give(certificateId_, kPin); }
    // Clearing the cache keeps a PIN given in one test from opening the key in the next.
    void TearDown() override { signing::CertificatePins::clear(); }

    // Builds a client that presents the user's certificate in every TLS handshake; the default
    // limit is 60 s, and the failures test shortens it only for cases that wait on a slow reply.
    std::unique_ptr<http::HttpClient> portalClient(
        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        http::HttpClientOptions options;
        options.clientCertId = certificateId_;
        options.timeout = timeout;
        return http::HttpClient::create(std::move(options));
    }

    test::IsolatedHome home_;
    test::FakeCertStore store_;
    test::LoopbackHosts hosts_;
    // agency_ is built from hosts_, and portal_ and login_ are references into agency_, so these
    // members must stay declared in this order.
    test::FakeAgency agency_{hosts_};
    test::TestServer& portal_ = agency_.portal();
    test::TestServer& login_ = agency_.login();
    std::string certificateId_;
};

TEST_F(LoginFlowTest, CertificateLoginLeavesALiveSessionInTheJar) {
    auto http = http::HttpClient::forPortal(certificateId_, "");
    // A fresh client has no session in its jar, so the check fails; clearing the portal's record
    // afterwards means the counts below see only the flow's requests.
    EXPECT_FALSE(LoginFlow::isSessionAlive(*http));
    portal_.clearRequests();
    test::LogCapture log;

    // No signer and no PIN provider: the key's PIN can only come from the CertificatePins cache
    // filled in SetUp.
    LoginFlow flow(http.get(), nullptr, certificateId_, {});
    ASSERT_TRUE(flow.run());
    EXPECT_EQ(flow.error(), "");
    EXPECT_TRUE(LoginFlow::isSessionAlive(*http));

    // The entry point must be hit exactly once, on the portal host, with the redirect to the home
    // page and the language in its query.
    const auto entry = portal_.requestsTo("/auth/entrypoint");
    ASSERT_EQ(entry.size(), 1u);
    EXPECT_EQ(entry[0].query, "redirectUrl=https://portal.nra.bg/home.html&lang=bg");
    EXPECT_EQ(entry[0].header("Host"), "portal.nra.bg");
    // rfind with position 0 is a prefix test: the certificate the login host saw must have a
    // subject that starts with the issued user's common name.
    const auto qes = login_.requestsTo("/auth/login/qes");
    ASSERT_EQ(qes.size(), 1u);
    EXPECT_EQ(qes[0].clientCertSubject.rfind("CN=Иван Петров Иванов", 0), 0u) << qes[0].clientCertSubject;
    // The validation call may be sent more than once, so only its first request's browser-style
    // headers are checked.
    const auto probe = portal_.requestsTo("/api/base/taxpayers");
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe[0].header("Accept"), "application/json");
    EXPECT_EQ(probe[0].header("Origin"), "https://portal.nra.bg");
    EXPECT_EQ(probe[0].header("Referer"), "https://portal.nra.bg/home.html");

    EXPECT_EQ(log.count("INFO", "LoginFlow: starting QES (КЕП) login sequence"), 1);
    EXPECT_EQ(log.count("INFO", "LoginFlow: QES login succeeded"), 1);
    // The jar is listed, one Netscape line per cookie, with the values masked.
    const auto& lines = log.stop();
    // The jar is listed under a heading line; the search finds that heading in the lines captured
    // so far.
    const auto listed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("LoginFlow: cookies after OAuth:") != std::string::npos;
    });
    ASSERT_NE(listed, lines.end());
    // The three lines after the heading are taken as the jar, in any order: one cookie for each
    // host, plus the HttpOnly, secure SESSION cookie on the portal, each with its value shown as
    // ***.
    const std::vector<std::string> jar(listed + 1, listed + 4);
    EXPECT_THAT(jar, testing::UnorderedElementsAre("portal.nra.bg\tFALSE\t/\tFALSE\t0\tENTRY\t***",
                                                   "#HttpOnly_portal.nra.bg\tFALSE\t/\tTRUE\t0\tSESSION\t***",
                                                   "login.nra.bg\tFALSE\t/\tFALSE\t0\tLOGIN\t***"));
    // The masking must hold in every captured line, not only in the jar listing.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(kSessionValue), std::string::npos) << line;
    }
}

// A 500 from the entry point and a 503 from the login host still let the flow succeed; only the
// validation reply decides the outcome.
TEST_F(LoginFlowTest, StatusesOfEntryPointAndCertificateLoginAreNotJudged) {
    portal_.on("GET", "/auth/entrypoint", Reply::text(500, "down"));
    login_.on("GET", "/auth/login/qes", Reply::text(503, "busy"));
    // An empty JSON array with status 200 is enough for the validation to pass.
    portal_.on("GET", "/api/base/taxpayers", Reply::json(200, "[]"));

    auto http = portalClient();
    LoginFlow flow(http.get(), nullptr, certificateId_, {});
    EXPECT_TRUE(flow.run());
    EXPECT_EQ(flow.error(), "");
}

// Each case arranges one failure, then expects run to fail with a given message for the user and
// exactly one matching ERROR line.
TEST_F(LoginFlowTest, FailuresLeaveAReasonForTheUser) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
        std::string logged;  // the ERROR line
        // The request that is never answered in time, and the host it goes to.
        const char* slowPath = nullptr;
        // Both stay null for cases that fail without waiting; such cases then run once with the 60
        // s limit.
        test::TestServer* slowHost = nullptr;
    };
    // The person's words; the ERROR line keeps libcurl's.
    const std::string timeout = "Timeout was reached";
    const std::string notInTime = "Сървърът на НАП не отговори навреме. Опитайте отново по-късно.";
    // libcurl's text for a failure with the local client certificate; every PIN case logs it on
    // the request that first needed the key.
    const std::string certProblem = "Problem with the local SSL certificate";
    // A time-out of the validation call is reported as HTTP 0, in the same words as a refused
    // status, unlike time-outs at the entry point or the login host.
    const std::vector<Case> cases = {
        {"session refused", [&] { portal_.on("GET", "/api/base/taxpayers", Reply::json(401, "{}")); },
         "validation returned HTTP 401", "LoginFlow: validation returned HTTP 401"},
        {"probe times out",
         [&] { portal_.on("GET", "/api/base/taxpayers", Reply::json(200, "[]").after(30s)); },
         "validation returned HTTP 0", "LoginFlow: validation returned HTTP 0", "/api/base/taxpayers",
         &portal_},
        {"entry point times out",
         [&] { portal_.on("GET", "/auth/entrypoint", Reply::text(200, "").after(30s)); }, notInTime,
         "LoginFlow: entrypoint: " + timeout, "/auth/entrypoint", &portal_},
        {"login host times out",
         [&] { login_.on("GET", "/auth/login/qes", Reply::text(200, "").after(30s)); }, notInTime,
         "LoginFlow: qes mTLS: " + timeout, "/auth/login/qes", &login_},
        // libcurl loads the client key for every TLS connection of the client,
        // so a refused PIN already stops the first request. The key's PIN is
        // asked as a token's is; the words name the file it opens.
        {"key refuses the cached PIN", [&] { signing::CertificatePins::give(certificateId_, "0000"); },
         kFileWrongPin, "LoginFlow: entrypoint: " + certProblem},
        {"key refuses the PIN typed, then the prompt is cancelled",
         [&] {
             // The cache is emptied so the prompt is asked; it answers "0000" only for a request
             // whose reason is NoPin, and any later request gets a default PinAnswer, which the
             // expected words treat as a cancel.
             signing::CertificatePins::clear();
             signing::CertificatePins::setPrompt([](const platform::PinRequest& request) {
                 return request.reason == platform::PinAsk::NoPin
                            ? platform::PinAnswer{platform::kStatusOk, "0000"}
                            : platform::PinAnswer{};
             });
         },
         "Входът в портала на НАП беше отказан.", "LoginFlow: entrypoint: " + certProblem},
        {"PIN prompt cancelled",
         [&] {
             // Every request gets a default PinAnswer, so the very first TLS connection fails as
             // cancelled.
             signing::CertificatePins::clear();
             signing::CertificatePins::setPrompt(
                 [](const platform::PinRequest&) { return platform::PinAnswer{}; });
         },
         "Входът в портала на НАП беше отказан.", "LoginFlow: entrypoint: " + certProblem},
        {"no PIN held and nobody to ask", [&] { signing::CertificatePins::clear(); },
         signing::PinNeededException().what(), "LoginFlow: entrypoint: " + certProblem},
        // Only at the login host: the key was there for the portal.
        {"PIN prompt cancelled at the login host",
         [&] {
             // The cached PIN from SetUp still opens the key for the entry point; the handler
             // clears the cache while answering it, so the login host's connection has to ask, is
             // cancelled, and the ERROR line names the qes step.
             signing::CertificatePins::setPrompt(
                 [](const platform::PinRequest&) { return platform::PinAnswer{}; });
             portal_.on("GET", "/auth/entrypoint", [](const test::RecordedRequest&) {
                 signing::CertificatePins::clear();
                 return Reply::text(200, "");
             });
         },
         "Входът в портала на НАП беше отказан.", "LoginFlow: qes mTLS: " + certProblem},
    };
    // Each case runs in its own attempts; requests recorded by the hosts add up across attempts
    // and cases, so counts are taken as differences.
    for (const Case& c : cases) {
        // A limit short enough that the time-outs cost little; doubled while
        // a busy machine has not even reached the slow request within it.
        for (std::chrono::milliseconds limit = 500ms;; limit *= 2) {
            // Each attempt calls agency_.script(), then SetUp, then the case's arrange, so the
            // case's replies and PIN setup are applied last.
            agency_.script();
            LoginFlowTest::SetUp();
            c.arrange();
            auto http = portalClient(c.slowPath != nullptr ? limit : std::chrono::milliseconds(60s));
            // Taking the count before the run lets an attempt tell whether this run, and not an
            // earlier one, sent the slow request.
            const auto slowBefore = c.slowPath != nullptr ? c.slowHost->requestsTo(c.slowPath).size() : 0;
            test::LogCapture log;
            LoginFlow flow(http.get(), nullptr, certificateId_, {});
            const bool succeeded = flow.run();
            const bool reachedSlowStep =
                c.slowPath == nullptr || c.slowHost->requestsTo(c.slowPath).size() > slowBefore;
            // If this run never sent the slow request, an earlier request ran out of the short
            // limit, which is not the failure under test, so the case is retried with twice the
            // limit.
            if (!reachedSlowStep && limit < 30s) {
                continue;
            }
            EXPECT_FALSE(succeeded) << c.name;
            EXPECT_EQ(flow.error(), c.error) << c.name;
            EXPECT_EQ(log.count("ERROR", c.logged), 1) << c.name;
            EXPECT_EQ(log.count("INFO", "LoginFlow: QES login succeeded"), 0) << c.name;
            // The prompt is removed before the next case, whose arrange sets its own if it needs
            // one.
            signing::CertificatePins::setPrompt({});
            break;
        }
    }
}

// The three texts about the local certificate, one of them in capitals and one from schannel, gain
// the hint with the original text in parentheses; the time-out text, the peer-certificate text and
// the empty string come back unchanged.
TEST(ClientKeyWordsFriendlyError, CertificateWordsBecomeTheSmartCardHint) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Problem with the local SSL certificate",
         kSmartCardHint + "Problem with the local SSL certificate)"},
        {"SSL CERTIFICATE problem", kSmartCardHint + "SSL CERTIFICATE problem)"},
        {"schannel: CertProb 5", kSmartCardHint + "schannel: CertProb 5)"},
        {"Timeout was reached", "Timeout was reached"},
        {"SSL peer certificate or SSH remote key was not OK",
         "SSL peer certificate or SSH remote key was not OK"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ClientKeyWords::friendlyError(text), expected) << text;
    }
}

// What the person holds decides the words: a file's failure never sends
// them to a card reader, a card's keeps the card hint, and a failure that is
// not the certificate's keeps libcurl's text.
TEST(ClientKeyWordsTest, NameTheFileOrTheCard) {
    using http::ClientKeyProblem;
    using http::KeyPinRefusal;
    using Holder = ClientKeyWords::Holder;
    const std::string certProblem = "Problem with the local SSL certificate";
    const std::string expiredText = "SSL peer certificate or SSH remote key was not OK";
    using http::TransportProblem;
    // Builds a response that carries only an error text and the three classifications, each
    // defaulting to None, so a case sets just what it tests.
    const auto failure = [](const std::string& error, KeyPinRefusal refusal = KeyPinRefusal::None,
                            ClientKeyProblem problem = ClientKeyProblem::None,
                            TransportProblem transport = TransportProblem::None) {
        http::HttpResponse response;
        response.error = error;
        response.keyPinRefusal = refusal;
        response.keyProblem = problem;
        response.transportProblem = transport;
        return response;
    };
    // A generic connect error whose only classification is the transport problem, so the words
    // must come from that problem alone.
    const auto ended = [&](TransportProblem transport) {
        return failure("SSL connect error", KeyPinRefusal::None, ClientKeyProblem::None, transport);
    };
    // The key kind "EC" is set alongside KeyNotRsa, and the expected words name that kind.
    const auto notRsa = [&] {
        http::HttpResponse response =
            failure("SSL connect error", KeyPinRefusal::None, ClientKeyProblem::KeyNotRsa);
        response.keyKind = "EC";
        return response;
    }();
    // The file held more issuers than are weighed: the server's refusal may
    // be the agent's bound, not the file's lack.
    const auto unweighed = [&](ClientKeyProblem problem) {
        http::HttpResponse response = failure("SSL connect error", KeyPinRefusal::None, problem);
        response.issuersUnweighed = true;
        return response;
    };
    const http::HttpResponse refusedUnweighed = unweighed(ClientKeyProblem::ServerRefused);
    const http::HttpResponse unknownIssuerUnweighed = unweighed(ClientKeyProblem::IssuerUnknown);
    const std::string unweighedWords =
        "Сървърът на НАП не прие сертификата за КЕП от файла. Файлът съдържа повече сертификати на "
        "издатели, отколкото агентът преглежда (64), и издателят, който сървърът очаква, може да е сред "
        "неизпратените. Проверете дали сертификатът е валиден квалифициран сертификат за електронен "
        "подпис и при нужда изнесете файла отново само с издателите на сертификата.";
    const std::string unreachable =
        "Сървърът на НАП не може да бъде достигнат. Проверете връзката с интернет и опитайте отново.";
    const std::string helloRefused =
        "Защитената връзка със сървъра на НАП не можа да започне: сървърът не приема нито една от версиите "
        "на "
        "TLS или от шифрите, които агентът предлага.";
    const std::string notTrusted =
        "Сертификатът на сървъра на НАП не премина проверката на агента, затова връзката беше прекъсната, "
        "преди да бъде изпратено каквото и да е. Проверете датата и часа на компютъра и дали прокси или "
        "антивирусна програма не подменя защитените връзки.";
    struct Case {
        const char* name;
        http::HttpResponse response;
        Holder holder;
        std::string words;
    };
    // Case by case: a card's PIN lock outranks the wrong-PIN refusal it comes with, a key problem
    // outranks a transport problem, an unknown holder gets the card hint, and transport problems
    // give the same words for every holder.
    const std::vector<Case> cases = {
        {"file, certificate problem", failure(certProblem), Holder::File,
         "Сертификатът за КЕП от файла не може да се използва за вход. (Оригинално: " + certProblem + ")"},
        {"card, certificate problem", failure(certProblem), Holder::Card, kSmartCardHint + certProblem + ")"},
        {"file, wrong PIN", failure(certProblem, KeyPinRefusal::WrongPin), Holder::File, kFileWrongPin},
        {"card, wrong PIN", failure(certProblem, KeyPinRefusal::WrongPin), Holder::Card,
         "Грешен PIN код. Смарт картата не го прие."},
        {"card, PIN locked", failure(certProblem, KeyPinRefusal::WrongPin, ClientKeyProblem::PinLocked),
         Holder::Card,
         "PIN кодът на смарт картата е блокиран. Отблокирайте го с PUK кода на картата, с програмата на "
         "картата "
         "или при издателя ѝ."},
        {"file, prompt cancelled", failure(certProblem, KeyPinRefusal::Cancelled), Holder::File,
         "Входът в портала на НАП беше отказан."},
        {"card, reader not answering", failure(certProblem, KeyPinRefusal::ReaderNotAnswering), Holder::Card,
         "Четецът на карти не отговаря. Проверете четеца и картата и опитайте отново."},
        {"file, time-out", failure("Timeout was reached"), Holder::File, "Timeout was reached"},
        {"card, time-out", failure("Timeout was reached"), Holder::Card, "Timeout was reached"},
        {"no certificate named", failure(certProblem), Holder::Unknown, kSmartCardHint + certProblem + ")"},
        // A refusal by the server's alert is told by what the alert says,
        // never with libcurl's words, which change with the moment the alert
        // was read (the log keeps them).
        {"file, refused by the server",
         failure("SSL connect error", KeyPinRefusal::None, ClientKeyProblem::ServerRefused), Holder::File,
         "Сървърът на НАП не прие сертификата за КЕП от файла. Проверете дали сертификатът е валиден "
         "квалифициран сертификат за електронен подпис и дали файлът съдържа и сертификатите на издателите "
         "му."},
        {"card, refused by the server",
         failure("Failed sending data to the peer", KeyPinRefusal::None, ClientKeyProblem::ServerRefused),
         Holder::Card,
         "Сървърът на НАП не прие сертификата за КЕП от смарт картата. Проверете дали сертификатът на "
         "картата е валиден квалифициран сертификат за електронен подпис."},
        {"file, revoked",
         failure("SSL connect error", KeyPinRefusal::None, ClientKeyProblem::CertificateRevoked),
         Holder::File,
         "Сървърът на НАП не прие сертификата за КЕП от файла, защото сертификатът е оттеглен (прекратен) от "
         "издателя си. За вход е нужен друг валиден квалифициран сертификат за електронен подпис."},
        {"card, revoked",
         failure("Failure when receiving data from the peer", KeyPinRefusal::None,
                 ClientKeyProblem::CertificateRevoked),
         Holder::Card,
         "Сървърът на НАП не прие сертификата за КЕП от смарт картата, защото сертификатът е оттеглен "
         "(прекратен) от издателя си. За вход е нужен друг валиден квалифициран сертификат за електронен "
         "подпис."},
        {"file, issuer unknown",
         failure("SSL connect error", KeyPinRefusal::None, ClientKeyProblem::IssuerUnknown), Holder::File,
         "Сървърът на НАП не прие сертификата за КЕП от файла, защото не познава издателя му. Проверете дали "
         "сертификатът е валиден квалифициран сертификат за електронен подпис и дали файлът съдържа и "
         "сертификатите на издателите му."},
        {"card, issuer unknown",
         failure("SSL connect error", KeyPinRefusal::None, ClientKeyProblem::IssuerUnknown), Holder::Card,
         "Сървърът на НАП не прие сертификата за КЕП от смарт картата, защото не познава издателя му. "
         "Проверете дали сертификатът на картата е валиден квалифициран сертификат за електронен подпис."},
        {"file, hello refused", ended(TransportProblem::HelloRefused), Holder::File, helloRefused},
        {"card, hello refused", ended(TransportProblem::HelloRefused), Holder::Card, helloRefused},
        {"nothing named, hello refused", ended(TransportProblem::HelloRefused), Holder::Unknown,
         helloRefused},
        {"file, server not trusted", ended(TransportProblem::ServerNotTrusted), Holder::File, notTrusted},
        {"nothing named, server not trusted", ended(TransportProblem::ServerNotTrusted), Holder::Unknown,
         notTrusted},
        {"file, refused by the server, issuers past the bound", refusedUnweighed, Holder::File,
         unweighedWords},
        {"file, issuer unknown, issuers past the bound", unknownIssuerUnweighed, Holder::File,
         unweighedWords},
        // The connection's failures are the same for both, and never the
        // certificate's.
        {"file, unreachable", ended(TransportProblem::Unreachable), Holder::File, unreachable},
        {"card, unreachable", ended(TransportProblem::Unreachable), Holder::Card, unreachable},
        {"nothing named, unreachable", ended(TransportProblem::Unreachable), Holder::Unknown, unreachable},
        {"card, no answer in time", ended(TransportProblem::TimedOut), Holder::Card,
         "Сървърът на НАП не отговори навреме. Опитайте отново по-късно."},
        {"file, connection ended", ended(TransportProblem::ConnectionEnded), Holder::File,
         "Сървърът на НАП прекъсна връзката, без да отговори. Опитайте отново по-късно."},
        // The certificate's own failure comes first.
        {"file, refused, connection ended",
         failure("SSL connect error", KeyPinRefusal::None, ClientKeyProblem::KeyUnreadable,
                 TransportProblem::ConnectionEnded),
         Holder::File,
         "Ключът на сертификата за КЕП не може да бъде прочетен от файла му. (Оригинално: SSL connect "
         "error)"},
        {"file, EC key not taken", notRsa, Holder::File,
         "Сертификатът за КЕП от файла не може да подписва: ключът му е EC, а агентът подписва само с RSA "
         "ключове. Сървърът на НАП не го прие за вход."},
        {"card, EC key not taken", notRsa, Holder::Card,
         "Сертификатът за КЕП от смарт картата не може да подписва: ключът му е EC, а агентът подписва само "
         "с "
         "RSA ключове. Сървърът на НАП не го прие за вход."},
        {"file, no scheme in common",
         failure("SSL connect error", KeyPinRefusal::None, ClientKeyProblem::NoSchemeInCommon), Holder::File,
         "Сертификатът за КЕП от файла не може да подпише така, както изисква сървърът на НАП: сървърът не "
         "приема нито един от начините на подпис, които ключът му поддържа."},
        // Whole in Bulgarian: libcurl's words would say nothing more, or
        // mislead.
        {"file, key cannot sign", failure(certProblem, KeyPinRefusal::None, ClientKeyProblem::KeyCannotSign),
         Holder::File,
         "Сертификатът за КЕП от файла е НЕПОДХОДЯЩ ЗА ПОДПИС: ключът му не е RSA, а агентът подписва само с "
         "RSA "
         "ключове."},
        {"file, expired", failure(expiredText, KeyPinRefusal::None, ClientKeyProblem::CertificateExpired),
         Holder::File,
         "Сървърът на НАП не прие сертификата за КЕП от файла, защото срокът на валидност на сертификата или "
         "на "
         "някой от издателите му е изтекъл. Проверете срока на сертификата и при нужда го подновете."},
        {"card, expired", failure(expiredText, KeyPinRefusal::None, ClientKeyProblem::CertificateExpired),
         Holder::Card,
         "Сървърът на НАП не прие сертификата за КЕП от смарт картата, защото срокът на валидност на "
         "сертификата или на някой от издателите му е изтекъл. Проверете срока на сертификата и при нужда го "
         "подновете."},
        {"file, ended after the certificate", ended(TransportProblem::EndedAfterCertificate), Holder::File,
         "Сървърът на НАП прекъсна връзката след сертификата за КЕП от файла, без да каже защо: или не е "
         "приел "
         "сертификата, или е прекъснал връзката по друга причина. Проверете дали сертификатът е валиден "
         "квалифициран сертификат за електронен подпис и опитайте отново."},
        {"card, ended after the certificate", ended(TransportProblem::EndedAfterCertificate), Holder::Card,
         "Сървърът на НАП прекъсна връзката след сертификата за КЕП от смарт картата, без да каже защо: или "
         "не е "
         "приел сертификата, или е прекъснал връзката по друга причина. Проверете дали сертификатът на "
         "картата "
         "е валиден квалифициран сертификат за електронен подпис и опитайте отново."},
        {"nothing named, ended after the certificate", ended(TransportProblem::EndedAfterCertificate),
         Holder::Unknown,
         "Сървърът на НАП прекъсна връзката след сертификата за КЕП, без да каже защо: или не е приел "
         "сертификата, или е прекъснал връзката по друга причина. Проверете дали сертификатът е валиден "
         "квалифициран сертификат за електронен подпис и опитайте отново."},
        {"card, server failed", ended(TransportProblem::ServerFailed), Holder::Card,
         "Защитената връзка със сървъра на НАП не можа да бъде установена поради грешка в сървъра. Опитайте "
         "отново по-късно."},
    };
    // Each case names itself in the failure message, so one wrong choice points straight at its
    // case.
    for (const Case& c : cases) {
        EXPECT_EQ(ClientKeyWords::forFailure(c.response, c.holder), c.words) << c.name;
    }
    // Judged from these ids: the empty id is Unknown, a short number-and-hex id and a pkcs11 URI
    // are Card, and forty hex-like characters are File.
    EXPECT_EQ(ClientKeyWords::holderOf(""), Holder::Unknown);
    EXPECT_EQ(ClientKeyWords::holderOf("3:0A1B"), Holder::Card);
    EXPECT_EQ(ClientKeyWords::holderOf("pkcs11:token=A;id=%01"), Holder::Card);
    EXPECT_EQ(ClientKeyWords::holderOf(std::string(40, 'A')), Holder::File);
}

// Mocks all four ISigner methods; the tests expect only warmUp, and the StrictMock wrapper fails a
// test on any call it did not expect.
class MockSigner : public signing::ISigner {
public:
    MOCK_METHOD(std::vector<signing::CertificateInfo>, listCertificates, (), (override));
    MOCK_METHOD(signing::Bytes, signData, (const signing::Bytes&, const std::string&, const std::string&),
                (override));
    MOCK_METHOD(bool, warmUp, (const std::string&, const std::string&), (override));
    MOCK_METHOD(signing::Bytes, getCertificateDer, (const std::string&), (override));
};

TEST(LoginFlowWarmUp, PrimesTheKeyWithTheRememberedPinAndNeverFails) {
    using testing::Return;
    using testing::Throw;
    // remembered always returns "1111"; forgotten returns an empty optional, meaning no PIN is
    // stored.
    const auto remembered = [] { return std::optional<std::string>("1111"); };
    const auto forgotten = [] { return std::optional<std::string>(); };
    struct Case {
        const char* name;
        bool withSigner;
        std::string certificateId;
        LoginFlow::PinProvider provider;
        std::function<void(MockSigner&)> expect;
        // The exact line expected at that level; both fields are empty when warmUpPin must log
        // nothing.
        std::string level;  // of the one line logged, "" for none
        std::string line;
    };
    // With no signer, no certificate id or no provider, nothing is called or logged; with nothing
    // remembered, only an INFO line is logged; otherwise warmUp gets the id and the remembered
    // PIN, and a false result or an exception becomes one WARN line while warmUpPin still returns
    // normally.
    const std::vector<Case> cases = {
        {"no signer", false, "ID", remembered, {}, "", ""},
        {"no certificate", true, "", remembered, {}, "", ""},
        {"no provider", true, "ID", {}, {}, "", ""},
        {"nothing remembered",
         true,
         "ID",
         forgotten,
         {},
         "INFO",
         "LoginFlow: no stored PIN; CSP dialog will prompt user"},
        {"accepted", true, "ID", remembered,
         [](MockSigner& s) { EXPECT_CALL(s, warmUp("ID", "1111")).WillOnce(Return(true)); }, "INFO",
         "LoginFlow: CSP PIN cache primed — handshake will be silent"},
        {"refused", true, "ID", remembered,
         [](MockSigner& s) { EXPECT_CALL(s, warmUp).WillOnce(Return(false)); }, "WARN",
         "LoginFlow: warmUp returned false (likely wrong PIN)"},
        {"throws", true, "ID", remembered,
         [](MockSigner& s) { EXPECT_CALL(s, warmUp).WillOnce(Throw(signing::InvalidPinException())); },
         "WARN", "LoginFlow: warmUp threw: " + std::string(signing::InvalidPinException().what())},
    };
    for (const Case& c : cases) {
        testing::StrictMock<MockSigner> signer;
        if (c.expect) {
            c.expect(signer);
        }
        // The HTTP client is null, which is enough here: warmUpPin works only with the signer, the
        // certificate id and the provider.
        LoginFlow flow(nullptr, c.withSigner ? &signer : nullptr, c.certificateId, c.provider);
        // Capture starts after construction, so only warmUpPin's lines are counted.
        test::LogCapture log;
        flow.warmUpPin();
        const auto& lines = log.stop();
        if (c.level.empty()) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(log.count(c.level, c.line), 1) << c.name;
        }
        // The expectations set for this case are checked here, before the next case builds a new
        // signer.
        testing::Mock::VerifyAndClearExpectations(&signer);
    }
}

// Runs the whole login with the real store signer and a provider that returns kPin; the counted
// prompt must never be asked during the handshake.
TEST_F(LoginFlowTest, StoreSignerWarmUpMakesTheHandshakeSilent) {
    const test::CountedPinPrompt prompt;
    signing::SignerWin signer;
    auto http = http::HttpClient::forPortal(certificateId_, "");

    LoginFlow flow(http.get(), &signer, certificateId_, [] { return std::optional<std::string>(kPin); });
    EXPECT_TRUE(flow.run()) << flow.error();
    EXPECT_EQ(prompt.asked(), 0);
}

}  // namespace
}  // namespace velk::core::infra::portal
