/*
 * Files one declaration through the portal's upload form, then looks up its receipt in the listing
 * of submitted documents. submit checks the session in turn: a service link built from the params,
 * a signer and a chosen certificate. It then reads the file, normalises its line endings, gzips
 * that content and has the session sign the same content, and posts both as base64 form fields
 * together with the declaration's own extra fields. The reply page is turned into UTF-8, kept on
 * the result and classified. After an accepted reply the session is prepared again for the results
 * context, and after a pause the declaration's listing fills in income number, date and, when
 * missing, the document id.
 */
#include "infrastructure/portal/PlsSubmissionExecutor.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/http/Gzip.h"
#include "infrastructure/http/HtmlHelpers.h"
#include "infrastructure/http/ResponseText.h"
#include "infrastructure/portal/DeclarationFile.h"
#include "infrastructure/portal/NapSession.h"
#include "infrastructure/portal/PlsListing.h"
#include "infrastructure/portal/PlsPageScan.h"
#include "infrastructure/portal/PlsReply.h"
#include "infrastructure/portal/PortalHeaders.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pins/PinNeededException.h"
#include "infrastructure/signing/signers/ISigner.h"
#include "infrastructure/signing/signers/SigningCancelledException.h"

namespace velk::core::infra::portal {

namespace {

using operations::SubmissionResult;

// Cap on how much of the reply page is shown in the response log line.
constexpr std::size_t kLogPreviewBytes = 500;
// Byte limit passed to utf8SafePrefix when page text is quoted in a failure message.
constexpr std::size_t kMessageBytes = 400;
// Pause between an accepted upload and the listing query, taken through session.sleep.
constexpr std::chrono::milliseconds kListingDelay{1000};

// Any 2xx status counts: 200 and 204 pass, while 199 and 302 fail.
bool isSuccess(std::int32_t status) {
    return status >= 200 && status <= 299;
}

// Takes the result by value and changes only success and errorMessage, so a failure after the POST
// still carries rawBody, rawBodyUrl and any documentId already set.
SubmissionResult failed(SubmissionResult result, std::string message) {
    result.success = false;
    result.errorMessage = std::move(message);
    return result;
}

// Local calendar year, used when params carry no usable "year"; tm_year counts years from 1900.
std::int32_t currentLocalYear() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

// An absent key is read as empty text and handed to parseInt32, so absence and unparsable text
// both come back as whatever parseInt32 gives for them.
std::optional<std::int32_t> paramInt(const operations::ParamMap& params, const std::string& key) {
    return parseInt32(operations::paramOr(params, key, ""));
}

// Names only, never values: the values are the session.
std::string cookieNames(const std::string& jarText) {
    // Walks the jar text line by line in the Netscape cookie-file layout (domain, flag, path,
    // secure, expiry, name, value). For example "host\tFALSE\t/\tTRUE\t0\tSID\tx" passes five tabs
    // to reach "SID" and stops at the next tab, so only "SID" is kept.
    std::string names;
    std::size_t lineStart = 0;
    while (lineStart < jarText.size()) {
        std::size_t lineEnd = jarText.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = jarText.size();
        }
        std::string_view line(jarText.data() + lineStart, lineEnd - lineStart);
        // On a last line with no newline this becomes size()+1, which ends the loop.
        lineStart = lineEnd + 1;
        constexpr std::string_view kHttpOnly = "#HttpOnly_";
        // The HttpOnly marker is stripped first so those cookies are not mistaken for comment
        // lines by the check below.
        if (line.starts_with(kHttpOnly)) {
            line.remove_prefix(kHttpOnly.size());
        }
        if (line.starts_with('#')) {
            continue;
        }
        std::size_t pos = 0;
        // Steps past five tabs; pos ends at the start of the name field, or npos when the line has
        // fewer than five tabs.
        for (int tab = 0; tab < 5 && pos != std::string_view::npos; ++tab) {
            pos = line.find('\t', pos);
            pos = pos == std::string_view::npos ? pos : pos + 1;
        }
        const std::size_t end = pos == std::string_view::npos ? pos : line.find('\t', pos);
        // Blank lines, short lines and lines with no tab after the name are skipped, so a value is
        // never logged in place of a name.
        if (end == std::string_view::npos) {
            continue;
        }
        // Names are escaped so control bytes cannot break the log line.
        names += (names.empty() ? "" : ", ") + escapeControlBytes(line.substr(pos, end - pos));
    }
    return names;
}

// The signature over the normalised content, or the failure message.
struct Signature {
    // Empty whenever error is set. An empty signature is itself turned into an error, so error is
    // empty exactly when bytes holds a signature.
    signing::Bytes bytes;
    std::string error;
};

// Turns every signing outcome into a Signature so that submit needs one check. The cancel and PIN
// exceptions pass their own text through unchanged; any other exception is logged and given a
// prefix. submit has already checked that session.signer() is not null.
Signature signForPortal(NapSession& session, const std::vector<std::uint8_t>& content) {
    try {
        Signature signature;
        signature.bytes = session.signWithPin(*session.signer(), content, NapSession::SignatureKind::Portal);
        // A signer that returns no bytes without throwing is still treated as a failure.
        if (signature.bytes.empty()) {
            signature.error = "Подписът е празен — неуспешно подписване.";
        }
        return signature;
    } catch (const signing::SigningCancelledException& e) {
        return {{}, e.what()};
    } catch (const signing::InvalidPinException& e) {
        // A blocked PIN in its own words.
        return {{}, e.what()};
    } catch (const signing::PinNeededException& e) {
        return {{}, e.what()};
    } catch (const std::exception& e) {
        // The exception text is escaped for the log, but the returned message carries it
        // unescaped.
        logLine(LogLevel::Error, "PlsSubmissionExecutor: signing failed — " + escapeControlBytes(e.what()));
        return {{}, std::string("Грешка при подписване: ") + e.what()};
    }
}

// Income number, date and, when the reply named none, the document id from
// the listing of submitted documents. A known id that no row carries gives
// nothing: another filing's receipt would be worse than none.
void completeFromListing(SubmissionResult& result, const std::vector<std::vector<std::string>>& rows) {
    // Points into rows and is valid only while this call runs.
    const std::vector<std::string>* match = nullptr;
    if (!result.documentId.empty()) {
        for (const auto& row : rows) {
            // Rows too short to hold the id cell are passed over rather than read out of range.
            if (row.size() > kDocumentIdCell && row[kDocumentIdCell] == result.documentId) {
                match = &row;
                break;
            }
        }
        if (match == nullptr) {
            logLine(LogLevel::Warn,
                    "PlsSubmissionExecutor: no row in results listing for document " + result.documentId);
            return;
        }
    } else if (!rows.empty()) {
        // With no id from the reply, the first row is taken as this filing's.
        match = &rows.front();
    }
    if (match == nullptr) {
        logLine(LogLevel::Warn, "PlsSubmissionExecutor: no rows in results listing for the new submission");
        return;
    }
    const std::vector<std::string>& row = *match;
    // Each cell is copied only when the row reaches it, so a short row leaves the matching result
    // fields as they were.
    if (row.size() > kIncomeNumberCell) {
        result.incomeNumber = row[kIncomeNumberCell];
    }
    if (row.size() > kIncomeDateCell) {
        result.submissionDate = row[kIncomeDateCell];
    }
    // Only fills an id the reply did not give; on the matching path the id already equals this
    // cell.
    if (result.documentId.empty() && row.size() > kDocumentIdCell) {
        result.documentId = row[kDocumentIdCell];
    }
    logLine(LogLevel::Info,
            escapeControlBytes("PlsSubmissionExecutor: matched row income=" + result.incomeNumber +
                               " date=" + result.submissionDate + " docId=" + result.documentId));
}

}  // namespace

