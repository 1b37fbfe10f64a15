#include "platform/certstore/StoreFileJudge.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "common/JsonUtils.h"
#include "common/Logger.h"
#include "common/TextUtils.h"
#include "platform/OpenSslPtr.h"
#include "platform/QuitRequest.h"
#include "platform/certstore/BrokenStoreFile.h"
#include "platform/certstore/CompanionCertificate.h"
#include "platform/certstore/LocalKeyIds.h"
#include "platform/certstore/Pkcs12IterationCheck.h"
#include "platform/certstore/Pkcs12Reader.h"
#include "platform/certstore/Pkcs8KeyCheck.h"
#include "platform/certstore/StoreFileNames.h"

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

KeyProviderInfo readSidecar(const std::filesystem::path& p12Path) {
    KeyProviderInfo info{KeyProviderInfo::kSoftwareProvider, KeyApi::NCrypt, false};
    const std::optional<std::filesystem::path> found = StoreFileNames::existing(p12Path, ".json");
    std::string text;
    if (!found || !readStoreFile(*found, text)) {
        return info;
    }
    const std::filesystem::path& sidecar = *found;
    try {
        const nlohmann::json doc = core::parseExternalJson(text);
        info.providerName = doc.value("provider", info.providerName);
        info.keyApi = doc.value("keyApi", std::string("ncrypt")) == "capi" ? KeyApi::Capi : KeyApi::NCrypt;
        info.pinProtected = doc.value("pinProtected", false);
    } catch (const nlohmann::json::exception& e) {
        logLine(LogLevel::Warn, "CertStore: ignoring malformed " +
                                    core::escapeControlBytes(sidecar.string()) + ": " +
                                    core::escapeControlBytes(e.what()));
        return KeyProviderInfo{KeyProviderInfo::kSoftwareProvider, KeyApi::NCrypt, false};
    }
    return info;
}

bool isCa(X509* certificate) {
    const bool ca = X509_check_ca(certificate) != 0;
    ERR_clear_error();
    return ca;
}

// The entries of one file as they are found.
class Listing {
public:
    Listing(const std::filesystem::path& path, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
            KeyProviderInfo provider)
        : path_(path), bytes_(std::move(bytes)), provider_(std::move(provider)) {}

    // A certificate listed once, with the key provider when the store holds
    // its key.
    void add(X509* certificate, bool withKey, const std::string& companionPath = {},
             bool companionNamedOtherwise = false) {
        StoreCertificate entry;
        entry.path = path_.string();
        const int len = i2d_X509(certificate, nullptr);
        if (len <= 0) {
            return;
        }
        entry.der.resize(static_cast<std::size_t>(len));
        unsigned char* out = entry.der.data();
        i2d_X509(certificate, &out);
        SHA1(entry.der.data(), entry.der.size(), entry.sha1.data());
        for (const StoreCertificate& listed : entries_) {
            if (listed.sha1 == entry.sha1) {
                return;
            }
        }
        entry.pkcs12 = bytes_;
        entry.companionPath = companionPath;
        entry.companionNamedOtherwise = companionNamedOtherwise;
        if (withKey) {
            entry.keyProvider = provider_;
            tellIfNotRsa(entry);
        }
        entries_.push_back(std::move(entry));
    }

    bool empty() const { return entries_.empty(); }
    StoreFileVerdict take() { return std::move(entries_); }

private:
    // Listed all the same, so the person finds the certificate they know,
    // and is told why it cannot sign wherever they use it.
    void tellIfNotRsa(const StoreCertificate& entry) const {
        if (const std::optional<std::string> type = entry.keyTypeUnlessRsa()) {
            warn("CertStore: the key of certificate " + entry.id() + " in " + shown(path_) + " is " + *type +
                 ", not RSA: this agent signs with RSA keys only, so it cannot sign with it");
        }
    }

    const std::filesystem::path& path_;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    KeyProviderInfo provider_;
    StoreFileVerdict entries_;
};

// The keys of a file that found no certificate of their own in it.
struct UnpairedKeys {
    std::vector<EVP_PKEY*> opened;
    // The local key ids of the keys behind the PIN, empty for a key that
    // names none.
    std::vector<std::string> lockedIds;

    int locked() const { return static_cast<int>(lockedIds.size()); }
    bool empty() const { return opened.empty() && lockedIds.empty(); }
};

// Whether certificate issued another of known: a CA of a chain there.
bool issuesAnother(X509* certificate, const std::vector<X509*>& known) {
    const bool issues = std::any_of(known.begin(), known.end(), [&](X509* other) {
        return X509_cmp(other, certificate) != 0 && X509_check_issued(certificate, other) == X509_V_OK;
    });
    ERR_clear_error();
    return issues;
}

