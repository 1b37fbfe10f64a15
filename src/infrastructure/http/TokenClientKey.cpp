#include "infrastructure/http/TokenClientKey.h"

#include <cstdlib>
#include <utility>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pkcs11/Pkcs11TlsKey.h"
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

std::unique_ptr<TokenClientKey> TokenClientKey::configure(CURL*, const HttpClientOptions& options) {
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
    logLine(LogLevel::Info, "HttpClient: token key " + loggableText(options.clientCertId, 256) +
                                " [signs through the agent's PKCS#11 module, logged in by the agent]");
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
    cardOut_ = false;
    if (tlsKey_) {
        tlsKey_->takeFailure();
    }
    // A PIN may have been given since: the token is read again.
    if (pinRefusal_ == KeyPinRefusal::PinNeeded) {
        pinRefusal_ = KeyPinRefusal::None;
    }
    if (pinRefusal_ != KeyPinRefusal::None || module_.empty()) {
        return pinRefusal_;
    }
    // A driver known not to answer is not asked again, nor handed a handshake.
    if (signing::Pkcs11TokenKey::knownNotAnswering(module_)) {
        readerNotAnswering_ = true;
        return KeyPinRefusal::ReaderNotAnswering;
    }
    // Before every transfer: the card may have been pulled out and put back
    // since the last one, its login gone with it.
    readToken();
    if (readerNotAnswering_) {
        return KeyPinRefusal::ReaderNotAnswering;
    }
    if (cardOut_) {
        return KeyPinRefusal::CardNotInReader;
    }
    return pinRefusal_;
}

void TokenClientKey::readToken() {
    std::string failure;
    std::optional<TokenKeyFacts> facts;
    // The PIN given for this client, else the one held for the certificate now.
    std::string pin = pin_.empty() ? signing::CertificatePins::keyPins().heldPin(certificateId_).get() : pin_;
    const platform::ScopedWipe wipePin(pin);
    using Depth = signing::Pkcs11TokenKey::Depth;
    try {
        facts = signing::Pkcs11TokenKey::read(module_, certificateId_, pin, failure, seen_,
                                              read_ ? Depth::Login : Depth::Full);
    } catch (const signing::ReaderNotAnsweringException&) {
        // Read again before the next transfer: a driver that answers again is used again.
        readerNotAnswering_ = true;
        if (!std::exchange(unreadTold_, true)) {
            logLine(LogLevel::Warn,
                    "HttpClient: token key " + logName() + " not read: the card reader does not answer");
        }
        return;
    }
    if (facts && facts->cardOut) {
        cardOut_ = true;
        if (!std::exchange(cardOutTold_, true)) {
            logLine(LogLevel::Warn, "HttpClient: the card of " + logName() + " is not in a reader");
        }
        return;
    }
    if (!facts) {
        // Tried again before the next transfer: a card put in meanwhile is read.
        if (!std::exchange(unreadTold_, true)) {
            logLine(LogLevel::Warn,
                    "HttpClient: token key " + logName() + " not read: " + loggableText(failure));
        }
        return;
    }
    if (std::exchange(cardOutTold_, false)) {
        logLine(LogLevel::Info, "HttpClient: the card of " + logName() + " is in a reader again (slot " +
                                    std::to_string(facts->slotId) + ")");
    }
    if (!facts->tokenLabel.empty()) {
        tokenLabel_ = facts->tokenLabel;
    }
    if (facts->pin == TokenKeyFacts::Pin::Incorrect || facts->pin == TokenKeyFacts::Pin::Locked) {
        // Each try costs the card one of its few: this PIN is not tried
        // again, and the holder drops it. A blocked card judged no PIN.
        const bool locked = facts->pin == TokenKeyFacts::Pin::Locked;
        if (!locked) {
            signing::CertificatePins::refused(certificateId_, pin);
        }
        // Named by its certificate, not only by its slot.
        if (!certificate_) {
            certificate_ = platform::certificateFromDer(facts->certificate);
        }
        pinRefusal_ = KeyPinRefusal::WrongPin;
        pinProblem_ = locked ? ClientKeyProblem::PinLocked : ClientKeyProblem::None;
        logLine(LogLevel::Warn, "HttpClient: the token refused the PIN of " + logName() +
                                    (locked ? ": the PIN is locked" : ": wrong PIN"));
        return;
    }
    if (!read_) {
        certificate_ = platform::certificateFromDer(facts->certificate);
    }
    if (facts->loginNeeded) {
        // Checked again before the next transfer: a PIN given meanwhile logs it in.
        pinRefusal_ = KeyPinRefusal::PinNeeded;
        logLine(LogLevel::Warn, "HttpClient: the token of " + logName() +
                                    " asks for its PIN, and none is held for the certificate");
        return;
    }
    if (read_) {
        seen_.serial = facts->tokenSerial;
        seen_.slotId = facts->slotId;
        if (tlsKey_->slotId() != facts->slotId) {
            logLine(LogLevel::Info, "HttpClient: the card of " + logName() + " is now in slot " +
                                        std::to_string(facts->slotId));
            tlsKey_->moveTo(facts->slotId);
        }
        return;
    }
    read_ = takeUp(facts->certificate, facts->tokenSerial, facts->otherCertificates, facts->signsPkcs1Only,
                   facts->signsPss && !facts->signsRaw, facts->slotId);
}

