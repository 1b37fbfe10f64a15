/*
 * Files one or more declaration files through the agency's REST API. The constructor keeps the
 * session, signer, endpoints, API key and a config naming the document types, the file format and
 * whether a tax period is sent. submitFile wraps one path in an entry and hands it to submit.
 * submit reads and signs each file in order and stops at the first failure. It then fills in
 * sender and taxpayer identifiers, the optional tax period and the fund flag, and posts every file
 * in one request. The answer's fields become the result, and a 2xx answer without a usable outcome
 * gets a notice that the filing may have gone through.
 */
#include "infrastructure/portal/RestSubmissionExecutor.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "common/CodeTables.h"
#include "common/TextUtils.h"
#include "infrastructure/http/HttpClient.h"
#include "infrastructure/portal/DeclarationFile.h"
#include "infrastructure/portal/NapRestApiClient.h"
#include "infrastructure/portal/NapSession.h"
#include "infrastructure/portal/TaxpayerPinType.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/signers/ISigner.h"
#include "infrastructure/signing/signers/SigningCancelledException.h"

namespace velk::core::infra::portal {

namespace {

using operations::ParamMap;
using operations::SubmissionResult;

// Only the message is set; every other field keeps SubmissionResult's defaults.
SubmissionResult failed(std::string message) {
    SubmissionResult result;
    result.errorMessage = std::move(message);
    return result;
}

// Splits on either separator, so "dir\\a.xml" and "dir/a.xml" both give "a.xml", and a bare name
// comes back unchanged.
std::string fileNamePart(const std::string& path) {
    const std::size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// The first of "eik" (even empty) and "taxpayerPin" that is present, else
// the sender's own identifier.
std::string taxpayerPinOf(const ParamMap& params, const SessionIdentity& identity) {
    // A present but empty "eik" still wins, so "taxpayerPin" is then not consulted.
    if (const auto eik = params.find("eik"); eik != params.end()) {
        return eik->second;
    }
    if (const auto pin = params.find("taxpayerPin"); pin != params.end()) {
        return pin->second;
    }
    return identity.identifier;
}

// The engine writes a JSON number with six fraction digits ("2025.000000");
// the agency expects the year's digits.
std::string yearText(const std::string& text) {
    // Cuts the fraction only when the point is not first, everything before it is digits and
    // everything after it is zeros. So "12.000" gives "12", while "12.5", ".0" and "1a.0" come
    // back unchanged.
    const std::size_t point = text.find('.');
    if (point == std::string::npos || point == 0 ||
        text.find_first_not_of('0', point + 1) != std::string::npos ||
        text.find_first_not_of("0123456789") != point) {
        return text;
    }
    return text.substr(0, point);
}

// A success status whose answer names no document: the agency may have taken
// the filing, so the user is told to look before filing again.
std::string withUnconfirmedNotice(std::string message, std::int32_t status) {
    // The separator is added only when there is an earlier message to separate.
    if (!message.empty()) {
        message += " — ";
    }
    message += "НАП отговори с код за успех (HTTP " + std::to_string(status) +
               "), но без разчетим номер на документ: декларацията може да е приета. Проверете подадените "
               "документи в портала на НАП, преди да подадете отново.";
    return message;
}

// Explicit taxPeriodFrom and taxPeriodTo are used when both are given. Otherwise a month from 1 to
// 12 sets both to its two digits (7 gives "07"). A missing or out-of-range month leaves the values
// as read, even when only one of them was given.
void addTaxPeriod(RestSubmitRequest& request, const ParamMap& params) {
    request.taxPeriodFrom = operations::paramOr(params, "taxPeriodFrom", "");
    request.taxPeriodTo = operations::paramOr(params, "taxPeriodTo", "");
    if (request.taxPeriodFrom.empty() || request.taxPeriodTo.empty()) {
        const std::optional<std::int32_t> month = parseInt32(operations::paramOr(params, "month", ""));
        if (month && *month >= 1 && *month <= 12) {
            const std::string twoDigits = (*month < 10 ? "0" : "") + std::to_string(*month);
            request.taxPeriodFrom = twoDigits;
            request.taxPeriodTo = twoDigits;
        }
    }
    // The year is set only through this function, so it is sent only when the config asks for a
    // tax period.
    request.year = yearText(operations::paramOr(params, "year", ""));
}

}  // namespace

RestSubmissionExecutor::RestSubmissionExecutor(NapSession& session, signing::ISigner& signer,
                                               std::string submitUrl, std::string resultUrl,
                                               std::string apiKey, RestSubmissionConfig config)
    : session_(session),
      signer_(signer),
      submitUrl_(std::move(submitUrl)),
      resultUrl_(std::move(resultUrl)),
      apiKey_(std::move(apiKey)),
      config_(config) {}

// Content is left empty so that submit reads the file from disk; the document type comes from the
// config.
SubmissionResult RestSubmissionExecutor::submitFile(const std::string& path, const ParamMap& params) {
    RestFileEntry entry;
    entry.path = path;
    entry.fileDocumentType = config_.fileDocumentType;
    return submit({entry}, params);
}

SubmissionResult RestSubmissionExecutor::submit(const std::vector<RestFileEntry>& files,
                                                const ParamMap& params) {
    // An empty list fails before any certificate or file work.
    if (files.empty()) {
        return failed("No files to submit");
    }
    const SessionIdentity& identity = session_.identity();
    if (identity.certificateId.empty()) {
        return failed("No certificate selected");
    }

    RestSubmitRequest request;
    // Read once for the whole request; an empty result is not checked here.
    request.userCertificateDer = signer_.getCertificateDer(identity.certificateId);
    for (const RestFileEntry& entry : files) {
        // A file-system error other than absence (a folder it may not read)
        // leaves as an exception, which the engine reports.
        if (entry.path.empty() || !std::filesystem::exists(entry.path)) {
            // The path must exist even when content was preloaded.
            return failed("File not found: " + entry.path);
        }
        // Preloaded content is used as it is; only empty content is read from disk.
        std::vector<std::uint8_t> content = entry.content;
        if (content.empty()) {
            bool tooLarge = false;
            // An unreadable file becomes an empty vector, which the check below reports together
            // with empty files.
            content = readDeclarationFile(entry.path, &tooLarge).value_or(std::vector<std::uint8_t>());
            if (tooLarge) {
                return failed("File is larger than " + std::to_string(platform::kMaxWholeFileMiB) +
                              " MiB: " + entry.path);
            }
        }
        if (content.empty()) {
            return failed("Cannot read file or file is empty: " + entry.path);
        }
        signing::Bytes signature;
        try {
            // With the PIN held for the session's certificate.
            signature = session_.signWithPin(signer_, content, NapSession::SignatureKind::Detached);
        } catch (const signing::SigningCancelledException& e) {
            // The person's own answer, in the words the prompt speaks.
            return failed(e.what());
        } catch (const std::exception& e) {
            // Any other signing exception, including PIN errors, stops the whole request with the
            // exception's text.
            return failed(std::string("Signing failed: ") + e.what());
        }
        // A signer that returns no bytes without throwing still stops the request.
        if (signature.empty()) {
            return failed("Empty signature (user may have cancelled)");
        }
        RestSubmitFile file;
        file.fileName = fileNamePart(entry.path);
        file.fileType = static_cast<ExportFormat>(config_.fileFormat);
        // The size is taken before content is moved into fileContent on the next line; reversing
        // the two lines would record the size of a moved-from vector.
        file.fileSize = static_cast<std::uint32_t>(content.size());
        file.fileContent = std::move(content);
        file.pkcs7Signature = std::move(signature);
        file.fileDocumentType = static_cast<DocumentType>(entry.fileDocumentType);
        file.numRecords = static_cast<std::uint32_t>(entry.numRecords);
        request.files.push_back(std::move(file));
    }

    request.serviceDocumentType = static_cast<DocumentFamily>(config_.serviceDocumentType);
    request.userPin = identity.identifier;
    request.userPinType = static_cast<IdentifierType>(identity.identifierType);
    request.taxpayerPin = taxpayerPinOf(params, identity);
    // When the taxpayer is the sender, the sender's own identifier type is reused; otherwise the
    // type is looked up among the session's taxpayers.
    request.taxpayerPinType = request.taxpayerPin == identity.identifier
                                  ? request.userPinType
                                  : taxpayerPinType(session_.listTaxpayers(), request.taxpayerPin);
    if (config_.withTaxPeriod) {
        addTaxPeriod(request, params);
    }
    const std::string fund = operations::paramOr(params, "fund", "");
    // Only "true" or "1" set the flag; any other text, or an absent "fund", gives 0.
    request.insuranceFund = fund == "true" || fund == "1" ? 1 : 0;

    const std::unique_ptr<http::HttpClient> client = http::HttpClient::forAgent();
    // The client is owned here; api receives its raw pointer and is used only within this call.
    NapRestApiClient api(client.get(), submitUrl_, resultUrl_, apiKey_);
    const RestApiResult answer = api.submit(request);

    SubmissionResult result;
    result.success = answer.ok;
    result.documentId = answer.documentId;
    result.incomeNumber = answer.entryNumber;
    result.submissionDate = answer.entryDate;
    // May quote an error page of any charset; the message goes into JSON.
    result.errorMessage = toValidUtf8(answer.errorMessage);
    // The agency's own refusal, read from its answer, stands as it is.
    const bool unreadable = answer.errorMessage.empty() || answer.errorMessage.starts_with("json parse: ");
    // The notice is added only to a 2xx answer that is not ok and has no message or only a JSON
    // parse error. A 200 answer with a parse error gets the notice after that text; a 400 answer,
    // or a 200 answer carrying the agency's own refusal, keeps its message unchanged.
    if (!answer.ok && answer.httpStatus >= 200 && answer.httpStatus <= 299 && unreadable) {
        result.errorMessage = withUnconfirmedNotice(std::move(result.errorMessage), answer.httpStatus);
    }
    return result;
}

}  // namespace velk::core::infra::portal
