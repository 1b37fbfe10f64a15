// vat_validate and the VAT return against the fake agency, with the real JDK
// running the agent's VelkVatUploader and the stand-in client, which signs
// over the pipe and sends the return to the fake portal. The session's waits
// are recorded, not slept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/signing/pins/CertificatePins.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/TextUtils.h"
#include "fakes/agency/VatTextFixtures.h"
#include "features/vat/VatDeclaration.h"
#include "features/vat/VatResultInquiry.h"
#include "features/vat/VatValidationInquiry.h"
#include "infrastructure/java/ZezizUrBridge.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "infrastructure/signing/signers/SignerWin.h"
#include "platform/certstore/PinPrompt.h"
#include "portal_inquiries/PortalInquiryTest.h"
#include "support/DetachedCms.h"
#include "support/LogCapture.h"
#include "support/ScriptedPinPrompt.h"
#include "support/TempDir.h"

namespace velk::core::features::vat {
namespace {

namespace fs = std::filesystem;
using operations::ParamMap;
using operations::SubmissionResult;
using test::Reply;
using testing::ElementsAre;
using testing::HasSubstr;

// The results page that a filing is confirmed from. Tests count reads of it, and of the client
// manifest that validation downloads.
const std::string kPagePath = "/pls/pub/ivat.pub.MonthdecQuery";
const std::string kManifestPath = "/ls/java/zezizurls-vat.jnlp";
// The same value that encryptionCert_ puts into the environment. The receipt's certificate must
// equal it.
constexpr const char* kEncryptionCert = "MIIBstandInEncryptionCert";
// The error for a filing that reached the agency but could not be matched to a document on the
// results page.
constexpr const char* kNotConfirmed =
    "Декларацията е изпратена, но не е получено потвърждение от НАП (DocumentId липсва). Моля проверете в "
    "портала на НАП дали декларацията е приета.";

// The certificate's key as it stands once its PIN has changed (a new export
// of the file): the PIN the session keeps for it is refused, the new one
// taken. Until then it is the real key as it was.
// A bridge that looks for Java where there is none, as on a machine without it.
infra::java::ZezizUrBridgeOptions withoutJava() {
    // Empty search places, so this bridge finds no Java. javaLessBridge_ is built from it.
    infra::java::ZezizUrBridgeOptions options;
    options.javaSearchPlaces = infra::java::JavaSearchPlaces{};
    return options;
}

// A filing of March 2025 that the portal listed before the test's own.
test::VatFiling earlierMarch2025() {
    // A filing of the same period with docId 889999. Tests put it first in the portal's list, so a
    // confirmation that took any March 2025 row would report it instead of the new 890001.
    test::VatFiling filing;
    filing.docId = "889999";
    filing.incomeNumber = "25-0999";
    filing.submittedAt = "10.04.2025 08:00";
    filing.period = "Март 2025";
    filing.files = {{1, std::string("x")}};
    return filing;
}

class VatJavaOperationsTest : public PortalInquiryTest {
protected:
    void SetUp() override {
        PortalInquiryTest::SetUp();
        // Tests swap the bridge or signer per case and put bridge_ back afterwards, because later
        // steps in the same test expect the real one.
        session_.setSigner(&signer_);
        session_.setZezizUrBridge(&bridge_);
    }

    // A complete return of March 2025 for the company; only is the one file
    // written when set.
    std::string returnFolder(const std::string& only = {}) {
        // The folder name is fixed, so each call rewrites the same folder. With only set, just
        // that file is written: returnFolder("DEKLAR.TXT") leaves both journals missing.
        const std::string dir = files_.sub("ДДС 2025-03");
        fs::create_directories(dir);
        const std::vector<std::pair<std::string, std::string>> contents = {
            {"DEKLAR.TXT", test::deklarLine("BG123456789", "Тест ЕООД", "202503") + "\r\n"},
            {"POKUPKI.TXT", test::journalLine("BG123456789", "P-1", "Доставчик АД", "100.00") + "\r\n"},
            {"PRODAGBI.TXT", test::journalLine("BG123456789", "S-1", "Клиент ООД", "300.00") + "\r\n"},
        };
        for (const auto& [name, bytes] : contents) {
            if (only.empty() || only == name) {
                std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
            }
        }
        return dir;
    }

