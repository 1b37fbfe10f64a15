#include "platform/certstore/StoreKey.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "platform/SecureWipe.h"
#include "platform/certstore/CompanionCertificate.h"
#include "platform/certstore/IssuerChain.h"
#include "platform/certstore/LegacyPkcs12Algorithms.h"
#include "platform/certstore/PinRounds.h"
#include "platform/certstore/Pkcs12IterationCheck.h"
#include "platform/certstore/Pkcs12Reader.h"
#include "platform/certstore/Pkcs8KeyCheck.h"

namespace velk::platform {

namespace {

Pkcs12Ptr parsePkcs12(const StoreKeyFile& file) {
    // Older exports encrypt their certificates with RC2, which the key's
    // reading decrypts too.
    loadLegacyPkcs12Algorithms();
    if (!file.pkcs12) {
        return nullptr;
    }
    const unsigned char* p = file.pkcs12->data();
    return Pkcs12Ptr(d2i_PKCS12(nullptr, &p, static_cast<long>(file.pkcs12->size())));
}

// Keys of other kinds are never decoded (Pkcs8KeyCheck): the certificate of
// such a key cannot have it read, whatever the PIN.
bool readableKind(X509* certificate) {
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    ERR_clear_error();
    const int kind = key == nullptr ? EVP_PKEY_NONE : EVP_PKEY_get_base_id(key);
    return kind == EVP_PKEY_RSA || kind == EVP_PKEY_EC;
}

}  // namespace

std::optional<StoreKey> StoreKey::acquire(const StoreCertificate& certificate, std::uint32_t& status,
                                          KeyPins* pins) {
    if (!certificate.keyProvider) {
        status = kNteBadKeyset;
        return std::nullopt;
    }
    status = kStatusOk;
    return StoreKey(certificate, pins);
}

StoreKey::StoreKey(const StoreCertificate& certificate, KeyPins* pins)
    : certificate_(certificate), pins_(pins) {
    files_.push_back(static_cast<const StoreKeyFile&>(certificate));
    for (const StoreKeyFile& file : certificate.sameKeyFiles) {
        if (file.keyProvider) {
            files_.push_back(file);
        }
    }
    // The file that took the certificate's PIN last is tried first.
    const std::string took = pins_ != nullptr ? pins_->keyFileOf(certificate.id()) : std::string();
    const auto first = std::find_if(files_.begin(), files_.end(),
                                    [&](const StoreKeyFile& file) { return file.path == took; });
    if (!took.empty() && first != files_.end()) {
        std::rotate(files_.begin(), first, first + 1);
    }
}

StoreKey::StoreKey(StoreKey&& other) noexcept
    : certificate_(std::move(other.certificate_)),
      pins_(other.pins_),
      files_(std::move(other.files_)),
      current_(other.current_),
      pin_(std::move(other.pin_)),
      key_(std::move(other.key_)),
      chain_(std::move(other.chain_)),
      issuersUnweighed_(other.issuersUnweighed_),
      failure_(other.failure_) {}

StoreKey::~StoreKey() {
    secureWipe(pin_);
}

std::string StoreKey::certificateId() const {
    return certificate_.id();
}

std::optional<std::size_t> StoreKey::fileWithoutPin() const {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!files_[i].keyProvider->pinProtected) {
            return i;
        }
    }
    return std::nullopt;
}

void StoreKey::keepPin(const std::string& pin) {
    if (pin_ != pin) {
        secureWipe(pin_);
        pin_ = pin;
    }
}

std::uint32_t StoreKey::setPin(const std::string& pin) {
    if (fileWithoutPin()) {
        return kStatusOk;
    }
    // The key is read with the PIN at once: a wrong one is told now, and the
    // signing that follows derives nothing again. A key that cannot be read
    // for another reason fails when it is used.
    const std::uint32_t status = readAny(pin);
    if (status == kScardWWrongChv) {
        return status;
    }
    failure_ = status;
    keepPin(pin);
    if (status == kStatusOk && pins_ != nullptr) {
        pins_->taken(certificateId(), pin, keyFile().path, false);
    }
    return kStatusOk;
}

std::uint32_t StoreKey::readAny(const std::string& pin) {
    std::optional<std::size_t> failed;
    std::uint32_t failure = kScardWWrongChv;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const std::uint32_t status = readKey(i, pin);
        if (status == kStatusOk) {
            current_ = i;
            return kStatusOk;
        }
        if (status != kScardWWrongChv && !failed) {
            failed = i;
            failure = status;
        }
    }
    if (failed) {
        current_ = *failed;
    }
    return failure;
}

