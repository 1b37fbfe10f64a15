/*
 * Lists certificates and signs through the personal certificate store, where a certificate's id is
 * the hex of its 20-byte SHA-1 thumbprint. Each operation opens the store anew and finds the
 * certificate by thumbprint. A signature then refuses a non-RSA key, acquires the store key with
 * the shared key-PIN memory and applies any explicit PIN. It signs either as a whole detached
 * message through the store's encoder, or, for the portal, through CmsBuilder with a raw signature
 * of each DigestInfo as its delegate. Failures of the key pass through failWith, which turns some
 * statuses into exceptions and logs the rest, leaving the signature empty.
 */
#include "infrastructure/signing/signers/SignerWin.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/CertificateText.h"
#include "infrastructure/signing/signers/CmsBuilder.h"
#include "infrastructure/signing/HexText.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pins/PinNeededException.h"
#include "infrastructure/signing/pins/PinStatus.h"
#include "infrastructure/signing/signers/SigningCancelledException.h"
#include "infrastructure/signing/signers/UnusableKeyException.h"
#include "platform/OpenSslPtr.h"
#include "platform/certstore/CertStore.h"
#include "platform/certstore/PinPrompt.h"
#include "platform/certstore/SignedMessageEncoder.h"
#include "platform/certstore/StoreKey.h"

