/*
 * Registers the monthly VAT declaration as an operation. It files a folder of text files through
 * the Java client behind ZezizUrBridge, then confirms the filing against the portal's results
 * page. submit runs its checks in order: a signer and bridge on the session, the folder's files, a
 * Java runtime, the session prepared from the parameters, the client installed and its validator
 * clean. Before filing it records the document ids already listed; after a successful filing it
 * takes the first row of the chosen period whose id was not listed then. A filing with no such row
 * is reported as failed with kNotConfirmed, even when the client said it went through.
 */
#include "features/vat/VatDeclaration.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "features/common/CommonParams.h"
#include "features/vat/NraEncryptionCert.h"
#include "features/vat/ScopedSessionFetcher.h"
#include "features/vat/SessionPinSigner.h"
#include "features/vat/VatFeatureGroup.h"
#include "features/vat/VatJavaFinder.h"
#include "features/vat/VatMonthdecQuery.h"
#include "features/vat/VatTextFiles.h"
#include "infrastructure/http/ResponseText.h"
#include "infrastructure/java/BridgeLimits.h"
#include "infrastructure/java/ZezizUrBridge.h"
#include "infrastructure/portal/NapSession.h"
#include "operations/OperationRegistry.h"
#include "operations/PlsUrls.h"
#include "operations/SubmissionResultSchema.h"