// Of candidates, those to pair with keys behind the PIN that no local key id
// pairs (each is checked against its key once the PIN opens it): the
// certificates that are no CA's (all of them when everyLeaf, else as many
// as there are keys), then, while keys remain, CA certificates that issued
// none of known. The last are an entry's own: `openssl req -x509` makes a
// self-signed certificate with CA:TRUE, and a keystore may hold one beside
// other keys. A CA that issued another certificate there is a chain's.
std::vector<X509*> forLockedKeys(const std::vector<X509*>& candidates, int keys, bool everyLeaf,
                                 const std::vector<X509*>& known) {
    const auto wanted = static_cast<std::size_t>(std::max(keys, 0));
    std::vector<X509*> chosen;
    std::vector<X509*> selfIssued;
    for (X509* certificate : candidates) {
        if (!isCa(certificate)) {
            if (everyLeaf || chosen.size() < wanted) {
                chosen.push_back(certificate);
            }
        } else {
            selfIssued.push_back(certificate);
        }
    }
    for (X509* certificate : selfIssued) {
        if (chosen.size() >= wanted) {
            break;
        }
        if (!issuesAnother(certificate, known)) {
            chosen.push_back(certificate);
        }
    }
    return chosen;
}

std::vector<X509*> certificatesOf(const Pkcs12Contents& contents) {
    std::vector<X509*> out;
    for (const Pkcs12Contents::Certificate& certificate : contents.certificates) {
        out.push_back(certificate.certificate.get());
    }
    return out;
}

// Every key with its certificate: an opened key by its public key, a key
// behind the PIN by its local key id, else by a certificate left
// (forLockedKeys). The keys left without one.
UnpairedKeys pairKeys(const Pkcs12Contents& contents, Listing& listing) {
    UnpairedKeys unpaired;
    for (const Pkcs12Contents::Key& key : contents.keys) {
        if (X509* certificate = contents.certificateOf(key.key.get())) {
            listing.add(certificate, true);
        } else {
            unpaired.opened.push_back(key.key.get());
        }
    }
    std::vector<bool> taken(contents.certificates.size(), false);
    std::vector<std::string> withoutId;
    for (const std::string& keyId : contents.lockedKeyIds) {
        bool paired = false;
        for (std::size_t i = 0; i < contents.certificates.size() && !keyId.empty() && !paired; ++i) {
            if (!taken[i] && contents.certificates[i].localKeyId == keyId) {
                taken[i] = paired = true;
                listing.add(contents.certificates[i].certificate.get(), true);
            }
        }
        if (!paired) {
            withoutId.push_back(keyId);
        }
    }
    if (!withoutId.empty()) {
        std::vector<X509*> left;
        for (std::size_t i = 0; i < contents.certificates.size(); ++i) {
            if (!taken[i]) {
                left.push_back(contents.certificates[i].certificate.get());
            }
        }
        for (X509* certificate :
             forLockedKeys(left, static_cast<int>(withoutId.size()), false, certificatesOf(contents))) {
            listing.add(certificate, true);
            withoutId.pop_back();
        }
    }
    unpaired.lockedIds = std::move(withoutId);
    return unpaired;
}

bool everyKeyNamesItsId(const Pkcs12Contents& contents) {
    return std::none_of(contents.keys.begin(), contents.keys.end(),
                        [](const Pkcs12Contents::Key& key) { return key.localKeyId.empty(); }) &&
           std::none_of(contents.lockedKeyIds.begin(), contents.lockedKeyIds.end(),
                        [](const std::string& id) { return id.empty(); });
}

// The WARN line for keys that the companion beside the file holds no
// certificate of, with the command that writes every certificate there.
void tellCompanionLacks(const std::filesystem::path& path, PKCS12* p12, const Pkcs12Contents& contents,
                        const std::string& companion, std::size_t missing) {
    const std::size_t keys = contents.keys.size() + contents.lockedKeyIds.size();
    std::string which = "the private key";
    if (keys > 1) {
        which = (missing >= keys ? "any" : std::to_string(missing)) + " of the " + std::to_string(keys) +
                " private keys";
    }
    warn("CertStore: " + shown(companion) + " holds no certificate for " + which + " in " + shown(path) +
         ", and a key without its certificate is not listed; write all its certificates there: " +
         CompanionCertificate::command(path, p12, companion, false));
}

