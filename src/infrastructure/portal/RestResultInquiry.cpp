/*
 * Asks the agency's REST API for the status of one filed document and turns the answer into
 * inquiry metadata texts. run checks the params (documentId, eik), then the session (signer,
 * certificate id, API key), and reads the certificate's DER bytes. It then calls checkStatus with
 * the taxpayer's identifier type, looked up among the session's taxpayers. metadata "status"
 * starts as "error" and becomes "ok" only on the last step. Every text copied from the API passes
 * through toValidUtf8, and the receipt body is decoded from base64 before charset handling.
 */
#include "infrastructure/portal/RestResultInquiry.h"

#include <memory>
#include <vector>

#include "common/AgencyEndpoints.h"
#include "common/CodeTables.h"
#include "common/TextUtils.h"
#include "infrastructure/http/HttpClient.h"
#include "infrastructure/http/ResponseText.h"
#include "infrastructure/portal/NapRestApiClient.h"
#include "infrastructure/portal/NapSession.h"
#include "infrastructure/portal/TaxpayerPinType.h"
#include "infrastructure/signing/signers/ISigner.h"

namespace velk::core::infra::portal {

namespace {

using operations::InquiryResult;

// Any 2xx status counts as success.
bool isSuccess(std::int32_t status) {
    return status >= 200 && status <= 299;
}

// Texts from the API go into the JSON answer, which takes UTF-8 only.
InquiryResult failWith(InquiryResult& result, const std::string& message) {
    // Only the message is converted; metadata "status" keeps the "error" that run sets first.
    return operations::errorResult(result, toValidUtf8(message));
}

// The API's texts as they came, made UTF-8 (an error page's body need not be).
void setIfNotEmpty(InquiryResult& result, const char* key, const std::string& value) {
    // An empty value leaves the key absent rather than storing an empty text.
    if (!value.empty()) {
        result.metadata[key] = toValidUtf8(value);
    }
}

}  // namespace

// Decodes base64 into raw bytes held in a string, with no charset conversion; callers pass the
// result to bodyAsUtf8. Empty input returns at once without calling the decoder.
std::string base64ToText(const std::string& base64) {
    if (base64.empty()) {
        return {};
    }
    const std::vector<std::uint8_t> bytes = base64Decode(base64);
    return std::string(bytes.begin(), bytes.end());
}

InquiryResult RestResultInquiry::run(NapSession& session, const operations::ParamMap& params) {
    InquiryResult result;
    // Set first so that every early return reports a failure.
    result.metadata["status"] = "error";
    const std::string documentId = operations::paramOr(params, "documentId", "");
    const std::string eik = operations::paramOr(params, "eik", "");
    if (documentId.empty()) {
        return failWith(result, "documentId е задължителен");
    }
    if (eik.empty()) {
        return failWith(result, "eik е задължителен");
    }
    signing::ISigner* signer = session.signer();
    if (signer == nullptr) {
        return failWith(result, "Няма наличен signer на сесията.");
    }
    const SessionIdentity& identity = session.identity();
    if (identity.certificateId.empty()) {
        return failWith(result, "Не е избран КЕП сертификат.");
    }
    if (identity.apiKey.empty()) {
        return failWith(result, "Не е зададен API ключ.");
    }
    // Empty DER bytes mean the certificate could not be read; the API call is not made without it.
    const std::vector<std::uint8_t> certificate = signer->getCertificateDer(identity.certificateId);
    if (certificate.empty()) {
        return failWith(result, "Неуспешен прочит на сертификата за API ключа.");
    }

    // The client is owned here; api receives only its raw pointer and is used within this scope.
    const std::unique_ptr<http::HttpClient> client = http::HttpClient::forAgent();
    NapRestApiClient api(client.get(), std::string(AgencyEndpoints::kRestSubmitUrl),
                         std::string(AgencyEndpoints::kRestResultUrl), identity.apiKey);
    // The taxpayer's identifier type comes from the session's taxpayer list by eik; the sender's
    // identifier and type come from the session identity.
    const RestApiResult answer =
        api.checkStatus(documentId, eik, taxpayerPinType(session.listTaxpayers(), eik), identity.identifier,
                        static_cast<IdentifierType>(identity.identifierType), certificate);

    // Set before the status checks, so failed answers still report where the raw body came from.
    result.metadata["rawBodyUrl"] = std::string(AgencyEndpoints::kRestResultUrl);
    result.metadata["rawBodyContentType"] = "text/html; charset=utf-8";
    // rawJson is stored even on failure, so an error answer can still be inspected.
    setIfNotEmpty(result, "rawJson", answer.rawBody);
    // A non-2xx status fails with the API's message, or "HTTP 503" when it gave none.
    if (!isSuccess(answer.httpStatus)) {
        return failWith(result, answer.errorMessage.empty() ? "HTTP " + std::to_string(answer.httpStatus)
                                                            : answer.errorMessage);
    }
    // A 2xx answer that still carries an error message is treated as a failure.
    if (!answer.errorMessage.empty()) {
        return failWith(result, answer.errorMessage);
    }

    // A receipt declares no charset: read by the pages' rule.
    if (!answer.base64FullHtmlResultInfo.empty()) {
        // Order of preference: full HTML result info, then the HTML result, then the plain result.
        // Only the plain one changes the content type to text/plain.
        result.metadata["rawBody"] = http::bodyAsUtf8(base64ToText(answer.base64FullHtmlResultInfo), "");
    } else if (!answer.base64HtmlResult.empty()) {
        result.metadata["rawBody"] = http::bodyAsUtf8(base64ToText(answer.base64HtmlResult), "");
    } else if (!answer.base64Result.empty()) {
        result.metadata["rawBody"] = http::bodyAsUtf8(base64ToText(answer.base64Result), "");
        result.metadata["rawBodyContentType"] = "text/plain; charset=utf-8";
    }
    // API field names are mapped to the answer's keys: entryNumber becomes incomeNumber and
    // entryDate becomes submittedAt.
    setIfNotEmpty(result, "documentId", answer.documentId);
    setIfNotEmpty(result, "incomeNumber", answer.entryNumber);
    setIfNotEmpty(result, "submittedAt", answer.entryDate);
    result.metadata["status"] = "ok";
    return result;
}

}  // namespace velk::core::infra::portal
