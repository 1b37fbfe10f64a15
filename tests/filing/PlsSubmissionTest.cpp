/*
 * Tests filing through the PLS portal pages with the audit-file and income-statement declarations:
 * the file is read, signed through the session's signer, uploaded to the fake agency, and the
 * reply page and document listing are turned into a SubmissionResult. Each test writes a file into
 * the fixture's temporary folder and submits it through a declaration with the fixture's session.
 * It then checks the result fields, what the fake agency stored, the requests the fake portal
 * recorded and, where captured, the log lines. Replies are varied either by queueing outcomes on
 * the fake or by installing a fixed or computed page for the upload path with portal_.on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "fakes/agency/FormBody.h"
#include "features/dec731/Dec731Declaration.h"
#include "features/odit/OditFileDeclaration.h"
#include "filing/FilingTest.h"
#include "filing/ScriptedSigner.h"
#include "platform/RegularFile.h"
#include "support/LogCapture.h"
#include "support/UnusualFiles.h"

namespace velk::core::infra::portal {
namespace {

using namespace std::chrono_literals;
using operations::ParamMap;
using operations::SubmissionResult;
using test::Reply;
using test::ScriptedSigner;
using test::UploadOutcome;
using testing::Each;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Upload paths for the two declarations, and the listing queried after an upload; tests count
// recorded requests to these paths and, prefixed with the portal origin, compare them with
// rawBodyUrl.
const std::string kAuditUpload = "/pls/pub/!DEC2009.IPUBXMLDEC.upload_file";
const std::string kIncomeUpload = "/pls/pub/!DEC2009.IPUBXSD_VAL_DEC.upload_file";
const std::string kAjaxListing = "/pls/pub/!dec2009.ipubxmldec.ajaxListDocuments";

// The local calendar year at the time of the call, which the executor is expected to use when the
// year parameter is missing or unparsable; tm_year counts from 1900, so 125 gives 2025.
int currentYear() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

// An empty charset sends the type without one.
Reply htmlReply(int status, std::string body, std::string charset = "utf-8") {
    // Starts from Reply::text and then overwrites the content type, so the charset can be changed
    // or dropped; for example, "windows-1251" gives "text/html; charset=windows-1251".
    Reply reply = Reply::text(status, std::move(body));
    reply.contentType = charset.empty() ? "text/html" : "text/html; charset=" + charset;
    return reply;
}

// Fixture holding both PLS declarations; they share the fixture's session, so their submits log in
// and sign against the same fake agency.
class PlsSubmissionTest : public FilingTest {
protected:
    SubmissionResult fileAudit(const std::string& path, const ParamMap& params) {
        return odit_.submit(&session_, path, params);
    }
    // Year and month arrive as decimal strings such as "2025.000000"; the first test expects them
    // to be read as 2025 and 3, which shows up as pmonth=3 in the upload body.
    ParamMap auditParams() const {
        return {{"eik", kCompanyEik}, {"year", "2025.000000"}, {"month", "3.000000"}};
    }

    features::odit::OditFileDeclaration odit_;
    features::dec731::Dec731Declaration dec731_;
};

TEST_F(PlsSubmissionTest, AuditFileIsFiledAsTheAgencyReadsItAndMatchedInTheListing) {
    // The file begins with the mark and mixes LF, CR LF and a lone CR; the agency must store CR LF
    // throughout with no mark, so "<a>\n" becomes "<a>\r\n" and the final "\r" becomes "\r\n".
    const std::string path = writeFile("audit.xml", "\xEF\xBB\xBF<a>\n<b>\r\n</a>\r");
    // Capture ends at the first stop(); the second stop() call further down is where the captured
    // lines are read back.
    test::LogCapture log;
    const SubmissionResult result = fileAudit(path, auditParams());
    log.stop();

    ASSERT_TRUE(result.success) << result.errorMessage;
    // Id, income number and date are not in the upload reply's checks alone: they come from the
    // listing row the executor matched after uploading.
    EXPECT_EQ(result.documentId, "5001");
    EXPECT_EQ(result.incomeNumber, "2400005001");
    EXPECT_EQ(result.submissionDate, "15.04.2025");
    EXPECT_EQ(result.errorMessage, "");
    EXPECT_EQ(result.rawBodyUrl, "https://portal.nra.bg" + kAuditUpload);
    EXPECT_EQ(result.rawBodyContentType, "text/html; charset=utf-8");
    EXPECT_THAT(result.rawBody, HasSubstr("приет успешно"));

    // The agency gunzipped CR LF text without the mark, and its signature
    // check passed over exactly that.
    const auto documents = agency_.pls().documents();
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].content, "<a>\r\n<b>\r\n</a>\r\n");
    EXPECT_EQ(documents[0].fileName, "audit.xml");
    EXPECT_EQ(documents[0].year, 2025);
    EXPECT_EQ(documents[0].month, 3);
    // Exactly one upload is sent, carrying the browser-style Upgrade-Insecure-Requests header, and
    // exactly one ajax listing query follows it.
    const auto upload = portal_.requestsTo(kAuditUpload);
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_EQ(upload[0].header("Upgrade-Insecure-Requests"), "1");
    EXPECT_THAT(upload[0].body, HasSubstr("pmonth=3"));
    EXPECT_EQ(portal_.requestsTo(kAjaxListing).size(), 1u);

    // Four portal waits, the one before the listing among them.
    EXPECT_EQ(sleeps_.size(), 4u);
    EXPECT_THAT(sleeps_, Each(1000ms));

    // The POST line must appear once with year and month already as integers, which shows the
    // decimal parameters are parsed before anything is logged or sent.
    EXPECT_EQ(log.count("INFO", "PlsSubmissionExecutor: POST https://portal.nra.bg" + kAuditUpload +
                                    " (file=audit.xml, year=2025, month=3, pdata="),
              1);
    // The cookies by name only: their values are the session.
    std::string cookieLine;
    // Every captured line is scanned for the fake's session value prefix, and the last cookie-jar
    // line is kept so the names can be checked below.
    for (const std::string& line : log.stop()) {
        EXPECT_THAT(line, Not(HasSubstr(test::FakeAgency::kSessionValuePrefix)));
        cookieLine =
            line.find("PlsSubmissionExecutor: cookies in jar [") != std::string::npos ? line : cookieLine;
    }
    EXPECT_THAT(cookieLine, HasSubstr("SESSION"));
    EXPECT_THAT(cookieLine, HasSubstr("selectedServiceId"));
    // The listing returned one row, and it is that row's income number, date and id which the
    // result reports.
    EXPECT_EQ(log.count("INFO", "PlsSubmissionExecutor: post-submit fetchResults returned 1 row(s)"), 1);
    EXPECT_EQ(
        log.count("INFO", "PlsSubmissionExecutor: matched row income=2400005001 date=15.04.2025 docId=5001"),
        1);
}

// The income statement posts to its own upload path with no pmonth field even though a month is
// passed, is looked up through linkDocuments, and its LF lines arrive as CR LF.
TEST_F(PlsSubmissionTest, IncomeStatementIsMatchedInTheHtmlListingAndHasNoMonth) {
    const std::string path = writeFile("dec731.txt", "ред 1\nред 2\n");
    const SubmissionResult result =
        dec731_.submit(&session_, path, {{"eik", kCompanyEik}, {"year", "2025"}, {"month", "3"}});
    ASSERT_TRUE(result.success) << result.errorMessage;
    EXPECT_EQ(result.documentId, "5001");
    EXPECT_EQ(result.incomeNumber, "2400005001");
    EXPECT_EQ(result.rawBodyUrl, "https://portal.nra.bg" + kIncomeUpload);
    const auto upload = portal_.requestsTo(kIncomeUpload);
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_THAT(upload[0].body, Not(HasSubstr("pmonth")));
    EXPECT_EQ(portal_.requestsTo("/pls/pub/DEC2009.IPUBXSD_VAL_DEC.linkDocuments").size(), 1u);
    EXPECT_EQ(agency_.pls().documents().at(0).content, "ред 1\r\nред 2\r\n");
}

// Each case files the same file with a different year and no month: a missing year and "x" both
// fall back on the current year, "2024abc" gives 2024 from its leading digits, and the stored
// month is always 0.
TEST_F(PlsSubmissionTest, TheYearFallsBackOnTheCurrentOneAndTheMonthIsOptional) {
    struct Case {
        ParamMap params;
        int year;
    };
    const std::vector<Case> cases = {
        {{{"eik", kCompanyEik}}, currentYear()},
        {{{"eik", kCompanyEik}, {"year", "x"}}, currentYear()},
        {{{"eik", kCompanyEik}, {"year", "2024abc"}}, 2024},
    };
    const std::string path = writeFile("audit.xml", "<a/>\r\n");
    for (const Case& c : cases) {
        test::LogCapture log;
        const SubmissionResult result = fileAudit(path, c.params);
        log.stop();
        ASSERT_TRUE(result.success) << result.errorMessage;
        EXPECT_EQ(agency_.pls().documents().back().year, c.year);
        EXPECT_EQ(agency_.pls().documents().back().month, 0);
        // The logged year must match the expected one, so the fallback is checked in what the
        // executor sent and not only in what the fake stored.
        EXPECT_EQ(log.count("INFO", ", year=" + std::to_string(c.year) + ", pdata="), 1);
    }
}

// Each queued outcome decides how the fake answers the next upload; every failure leaves the
// document id empty but still reports the upload URL as rawBodyUrl.
TEST_F(PlsSubmissionTest, RepliesTheAgencyGives) {
    struct Case {
        UploadOutcome outcome;
        std::string message;
    };
    const std::vector<Case> cases = {
        {UploadOutcome::Refused, "Грешка при обработката: файлът не е приет. Невалидна структура на ред 3."},
        {UploadOutcome::Unrecognised, "Неразпознат отговор от НАП (без pid и без съобщение)."},
        {UploadOutcome::ServerError, "HTTP 500 при подаване към НАП: 500 Временно недостъпна услуга."},
    };
    const std::string path = writeFile("audit.xml", "<a/>\r\n");
    for (const Case& c : cases) {
        agency_.pls().queueUploadOutcomes({c.outcome});
        const SubmissionResult result = fileAudit(path, auditParams());
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.errorMessage, c.message);
        EXPECT_EQ(result.documentId, "");
        EXPECT_EQ(result.rawBodyUrl, "https://portal.nra.bg" + kAuditUpload);
    }
    // A failed upload never leads on to the listing query.
    EXPECT_TRUE(portal_.requestsTo(kAjaxListing).empty());
}

// Pages the fake does not write itself, each read as the agency means it.
TEST_F(PlsSubmissionTest, ReplyPagesAreReadByTheirWordsPidAndCharset) {
    // Each case installs a fixed upload reply and gives the expected success flag, the pid taken
    // as document id, and the message.
    struct Case {
        Reply reply;
        bool success;
        std::string documentId;
        std::string message;
    };
    // A bare pid accepts; an empty 500 reports its status; a windows-1251 refusal, whether
    // declared or guessed, keeps its pid but fails; error markup or a style sheet never refuses a
    // page that has a pid; "Грешка" or "НЕУСПЕШНО" refuse even beside "успешно". The message is
    // the page text with tags dropped, so "<h3>Грешка</h3> <p>успешно</p>" gives "Грешка успешно".
    const std::vector<Case> cases = {
        {htmlReply(200, "<p>Заявка pid=77</p>"), true, "77", ""},
        {htmlReply(500, ""), false, "", "HTTP 500 при подаване към НАП"},
        {htmlReply(
             200,
             "<p>\xC4\xEE\xEA\xF3\xEC\xE5\xED\xF2\xFA\xF2 \xED\xE5 \xE5 \xEF\xF0\xE8\xE5\xF2. pid=78</p>",
             "windows-1251"),
         false, "78", "Документът не е приет. pid=78"},
        // No charset and not UTF-8: windows-1251, so the refusal reads as one.
        {htmlReply(
             200,
             "<p>\xC4\xEE\xEA\xF3\xEC\xE5\xED\xF2\xFA\xF2 \xED\xE5 \xE5 \xEF\xF0\xE8\xE5\xF2. pid=79</p>",
             ""),
         false, "79", "Документът не е приет. pid=79"},
        // Markup that mentions errors does not refuse an accepted page.
        {htmlReply(200,
                   "<style>.error{color:red}</style><img src=\"l.png\" onerror=\"hide(this)\">"
                   "<div class=\"error\"></div><h3>Файлът е приет успешно.</h3> pid=80"),
         true, "80", ""},
        // Nor does a style sheet when no verdict word shows: the pid decides.
        {htmlReply(200,
                   "<html><head><style>.error{color:red}</style></head><body><p>Вх. № 2500081</p>"
                   "<a href=\"odit.showResult?pid=81\">Резултат</a></body></html>"),
         true, "81", ""},
        {htmlReply(200, "<h3>Грешка</h3> <p>успешно</p>"), false, "", "Грешка успешно"},
        {htmlReply(200, "<p>НЕУСПЕШНО подаване</p>"), false, "", "НЕУСПЕШНО подаване"},
    };
    const std::string path = writeFile("audit.xml", "<a/>\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        // Installs this case's page as the reply to the upload path before filing.
        portal_.on("POST", kAuditUpload, c.reply);
        const SubmissionResult result = fileAudit(path, auditParams());
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.documentId, c.documentId);
        EXPECT_EQ(result.errorMessage, c.message);
        // Whatever charset the page arrived in, rawBody must come out as UTF-8.
        EXPECT_TRUE(isValidUtf8(result.rawBody));
        // A pid the listing does not carry gives no other filing's receipt.
        EXPECT_EQ(result.incomeNumber, "");
    }
}

// The seeded document is the only listing row and the reply page has no pid, so the executor takes
// that first row's pid, income number and date.
TEST_F(PlsSubmissionTest, WithoutAPidTheFirstListedRowCompletesTheReceipt) {
    test::PlsDocument earlier;
    earlier.module = "dec2009.ipubxmldec";
    earlier.eik = kCompanyEik;
    earlier.pid = "4001";
    earlier.incomeNumber = "2400004001";
    earlier.incomeDate = "01.03.2025";
    earlier.year = 2025;
    earlier.month = 3;
    agency_.pls().addDocument(earlier);
    portal_.on("POST", kAuditUpload, htmlReply(200, "<h3>Файлът е приет.</h3>"));

    const SubmissionResult result = fileAudit(writeFile("audit.xml", "<a/>"), auditParams());
    ASSERT_TRUE(result.success) << result.errorMessage;
    EXPECT_EQ(result.documentId, "4001");
    EXPECT_EQ(result.incomeNumber, "2400004001");
    EXPECT_EQ(result.submissionDate, "01.03.2025");
}

// 150 earlier documents for the same period fill more than one window of 100 rows, so the new
// filing, 5001, is found only after a second listing request.
TEST_F(PlsSubmissionTest, TheNewFilingIsLookedForPastTheListingsFirstPage) {
    for (int i = 0; i < 150; ++i) {
        test::PlsDocument earlier;
        earlier.module = "dec2009.ipubxmldec";
        earlier.eik = kCompanyEik;
        earlier.pid = std::to_string(3000 + i);
        // Income numbers here are "23" plus the pid, for example "233000", so they differ from the
        // new filing's and a wrong match would show.
        earlier.incomeNumber = "23" + earlier.pid;
        earlier.incomeDate = "01.03.2024";
        earlier.year = 2025;
        earlier.month = 3;
        agency_.pls().addDocument(earlier);
    }
    const SubmissionResult result = fileAudit(writeFile("audit.xml", "<a/>"), auditParams());
    ASSERT_TRUE(result.success) << result.errorMessage;
    EXPECT_EQ(result.documentId, "5001");
    EXPECT_EQ(result.incomeNumber, "2400005001");
    EXPECT_EQ(result.submissionDate, "15.04.2025");
    std::vector<std::string> windows;
    // Each listing request's start and length form fields are collected as "start+length"; if a
    // name repeats, its last field wins.
    for (const test::RecordedRequest& listing : portal_.requestsTo(kAjaxListing)) {
        std::string start;
        std::string length;
        for (const test::FormBodyField& field : test::parseFormBody(listing.body)) {
            start = field.rawName == "start" ? field.value : start;
            length = field.rawName == "length" ? field.value : length;
        }
        windows.push_back(start + "+" + length);
    }
    // Exactly two windows: the first 100 rows, then the next 100.
    EXPECT_THAT(windows, ElementsAre("0+100", "100+100"));
}

TEST_F(PlsSubmissionTest, AnAcceptedFilingStaysAcceptedWhenTheListingCannotBeRead) {
    // The handler empties the taxpayer list while it answers, so the taxpayer selection before the
    // listing fails. The pid-bearing acceptance must still stand, with document id 91 and no
    // income number.
    portal_.on("POST", kAuditUpload, [this](const test::RecordedRequest&) {
        agency_.setTaxpayersJson("[]");  // the next taxpayer selection fails
        return htmlReply(200, "<h3>Приет успешно</h3> pid=91");
    });
    test::LogCapture log;
    const SubmissionResult result = fileAudit(writeFile("audit.xml", "<a/>"), auditParams());
    log.stop();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.documentId, "91");
    EXPECT_EQ(result.incomeNumber, "");
    // The failed selection is logged once as a prepareFor warning, and no listing query is made.
    EXPECT_EQ(
        log.count("WARN", "PlsSubmissionExecutor: results-context prepareFor failed: Неуспешен избор на ЗЛ"),
        1);
    EXPECT_TRUE(portal_.requestsTo(kAjaxListing).empty());
}

// Every case must fail before any upload: a missing eik, an eik the session cannot find, a missing
// path, a folder, an empty file, a file one byte over platform::kMaxWholeFileBytes, and an empty
// path.
TEST_F(PlsSubmissionTest, NothingIsSentForABadFileOrParameters) {
    std::filesystem::create_directory(files_.sub("folder"));
    const std::string empty = writeFile("empty.xml", "");
    const std::string missing = files_.sub("missing.xml");
    const std::string huge =
        test::writeSparseFile(files_.path() / "huge.xml", "<x/>", platform::kMaxWholeFileBytes + 1);
    struct Case {
        std::string path;
        ParamMap params;
        std::string message;
    };
    const std::vector<Case> cases = {
        {writeFile("a.xml", "x"), {{"year", "2025"}}, "Липсва задължителен параметър eik"},
        {writeFile("b.xml", "x"), {{"eik", "999999999"}}, ""},  // the session's own words
        {missing, auditParams(), "Файлът не може да бъде прочетен: " + missing},
        {files_.sub("folder"), auditParams(), "Файлът не може да бъде прочетен: " + files_.sub("folder")},
        {empty, auditParams(), "Файлът е празен: " + empty},
        {huge, auditParams(), "Файлът е по-голям от 256 MiB: " + huge},
        {"", auditParams(), "Файлът не може да бъде прочетен: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const SubmissionResult result = fileAudit(c.path, c.params);
        EXPECT_FALSE(result.success);
        // An empty expected message stands for the session's refusal of the unknown eik, which is
        // checked only by how it starts.
        if (c.message.empty()) {
            EXPECT_THAT(result.errorMessage, StartsWith("Фирма с избрания ЕИК не е намерена"));
        } else {
            EXPECT_EQ(result.errorMessage, c.message);
        }
    }
    EXPECT_TRUE(portal_.requestsTo(kAuditUpload).empty());
}

// A file holding only the mark does not count as empty: it is accepted, and the agency stores
// empty content.
TEST_F(PlsSubmissionTest, AFileOfOnlyTheMarkIsFiledEmpty) {
    const SubmissionResult result = fileAudit(writeFile("mark.xml", "\xEF\xBB\xBF"), auditParams());
    ASSERT_TRUE(result.success) << result.errorMessage;
    EXPECT_EQ(agency_.pls().documents().at(0).content, "");
}

// Each ScriptedSigner wraps the store signer with a scripted behaviour. Every behaviour maps to
// its own message, and only Throw logs the error line carrying the thrown text.
TEST_F(PlsSubmissionTest, SigningFailuresAreReportedAndNothingIsSent) {
    struct Case {
        ScriptedSigner::Behaviour behaviour;
        std::string message;
    };
    const std::vector<Case> cases = {
        {ScriptedSigner::Behaviour::Cancel, "Подписването беше отказано."},
        {ScriptedSigner::Behaviour::WrongPin, "Грешен PIN код."},
        {ScriptedSigner::Behaviour::Throw, "Грешка при подписване: token removed"},
        {ScriptedSigner::Behaviour::Empty, "Подписът е празен — неуспешно подписване."},
    };
    const std::string path = writeFile("audit.xml", "<a/>");
    for (const Case& c : cases) {
        // The scripted signer lives only for one iteration; the session's pointer to it is
        // replaced on the next pass and set to null after the loop.
        ScriptedSigner signer(signer_, c.behaviour);
        session_.setSigner(&signer);
        test::LogCapture log;
        const SubmissionResult result = fileAudit(path, auditParams());
        log.stop();
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.errorMessage, c.message);
        EXPECT_EQ(log.count("ERROR", "PlsSubmissionExecutor: signing failed — token removed"),
                  c.behaviour == ScriptedSigner::Behaviour::Throw ? 1 : 0);
    }
    // With no signer at all, the executor refuses and logs an error; across every case in this
    // test, no upload goes out.
    session_.setSigner(nullptr);
    test::LogCapture log;
    EXPECT_EQ(fileAudit(path, auditParams()).errorMessage, "Не е инициализиран signer за сесията.");
    EXPECT_EQ(log.count("ERROR", "PlsSubmissionExecutor: NapSession has no signer"), 1);
    EXPECT_TRUE(portal_.requestsTo(kAuditUpload).empty());
}

}  // namespace
}  // namespace velk::core::infra::portal
