#include "platform/StoreFileJudge.h"

#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "common/JsonUtils.h"
#include "common/Logger.h"
#include "common/TextUtils.h"
#include "platform/CompanionCertificate.h"
#include "platform/OpenSslPtr.h"
#include "platform/Pkcs12IterationCheck.h"
#include "platform/QuitRequest.h"

namespace velk::platform {

namespace {

using core::LogLevel;
using core::logLine;

void warn(const std::string& line) {
    logLine(LogLevel::Warn, line);
}

// A file name from the folder, fit for a log line.
std::string shown(const std::filesystem::path& path) {
    return core::loggableText(path.string());
}

// Only a regular file is read, never waiting on a FIFO, and within the bound.
bool readable(WholeFileStatus status, const std::filesystem::path& path) {
    switch (status) {
        case WholeFileStatus::Read:
            return true;
        case WholeFileStatus::TooLarge:
            warn("CertStore: larger than 4 MiB, not read: " + shown(path));
            return false;
        case WholeFileStatus::Unreadable:
            break;
    }
    warn("CertStore: cannot read " + shown(path));
    return false;
}

bool readStoreFile(const std::filesystem::path& path, std::string& out) {
    return readable(readWholeRegularFile(path, out, StoreFileJudge::kMaxFileBytes), path);
}

std::string localKeyId(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (attr == nullptr || attr->type != V_ASN1_OCTET_STRING) {
        return {};
    }
    const ASN1_OCTET_STRING* id = attr->value.octet_string;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                       static_cast<std::size_t>(ASN1_STRING_length(id)));
}

// What a PKCS#12 file shows without its PIN: its certificates and whether it
// holds a key.
struct Pkcs12Contents {
    std::vector<std::pair<std::string, X509Ptr>> certificates;  // local key id, certificate
    std::vector<std::string> keyIds;
    bool hasKey = false;
};

void collectBags(const STACK_OF(PKCS12_SAFEBAG) * bags, Pkcs12Contents& contents) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_certBag:
                if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
                    if (X509* cert = PKCS12_SAFEBAG_get1_cert(bag)) {
                        contents.certificates.emplace_back(localKeyId(bag), X509Ptr(cert));
                    }
                }
                break;
            case NID_keyBag:
            case NID_pkcs8ShroudedKeyBag:
                contents.hasKey = true;
                contents.keyIds.push_back(localKeyId(bag));
                break;
            default:
                break;
        }
    }
}

// The bags of a file's parts in clear, as a PIN-protected file shows them.
std::vector<SafeBagsPtr> partsInClear(const STACK_OF(PKCS7) * parts) {
    std::vector<SafeBagsPtr> out;
    for (int i = 0; i < sk_PKCS7_num(parts); ++i) {
        PKCS7* part = sk_PKCS7_value(parts, i);
        if (PKCS7_type_is_data(part)) {
            if (SafeBagsPtr bags{PKCS12_unpack_p7data(part)}) {
                out.push_back(std::move(bags));
            }
        }
    }
    return out;
}

enum class Opening { Opened, Failed, Refused, GivenUp };

// Every part's bags, the encrypted parts opened with password, as
// PKCS12_parse opens them (Failed as soon as one does not). The keys each
// encrypted part shows are counted before any of them is derived.
Opening openParts(const STACK_OF(PKCS7) * parts, const char* password, Pkcs12IterationCheck& check,
                  std::vector<SafeBagsPtr>& out) {
    out.clear();
    for (int i = 0; i < sk_PKCS7_num(parts); ++i) {
        PKCS7* part = sk_PKCS7_value(parts, i);
        SafeBagsPtr bags;
        if (PKCS7_type_is_data(part)) {
            bags.reset(PKCS12_unpack_p7data(part));
        } else if (PKCS7_type_is_encrypted(part)) {
            if (QuitRequest::raised()) {
                return Opening::GivenUp;
            }
            bags.reset(PKCS12_unpack_p7encdata(part, password, -1));
            check.addOpenedPart(static_cast<std::size_t>(i), bags.get());
            if (check.excess()) {
                return Opening::Refused;
            }
        } else {
            continue;  // PKCS12_parse passes over any other kind
        }
        if (!bags) {
            return Opening::Failed;
        }
        out.push_back(std::move(bags));
    }
    return Opening::Opened;
}

