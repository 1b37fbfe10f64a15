#include "infrastructure/http/ClientCertificate.h"

#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/http/Pkcs11KeyId.h"
#include "infrastructure/signing/HexText.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "platform/RegularFile.h"
#include "platform/certstore/CertificateKeyType.h"
#include "platform/certstore/PinPrompt.h"
#include "platform/certstore/StoreFileJudge.h"
#include "platform/certstore/StoreKey.h"

namespace velk::core::infra::http {

namespace {

// The only store there is here: the current user's personal one.
constexpr std::string_view kCurrentUserMy = "CurrentUser\\MY\\";

std::optional<platform::StoreCertificate> findInStore(const std::string& thumbprint) {
    int error = 0;
    const std::optional<platform::CertStore> store = platform::CertStore::openMy(error);
    const signing::Bytes sha1 = signing::hexDecode(thumbprint);
    if (!store || sha1.size() != 20) {
        return std::nullopt;
    }
    const platform::StoreCertificate* found = store->findBySha1(sha1);
    if (found == nullptr || !found->keyProvider) {
        return std::nullopt;
    }
    return *found;
}

// What the kept key's file is now: a file deleted, written again or replaced
// since the key was read gives another.
platform::StoreFileFingerprint::Digest fingerprintOf(const std::string& path) {
    std::string bytes;
    const platform::WholeFileStatus status =
        platform::readWholeRegularFile(path, bytes, platform::StoreFileJudge::kMaxFileBytes);
    return platform::StoreFileFingerprint::of(path, status, bytes);
}

// What the server's alert refusing the certificate tells the person.
ClientKeyProblem refusalProblem(HandshakeWatch::Refusal refusal) {
    switch (refusal) {
        case HandshakeWatch::Refusal::Expired:
            return ClientKeyProblem::CertificateExpired;
        case HandshakeWatch::Refusal::Revoked:
            return ClientKeyProblem::CertificateRevoked;
        case HandshakeWatch::Refusal::UnknownIssuer:
            return ClientKeyProblem::IssuerUnknown;
        case HandshakeWatch::Refusal::Other:
            break;
    }
    return ClientKeyProblem::ServerRefused;
}

}  // namespace

std::unique_ptr<ClientCertificate> ClientCertificate::configure(CURL* handle,
                                                                const HttpClientOptions& options) {
    std::unique_ptr<ClientCertificate> certificate(new ClientCertificate);
    certificate->connections_ = std::make_unique<ConnectionCache>(handle);
    if (isPkcs11CertificateId(options.clientCertId)) {
        certificate->token_ = TokenClientKey::configure(handle, options);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, presentKey);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, certificate.get());
    } else {
        certificate->configureStore(handle, options.clientCertId);
    }
    return certificate;
}

ClientCertificate::~ClientCertificate() = default;

void ClientCertificate::configureStore(CURL* handle, const std::string& id) {
    const std::string storePath = id.find('\\') != std::string::npos ? id : std::string(kCurrentUserMy) + id;
    logLine(LogLevel::Info, "HttpClient: SChannel cert path = " + storePath);

    if (storePath.size() > kCurrentUserMy.size() &&
        iequalsAscii(std::string_view(storePath).substr(0, kCurrentUserMy.size()), kCurrentUserMy)) {
        storeId_ = asciiUpper(std::string_view(storePath).substr(kCurrentUserMy.size()));
    }
    // Every TLS connection goes through the callback, which refuses it while
    // the store lacks the certificate.
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, presentKey);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this);
    if (!findStoreCertificate()) {
        logLine(LogLevel::Warn, "HttpClient: no certificate with a private key at " + storePath);
    }
}

bool ClientCertificate::findStoreCertificate() {
    if (!storeId_.empty()) {
        storeCertificate_ = findInStore(storeId_);
    }
    // The key as the store reads it, never the file itself: libcurl's own
    // reading would open a file without a MAC with no PIN, and only its
    // first key.
    return storeCertificate_.has_value();
}

std::string ClientCertificate::storeLogName() const {
    if (!storeCertificate_) {
        return loggableText(storeId_, 256);
    }
    const platform::X509Ptr certificate = platform::certificateFromDer(storeCertificate_->der);
    return certificateLogName(certificate.get()) + " (" + storeCertificate_->id() + " in " +
           loggableText(storeCertificate_->path) + ")";
}