    json validate(const std::string& directory) { return run(validation_, {{"directory", directory}}); }

    SubmissionResult file(const std::string& folder, ParamMap params = {}) {
        // Any non-empty params replace the whole default set; at 486 this is how eik is left out.
        // The defaults carry year and month as "2025.000000" and "3.000000", the form in which
        // numbers arrive.
        if (params.empty()) {
            params = {{"eik", kCompanyEik}, {"year", "2025.000000"}, {"month", "3.000000"}};
        }
        return declaration_.submit(&session_, folder, params);
    }

    // Takes the first two cells of each row of the last run's result as (kind, message) pairs,
    // e.g. ("preflight", "Липсва файл: …").
    std::vector<std::pair<std::string, std::string>> rows() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& row : result_.rows) {
            out.emplace_back(row.at(0), row.at(1));
        }
        return out;
    }

    // Counts requests to the taxpayers endpoint. Tests expect zero to show that no login was
    // attempted.
    std::size_t loginRequests() const { return portal_.requestsTo("/api/base/taxpayers").size(); }

    // Two parent_path calls turn the resolved java executable into its home, e.g. /jdk/bin/java
    // gives /jdk.
    test::ScopedEnv javaHome_{"JAVA_HOME",
                              fs::canonical(VELK_TEST_JAVA).parent_path().parent_path().string()};
    test::ScopedEnv encryptionCert_{"VELK_TEST_NRA_ENCRYPTION_CERT", kEncryptionCert};
    signing::SignerWin signer_;
    infra::java::ZezizUrBridge bridge_;
    infra::java::ZezizUrBridge javaLessBridge_{withoutJava()};
    test::TempDir files_;
    const VatValidationInquiry validation_{};
    const VatDeclaration declaration_{};
};

