#include "infrastructure/http/ChainPresenter.h"

#include <openssl/err.h>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/CertificateText.h"

namespace velk::core::infra::http {

namespace {

std::string fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

std::string tlsRefusalReason() {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "refused";
}

std::string certificateLogName(X509* certificate) {
    return certificate != nullptr
               ? loggableText(signing::certificateNameText(X509_get_subject_name(certificate)), 512)
               : std::string("(unreadable certificate)");
}

void ChainPresenter::present(SSL_CTX* context, const std::vector<platform::X509Ptr>& chain,
                             const std::string& owner) {
    for (const platform::X509Ptr& issuer : chain) {
        ERR_clear_error();
        if (SSL_CTX_add1_chain_cert(context, issuer.get()) == 1) {
            continue;
        }
        if (refused_.insert(fingerprint(issuer.get())).second) {
            logLine(LogLevel::Warn, "HttpClient: chain certificate " + certificateLogName(issuer.get()) +
                                        " of " + owner + " left out: the TLS library refuses it (" +
                                        tlsRefusalReason() + ")");
        }
    }
    ERR_clear_error();
}

}  // namespace velk::core::infra::http
