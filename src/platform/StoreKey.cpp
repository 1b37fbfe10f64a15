/*
 * StoreKey holds one store certificate and, once unlocked, the private key read from its PKCS#12
 * bytes. setPin checks a PIN against the file and keeps it. unlock parses the bytes again on each
 * call that has no key yet. It takes a PIN from the kept one, then from ProviderPinCache, then
 * from a prompt, checks it, reads the key and checks that key against the companion certificate.
 * unlockedPin, privateKey and signHash all go through unlock, so each of them may prompt. Results
 * are status codes, and the kept PIN is wiped when the object is destroyed.
 */
#include "platform/StoreKey.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "platform/LegacyPkcs12Algorithms.h"
#include "platform/Pkcs12IterationCheck.h"
#include "platform/ProviderPinCache.h"
#include "platform/SecureWipe.h"

namespace velk::platform {

namespace {

// The status signHash returns when OpenSSL's signing fails at any step.
constexpr std::uint32_t kNteFail = 0x80090020;

// Gives nothing both for bytes that do not parse and for a file the iteration check refuses with
// no passwords, meaning only what is readable without one is checked.
Pkcs12Ptr parsePkcs12(const StoreCertificate& certificate) {
    // Older exports encrypt their certificates with RC2, which the key's
    // reading decrypts too.
    loadLegacyPkcs12Algorithms();
    const unsigned char* p = certificate.pkcs12.data();
    // d2i_PKCS12 advances p, which is why a copy of the data pointer is passed.
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(certificate.pkcs12.size())));
    // The store refuses such a file when it is read (with its WARN line); a
    // file changed since is not derived with either.
    if (p12 && Pkcs12IterationCheck::check(p12.get(), {})) {
        return nullptr;
    }
    return p12;
}

// The keys inside the file's encrypted parts show their counts only once the
// password opens those parts: checked before PKCS12_parse derives with them.
// An empty password opens the file as none or as the empty one.
bool keysWithinBound(PKCS12* p12, const char* password, const std::string& path) {
    static constexpr const char* kNoPassword[] = {nullptr, ""};
    const std::optional<Pkcs12Excess> excess =
        password == nullptr || *password == '\0'
            ? Pkcs12IterationCheck::check(p12, kNoPassword)
            : Pkcs12IterationCheck::check(p12, std::span<const char* const>(&password, 1));
    if (excess) {
        core::logLine(core::LogLevel::Warn, Pkcs12IterationCheck::refusal(core::loggableText(path), *excess));
        return false;
    }
    return true;
}