TEST_F(VatJavaOperationsTest, ValidationStopsAtABrokenFolderWithoutJavaOrLogin) {
    const std::string onlyDeklar = returnFolder("DEKLAR.TXT");
    const std::string file = onlyDeklar + "/DEKLAR.TXT";
    const std::string missing = files_.sub("няма");
    using Rows = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string directory;
        std::string status;
        Rows rows;
    };
    // An empty directory is an "error" whose message ends in the empty path. A file path instead
    // of a folder is "invalid", with all three files reported missing.
    const std::vector<Case> cases = {
        {"", "error", {{"preflight", "Папката не съществува: "}}},
        {missing, "error", {{"preflight", "Папката не съществува: " + missing}}},
        {onlyDeklar,
         "invalid",
         {{"preflight", "Липсва файл: POKUPKI.TXT"}, {"preflight", "Липсва файл: PRODAGBI.TXT"}}},
        {file,
         "invalid",
         {{"preflight", "Липсва файл: DEKLAR.TXT"},
          {"preflight", "Липсва файл: POKUPKI.TXT"},
          {"preflight", "Липсва файл: PRODAGBI.TXT"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        const json typed = validate(c.directory);
        EXPECT_EQ(typed["status"], c.status);
        EXPECT_EQ(rows(), c.rows);
        // errorCount is set only for "invalid", equal to the number of rows, e.g. "2" for
        // onlyDeklar. Otherwise meta returns "<absent>".
        EXPECT_EQ(meta("errorCount"), c.status == "invalid" ? std::to_string(c.rows.size()) : "<absent>");
        EXPECT_EQ(meta("error"), "<absent>");
        EXPECT_EQ(typed["items"].size(), c.rows.size());
    }
    // None of these preflight failures logged in or downloaded the client.
    EXPECT_EQ(loginRequests(), 0u);
    EXPECT_TRUE(portal_.requestsTo(kManifestPath).empty());
}

TEST_F(VatJavaOperationsTest, ValidationWithoutJavaBridgeOrLogin) {
    const std::string folder = returnFolder();
    {
        // Without Java the result is "java_missing", with a single "java" row and no login.
        session_.setZezizUrBridge(&javaLessBridge_);
        const json typed = validate(folder);
        EXPECT_EQ(typed["status"], "java_missing");
        ASSERT_EQ(result_.rows.size(), 1u);
        EXPECT_EQ(result_.rows[0][0], "java");
        EXPECT_EQ(result_.rows[0][1],
                  "За валидация на ДДС файлове е нужна Java (Java 11 или по-нова). Инсталирайте пакета "
                  "default-jre (sudo apt install default-jre). След инсталацията рестартирайте ВЕЛК агента и "
                  "опитайте отново.");
        EXPECT_EQ(loginRequests(), 0u);
        session_.setZezizUrBridge(&bridge_);
    }

    // With no bridge at all the result is "unavailable" with no rows, which is distinct from the
    // missing-Java case.
    session_.setZezizUrBridge(nullptr);
    json typed = validate(folder);
    EXPECT_EQ(typed["status"], "unavailable");
    EXPECT_EQ(typed["message"], "ZezizUrBridge not configured");
    EXPECT_TRUE(result_.rows.empty());
    EXPECT_EQ(loginRequests(), 0u);

    session_.setZezizUrBridge(&bridge_);
    // A refused login gives one "auth" row that carries the session's own lastError text.
    refuseLogin();
    typed = validate(folder);
    EXPECT_EQ(typed["status"], "error");
    ASSERT_EQ(result_.rows.size(), 1u);
    EXPECT_EQ(result_.rows[0][0], "auth");
    EXPECT_EQ(result_.rows[0][1], "Неуспешен вход в НАП: " + session_.lastError());
    EXPECT_FALSE(session_.lastError().empty());
}

TEST_F(VatJavaOperationsTest, ValidationInstallsTheClientAndReportsTheValidatorsVerdict) {
    const std::string folder = returnFolder();
    // Each line of this file comes back as one "validator" row, so three lines give errorCount 3.
    std::ofstream(folder + "/STANDIN-ERRORS.TXT")
        << "Ред 1: невалиден ЕИК\nРед 2: липсва дата\nРед 3: сума\n";
    json typed = validate(folder);
    EXPECT_EQ(typed["status"], "invalid") << typed.dump();
    EXPECT_EQ(typed["errorCount"], 3);
    EXPECT_THAT(rows(), ElementsAre(std::pair<std::string, std::string>{"validator", "Ред 1: невалиден ЕИК"},
                                    std::pair<std::string, std::string>{"validator", "Ред 2: липсва дата"},
                                    std::pair<std::string, std::string>{"validator", "Ред 3: сума"}));
    // The client came through the logged-in session.
    ASSERT_EQ(portal_.requestsTo(kManifestPath).size(), 1u);
    // The manifest was fetched once, with the session cookie.
    EXPECT_TRUE(portal_.requestsTo(kManifestPath)[0].cookie(test::FakeAgency::kSessionCookie));

    // Without the errors file the validator passes, leaving one "validator" row and errorCount 0.
    fs::remove(folder + "/STANDIN-ERRORS.TXT");
    typed = validate(folder);
    EXPECT_EQ(typed["status"], "ok");
    EXPECT_EQ(typed["errorCount"], 0);
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{
                          {"validator", "Файловете преминават всички проверки."}}));
}