SubmissionResult PlsSubmissionExecutor::submit(NapSession& session,
                                               const operations::ISubmission& declaration,
                                               const operations::IPortalHandler& handler,
                                               const std::string& filePath,
                                               const operations::ParamMap& params) {
    SubmissionResult result;
    // Gives the service link that uploadUrl builds the target from; on failure the session's
    // lastError is the message.
    const std::optional<ServiceLink> link = session.prepareFromParams(handler, params);
    if (!link) {
        return failed(result, session.lastError());
    }
    // Session checks come before any file reading, so a misconfigured session never touches the
    // file.
    if (session.signer() == nullptr) {
        logLine(LogLevel::Error, "PlsSubmissionExecutor: NapSession has no signer");
        return failed(result, "Не е инициализиран signer за сесията.");
    }
    if (session.identity().certificateId.empty()) {
        return failed(result, "Не е избран сертификат (certificateId is empty).");
    }
    // tooLarge is tested before the missing-bytes check, so an oversize file gets its own message
    // rather than the generic read failure.
    bool tooLarge = false;
    const std::optional<std::vector<std::uint8_t>> bytes = readDeclarationFile(filePath, &tooLarge);
    if (tooLarge) {
        return failed(result, "Файлът е по-голям от " + std::to_string(platform::kMaxWholeFileMiB) +
                                  " MiB: " + filePath);
    }
    if (!bytes) {
        return failed(result, "Файлът не може да бъде прочетен: " + filePath);
    }
    // Checked before the mark goes, so a file of only a mark is filed empty.
    if (bytes->empty()) {
        return failed(result, "Файлът е празен: " + filePath);
    }
    // The normalised content is both compressed and signed, so the signature covers exactly the
    // bytes the upload carries once unpacked.
    const std::vector<std::uint8_t> content = normalizeCrlf(*bytes);
    const std::vector<std::uint8_t> compressed = http::gzipCompress(content.data(), content.size());
    // An empty gzip output is taken as a compression failure, since non-empty content was passed
    // in.
    if (compressed.empty()) {
        return failed(result, "Компресирането (gzip) на файла не успя.");
    }
    const Signature signature = signForPortal(session, content);
    if (!signature.error.empty()) {
        return failed(result, signature.error);
    }

    const std::string fileName = declaration.uploadFileName(filePath);
    // Left empty when absent or unparsable; it is passed to extraFormFields and to the listing
    // query as it is.
    const std::optional<std::int32_t> month = paramInt(params, "month");
    // Falls back to the current local year when "year" is absent or does not parse.
    const std::int32_t year = paramInt(params, "year").value_or(currentLocalYear());
    // pdata carries the gzipped content and psign the signature, both in base64.
    http::FormFields form = {
        {"pfilename", fileName},
        {"pyear", std::to_string(year)},
        {"pdata", base64Encode(compressed)},
        {"psign", base64Encode(signature.bytes)},
        {"signerId", "5"},
    };
    // Assigned with operator[], so an extra field with the same name as a base field replaces it.
    for (const auto& [name, value] :
         declaration.extraFormFields(month, operations::paramOr(params, "iban", ""))) {
        form[name] = value;
    }
    const std::string url = declaration.uploadUrl(*link);

    // Only the lengths of pdata and psign are logged, never their contents.
    logLine(LogLevel::Info, "PlsSubmissionExecutor: POST " + escapeControlBytes(url) +
                                " (file=" + escapeControlBytes(fileName) + ", year=" + std::to_string(year) +
                                (month ? ", month=" + std::to_string(*month) : std::string()) +
                                ", pdata=" + std::to_string(form["pdata"].size()) + " chars" +
                                ", psign=" + std::to_string(form["psign"].size()) + " chars)");
    logLine(LogLevel::Info,
            "PlsSubmissionExecutor: cookies in jar [" + cookieNames(session.cookieJarText()) + "]");
    // Sent with the portal page headers; the status is examined only after the body has been
    // decoded and stored.
    const PortalResponse response = session.httpPostForm(url, form, PortalPageHeaders);

    // Read by its charset: a refusal in windows-1251 must still read as one,
    // and the texts go into UTF-8 answers.
    const std::string page =
        http::bodyAsUtf8(response.body, http::findHeader(response.headers, "Content-Type").value_or(""));
    logLine(LogLevel::Info, "PlsSubmissionExecutor: response HTTP " + std::to_string(response.status) +
                                " (body=" + std::to_string(response.body.size()) +
                                "B): " + loggableText(page, kLogPreviewBytes));
    // Stored before the status check, so every later failure still returns the page, its content
    // type and its URL.
    result.rawBody = page;
    result.rawBodyContentType = "text/html; charset=utf-8";
    result.rawBodyUrl = url;

    const std::string pageText = http::htmlToText(page);
    // A non-2xx status fails with the status code plus, when the page has any text, its first
    // kMessageBytes bytes.
    if (!isSuccess(response.status)) {
        std::string message = "HTTP " + std::to_string(response.status) + " при подаване към НАП";
        if (!pageText.empty()) {
            message += ": " + utf8SafePrefix(pageText, kMessageBytes);
        }
        return failed(result, message);
    }
    // Taken before classification, so a refused reply still reports any pid it named.
    result.documentId = replyPid(page);
    // Failed quotes the page text as the message. Unrecognised counts as success only when a pid
    // was found, so a reply with neither a verdict nor an id is not reported as filed.
    switch (classifyPlsReply(page)) {
        case PlsReplyVerdict::Failed:
            return failed(result, utf8SafePrefix(pageText, kMessageBytes));
        case PlsReplyVerdict::Accepted:
            result.success = true;
            break;
        case PlsReplyVerdict::Unrecognised:
            if (result.documentId.empty()) {
                return failed(result, "Неразпознат отговор от НАП (без pid и без съобщение).");
            }
            result.success = true;
            break;
    }

    const std::string eik = operations::paramOr(params, "eik", "");
    // A failure here does not undo the success: the result is returned without the listing
    // details, and a warning is logged.
    if (!session.prepareFor(handler, eik, 0)) {
        logLine(LogLevel::Warn, "PlsSubmissionExecutor: results-context prepareFor failed: " +
                                    escapeControlBytes(session.lastError()));
        return result;
    }
    session.sleep(kListingDelay);
    // The same eik, year and month as the upload, plus the document id, so that the listing covers
    // this filing.
    operations::ResultsQuery query(eik, year, month);
    query.documentId = result.documentId;
    const operations::InquiryResult listing = declaration.fetchResults(&session, query);
    logLine(LogLevel::Info, "PlsSubmissionExecutor: post-submit fetchResults returned " +
                                std::to_string(listing.rows.size()) + " row(s)");
    // Fills income number, date and possibly the id; when no row matches it only logs, and success
    // stays true.
    completeFromListing(result, listing.rows);
    return result;
}

}  // namespace velk::core::infra::portal