// The certificates beside the file for its keys that found none in it: those
// of the opened keys, and for keys behind the PIN as forLockedKeys chooses.
// Without a companion, the WARN line that says what the file lacks: when its
// encrypted parts may hold the certificates, how to put them beside it. With
// one that holds none for some key (an empty file, say, as a command that
// took no certificate leaves), the WARN line that says so.
void addCompanion(const std::filesystem::path& path, PKCS12* p12, const Pkcs12Contents& contents,
                  const UnpairedKeys& unpaired, Listing& listing) {
    const CompanionCertificate companion = CompanionCertificate::find(path);
    if (companion.path.empty() && companion.unusablePath.empty()) {
        if (contents.lockedParts) {
            const std::string wanted = CompanionCertificate::preferredPath(path);
            warn("CertStore: the certificates in " + shown(path) +
                 " are encrypted with its PIN and cannot be listed without it; put its certificate beside "
                 "it as " +
                 shown(wanted) + " (PEM or DER, also .cer or .pem), e.g. " +
                 CompanionCertificate::command(path, p12, wanted, everyKeyNamesItsId(contents)));
        } else if (listing.empty()) {
            warn("CertStore: a private key but no certificate in " + shown(path));
        } else {
            warn("CertStore: a private key without its certificate is not listed: " + shown(path));
        }
        return;
    }
    const std::string companionPath = companion.path.empty() ? companion.unusablePath : companion.path;
    std::vector<X509*> known = certificatesOf(contents);
    std::vector<X509*> left;
    std::size_t matched = 0;
    for (const X509Ptr& certificate : companion.certificates) {
        known.push_back(certificate.get());
        const auto keys = std::count_if(unpaired.opened.begin(), unpaired.opened.end(), [&](EVP_PKEY* key) {
            return X509_check_private_key(certificate.get(), key) == 1;
        });
        if (keys > 0) {
            matched += static_cast<std::size_t>(keys);
            listing.add(certificate.get(), true, companion.path);
        } else {
            left.push_back(certificate.get());
        }
    }
    ERR_clear_error();
    std::size_t listedForLocked = 0;
    if (unpaired.locked() > 0) {
        for (X509* certificate : forLockedKeys(left, unpaired.locked(), true, known)) {
            listing.add(certificate, true, companion.path,
                        keyIdsNameAnotherCertificate(unpaired.lockedIds, certificate));
            ++listedForLocked;
        }
    }
    const auto locked = static_cast<std::size_t>(unpaired.locked());
    const std::size_t missing = unpaired.opened.size() - std::min(matched, unpaired.opened.size()) + locked -
                                std::min(listedForLocked, locked);
    if (missing > 0) {
        tellCompanionLacks(path, p12, contents, companionPath, missing);
    }
}

// A file without any key: its first certificate is listed without one, as a
// certificate alone in the store is, and the WARN line says what it lacks,
// as far as its parts in clear tell.
void tellKeyless(const std::filesystem::path& path, const Pkcs12Contents& contents, Listing& listing) {
    const std::string outside = contents.lockedParts ? " outside its parts encrypted with its PIN" : "";
    if (!contents.certificates.empty()) {
        listing.add(contents.certificates.front().certificate.get(), false);
        warn("CertStore: a certificate but no private key in " + shown(path) + outside);
    } else if (contents.lockedParts) {
        warn("CertStore: no private key in " + shown(path) + outside);
    } else {
        warn("CertStore: neither a certificate nor a private key in " + shown(path));
    }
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
    const auto shared = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    const unsigned char* p = shared->data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(shared->size())));
    if (!p12) {
        warn(BrokenStoreFile::warning(
            path, std::string_view(reinterpret_cast<const char*>(shared->data()), shared->size())));
        return StoreFileVerdict();
    }
    const Pkcs12Contents contents = Pkcs12Reader::read(p12.get(), Pkcs12Reader::kWithoutPin);
    switch (contents.outcome) {
        case Pkcs12Contents::Outcome::Refused:
            warn(Pkcs12IterationCheck::refusal(shown(path), *contents.excess));
            return StoreFileVerdict();
        case Pkcs12Contents::Outcome::GivenUp:
            return std::nullopt;
        case Pkcs12Contents::Outcome::Malformed:
            warn("CertStore: not a PKCS#12 file: " + shown(path));
            return StoreFileVerdict();
        case Pkcs12Contents::Outcome::Opened:
        case Pkcs12Contents::Outcome::Locked:
            break;
    }
    KeyProviderInfo provider = readSidecar(path);
    provider.pinProtected = provider.pinProtected || contents.outcome == Pkcs12Contents::Outcome::Locked;
    Listing listing(path, shared, provider);
    if (!contents.leftOutKinds.empty()) {
        warn(Pkcs8KeyCheck::leftOut(shown(path), contents.leftOutKinds));
    }
    if (contents.keys.empty() && contents.lockedKeyIds.empty()) {
        // Keys left out for their kinds are told above: the file is not
        // keyless, and their certificates are not offered.
        if (contents.leftOutKinds.empty()) {
            tellKeyless(path, contents, listing);
        }
        return listing.take();
    }
    const UnpairedKeys unpaired = pairKeys(contents, listing);
    if (!unpaired.empty()) {
        addCompanion(path, p12.get(), contents, unpaired, listing);
    }
    return listing.take();
}

}  // namespace velk::platform