// Before deriving anything, the iteration counts are bounded for the password being used, so an
// oversized count is refused with its WARN line instead of being derived.
EvpPkeyPtr readKey(PKCS12* p12, const char* password, const std::string& path) {
    if (!keysWithinBound(p12, password, path)) {
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    // Null certificate and CA outputs, so only the key is taken from the file.
    const int ok = PKCS12_parse(p12, password, &key, nullptr, nullptr);
    // Clears the error queue so a failed parse leaves nothing behind for later OpenSSL calls.
    ERR_clear_error();
    // The key is taken into ownership before ok is tested, so a key handed back on a failed parse
    // is still freed.
    EvpPkeyPtr owned(key);
    return ok == 1 ? std::move(owned) : EvpPkeyPtr();
}

// Whether a PIN opens the file: its integrity MAC decides, and for a file
// without one the key's decryption.
bool pinOpens(PKCS12* p12, const std::string& pin, const std::string& path) {
    if (!PKCS12_mac_present(p12)) {
        return readKey(p12, pin.c_str(), path) != nullptr;
    }
    // An empty PIN is tried both as the empty string and as no password, because a MAC may have
    // been made with either.
    const bool ok = PKCS12_verify_mac(p12, pin.c_str(), static_cast<int>(pin.size())) == 1 ||
                    (pin.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1);
    ERR_clear_error();
    return ok;
}

// Two digits per byte, high nibble first: byte 0x3A gives "3A", and a 20-byte SHA-1 gives 40
// characters.
std::string hexUpper(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

}  // namespace

// status is set on both paths; a certificate without a key provider has no key to acquire.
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
      key_(std::move(other.key_)) {}

// The PIN bytes are overwritten before the string's memory is released.
StoreKey::~StoreKey() {
    secureWipe(pin_);
}

std::string StoreKey::certificateId() const {
    return hexUpper(certificate_.sha1);
}

std::uint32_t StoreKey::setPin(const std::string& pin) {
    // A file that is not PIN-protected takes any PIN and keeps none.
    if (!pinProtected_) {
        return kStatusOk;
    }
    Pkcs12Ptr p12 = parsePkcs12(certificate_);
    if (!p12) {
        return kNteBadKeyset;
    }
    if (!pinOpens(p12.get(), pin, certificate_.path)) {
        return kScardWWrongChv;
    }
    // The old PIN is wiped before it is replaced, and the new one is stored only after it opens
    // the file.
    secureWipe(pin_);
    pin_ = pin;
    ProviderPinCache::remember(certificateId(), pin);
    return kStatusOk;
}

std::uint32_t StoreKey::unlock() {
    // Once read, the key is reused without parsing again or prompting.
    if (key_) {
        return kStatusOk;
    }
    Pkcs12Ptr p12 = parsePkcs12(certificate_);
    if (!p12) {
        return kNteBadKeyset;
    }
    if (!pinProtected_) {
        // With the empty password, readKey bounds the counts for both no password and the empty
        // one.
        key_ = readKey(p12.get(), "", certificate_.path);
        if (!key_ || !keyMatchesCompanion()) {
            key_.reset();
            return kNteBadKeyset;
        }
        return kStatusOk;
    }

    const std::string id = certificateId();
    std::string pin = pin_;
    // The working copy is wiped on every return, including the early ones.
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
                // A cancelled or failed prompt passes its own status to the caller.
                return answer.status;
            }
            pin = answer.pin;
        }
    }
    if (!pinOpens(p12.get(), pin, certificate_.path)) {
        // A cached PIN the key no longer takes is never tried again.
        if (fromCache) {
            ProviderPinCache::forget(id);
        }
        return kScardWWrongChv;
    }
    // The MAC has accepted the PIN, but reading the key can still fail, for instance when a part
    // is damaged.
    key_ = readKey(p12.get(), pin.c_str(), certificate_.path);
    if (!key_ || !keyMatchesCompanion()) {
        key_.reset();
        return kNteBadKeyset;
    }
    ProviderPinCache::remember(id, pin);
    // The kept PIN is replaced only when it came from the cache or a prompt.
    if (pin_ != pin) {
        secureWipe(pin_);
        pin_ = pin;
    }
    return kStatusOk;
}

bool StoreKey::keyMatchesCompanion() const {
    // With no companion file, there is nothing to compare the key with.
    if (certificate_.companionPath.empty()) {
        return true;
    }
    const unsigned char* p = certificate_.der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certificate_.der.size())));
    // A certificate that does not parse counts as a mismatch, so the key is dropped.
    const bool matches = cert && X509_check_private_key(cert.get(), key_.get()) == 1;
    ERR_clear_error();
    if (!matches) {
        core::logLine(core::LogLevel::Warn,
                      "CertStore: " + core::escapeControlBytes(certificate_.companionPath) +
                          " is not the certificate of the key in " +
                          core::escapeControlBytes(certificate_.path));
    }
    return matches;
}

std::uint32_t StoreKey::unlockedPin(std::string& pin) {
    // The caller's string is wiped and emptied first, so it holds no PIN when unlock fails.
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
        // The pointer is borrowed: StoreKey still owns the key, and it stays valid only while this
        // object holds it.
        key = key_.get();
    }
    return status;
}

std::uint32_t StoreKey::signHash(std::span<const std::uint8_t> digestInfo, std::span<std::uint8_t> out,
                                 std::size_t& size) {
    size = 0;
    const unsigned char* p = certificate_.der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certificate_.der.size())));
    EVP_PKEY* publicKey = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (publicKey == nullptr) {
        return kNteBadKeyset;
    }
    const std::size_t needed = static_cast<std::size_t>(EVP_PKEY_get_size(publicKey));
    // A size query uses only the public key, so it never unlocks or prompts; a 2048-bit RSA key
    // gives 256 bytes.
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
    // In: the buffer's capacity. Out: the number of bytes EVP_PKEY_sign actually wrote.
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