TEST_F(VatJavaOperationsTest, AnErrorPageThroughTheSessionIsNotTakenAndTheAnonymousDownloadRuns) {
    // The session's download is refused with a page of its own; the same
    // manifest is served to an anonymous caller.
    portal_.on("GET", kManifestPath, [](const test::RecordedRequest& r) {
        // Session requests get a 403 page and anonymous ones get the manifest. Validation still
        // ends "ok", so the refused download is followed by an anonymous one.
        if (r.cookie(test::FakeAgency::kSessionCookie)) {
            return Reply::text(403, "<html><body>Достъпът е отказан.</body></html>");
        }
        Reply reply = Reply::text(200, test::JavaClientRoutes::manifest());
        reply.contentType = "application/x-java-jnlp-file";
        return reply;
    });
    EXPECT_EQ(validate(returnFolder())["status"], "ok") << result_.rows.at(0).at(1);
    const auto requests = portal_.requestsTo(kManifestPath);
    // There are exactly two manifest requests: the first carries the cookie and the second does
    // not.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].cookie(test::FakeAgency::kSessionCookie));
    EXPECT_FALSE(requests[1].cookie(test::FakeAgency::kSessionCookie));
}

TEST_F(VatJavaOperationsTest, ValidationWhenTheClientCannotBeInstalled) {
    // When neither download gets the manifest, validation ends with one "bootstrap" row.
    portal_.on("GET", kManifestPath, Reply::text(404, "<html>няма</html>"));
    const json typed = validate(returnFolder());
    EXPECT_EQ(typed["status"], "error");
    EXPECT_EQ(rows(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"bootstrap", "Не успяхме да инсталираме ZezizUR библиотеките. Проверете вход в НАП."}}));
}

TEST_F(VatJavaOperationsTest, ReturnStopsBeforeJavaAndThePortal) {
    const std::string folder = returnFolder();
    const std::string withoutSales = files_.sub("непълна");
    fs::create_directories(withoutSales);
    // Only the return and the purchase journal are copied, so the sales file is missing.
    for (const char* name : {"DEKLAR.TXT", "POKUPKI.TXT"}) {
        fs::copy_file(folder + "/" + name, withoutSales + "/" + name);
    }

    // The missing file stops the return before Java, with the file named in nativeErrors.
    SubmissionResult result = file(withoutSales);
    EXPECT_EQ(result.errorMessage, "Файловата валидация не мина (преди Java)");
    EXPECT_THAT(result.nativeErrors, ElementsAre("Липсва файл: PRODAGBI.TXT"));
    {
        session_.setZezizUrBridge(&javaLessBridge_);
        test::LogCapture log;
        result = file(folder);
        EXPECT_EQ(result.errorMessage,
                  "За подаване на ДДС декларация е нужна Java (Java 11 или по-нова). Инсталирайте пакета "
                  "default-jre (sudo apt install default-jre). След инсталацията рестартирайте ВЕЛК агента и "
                  "опитайте отново.");
        // Missing Java is logged once as a warning, in addition to the returned message.
        EXPECT_EQ(log.count("WARN", "VAT submit: Java not found on system"), 1);
        session_.setZezizUrBridge(&bridge_);
    }
    // None of the stops above logged in.
    EXPECT_EQ(loginRequests(), 0u);

    // These params replace the defaults, so eik is absent and is reported by name.
    result = file(folder, {{"year", "2025"}, {"month", "3"}});
    EXPECT_EQ(result.errorMessage, "Липсва задължителен параметър eik");

    session_.setZezizUrBridge(nullptr);
    EXPECT_EQ(file(folder).errorMessage, "No ZezizUrBridge configured on session");
    session_.setSigner(nullptr);
    // Both signer and bridge are null here, yet the message names the signer, so the signer is
    // checked before the bridge.
    EXPECT_EQ(file(folder).errorMessage, "No signer configured on session");
    EXPECT_FALSE(result.success);
    // No stop in this test sent anything to the agency.
    EXPECT_TRUE(agency_.vat().receipts().empty());
}