std::uint32_t StoreKey::readKey(std::size_t index, const std::string& pin) {
    key_.reset();
    const StoreKeyFile& file = files_[index];
    const bool pinProtected = file.keyProvider->pinProtected;
    Pkcs12Ptr p12 = parsePkcs12(file);
    if (!p12) {
        return kNteBadKeyset;
    }
    // An empty PIN opens the file as no password or as the empty one.
    const char* const withPin[] = {pin.c_str()};
    const Pkcs12Contents contents = pin.empty() || !pinProtected
                                        ? Pkcs12Reader::read(p12.get(), Pkcs12Reader::kWithoutPin)
                                        : Pkcs12Reader::read(p12.get(), withPin);
    switch (contents.outcome) {
        case Pkcs12Contents::Outcome::Opened:
            break;
        case Pkcs12Contents::Outcome::Locked:
            // Its MAC refused the PIN, or (a file without one) its first
            // encrypted part or key did not open with it.
            return pinProtected ? kScardWWrongChv : kNteBadKeyset;
        case Pkcs12Contents::Outcome::Refused:
            // The store refuses such a file when it is read (with its WARN
            // line); a file changed since is not derived with either.
            core::logLine(core::LogLevel::Warn,
                          Pkcs12IterationCheck::refusal(core::loggableText(file.path), *contents.excess));
            return kNteBadKeyset;
        case Pkcs12Contents::Outcome::GivenUp:
        case Pkcs12Contents::Outcome::Malformed:
            return kNteBadKeyset;
    }
    const X509Ptr certificate = certificateFromDer(certificate_.der);
    if (certificate && !readableKind(certificate.get())) {
        // Its kind was told when the store listed it; the caller tells the use refused.
        return kNteNotSupported;
    }
    EVP_PKEY* key = certificate ? contents.keyOf(certificate.get()) : nullptr;
    if (key == nullptr) {
        // Its key may be one left out for its kind, which the listing could
        // not see behind the PIN.
        if (!contents.leftOutKinds.empty()) {
            core::logLine(core::LogLevel::Warn,
                          Pkcs8KeyCheck::leftOut(core::loggableText(file.path), contents.leftOutKinds));
        }
        tellKeyMissing(file);
        return kNteBadKeyset;
    }
    EVP_PKEY_up_ref(key);
    key_.reset(key);
    IssuerChain::Gathered gathered = chainOf(file, certificate.get(), contents);
    chain_ = std::move(gathered.issuers);
    issuersUnweighed_ = gathered.beyondBound;
    return kStatusOk;
}

IssuerChain::Gathered StoreKey::chainOf(const StoreKeyFile& file, X509* certificate,
                                        const Pkcs12Contents& contents) const {
    // The companion may hold the CAs the file lacks; whatever else either
    // holds (other keys' certificates, unrelated CAs) is never sent.
    const CompanionCertificate companion = CompanionCertificate::find(file.path);
    std::vector<X509*> candidates;
    for (const Pkcs12Contents::Certificate& held : contents.certificates) {
        candidates.push_back(held.certificate.get());
    }
    for (const X509Ptr& held : companion.certificates) {
        candidates.push_back(held.get());
    }
    return IssuerChain::gather(certificate, candidates);
}

void StoreKey::tellKeyMissing(const StoreKeyFile& file) const {
    if (!file.companionPath.empty()) {
        core::logLine(core::LogLevel::Warn, "CertStore: " + core::loggableText(file.companionPath) +
                                                " is not the certificate of the key in " +
                                                core::loggableText(file.path));
        return;
    }
    core::logLine(core::LogLevel::Warn, "CertStore: no key in " + core::loggableText(file.path) +
                                            " belongs to its certificate " + certificateId());
}

std::uint32_t StoreKey::unlock() {
    if (key_) {
        return kStatusOk;
    }
    // A key the PIN opened that still cannot be read is not read again.
    if (failure_ != kStatusOk) {
        return failure_;
    }
    // No PIN makes a key of another kind readable: none is asked for it.
    if (const X509Ptr certificate = certificateFromDer(certificate_.der);
        certificate && !readableKind(certificate.get())) {
        return kNteNotSupported;
    }
    if (const std::optional<std::size_t> open = fileWithoutPin()) {
        current_ = *open;
        return readKey(*open, "");
    }
    if (!pin_.empty()) {
        return readAny(pin_);
    }
    if (pins_ == nullptr) {
        return kNteSilentContext;
    }
    const std::string keptRefused = "CertStore: " + core::loggableText(files_.front().path) +
                                    " did not open with the kept PIN of certificate " + certificateId() +
                                    "; it is forgotten and not presented again";
    return PinRounds::run(*pins_, certificateId(), keptRefused, [this](const std::string& pin, PinOrigin) {
        PinRounds::Try tried{readAny(pin), {}};
        if (tried.status == kStatusOk) {
            tried.keyFile = keyFile().path;
            keepPin(pin);
        }
        return tried;
    });
}

std::uint32_t StoreKey::privateKey(EVP_PKEY*& key) {
    key = nullptr;
    const std::uint32_t status = unlock();
    if (status == kStatusOk) {
        key = key_.get();
    }
    return status;
}

std::uint32_t StoreKey::signHash(std::span<const std::uint8_t> digestInfo, std::span<std::uint8_t> out,
                                 std::size_t& size) {
    size = 0;
    const X509Ptr cert = certificateFromDer(certificate_.der);
    EVP_PKEY* publicKey = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (publicKey == nullptr) {
        return kNteBadKeyset;
    }
    const std::size_t needed = static_cast<std::size_t>(EVP_PKEY_get_size(publicKey));
    if (out.empty()) {
        size = needed;
        return kStatusOk;
    }
    if (out.size() < needed) {
        return kNteBufferTooSmall;
    }
    if (const std::uint32_t status = unlock(); status != kStatusOk) {
        return status;
    }
    // No digest set: the input is padded (PKCS#1 type 1) and signed as given.
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    std::size_t written = out.size();
    const bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_sign(ctx.get(), out.data(), &written, digestInfo.data(), digestInfo.size()) == 1;
    if (!ok) {
        ERR_clear_error();
        return kNteFail;
    }
    size = written;
    return kStatusOk;
}

}  // namespace velk::platform