namespace velk::signing {

namespace {

using core::LogLevel;
using core::logLine;
using platform::CertStore;
using platform::SignedMessageEncoder;
using platform::StoreCertificate;
using platform::StoreKey;

// Provider names that mean the key sits on a smart card or token.
constexpr const char* kHardwareProviderWords[] = {
    "SafeNet", "eToken", "Thales", "IDPrime", "Gemalto", "Microsoft Smart Card", "OpenSC", "PKCS#11",
};

// Eight upper-case hex digits with leading zeros, e.g. 0x1F gives "0000001F"; the 16-byte buffer
// holds the digits and terminator with room to spare.
std::string statusHex(std::uint32_t status) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08X", status);
    return buffer;
}

// What a status of the store's key means, for a log line.
std::string statusWords(std::uint32_t status) {
    // Known statuses get words; any other falls back to hex, e.g. 0x1F reads "status 0x0000001F".
    switch (status) {
        case platform::kNteBadKeyset:
            return "the store holds no key it can sign with for the certificate";
        case platform::kNteFail:
            return "the key failed to sign";
        case platform::kNteBufferTooSmall:
            return "the signature did not fit its buffer";
        case platform::kNteNotSupported:
            return "the key is of a kind this agent does not read";
        default:
            return "status 0x" + statusHex(status);
    }
}

// Case-insensitive substring match on both sides, so "pkcs#11" anywhere in a provider name in any
// case counts as hardware.
bool isHardwareProvider(const std::string& providerName) {
    const std::string lowered = core::asciiLower(providerName);
    for (const char* word : kHardwareProviderWords) {
        if (lowered.find(core::asciiLower(word)) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// signData and getCertificateDer open quietly with false; listing and the portal signature log the
// error code.
std::optional<CertStore> openStore(bool logFailure) {
    int error = 0;
    std::optional<CertStore> store = CertStore::openMy(error);
    if (!store && logFailure) {
        logLine(LogLevel::Error, "CertOpenSystemStoreW(MY) failed: " + std::to_string(error));
    }
    return store;
}

const StoreCertificate* findCertificateByThumbprint(const CertStore& store,
                                                    const std::string& certificateId) {
    const Bytes thumbprint = hexDecode(certificateId);
    // Only an id that decodes to exactly 20 bytes, the length of a SHA-1 thumbprint, is searched:
    // 40 hex digits pass, 38 do not and give nullptr.
    if (thumbprint.size() != 20) {
        return nullptr;
    }
    return store.findBySha1(thumbprint);
}

// Logs the reason in English, then throws UnusableKeyException with a message for the person;
// never returns.
[[noreturn]] void refuseKeyType(const std::string& type, const std::string& certificateId) {
    logLine(LogLevel::Error, "SignerWin: the key of certificate " + core::escapeControlBytes(certificateId) +
                                 " is " + type + ", not RSA: this agent signs with RSA keys only");
    throw UnusableKeyException("ключът на сертификата е " + type +
                               ", а не RSA: агентът подписва само с RSA ключове");
}

// Signatures here are RSA PKCS#1 v1.5 (the agency takes nothing else): a
// certificate with another kind of key is refused in words, before any PIN
// is asked for it.
void refuseUnlessRsa(const StoreCertificate& certificate, const std::string& certificateId) {
    // Only a certificate that reports a non-RSA key type is refused; an RSA key reports none and
    // passes.
    if (const std::optional<std::string> type = certificate.keyTypeUnlessRsa()) {
        refuseKeyType(*type, certificateId);
    }
}

// A key the store cannot sign with (its file's key is of a kind left out,
// or not the certificate's; the store's WARN line above said which) is told
// in words, as a key that is not RSA is: no PIN makes it sign. Any other
// failure is logged in words and leaves the signature empty.
void failWith(const StoreKey& key, const char* step, std::uint32_t status) {
    // throwForPinStatus sees every status first, before the key-type and keyset cases below.
    throwForPinStatus(status);
    const std::string id = key.certificate().id();
    // The refusal names the certificate's reported key type, or "not RSA" when it reports none, so
    // it reads like the earlier key-type check.
    if (status == platform::kNteNotSupported) {
        refuseKeyType(key.certificate().keyTypeUnlessRsa().value_or("not RSA"), id);
    }
    if (status == platform::kNteBadKeyset) {
        logLine(LogLevel::Error, "SignerWin: cannot sign with certificate " + id + ": its file " +
                                     core::loggableText(key.keyFile().path) +
                                     " holds no key this agent can sign with for it");
        throw UnusableKeyException("файлът на сертификата не съдържа ключ, с който агентът може да подписва");
    }
    // Any other status is only logged; the callers then return an empty signature.
    logLine(LogLevel::Error, std::string("SignerWin: ") + step + " with certificate " + id +
                                 " failed: " + statusWords(status));
}

// The shared key-PIN memory goes with the acquisition; on failure the status is logged in words
// and nullopt returned.
std::optional<StoreKey> acquirePrivateKey(const StoreCertificate& certificate) {
    std::uint32_t status = 0;
    std::optional<StoreKey> key = StoreKey::acquire(certificate, status, &CertificatePins::keyPins());
    if (!key) {
        logLine(LogLevel::Error,
                "SignerWin: no private key for certificate " + certificate.id() + ": " + statusWords(status));
    }
    return key;
}

// Any status other than OK is treated as a refused PIN. The log line follows the key's API: hex
// for NCrypt, decimal otherwise.
void applyPin(StoreKey& key, const std::string& pin) {
    const std::uint32_t status = key.setPin(pin);
    if (status == platform::kStatusOk) {
        return;
    }
    if (key.isNCrypt()) {
        logLine(LogLevel::Warn, "NCryptSetProperty(NCRYPT_PIN_PROPERTY) -> 0x" + statusHex(status));
    } else {
        logLine(LogLevel::Warn, "CryptSetProvParam(PP_SIGNATURE_PIN) -> " + std::to_string(status));
    }
    throw InvalidPinException();
}

Bytes signDetachedCms(StoreKey& key, const Bytes& data, bool pinGiven) {
    std::uint32_t flags = SignedMessageEncoder::kDetachedFlag;
    // A given PIN adds the CMS encapsulated-content flag to the detached one; without a PIN only
    // the detached flag is set.
    if (pinGiven) {
        flags |= SignedMessageEncoder::kCmsEncapsulatedContentFlag;
    }
    std::uint32_t status = 0;
    // failWith may throw; when it returns, the caller gets an empty signature.
    const auto encoder = SignedMessageEncoder::open(key, flags, status);
    if (!encoder) {
        failWith(key, "opening the signed message", status);
        return {};
    }
    status = encoder->update(data);
    if (status != platform::kStatusOk) {
        failWith(key, "signing", status);
        return {};
    }
    // encoded() is read only after update has taken all of data without error.
    return encoder->encoded();
}

// The delegate CmsBuilder calls with a ready DigestInfo. Only NCrypt keys are served; any other
// key logs and hands back an empty signature.
Bytes ncryptRawSign(StoreKey& key, const Bytes& digestInfo) {
    if (!key.isNCrypt()) {
        logLine(LogLevel::Error,
                "signDataForPortal: legacy CAPI raw-sign is not implemented; this cert must use CNG/NCrypt.");
        return {};
    }
    std::size_t size = 0;
    // Two calls: the first, with an empty buffer, only reports the size; the second signs into a
    // buffer of that size.
    std::uint32_t status = key.signHash(digestInfo, {}, size);
    if (status != platform::kStatusOk) {
        failWith(key, "sizing the signature", status);
        return {};
    }
    Bytes signature(size);
    status = key.signHash(digestInfo, signature, size);
    if (status != platform::kStatusOk) {
        failWith(key, "signing", status);
        return {};
    }
    // Trimmed to the length actually written, in case it is shorter than the size first reported.
    signature.resize(size);
    return signature;
}

// Of the files that hold the entry's key, the one that took its PIN in this
// process, else the one tried first.
const std::string& servingFile(const StoreCertificate& entry) {
    // took is empty when no file took the PIN in this process, and the !took.empty() test keeps an
    // empty path from matching. If the file that took the PIN is not among sameKeyFiles,
    // entry.path is used.
    const std::string took = CertificatePins::keyFileOf(entry.id());
    for (const platform::StoreKeyFile& file : entry.sameKeyFiles) {
        if (!took.empty() && file.path == took) {
            return file.path;
        }
    }
    return entry.path;
}

std::optional<CertificateInfo> describe(const StoreCertificate& entry) {
    // A certificate without a key provider has no private key and is left out of listings.
    if (!entry.keyProvider) {
        return std::nullopt;  // no private key in the store
    }
    CertificateInfo info;
    // The thumbprint in hex is the form findCertificateByThumbprint decodes, so a listed id can be
    // handed back for signing.
    info.id = hexEncode(Bytes(entry.sha1.begin(), entry.sha1.end()));
    if (const platform::X509Ptr cert = platform::certificateFromDer(entry.der)) {
        fillNamesAndValidity(cert.get(), info);
        info.serial = serialEncodedHex(cert.get());
        info.keyTypeUnlessRsa = keyTypeUnlessRsa(cert.get());
    }
    info.provider = entry.keyProvider->providerName;
    info.pinProtected = entry.keyProvider->pinProtected;
    // One file in sameKeyFiles whose key needs no PIN makes the whole certificate count as not
    // PIN-protected, even when the main provider is.
    for (const platform::StoreKeyFile& file : entry.sameKeyFiles) {
        if (file.keyProvider && !file.keyProvider->pinProtected) {
            info.pinProtected = false;
        }
    }
    // Hardware is judged from the provider name alone.
    info.hardware = !info.provider.empty() && isHardwareProvider(info.provider);
    // Only the file name of the serving file is shown, made valid UTF-8.
    info.storeFile = core::toValidUtf8(std::filesystem::path(servingFile(entry)).filename().string());
    return info;
}

}  // namespace

// Store order, with key-less entries dropped; a store that will not open gives an empty list and a
// logged error.
std::vector<CertificateInfo> SignerWin::listCertificates() {
    std::vector<CertificateInfo> list;
    const std::optional<CertStore> store = openStore(true);
    if (!store) {
        return list;
    }
    for (const StoreCertificate& entry : store->certificates()) {
        if (auto info = describe(entry)) {
            list.push_back(std::move(*info));
        }
    }
    return list;
}

Bytes SignerWin::signData(const Bytes& data, const std::string& certificateId, const std::string& pin) {
    const std::optional<CertStore> store = openStore(false);
    if (!store) {
        return {};
    }
    const StoreCertificate* certificate = findCertificateByThumbprint(*store, certificateId);
    if (certificate == nullptr) {
        logLine(LogLevel::Error, "Certificate not found: " + core::escapeControlBytes(certificateId));
        return {};
    }
    // Checked before the key is acquired and before any PIN is applied, so a non-RSA certificate
    // throws without touching its key.
    refuseUnlessRsa(*certificate, certificateId);
    std::optional<StoreKey> key = acquirePrivateKey(*certificate);
    if (!key) {
        return {};
    }
    if (!pin.empty()) {
        applyPin(*key, pin);
    }
    // The same pin.empty() test picks both whether a PIN was applied and the encoder's flags.
    return signDetachedCms(*key, data, !pin.empty());
}

Bytes SignerWin::signDataForPortal(const Bytes& data, const std::string& certificateId,
                                   const std::string& pin) {
    // Unlike signData, a failure to open the store is logged here.
    const std::optional<CertStore> store = openStore(true);
    if (!store) {
        return {};
    }
    const StoreCertificate* certificate = findCertificateByThumbprint(*store, certificateId);
    if (certificate == nullptr) {
        logLine(LogLevel::Error, "Certificate not found: " + core::escapeControlBytes(certificateId));
        return {};
    }
    refuseUnlessRsa(*certificate, certificateId);
    std::optional<StoreKey> key = acquirePrivateKey(*certificate);
    if (!key) {
        return {};
    }
    if (!pin.empty()) {
        applyPin(*key, pin);
    }
    // The lambda captures keyRef by reference; key is a local of this method, so it outlives the
    // build call that uses it.
    const Bytes certDer = certificate->der;
    StoreKey& keyRef = *key;
    // CmsBuilder builds the structure, not the store's encoder, so ncryptRawSign supplies only the
    // RSA signature of each DigestInfo.
    return CmsBuilder::build(
        data, certDer, [&keyRef](const Bytes& digestInfo) { return ncryptRawSign(keyRef, digestInfo); },
        true);
}

// Signs a single byte ('*') and discards the result: success is a non-empty signature, so a store
// failure that is only logged reads as false.
bool SignerWin::warmUp(const std::string& certificateId, const std::string& pin) {
    try {
        // Through the interface, so a subclass's signData is the one used.
        return !this->signData(Bytes{'*'}, certificateId, pin).empty();
    } catch (const InvalidPinException&) {
        // A refused PIN becomes false rather than an exception.
        return false;
    } catch (const SigningCancelledException&) {
        // Cancellation and a needed PIN pass to the caller unchanged.
        throw;
    } catch (const PinNeededException&) {
        throw;
    } catch (const std::exception& e) {
        // Any other standard exception is logged with its message and counts as failure.
        logLine(LogLevel::Warn, std::string("warmUp failed: ") + e.what());
        return false;
    }
}

// No key is needed: the DER comes straight from the store entry. A closed store or an unknown id
// gives empty bytes, with nothing logged.
Bytes SignerWin::getCertificateDer(const std::string& certificateId) {
    const std::optional<CertStore> store = openStore(false);
    if (!store) {
        return {};
    }
    const StoreCertificate* certificate = findCertificateByThumbprint(*store, certificateId);
    return certificate != nullptr ? certificate->der : Bytes();
}

}  // namespace velk::signing