std::string ClientCertificate::logName() const {
    return token_ ? token_->logName() : storeLogName();
}

CURLcode ClientCertificate::presentKey(CURL*, void* sslContext, void* self) {
    auto* certificate = static_cast<ClientCertificate*>(self);
    auto* context = static_cast<SSL_CTX*>(sslContext);
    const bool presented =
        certificate->token_ ? certificate->token_->prepare(context) : certificate->presentStoreKey(context);
    ERR_clear_error();
    if (!presented) {
        return CURLE_SSL_CERTPROBLEM;
    }
    certificate->handshakeWatch_.attach(context);
    return CURLE_OK;
}

bool ClientCertificate::presentStoreKey(SSL_CTX* context) {
    if (!storeCertificate_ || !storeKey_ || !storeX509_) {
        return false;
    }
    ERR_clear_error();
    if (SSL_CTX_use_certificate(context, storeX509_.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, storeKey_.get()) != 1) {
        storeProblem_ = ClientKeyProblem::CertificateRefused;
        if (!std::exchange(refusalTold_, true)) {
            logLine(LogLevel::Warn, "HttpClient: the TLS library refuses the certificate " + storeLogName() +
                                        " (" + tlsRefusalReason() + ")");
        }
        return false;
    }
    chainPresenter_.attach(context, storeX509_.get(), storeChain_, storeIssuersUnweighed_, storeLogName());
    return true;
}

KeyPinRefusal ClientCertificate::beforeTransfer(CURL*) {
    storeProblem_ = ClientKeyProblem::None;
    handshakeWatch_.reset();
    if (token_) {
        return token_->beforeTransfer();
    }
    // A key without a PIN is kept between transfers while its file stays as
    // it was read: one deleted, exported again with a password or replaced
    // by another's file of the same name is read again.
    if (storeKey_ && storeCertificate_ && !storeCertificate_->keyProvider->pinProtected) {
        if (fingerprintOf(storeCertificate_->path) == storeKeyFingerprint_) {
            return KeyPinRefusal::None;
        }
        logLine(LogLevel::Info, "HttpClient: the file of " + storeLogName() + " changed: it is read again");
        forgetStoreKey();
    }
    // The store is read at each handshake: a certificate added to it since
    // the last one (its companion written, say) is used by the next, and a
    // file exported again with a new password is opened as it is now, not
    // as it was when the client was made.
    if (!storeId_.empty()) {
        findStoreCertificate();
    }
    if (!storeCertificate_) {
        storeProblem_ = ClientKeyProblem::NotInStore;
        return KeyPinRefusal::None;
    }
    // The key, with the PIN held for the certificate as it stands for this
    // transfer, else the one the person types when asked (the holder of
    // PINs hears it). Without it the handshake fails as a problem with the
    // local certificate.
    forgetStoreKey();
    // Taken before the read: a change during it is seen by the next transfer.
    const platform::StoreFileFingerprint::Digest fingerprint = fingerprintOf(storeCertificate_->path);
    std::uint32_t status = 0;
    if (std::optional<platform::StoreKey> key =
            platform::StoreKey::acquire(*storeCertificate_, status, &signing::CertificatePins::keyPins())) {
        EVP_PKEY* privateKey = nullptr;
        status = key->privateKey(privateKey);
        if (status == platform::kStatusOk && EVP_PKEY_up_ref(privateKey) == 1) {
            storeKey_.reset(privateKey);
            storeKeyFingerprint_ = fingerprint;
            storeX509_ = platform::certificateFromDer(storeCertificate_->der);
            for (const platform::X509Ptr& issuer : key->chain()) {
                if (X509_up_ref(issuer.get()) == 1) {
                    storeChain_.emplace_back(issuer.get());
                }
            }
            storeIssuersUnweighed_ = key->issuersUnweighed();
        }
    }
    switch (status) {
        case platform::kStatusOk:
            return KeyPinRefusal::None;
        case platform::kScardWWrongChv:
        case platform::kScardWChvBlocked:
            logLine(LogLevel::Warn, "HttpClient: the PIN of " + storeLogName() + " was refused");
            return KeyPinRefusal::WrongPin;
        case platform::kScardWCancelledByUser:
            return KeyPinRefusal::Cancelled;
        case platform::kNteSilentContext:
            logLine(LogLevel::Warn, "HttpClient: the key of " + storeLogName() +
                                        " asks for its PIN, and none is held for the certificate");
            return KeyPinRefusal::PinNeeded;
        case platform::kNteNotSupported:
            storeProblem_ = ClientKeyProblem::KeyCannotSign;
            logLine(LogLevel::Warn, "HttpClient: the key of " + storeLogName() + " is " +
                                        platform::keyTypeUnlessRsa(
                                            platform::certificateFromDer(storeCertificate_->der).get()) +
                                        ", a kind this agent cannot sign with");
            return KeyPinRefusal::None;
        default:
            // The reader's own lines say why.
            storeProblem_ = ClientKeyProblem::KeyUnreadable;
            logLine(LogLevel::Warn, "HttpClient: the key of " + storeLogName() + " cannot be read");
            return KeyPinRefusal::None;
    }
}