namespace velk::core::features::vat {

namespace {

// The call runs at static initialisation, so the class is in the registry before any code asks for
// operations; the value itself is never read.
[[maybe_unused]] const bool kRegistered = operations::registerOperationClass<VatDeclaration>();

using infra::java::logText;

// Set as the error when the client reported success but no new document id was found; it asks the
// person to check the portal themselves.
constexpr const char* kNotConfirmed =
    "Декларацията е изпратена, но не е получено потвърждение от НАП (DocumentId липсва). Моля проверете в "
    "портала на НАП дали декларацията е приета.";

// Adds the shared install advice to a VAT-specific first sentence, so both VAT operations give the
// same remedy.
std::string javaMissingMessage() {
    return std::string("За подаване на ДДС декларация е нужна Java (Java 11 или по-нова). ") +
           kJavaPackageAdvice;
}

// The progress sink for the bridge's install, validate and submit steps; the client's text goes
// through logText before the prefix is added.
void logProgress(const std::string& prefix, const std::string& text) {
    logLine(LogLevel::Info, prefix + logText(text));
}

// A numeric parameter arrives as "2025.000000": its leading integer, else 0.
std::int32_t leadingInt(const operations::ParamMap& params, const std::string& key) {
    // A missing key is looked up as an empty string; whenever parseInt32 yields no value the
    // result is 0, and that 0 is what the period filter then receives.
    return parseInt32(operations::paramOr(params, key, "")).value_or(0);
}

// The document ids the results page of the period listed before the filing.
// Without such a page no row can be told apart from an earlier filing's.
struct EarlierFilings {
    // True only once the page came back with a 2xx status; false means docIds is empty for lack of
    // a page, not because nothing was listed.
    bool read = false;
    // Ids of every row on the page, of any period; the period filter is applied only after the
    // filing.
    std::set<std::string> docIds;
};

// Prepares the session for this declaration and fetches the results page. A failed prepare or a
// status outside 200..299 returns read false, which later holds back the confirmation but never
// the filing itself.
EarlierFilings readEarlierFilings(infra::portal::NapSession& session, const VatDeclaration& declaration,
                                  const std::string& eik) {
    EarlierFilings earlier;
    if (!session.prepareFor(declaration, eik, 0)) {
        logLine(LogLevel::Warn, "VAT submit: results-context prepareFor before filing failed: " +
                                    logText(session.lastError()));
        return earlier;
    }
    logLine(LogLevel::Info,
            "VAT submit: reading filings listed before this one in " + plsPubUrl("ivat.pub.MonthdecQuery"));
    const MonthdecQueryResult page = VatMonthdecQuery(session);
    if (page.httpStatus < 200 || page.httpStatus > 299) {
        logLine(LogLevel::Warn, "VAT submit: results page before filing failed — HTTP " +
                                    std::to_string(page.httpStatus) +
                                    "; no row will be taken as this filing's confirmation");
        return earlier;
    }
    // Set before the loop, so a 2xx page with no rows still counts as read: every row found after
    // the filing is then new.
    earlier.read = true;
    for (const MonthdecRow& row : page.rows) {
        earlier.docIds.insert(row.docId);
    }
    return earlier;
}

// Steps after a filing went through: the row of the period that the page did
// not list before the filing gives the income number and the document id.
void confirmFromResultsPage(operations::SubmissionResult& result, infra::portal::NapSession& session,
                            const VatDeclaration& declaration, const operations::ParamMap& params,
                            const EarlierFilings& earlier) {
    // Year and month come from the same params submit received, so rows are sought for the period
    // that was prepared for filing.
    const std::string eik = operations::paramOr(params, "eik", "");
    const std::int32_t year = leadingInt(params, "year");
    const std::int32_t month = leadingInt(params, "month");
    if (!session.prepareFor(declaration, eik, 0)) {
        logLine(LogLevel::Warn,
                "VAT submit: results-context prepareFor failed: " + logText(session.lastError()));
        return;
    }
    // So that the portal lists the new filing.
    session.sleep(std::chrono::milliseconds(1000));
    logLine(LogLevel::Info, "VAT submit: looking up newest row in " + plsPubUrl("ivat.pub.MonthdecQuery"));
    const MonthdecQueryResult page = VatMonthdecQuery(session);
    // An empty body also ends here. documentId is then left as it was, so submit's check after
    // this call reports kNotConfirmed.
    if (page.httpStatus < 200 || page.httpStatus > 299 || page.body.empty()) {
        logLine(LogLevel::Warn,
                "VAT submit: results page fetch failed — HTTP " + std::to_string(page.httpStatus));
        return;
    }
    // The page is kept on the result, converted to UTF-8 from its declared content type, however
    // the row matching below turns out.
    result.rawBody = infra::http::bodyAsUtf8(page.body, page.contentType);
    result.rawBodyContentType = "text/html; charset=utf-8";
    result.rawBodyUrl = page.url;
    logLine(LogLevel::Info, "VAT submit: results page " + std::to_string(page.body.size()) + " bytes cached");
    if (page.rows.empty()) {
        logLine(LogLevel::Warn,
                "VAT submit: MonthdecQuery returned 0 rows — submission confirmation delayed");
        return;
    }
    // Without the earlier list every row would look new, so a row of an older filing for the same
    // period could be taken as this one's.
    if (!earlier.read) {
        logLine(LogLevel::Warn,
                "VAT submit: no results page from before the filing to tell its row apart — submission "
                "confirmation delayed");
        return;
    }
    // Example: ids {A, B} listed before, rows of the period now A, B, C. A and B are skipped and C
    // is taken. The first unseen row in the filtered order wins; a second new row is not looked
    // at.
    for (const MonthdecRow& row : filterMonthdecRowsByPeriod(page.rows, year, month)) {
        if (earlier.docIds.count(row.docId) != 0) {
            continue;
        }
        result.incomeNumber = row.incomeNumber;
        result.documentId = row.docId;
        result.submissionDate = row.submittedAt;
        logLine(LogLevel::Info, "VAT submit: matched row " + logText(result.incomeNumber) + " / " +
                                    logText(result.documentId));
        return;
    }
    logLine(LogLevel::Warn,
            "VAT submit: no new row of the period on the results page — submission confirmation delayed");
}

}  // namespace

// typeId and featureGroupId give the same value, so this operation is identified by its group's
// id.
std::string VatDeclaration::typeId() const {
    return kVatFeatureGroupId;
}

std::string VatDeclaration::displayName() const {
    return "ДДС декларация";
}

std::string VatDeclaration::featureGroupId() const {
    return kVatFeatureGroupId;
}

std::string VatDeclaration::featureGroupName() const {
    return kVatFeatureGroupName;
}

std::int32_t VatDeclaration::backendKind() const {
    return 3;
}

std::int32_t VatDeclaration::flowKind() const {
    return 5;
}

std::string VatDeclaration::description() const {
    return "Месечна ДДС декларация с покупки и продажби (DEKLAR.TXT + POKUPKI.TXT + PRODAGBI.TXT).";
}

operations::ResultSchema VatDeclaration::resultSchema() const {
    return operations::submissionResultSchema("VatSubmissionResult");
}

// The IBAN is read back in submit by its key and passed to the Java client; when absent the client
// gets an empty string.
std::vector<operations::ParamSpec> VatDeclaration::params() const {
    return {yearParam(true),
            monthParam(),
            eikParam(true),
            {"iban", "IBAN за възст.", operations::ParamType::String, false, {}, {}, ""}};
}

std::int32_t VatDeclaration::inputKind() const {
    return static_cast<std::int32_t>(operations::InputKind::Folder);
}

// Only the presence of the declaration's files is checked; each name in missing becomes one error
// line, e.g. two missing files give two "Липсва файл" errors. Contents are left to the ZezizUR
// validator in submit.
operations::InputCheck VatDeclaration::validateInput(const std::string& path) const {
    const VatFolderCheck files = checkVatFolderFiles(path);
    operations::InputCheck check;
    check.ok = files.ok;
    for (const std::string& name : files.missing) {
        check.errors.push_back("Липсва файл: " + name);
    }
    return check;
}

// Each step ends the submission when it fails. The filing itself is the Java
// client's; the results page then tells which document the agency made of it.
operations::SubmissionResult VatDeclaration::submit(infra::portal::NapSession* session,
                                                    const std::string& filePath,
                                                    const operations::ParamMap& params) const {
    operations::SubmissionResult result;
    // A null session yields no signer and fails with the same message as a session without one;
    // every later step dereferences session.
    signing::ISigner* signer = session != nullptr ? session->signer() : nullptr;
    if (signer == nullptr) {
        result.errorMessage = "No signer configured on session";
        return result;
    }
    infra::java::ZezizUrBridge* bridge = session->zezizUrBridge();
    if (bridge == nullptr) {
        result.errorMessage = "No ZezizUrBridge configured on session";
        return result;
    }
    // The file check runs before Java is looked for and before the session is prepared, so a
    // broken folder costs no portal work.
    const operations::InputCheck files = validateInput(filePath);
    if (!files.ok) {
        result.errorMessage = "Файловата валидация не мина (преди Java)";
        result.nativeErrors = files.errors;
        return result;
    }
    if (!findJavaForVat(bridge)) {
        logLine(LogLevel::Warn, "VAT submit: Java not found on system");
        result.errorMessage = javaMissingMessage();
        return result;
    }
    // On failure the session's own last error becomes the message.
    if (!session->prepareFromParams(*this, params)) {
        result.errorMessage = session->lastError();
        return result;
    }
    // fetcher lives until submit returns, so it spans install, validate, the earlier-filings read,
    // the filing and the confirmation.
    const ScopedSessionFetcher fetcher(*bridge, *session);
    // Install comes before validate and submit, which both run the client.
    if (!bridge->ensureInstalled([](const std::string& text) { logProgress("ZezizUR install: ", text); })) {
        result.errorMessage =
            "Не успяхме да инсталираме ZezizUR библиотеките. Проверете дали сте влезли в НАП.";
        return result;
    }
    // Any validator error stops the submission before the portal is read or anything is filed; the
    // errors go back as nativeErrors.
    const std::vector<std::string> errors =
        bridge->validate(filePath, [](const std::string& text) { logProgress("ZezizUR validate: ", text); });
    if (!errors.empty()) {
        result.errorMessage = "ZezizUR validator returned errors";
        result.nativeErrors = errors;
        return result;
    }
    // Read after validation and before filing, so the listed ids are of earlier filings only; a
    // failure here is logged and does not stop the filing.
    const EarlierFilings earlier =
        readEarlierFilings(*session, *this, operations::paramOr(params, "eik", ""));

    const auto email = params.find("signerEmail");
    // A signerEmail parameter is used even when it is empty; only its absence falls back to the
    // session identity's address.
    const std::string signerEmail = email != params.end() ? email->second : session->identity().signerEmail;
    const std::string iban = operations::paramOr(params, "iban", "");
    // Handed to the client as its signer; it keeps the reason a PIN was refused, which is read
    // after a failed filing.
    SessionPinSigner pinSigner(*session);
    const infra::java::ZezizUrSubmitResult filed = bridge->submit(
        filePath, pinSigner, session->identity().certificateId, signerEmail, nraEncryptionCertBase64(), iban,
        [](const std::string& text) { logProgress("ZezizUR submit: ", text); });
    // The client's message and errors are copied whether it succeeded or not; on success they stay
    // unless the confirmation fails.
    result.success = filed.ok;
    result.errorMessage = filed.message;
    result.nativeErrors = filed.nativeErrors;
    if (!result.success) {
        // The client says only that it got no signature; the PIN said why.
        if (!pinSigner.pinFailure().empty()) {
            result.errorMessage = pinSigner.pinFailure();
        }
        return result;
    }

    // Reached only after a successful filing; it may fill incomeNumber, documentId, submissionDate
    // and the cached page.
    confirmFromResultsPage(result, *session, *this, params, earlier);
    // An id of "0" counts as none: success turns false and kNotConfirmed replaces the client's
    // message, while any cached page stays on the result.
    if (result.documentId.empty() || result.documentId == "0") {
        result.success = false;
        result.errorMessage = kNotConfirmed;
    }
    return result;
}

std::string VatDeclaration::documentTypeCode() const {
    return "0";
}

// pmonth goes only when a month is given; the three fixed fields always go as "0". ibanDisabled is
// "1" exactly when the IBAN is empty, e.g. an empty IBAN gives no iban field and ibanDisabled "1".
std::vector<operations::FormField> VatDeclaration::extraFormFields(std::optional<std::int32_t> month,
                                                                   const std::string& iban) const {
    std::vector<operations::FormField> fields;
    if (month) {
        fields.emplace_back("pmonth", std::to_string(*month));
    }
    fields.emplace_back("app6", "0");
    fields.emplace_back("app9", "0");
    fields.emplace_back("appHeir", "0");
    if (!iban.empty()) {
        fields.emplace_back("iban", iban);
    }
    fields.emplace_back("ibanDisabled", iban.empty() ? "1" : "0");
    return fields;
}

// A return is a folder; the portal expects the declaration's own file name then.
std::string VatDeclaration::uploadFileName(const std::string& path) const {
    std::error_code error;
    // With the error_code overload a failed check returns false instead of throwing, so an
    // unreadable path falls to the base class's name.
    if (!path.empty() && std::filesystem::is_directory(path, error)) {
        return "deklar.txt";
    }
    return ISubmission::uploadFileName(path);
}

// The VAT module's document page rather than a showResult page; the link plays no part.
std::string VatDeclaration::showResultUrl(const std::string& pid, const ServiceLink& /*link*/) const {
    // pid is percent-encoded because it becomes a query value.
    return operations::plsBaseUrl() + "ivat.pub.ShowDocument?ipId=" + percentEncode(pid) + "&ipDocType=20";
}

std::int32_t VatDeclaration::reservedInt() const {
    return 1;
}

bool VatDeclaration::reservedFlagA() const {
    return true;
}

bool VatDeclaration::reservedFlagB() const {
    return true;
}

std::string VatDeclaration::serviceName() const {
    return "vat-report";
}

std::string VatDeclaration::submitLinkName() const {
    return "vat-report-2";
}

std::string VatDeclaration::reportLinkName() const {
    return "vat-report-1";
}

std::string VatDeclaration::plsModule() const {
    return "IVAT.PUB";
}

}  // namespace velk::core::features::vat
