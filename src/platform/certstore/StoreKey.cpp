#include "platform/certstore/StoreKey.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "platform/SecureWipe.h"
#include "platform/certstore/CompanionCertificate.h"
#include "platform/certstore/IssuerChain.h"
#include "platform/certstore/LegacyPkcs12Algorithms.h"
#include "platform/certstore/Pkcs12IterationCheck.h"
#include "platform/certstore/Pkcs12Reader.h"
#include "platform/certstore/Pkcs8KeyCheck.h"
#include "platform/certstore/ProviderPinCache.h"

namespace velk::platform {

namespace {

Pkcs12Ptr parsePkcs12(const StoreCertificate& certificate) {
    // Older exports encrypt their certificates with RC2, which the key's
    // reading decrypts too.
    loadLegacyPkcs12Algorithms();
    if (!certificate.pkcs12) {
        return nullptr;
    }
    const unsigned char* p = certificate.pkcs12->data();
    return Pkcs12Ptr(d2i_PKCS12(nullptr, &p, static_cast<long>(certificate.pkcs12->size())));
}

}  // namespace

std::optional<StoreKey> StoreKey::acquire(const StoreCertificate& certificate, std::uint32_t& status) {
    if (!certificate.keyProvider) {
        status = kNteBadKeyset;
        return std::nullopt;
    }
    status = kStatusOk;
    return StoreKey(certificate, *certificate.keyProvider);
}

StoreKey::StoreKey(const StoreCertificate& certificate, KeyProviderInfo provider)
    : certificate_(certificate), keyApi_(provider.keyApi), pinProtected_(provider.pinProtected) {}

StoreKey::StoreKey(StoreKey&& other) noexcept
    : certificate_(std::move(other.certificate_)),
      keyApi_(other.keyApi_),
      pinProtected_(other.pinProtected_),
      pin_(std::move(other.pin_)),
      key_(std::move(other.key_)),
      chain_(std::move(other.chain_)),
      failure_(other.failure_) {}

StoreKey::~StoreKey() {
    secureWipe(pin_);
}

std::string StoreKey::certificateId() const {
    return certificate_.id();
}

std::uint32_t StoreKey::setPin(const std::string& pin) {
    if (!pinProtected_) {
        return kStatusOk;
    }
    // The key is read with the PIN at once: a wrong one is told now, and the
    // signing that follows derives nothing again. A key that cannot be read
    // for another reason fails when it is used.
    const std::uint32_t status = readKey(pin);
    if (status == kScardWWrongChv) {
        return status;
    }
    failure_ = status;
    if (pin_ != pin) {
        secureWipe(pin_);
        pin_ = pin;
    }
    if (status == kStatusOk) {
        ProviderPinCache::remember(certificateId(), pin);
    }
    return kStatusOk;
}

std::uint32_t StoreKey::readKey(const std::string& pin) {
    key_.reset();
    Pkcs12Ptr p12 = parsePkcs12(certificate_);
    if (!p12) {
        return kNteBadKeyset;
    }
    // An empty PIN opens the file as no password or as the empty one.
    const char* const withPin[] = {pin.c_str()};
    const Pkcs12Contents contents = pin.empty() ? Pkcs12Reader::read(p12.get(), Pkcs12Reader::kWithoutPin)
                                                : Pkcs12Reader::read(p12.get(), withPin);
    switch (contents.outcome) {
        case Pkcs12Contents::Outcome::Opened:
            break;
        case Pkcs12Contents::Outcome::Locked:
            // Its MAC refused the PIN, or (a file without one) its first
            // encrypted part or key did not open with it.
            return pinProtected_ ? kScardWWrongChv : kNteBadKeyset;
        case Pkcs12Contents::Outcome::Refused:
            // The store refuses such a file when it is read (with its WARN
            // line); a file changed since is not derived with either.
            core::logLine(core::LogLevel::Warn, Pkcs12IterationCheck::refusal(
                                                    core::loggableText(certificate_.path), *contents.excess));
            return kNteBadKeyset;
        case Pkcs12Contents::Outcome::GivenUp:
        case Pkcs12Contents::Outcome::Malformed:
            return kNteBadKeyset;
    }
    const X509Ptr certificate = certificateFromDer(certificate_.der);
    EVP_PKEY* key = certificate ? contents.keyOf(certificate.get()) : nullptr;
    if (key == nullptr) {
        // Its key may be one left out for its kind, which the listing could
        // not see behind the PIN.
        if (!contents.leftOutKinds.empty()) {
            core::logLine(core::LogLevel::Warn, Pkcs8KeyCheck::leftOut(core::loggableText(certificate_.path),
                                                                       contents.leftOutKinds));
        }
        tellKeyMissing();
        return kNteBadKeyset;
    }
    EVP_PKEY_up_ref(key);
    key_.reset(key);
    chain_ = chainOf(certificate.get(), contents);
    return kStatusOk;
}

std::vector<X509Ptr> StoreKey::chainOf(X509* certificate, const Pkcs12Contents& contents) const {
    // The companion may hold the CAs the file lacks; whatever else either
    // holds (other keys' certificates, unrelated CAs) is never sent.
    const CompanionCertificate companion = CompanionCertificate::find(certificate_.path);
    std::vector<X509*> candidates;
    for (const Pkcs12Contents::Certificate& held : contents.certificates) {
        candidates.push_back(held.certificate.get());
    }
    for (const X509Ptr& held : companion.certificates) {
        candidates.push_back(held.get());
    }
    return IssuerChain::of(certificate, candidates);
}

void StoreKey::tellKeyMissing() const {
    if (!certificate_.companionPath.empty()) {
        core::logLine(core::LogLevel::Warn,
                      "CertStore: " + core::escapeControlBytes(certificate_.companionPath) +
                          " is not the certificate of the key in " +
                          core::escapeControlBytes(certificate_.path));
        return;
    }
    core::logLine(core::LogLevel::Warn, "CertStore: no key in " +
                                            core::escapeControlBytes(certificate_.path) +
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
    if (!pinProtected_) {
        return readKey("");
    }
    const std::string id = certificateId();
    std::string pin = pin_;
    ScopedWipe wipePin(pin);
    bool fromCache = false;
    if (pin.empty()) {
        if (auto cached = ProviderPinCache::lookup(id)) {
            pin = std::move(*cached);
            fromCache = true;
        } else {
            PinAnswer answer = ProviderPinCache::prompt(PinRequest{id});
            ScopedWipe wipeAnswer(answer.pin);
            if (answer.status != kStatusOk) {
                return answer.status;
            }
            pin = answer.pin;
        }
    }
    const std::uint32_t status = readKey(pin);
    if (status != kStatusOk) {
        // A cached PIN the key no longer takes is never tried again.
        if (fromCache && status == kScardWWrongChv) {
            ProviderPinCache::forget(id);
        }
        return status;
    }
    ProviderPinCache::remember(id, pin);
    if (pin_ != pin) {
        secureWipe(pin_);
        pin_ = pin;
    }
    return kStatusOk;
}

std::uint32_t StoreKey::unlockedPin(std::string& pin) {
    secureWipe(pin);
    pin.clear();
    const std::uint32_t status = unlock();
    if (status == kStatusOk) {
        pin = pin_;
    }
    return status;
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