// Whether the opened parts read as PKCS12_parse reads them: every X.509
// certificate decodes, and so does the first key, decrypted with password
// when it is shrouded (one derivation). Nested lists in file order.
bool keyAndCertificatesRead(const std::vector<SafeBagsPtr>& parts, const char* password) {
    bool keySeen = false;
    for (const SafeBagsPtr& part : parts) {
        std::vector<std::pair<const STACK_OF(PKCS12_SAFEBAG)*, int>> pending{{part.get(), 0}};
        while (!pending.empty()) {
            const STACK_OF(PKCS12_SAFEBAG)* bags = pending.back().first;
            const int index = pending.back().second++;
            if (index >= sk_PKCS12_SAFEBAG_num(bags)) {
                pending.pop_back();
                continue;
            }
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, index);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
                case NID_keyBag:
                    if (!keySeen) {
                        keySeen = true;
                        if (!EvpPkeyPtr(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)))) {
                            return false;
                        }
                    }
                    break;
                case NID_pkcs8ShroudedKeyBag:
                    if (!keySeen) {
                        keySeen = true;
                        PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, password, -1);
                        const EvpPkeyPtr key(info == nullptr ? nullptr : EVP_PKCS82PKEY(info));
                        PKCS8_PRIV_KEY_INFO_free(info);
                        if (!key) {
                            return false;
                        }
                    }
                    break;
                case NID_certBag:
                    if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate &&
                        !X509Ptr(PKCS12_SAFEBAG_get1_cert(bag))) {
                        return false;
                    }
                    break;
                case NID_safeContentsBag:
                    if (const STACK_OF(PKCS12_SAFEBAG)* nested = PKCS12_SAFEBAG_get0_safes(bag)) {
                        pending.emplace_back(nested, 0);
                    }
                    break;
                default:
                    break;
            }
        }
    }
    return true;
}

// The password "without a password" a file opens with, as PKCS12_parse
// opens it (the key is read so later): files made so use either no password
// or the empty one, and a MAC tells which (one derivation each); a file
// without a MAC is read with no password. None when its MAC takes neither, as
// a file behind a PIN. Nothing when the process is ending.
std::optional<std::vector<const char*>> passwordsToTry(PKCS12* p12) {
    if (!PKCS12_mac_present(p12)) {
        return std::vector<const char*>{nullptr};
    }
    for (const char* password : {static_cast<const char*>(nullptr), ""}) {
        if (QuitRequest::raised()) {
            return std::nullopt;
        }
        if (PKCS12_verify_mac(p12, password, 0) == 1) {
            return std::vector<const char*>{password};
        }
    }
    return std::vector<const char*>{};
}

enum class Unlocking { Opened, NeedsPin, Refused, GivenUp };

// Opens the file as it opens without a PIN: its MAC, its parts and its key,
// with no or the empty password, each derivation once for each password
// tried. shownBags: the bags of every part when it opens, else of its parts
// in clear. A file that does not open is PIN-protected, whatever its sidecar
// says.
Unlocking openWithoutPin(PKCS12* p12, Pkcs12IterationCheck& check, std::vector<SafeBagsPtr>& shownBags) {
    shownBags.clear();
    const AuthSafesPtr parts(PKCS12_unpack_authsafes(p12));
    if (!parts) {
        return Unlocking::NeedsPin;
    }
    const std::optional<std::vector<const char*>> passwords = passwordsToTry(p12);
    if (!passwords) {
        return Unlocking::GivenUp;
    }
    for (const char* password : *passwords) {
        switch (openParts(parts.get(), password, check, shownBags)) {
            case Opening::Refused:
                return Unlocking::Refused;
            case Opening::GivenUp:
                return Unlocking::GivenUp;
            case Opening::Failed:
                continue;
            case Opening::Opened:
                break;
        }
        if (QuitRequest::raised()) {
            return Unlocking::GivenUp;
        }
        if (keyAndCertificatesRead(shownBags, password)) {
            return Unlocking::Opened;
        }
    }
    shownBags = partsInClear(parts.get());
    return Unlocking::NeedsPin;
}

// The certificate that belongs to the key (same local key id), else the first.
X509* entityCertificate(const Pkcs12Contents& contents) {
    for (const auto& keyId : contents.keyIds) {
        if (keyId.empty()) {
            continue;
        }
        for (const auto& [certKeyId, cert] : contents.certificates) {
            if (certKeyId == keyId) {
                return cert.get();
            }
        }
    }
    return contents.certificates.empty() ? nullptr : contents.certificates.front().second.get();
}

KeyProviderInfo readSidecar(const std::filesystem::path& p12Path) {
    KeyProviderInfo info{CertStore::kSoftwareProvider, KeyApi::NCrypt, false};
    std::filesystem::path sidecar = p12Path;
    sidecar.replace_extension(".json");
    std::error_code ec;
    std::string text;
    if (!std::filesystem::exists(sidecar, ec) || !readStoreFile(sidecar, text)) {
        return info;
    }
    try {
        const nlohmann::json doc = core::parseExternalJson(text);
        info.providerName = doc.value("provider", info.providerName);
        info.keyApi = doc.value("keyApi", std::string("ncrypt")) == "capi" ? KeyApi::Capi : KeyApi::NCrypt;
        info.pinProtected = doc.value("pinProtected", false);
    } catch (const nlohmann::json::exception& e) {
        logLine(LogLevel::Warn, "CertStore: ignoring malformed " +
                                    core::escapeControlBytes(sidecar.string()) + ": " +
                                    core::escapeControlBytes(e.what()));
        return KeyProviderInfo{CertStore::kSoftwareProvider, KeyApi::NCrypt, false};
    }
    return info;
}