bool TokenClientKey::takeUp(const signing::Bytes& certificate, const std::string& serial,
                            const std::vector<signing::Bytes>& others, bool pkcs1Only, bool pssOnToken,
                            unsigned long slotId) {
    if (!certificate_) {
        logLine(LogLevel::Warn, "HttpClient: the token holds no readable certificate for " + logName());
        return false;
    }
    tlsKey_ = signing::Pkcs11TlsKey::open(module_, certificateId_, slotId);
    // RSA-PSS is padded here and signed raw where the token can; else the
    // token pads it.
    privateKey_ = tlsKey_ ? tlsKey_->privateKey(certificate_.get(), pssOnToken) : nullptr;
    if (!privateKey_) {
        logLine(LogLevel::Warn,
                "HttpClient: the key of " + logName() + " is of a kind the agent cannot sign with");
        return false;
    }
    seen_ = {certificate, serial, slotId};
    std::vector<platform::X509Ptr> held;
    std::vector<X509*> candidates;
    for (const signing::Bytes& der : others) {
        if (platform::X509Ptr other = platform::certificateFromDer(der)) {
            candidates.push_back(other.get());
            held.push_back(std::move(other));
        }
    }
    platform::IssuerChain::Gathered gathered = platform::IssuerChain::gather(certificate_.get(), candidates);
    chain_ = std::move(gathered.issuers);
    issuersUnweighed_ = gathered.beyondBound;
    pkcs1Only_ = pkcs1Only && isRsa(certificate_.get());
    if (pkcs1Only_) {
        logLine(LogLevel::Info,
                "HttpClient: " + logName() +
                    " signs with RSA PKCS#1 v1.5 only (its token offers neither CKM_RSA_PKCS_PSS nor "
                    "CKM_RSA_X_509): TLS 1.2 at most, with PKCS#1 v1.5 signature schemes");
    }
    return true;
}

bool TokenClientKey::prepare(SSL_CTX* context) {
    if (!privateKey_ || !certificate_) {
        return false;
    }
    if (SSL_CTX_use_certificate(context, certificate_.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, privateKey_.get()) != 1) {
        if (!std::exchange(refusalTold_, true)) {
            logLine(LogLevel::Warn, "HttpClient: the TLS library refuses the certificate " + logName() +
                                        " (" + tlsRefusalReason() + ")");
        }
        return false;
    }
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
    switch (tlsKey_ ? tlsKey_->takeFailure() : signing::Pkcs11TlsKey::Failure::None) {
        case signing::Pkcs11TlsKey::Failure::CardOut:
            logLine(LogLevel::Warn, "HttpClient: the card of " + logName() +
                                        " left its reader during the handshake (the token answered " +
                                        std::to_string(tlsKey_->lastResult()) + ")");
            return ClientKeyProblem::CardNotInReader;
        case signing::Pkcs11TlsKey::Failure::NotAnswering:
            logLine(LogLevel::Warn, "HttpClient: the card reader of " + logName() +
                                        " did not answer the handshake's signature");
            return ClientKeyProblem::ReaderNotAnswering;
        case signing::Pkcs11TlsKey::Failure::NotSigned:
            logLine(LogLevel::Warn, "HttpClient: the token did not sign the handshake of " + logName() +
                                        " (it answered " + std::to_string(tlsKey_->lastResult()) + ")");
            break;
        case signing::Pkcs11TlsKey::Failure::None:
            break;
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
