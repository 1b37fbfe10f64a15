#include "infrastructure/http/TokenClientKey.h"

#include <cstdlib>
#include <utility>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/http/Pkcs11Engine.h"
#include "infrastructure/http/Pkcs11KeyId.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pkcs11/Pkcs11TokenKey.h"
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"
#include "platform/SecureWipe.h"
#include "platform/certstore/IssuerChain.h"

namespace velk::core::infra::http {

namespace {

using signing::TokenKeyFacts;

// The client's signature schemes for a token without RSA-PSS: PKCS#1 v1.5,
// which only TLS 1.2 allows for it.
constexpr const char* kPkcs1SignatureSchemes = "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512";

bool isRsa(X509* certificate) {
    const EVP_PKEY* key = X509_get0_pubkey(certificate);
    return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

}  // namespace

std::unique_ptr<TokenClientKey> TokenClientKey::configure(CURL* handle, const HttpClientOptions& options) {
    std::unique_ptr<TokenClientKey> key(new TokenClientKey);
    key->certificateId_ = options.clientCertId;
    key->pin_ = options.pkcs11Pin;
    key->module_ = options.pkcs11ModulePath;
    if (key->module_.empty()) {
        if (const char* fromEnv = std::getenv("VELK_PKCS11_MODULE")) {
            key->module_ = fromEnv;
        }
    }
    if (key->module_.empty()) {
        logLine(LogLevel::Warn,
                "HttpClient: PKCS#11 cert id but no module path configured — set VELK_PKCS11_MODULE or "
                "HttpClientOptions.pkcs11ModulePath");
    } else {
        logLine(LogLevel::Info, "HttpClient: PKCS#11 module = " + key->module_);
    }
    Pkcs11Engine::load(key->module_);

    const std::string& id = options.clientCertId;
    const std::string reference = id.starts_with("pkcs11:") ? id : pkcs11EngineKeyId(id);
    curl_easy_setopt(handle, CURLOPT_SSLENGINE, Pkcs11Engine::kEngineId);
    curl_easy_setopt(handle, CURLOPT_SSLENGINE_DEFAULT, 1L);
    curl_easy_setopt(handle, CURLOPT_SSLCERT, reference.c_str());
    curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "ENG");
    curl_easy_setopt(handle, CURLOPT_SSLKEY, reference.c_str());
    curl_easy_setopt(handle, CURLOPT_SSLKEYTYPE, "ENG");
    logLine(LogLevel::Info,
            "HttpClient: using PKCS#11 engine, cert=" + reference + " [the token logged in by the agent]");
    return key;
}

TokenClientKey::~TokenClientKey() {
    platform::secureWipe(pin_);
}

std::string TokenClientKey::logName() const {
    const std::string id = loggableText(certificateId_, 256);
    const std::string token = tokenLabel_.empty() ? "" : " on token " + loggableText(tokenLabel_);
    return certificate_ ? certificateLogName(certificate_.get()) + " (" + id + token + ")" : id + token;
}

KeyPinRefusal TokenClientKey::beforeTransfer() {
    readerNotAnswering_ = false;
    // A PIN may have been given since: the token is read again.
    if (pinRefusal_ == KeyPinRefusal::PinNeeded) {
        pinRefusal_ = KeyPinRefusal::None;
    }
    // Read before the first handshake and again until read: the token's login
    // is the agent's, the engine's never.
    if (!read_ && pinRefusal_ == KeyPinRefusal::None && !module_.empty()) {
        readToken();
    }
    // The engine's own calls into the module in the handshake are not
    // bounded: a driver known not to answer is not handed the handshake.
    if (pinRefusal_ == KeyPinRefusal::None && !module_.empty() &&
        (readerNotAnswering_ || signing::Pkcs11TokenKey::knownNotAnswering(module_))) {
        readerNotAnswering_ = true;
        return KeyPinRefusal::ReaderNotAnswering;
    }
    return pinRefusal_;
}

void TokenClientKey::readToken() {
    std::string failure;
    std::optional<TokenKeyFacts> facts;
    // The PIN given for this client, else the one held for the certificate now.
    std::string pin = pin_;
    const platform::ScopedWipe wipePin(pin);
    if (pin.empty()) {
        if (std::optional<std::string> held = signing::CertificatePins::pinFor(certificateId_)) {
            pin = *held;
            platform::secureWipe(*held);
        }
    }
    try {
        facts = signing::Pkcs11TokenKey::read(module_, certificateId_, pin, failure);
    } catch (const signing::ReaderNotAnsweringException&) {
        // Read again before the next transfer: a driver that answers again is used again.
        readerNotAnswering_ = true;
        if (!std::exchange(unreadTold_, true)) {
            logLine(LogLevel::Warn,
                    "HttpClient: token key " + logName() + " not read: the card reader does not answer");
        }
        return;
    }
    if (!facts) {
        // Tried again before the next transfer: a card put in meanwhile is read.
        if (!std::exchange(unreadTold_, true)) {
            logLine(LogLevel::Warn, "HttpClient: token key " + logName() + " not read: " +
                                        loggableText(failure) + "; the engine is left to find it");
        }
        return;
    }
    read_ = true;
    tokenLabel_ = facts->tokenLabel;
    if (facts->pin == TokenKeyFacts::Pin::Incorrect || facts->pin == TokenKeyFacts::Pin::Locked) {
        // Each try costs the card one of its few: this PIN is not tried again.
        const bool locked = facts->pin == TokenKeyFacts::Pin::Locked;
        // Named by its certificate, not only by its slot.
        certificate_ = platform::certificateFromDer(facts->certificate);
        pinRefusal_ = KeyPinRefusal::WrongPin;
        pinProblem_ = locked ? ClientKeyProblem::PinLocked : ClientKeyProblem::None;
        logLine(LogLevel::Warn, "HttpClient: the token refused the PIN of " + logName() +
                                    (locked ? ": the PIN is locked" : ": wrong PIN"));
        return;
    }
    certificate_ = platform::certificateFromDer(facts->certificate);
    if (facts->loginNeeded) {
        // Read again before the next transfer: a PIN given meanwhile logs it in.
        read_ = false;
        pinRefusal_ = KeyPinRefusal::PinNeeded;
        logLine(LogLevel::Warn, "HttpClient: the token of " + logName() +
                                    " asks for its PIN, and none is held for the certificate");
        return;
    }
    if (!certificate_) {
        logLine(LogLevel::Warn, "HttpClient: the token holds no readable certificate for " + logName());
        return;
    }
    std::vector<platform::X509Ptr> others;
    std::vector<X509*> candidates;
    for (const signing::Bytes& der : facts->otherCertificates) {
        if (platform::X509Ptr other = platform::certificateFromDer(der)) {
            candidates.push_back(other.get());
            others.push_back(std::move(other));
        }
    }
    platform::IssuerChain::Gathered gathered = platform::IssuerChain::gather(certificate_.get(), candidates);
    chain_ = std::move(gathered.issuers);
    issuersUnweighed_ = gathered.beyondBound;
    pkcs1Only_ = facts->signsPkcs1Only && isRsa(certificate_.get());
    if (pkcs1Only_) {
        logLine(LogLevel::Info, "HttpClient: " + logName() +
                                    " signs with RSA PKCS#1 v1.5 only (its token offers neither "
                                    "CKM_RSA_PKCS_PSS nor CKM_RSA_X_509): TLS 1.2 at most, with PKCS#1 v1.5 "
                                    "signature schemes");
    }
}

bool TokenClientKey::prepare(SSL_CTX* context) {
    if (pkcs1Only_) {
        // Neither call can fail for these values; the handshake would tell.
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set1_client_sigalgs_list(context, kPkcs1SignatureSchemes);
    }
    chainPresenter_.attach(context, certificate_.get(), chain_, issuersUnweighed_, logName());
    return true;
}

ClientKeyProblem TokenClientKey::problemOf(HandshakeWatch::End end, std::string_view detail) {
    if (pinRefusal_ != KeyPinRefusal::None) {
        return pinProblem_;
    }
    // Offered TLS 1.2 at most, the server answered the hello with an alert:
    // OpenSSL's protocol_version, GnuTLS's handshake_failure of a server that
    // takes TLS 1.3 only.
    if (pkcs1Only_ && end == HandshakeWatch::End::HelloRefused) {
        logLine(LogLevel::Warn, "HttpClient: " + logName() +
                                    " cannot sign as the server asks: its token signs with RSA PKCS#1 v1.5 "
                                    "only, and the server takes TLS 1.3 only (" +
                                    loggableText(detail, 512) + ")");
        return ClientKeyProblem::CannotSignAsAsked;
    }
    return ClientKeyProblem::None;
}

}  // namespace velk::core::infra::http