TEST_F(VatJavaOperationsTest, AFilingIsConfirmedByItsOwnNewRowAndItsDocumentReadBack) {
    std::vector<test::VatFiling> filings = test::defaultVatFilings();
    filings.insert(filings.begin(), earlierMarch2025());
    agency_.vat().setFilings(filings);

    // iban and signerEmail are passed on unchanged into what the agency receives (524–525).
    const SubmissionResult result = file(returnFolder(), {{"eik", kCompanyEik},
                                                          {"year", "2025.000000"},
                                                          {"month", "3.000000"},
                                                          {"iban", "BG80BNBG96611020345678"},
                                                          {"signerEmail", "ivan@example.bg"}});
    ASSERT_TRUE(result.success) << result.errorMessage;
    // The document id is the new row's 890001, not the earlier filing's 889999 listed first.
    EXPECT_EQ(result.documentId, "890001");
    EXPECT_EQ(result.incomeNumber, "25-1001");
    EXPECT_EQ(result.submissionDate, "14.04.2025 10:30");
    EXPECT_TRUE(result.errorMessage.empty());
    EXPECT_EQ(result.rawBodyUrl, "https://portal.nra.bg/pls/pub/ivat.pub.MonthdecQuery");
    EXPECT_EQ(result.rawBodyContentType, "text/html; charset=utf-8");
    EXPECT_THAT(result.rawBody, HasSubstr("Март 2025"));
    // The wait before the confirmation went through the session's sleeper.
    EXPECT_THAT(sleeps_, testing::Contains(std::chrono::milliseconds(1000)));

    // What the agency received: the files, signed with the user's key.
    const std::vector<test::VatReceipt> receipts = agency_.vat().receipts();
    ASSERT_EQ(receipts.size(), 1u);
    const test::VatReceipt& receipt = receipts[0];
    EXPECT_EQ(receipt.docId, "890001");
    EXPECT_EQ(receipt.certificate, kEncryptionCert);
    EXPECT_EQ(receipt.iban, "BG80BNBG96611020345678");
    EXPECT_EQ(receipt.signerEmail, "ivan@example.bg");
    const std::string& deklar = receipt.files.at("DEKLAR.TXT");
    // The return reached the agency byte for byte, including its CRLF line ending.
    EXPECT_EQ(deklar, test::deklarLine("BG123456789", "Тест ЕООД", "202503") + "\r\n");
    // The signature is a detached CMS. It verifies over the DEKLAR bytes against the fake PKI's
    // trust store.
    const auto cms = test::DetachedCms::parse(receipt.signature);
    ASSERT_TRUE(cms);
    EXPECT_TRUE(cms->verify(std::vector<std::uint8_t>(deklar.begin(), deklar.end()),
                            hosts_.pki().trustStore().get()));

    // Reading back by document id fetches the document page itself, not the results listing.
    const VatResultInquiry resultInquiry;
    const json read = run(resultInquiry, {{"documentId", result.documentId}, {"eik", kCompanyEik}});
    EXPECT_EQ(read["status"], "ok") << read.dump();
    EXPECT_EQ(read["rawBodyUrl"],
              "https://portal.nra.bg/pls/pub/ivat.pub.ShowDocument?ipId=890001&ipDocType=20");
    EXPECT_THAT(read["rawBody"].get<std::string>(), HasSubstr("Вх. № 25-1001"));
    EXPECT_THAT(read["rawBody"].get<std::string>(), HasSubstr("Документът е приет."));
}

TEST_F(VatJavaOperationsTest, AnEarlierFilingOfThePeriodIsNeverTakenForTheNewOne) {
    std::vector<test::VatFiling> filings = test::defaultVatFilings();
    filings.insert(filings.begin(), earlierMarch2025());
    const std::string folder = returnFolder();
    struct Case {
        std::string name;
        // listingDelay withholds the new row from that many page reads after the filing.
        // failingReads makes page reads fail, starting with the read before the filing.
        int listingDelay;  // page reads after the filing without its row
        int failingReads;  // page reads that fail, from the one before the filing
    };
    for (const Case& c : {Case{"listed late", 1, 0}, Case{"no page before the filing", 0, 1}}) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh portal state and an empty request log, so the page count
        // at 567 is per case.
        agency_.script();
        portal_.clearRequests();
        agency_.vat().setFilings(filings);
        agency_.vat().setListingDelay(c.listingDelay);
        agency_.vat().failPageReads(c.failingReads);
        test::LogCapture log;
        const SubmissionResult result = file(folder);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.errorMessage, kNotConfirmed);
        EXPECT_TRUE(result.documentId.empty());
        EXPECT_TRUE(result.incomeNumber.empty());
        EXPECT_FALSE(result.rawBody.empty());
        // The filing itself went through.
        ASSERT_EQ(agency_.vat().receipts().size(), 1u);
        // There are exactly two page reads: one before the filing and one after it. No further
        // read finds the row.
        EXPECT_EQ(portal_.requestsTo(kPagePath).size(), 2u);
        // In neither case was any row, including the earlier 889999 one, accepted as the match.
        EXPECT_EQ(log.count("INFO", "VAT submit: matched row"), 0);
    }
}