ClientCertificate::Failure ClientCertificate::afterTransfer(CURL* handle, CURLcode result,
                                                            std::string_view detail) {
    Failure failure;
    if (result != CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (handshakeWatch_.alertMayWait(result)) {
            // Closing the connection libcurl kept reads what the server sent
            // on it before it went.
            connections_->closeAll();
        }
        failure.handshake = handshakeWatch_.endOf(result, status != 0);
        failure.key = token_ ? token_->problemOf(failure.handshake, detail) : storeProblem_;
        if (failure.key == ClientKeyProblem::None) {
            failure = judgeHandshake(failure.handshake, detail);
        }
        failure.issuersUnweighed = !token_ && storeIssuersUnweighed_;
    }
    // A key behind a PIN is unlocked for one transfer at a time, as the
    // provider's PIN stands then; one without a PIN is kept.
    if (storeCertificate_ && storeCertificate_->keyProvider->pinProtected) {
        forgetStoreKey();
    }
    return failure;
}

ClientCertificate::Failure ClientCertificate::judgeHandshake(HandshakeWatch::End end,
                                                             std::string_view detail) const {
    Failure failure;
    failure.handshake = end;
    const std::string said = " (" + loggableText(detail, 512) + ")";
    const std::string kind = keyKindUnlessRsa();
    // A key the agent cannot sign with is told as such, whatever the server
    // made of it: the person cannot file with it either.
    const auto notTaken = [&](ClientKeyProblem otherwise) {
        failure.key = kind.empty() ? otherwise : ClientKeyProblem::KeyNotRsa;
        failure.keyKind = kind;
    };
    switch (end) {
        case HandshakeWatch::End::CertificateRefused:
            notTaken(refusalProblem(handshakeWatch_.refusal()));
            logLine(LogLevel::Warn, "HttpClient: the server refused the certificate " + logName() +
                                        (kind.empty() ? "" : ", whose key is " + kind + ", not RSA") +
                                        ": TLS alert " + handshakeWatch_.alertText() + said);
            break;
        case HandshakeWatch::End::NoSchemeInCommon:
            notTaken(ClientKeyProblem::NoSchemeInCommon);
            logLine(LogLevel::Warn, "HttpClient: " + logName() + " cannot sign as the server asks" +
                                        (kind.empty() ? "" : " (its key is " + kind + ", not RSA)") +
                                        ": none of the signature schemes the server takes (" +
                                        handshakeWatch_.serverSchemes() +
                                        ") is one its key makes, so no certificate was sent" + said);
            break;
        case HandshakeWatch::End::EndedAfterSignature:
        case HandshakeWatch::End::ConnectionEnded:
            if (handshakeWatch_.certificateSigned()) {
                logLine(LogLevel::Warn,
                        "HttpClient: the server ended the connection, with no TLS alert, after " +
                            std::string(handshakeWatch_.certificateTaken() ? "taking" : "receiving") +
                            " the certificate " + logName() + said);
            }
            break;
        default:
            break;
    }
    return failure;
}

std::string ClientCertificate::keyKindUnlessRsa() const {
    if (token_) {
        return platform::keyTypeUnlessRsa(token_->certificate());
    }
    return storeCertificate_ ? storeCertificate_->keyTypeUnlessRsa().value_or("") : std::string();
}

void ClientCertificate::forgetStoreKey() {
    storeKey_.reset();
    storeX509_.reset();
    storeChain_.clear();
    storeIssuersUnweighed_ = false;
}

}  // namespace velk::core::infra::http