// Whether the file's encrypted certificates use the 40-bit RC2 of older
// exports, which openssl reads only when told -legacy.
bool hasLegacyCertificates(PKCS12* p12) {
    AuthSafesPtr safes(PKCS12_unpack_authsafes(p12));
    for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        if (PKCS7_type_is_encrypted(p7) && p7->d.encrypted != nullptr &&
            p7->d.encrypted->enc_data != nullptr && p7->d.encrypted->enc_data->algorithm != nullptr &&
            OBJ_obj2nid(p7->d.encrypted->enc_data->algorithm->algorithm) == NID_pbe_WithSHA1And40BitRC2_CBC) {
            return true;
        }
    }
    ERR_clear_error();
    return false;
}

// The certificate of a PIN-protected file whose own certificates are
// encrypted: its companion file, else nothing (with the WARN line that says
// how to make one). An empty or unreadable companion, as a failed export
// leaves behind, is no companion.
X509Ptr companionOf(const std::filesystem::path& path, PKCS12* p12, std::string& companionPath) {
    CompanionCertificate companion = CompanionCertificate::find(path);
    if (companion.path.empty()) {
        const std::string wanted =
            shown(companion.unusablePath.empty() ? CompanionCertificate::preferredPath(path)
                                                 : companion.unusablePath);
        const std::string legacy = hasLegacyCertificates(p12) ? " -legacy" : "";
        warn("CertStore: the certificates in " + shown(path) +
             " are encrypted with its PIN and cannot be listed without it; put its certificate beside "
             "it as " +
             wanted + " (PEM or DER, also .cer or .pem), e.g. openssl pkcs12" + legacy + " -in " +
             shown(path) + " -clcerts -nokeys -out " + wanted);
        return {};
    }
    if (!companion.certificate) {
        warn("CertStore: not a certificate: " + shown(companion.path));
        return {};
    }
    companionPath = companion.path;
    return std::move(companion.certificate);
}

}  // namespace

std::optional<StoreFileVerdict> StoreFileJudge::judge(const std::filesystem::path& path,
                                                      WholeFileStatus status, std::string bytes) {
    // Whatever a file made OpenSSL complain of stays with it, on every way out.
    struct ClearedErrors {
        ~ClearedErrors() { ERR_clear_error(); }
    } clearedErrors;
    if (!readable(status, path)) {
        return StoreFileVerdict();
    }
    StoreCertificate entry;
    entry.path = path.string();
    entry.pkcs12.assign(bytes.begin(), bytes.end());
    const unsigned char* p = entry.pkcs12.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(entry.pkcs12.size())));
    if (!p12) {
        warn("CertStore: not a PKCS#12 file: " + core::escapeControlBytes(entry.path));
        return StoreFileVerdict();
    }
    // Before anything derives: a file that asks for more work than exports
    // do is not read at all. Each count may be derived with no and with the
    // empty password.
    Pkcs12IterationCheck check(p12.get(), 2);
    if (check.excess()) {
        warn(Pkcs12IterationCheck::refusal(shown(path), *check.excess()));
        return StoreFileVerdict();
    }
    std::vector<SafeBagsPtr> shownBags;
    const Unlocking unlocking = openWithoutPin(p12.get(), check, shownBags);
    switch (unlocking) {
        case Unlocking::Refused:
            warn(Pkcs12IterationCheck::refusal(shown(path), *check.excess()));
            return StoreFileVerdict();
        case Unlocking::GivenUp:
            return std::nullopt;
        case Unlocking::Opened:
        case Unlocking::NeedsPin:
            break;
    }
    const bool needsPin = unlocking == Unlocking::NeedsPin;
    Pkcs12Contents contents;
    for (const SafeBagsPtr& bags : shownBags) {
        collectBags(bags.get(), contents);
    }

    KeyProviderInfo provider = readSidecar(path);
    provider.pinProtected = provider.pinProtected || needsPin;
    X509* cert = entityCertificate(contents);
    X509Ptr companion;
    if (cert == nullptr && needsPin && contents.hasKey) {
        companion = companionOf(path, p12.get(), entry.companionPath);
        if (!companion) {
            return StoreFileVerdict();
        }
        cert = companion.get();
    }
    if (cert == nullptr) {
        warn("CertStore: no readable certificate in " + core::escapeControlBytes(entry.path));
        return StoreFileVerdict();
    }
    const int len = i2d_X509(cert, nullptr);
    if (len <= 0) {
        return StoreFileVerdict();
    }
    entry.der.resize(static_cast<std::size_t>(len));
    unsigned char* out = entry.der.data();
    i2d_X509(cert, &out);
    SHA1(entry.der.data(), entry.der.size(), entry.sha1.data());
    if (contents.hasKey) {
        entry.keyProvider = provider;
    }
    return StoreFileVerdict(std::move(entry));
}

}  // namespace velk::platform