// The filing went through, but the results page read after it names no
// document for it: a failed page, or a new row whose document id is "0".
TEST_F(VatJavaOperationsTest, AResultsPageWithoutTheFilingsDocumentLeavesItUnconfirmed) {
    // A new row whose document id cell and the ipdoc_id in its link are both 0.
    const std::string zeroRow =
        "<tr class=\"row\" onmouseover=\"hl(this)\"><td>0</td><td>25-1001/14.04.2025 10:30</td>"
        "<td>Март 2025</td><td></td><td></td><td>електронно</td><td>Иван Петров</td><td></td>"
        "<td><a href=\"download?ipsystem_id=9&amp;ipendpoint_id=1&amp;ipdoc_id=0\">DEKLAR.TXT</a></td></tr>";
    struct Case {
        std::string name;
        Reply afterFiling;
        std::string incomeNumber;
        std::string submissionDate;
        std::string warning;  // "" for none expected
    };
    const std::vector<Case> cases = {
        {"HTTP 500", Reply::text(500, "<html>Грешка</html>"), "", "",
         "VAT submit: results page fetch failed — HTTP 500"},
        {"document id 0", Reply::text(200, "<html><table>" + zeroRow + "</table></html>"), "25-1001",
         "14.04.2025 10:30", ""},
    };
    const std::string folder = returnFolder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int reads = 0;
        portal_.on("GET", kPagePath, [&reads, &c](const test::RecordedRequest&) {
            // The first read, before the filing, shows an empty table; the second, after it,
            // returns the case's reply. reads starts at 0 for each case.
            Reply reply = ++reads == 1 ? Reply::text(200, "<html><table></table></html>") : c.afterFiling;
            reply.contentType = "text/html; charset=utf-8";
            return reply;
        });
        test::LogCapture log;
        const SubmissionResult result = file(folder);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.errorMessage, kNotConfirmed);
        // The zero-id row still gives its income number and date, but no document, so the filing
        // stays unconfirmed.
        EXPECT_EQ(result.incomeNumber, c.incomeNumber);
        EXPECT_EQ(result.submissionDate, c.submissionDate);
        // The page body is kept only when the page after the filing was read with status 200.
        EXPECT_EQ(result.rawBody.empty(), c.afterFiling.status != 200);
        EXPECT_EQ(reads, 2);
        if (!c.warning.empty()) {
            EXPECT_EQ(log.count("WARN", c.warning), 1);
        }
    }
}

TEST_F(VatJavaOperationsTest, TheClientsAndTheValidatorsErrorsEndTheReturn) {
    const std::string folder = returnFolder();
    // Validator errors end the return with a fixed message and the validator's lines in
    // nativeErrors.
    std::ofstream(folder + "/STANDIN-ERRORS.TXT") << "Ред 2: невалиден ЕИК\n";
    SubmissionResult result = file(folder);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.errorMessage, "ZezizUR validator returned errors");
    EXPECT_THAT(result.nativeErrors, ElementsAre("Ред 2: невалиден ЕИК"));

    fs::remove(folder + "/STANDIN-ERRORS.TXT");
    // Errors from the client's own send make the first line the message and list every line in
    // nativeErrors.
    std::ofstream(folder + "/STANDIN-NATIVE-ERRORS.TXT") << "E101: периодът е приключен\nE102: втора\n";
    result = file(folder);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.errorMessage, "E101: периодът е приключен");
    EXPECT_THAT(result.nativeErrors, ElementsAre("E101: периодът е приключен", "E102: втора"));
    // Neither error let a return reach the agency.
    EXPECT_TRUE(agency_.vat().receipts().empty());
    EXPECT_TRUE(result.documentId.empty());
}

// The certificate's file is exported again with a new password once the
// session is logged in: the return's first use of the key asks the person
// for the PIN as every filing does, told why, and the one typed is what
// every later use presents (the signature, the return's own check of the
// results, a new login) without asking again; a cancel files nothing and
// says so.
TEST_F(VatJavaOperationsTest, ARefusedKeptPinIsAskedForAsEveryFilingAsks) {
    const std::string folder = returnFolder();
    struct Case {
        const char* name;
        platform::PinAnswer answer;
        bool filed;
    };
    const std::vector<Case> cases = {
        {"typed and remembered", {platform::kStatusOk, "5678", true}, true},
        {"cancelled", {platform::kScardWCancelledByUser, ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t filedBefore = agency_.vat().receipts().size();
        // Each case starts with no PIN kept in memory. The key accepts kPin, and kPin is also the
        // stored PIN.
        signing::CertificatePins::clear();
        store_.add("user", user_, kPin, true);
        ASSERT_TRUE(signing::PinStore::store(certificateId_, kPin));
        // A session of the test's own with a no-op sleeper. It logs in with kPin before the key
        // changes.
        infra::portal::NapSession session([](std::chrono::milliseconds) {});
        session.setSigner(&signer_);
        session.setZezizUrBridge(&bridge_);
        session.configure(identity(certificateId_));
        ASSERT_TRUE(session.ensureLoggedIn()) << session.lastError();
        // From here the key accepts only "5678", so the kept kPin is refused.
        store_.add("user", user_, "5678", true);
        // The prompt answers once with this case's answer.
        const test::ScriptedPinPrompt prompt({c.answer});

        const SubmissionResult result =
            declaration_.submit(&session, folder, {{"eik", kCompanyEik}, {"year", "2025"}, {"month", "3"}});

        const std::vector<platform::PinRequest> asked = prompt.requests();
        // Exactly one prompt, for this certificate, with the reason that the kept PIN was refused.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].certificateId, certificateId_);
        EXPECT_EQ(asked[0].reason, platform::PinAsk::KeptPinRefused);
        // The receipt count grows by one only when the PIN was typed.
        EXPECT_EQ(agency_.vat().receipts().size(), filedBefore + (c.filed ? 1u : 0u));
        if (c.filed) {
            EXPECT_TRUE(result.success) << result.errorMessage;
            EXPECT_EQ(signing::CertificatePins::pinFor(certificateId_), "5678");
            // The typed PIN replaced kPin both in memory and in the store.
            EXPECT_EQ(signing::PinStore::get(certificateId_), "5678");
            // A new login asks nothing more.
            session.reset();
            // A fresh login uses the kept PIN, so the prompt count stays at 1.
            EXPECT_TRUE(session.ensureLoggedIn()) << session.lastError();
            EXPECT_EQ(prompt.asked(), 1);
        } else {
            EXPECT_FALSE(result.success);
            // Asked at the return's login: the login was cancelled.
            EXPECT_EQ(result.errorMessage, "Входът в портала на НАП беше отказан.");
            // A cancel leaves no PIN kept in memory for the certificate.
            EXPECT_EQ(signing::CertificatePins::pinFor(session.identity().certificateId).value_or(""), "");
        }
        // The stored PIN is removed so the next case stores kPin afresh.
        signing::PinStore::remove(certificateId_);
    }
}

}  // namespace
}  // namespace velk::core::features::vat
