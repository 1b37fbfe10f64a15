#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/certstore/StoreCertificate.h"

namespace velk::platform {

// The current user's personal ("MY") certificate store: a folder of PKCS#12
// files, $VELK_CERT_STORE_DIR or <dataDir>/certstore/MY, each with an optional
// sidecar NAME.json {"provider", "keyApi": "ncrypt"|"capi", "pinProtected"}.
// Without a sidecar the key belongs to the software key storage provider.
// A file is PIN-protected when its sidecar says so or when it does not open
// with no or the empty password. The PIN is never asked to read the store: a
// PIN-protected file whose certificates are encrypted too takes its
// certificate from the companion file beside it (CompanionCertificate), and
// without one it is left out with a WARN line.
// A certificate is listed once (DuplicateStoreEntries): where several files
// hold its key (a person's exports of it, each with its own PIN), its entry
// knows them all, and the key is read from the one that opens (StoreKey); a
// companion that holds another file's certificate is not listed for its own
// file. A file that is no PKCS#12 file is told by its cause
// (BrokenStoreFile).
// Names are Windows names: NAME.p12 or NAME.pfx, and the files beside it,
// match their extensions in any letter case (StoreFileNames).
// Only regular files of a few MiB are read; any other entry is left out with
// a WARN line, and so is a file that asks for more key-derivation work than
// exports do (Pkcs12IterationCheck), before anything is derived, or holds an
// RSA or EC key larger than real ones (Pkcs8KeyCheck), before it is decoded;
// a key of another kind is left out alone, never decoded. Older
// exports (RC2-encrypted certificates) are read too. Each file is judged once
// until it, its sidecar or its companion changes (StoreFileVerdicts): the
// store is read at every use, and its reads repeat neither a derivation nor a
// WARN line. Once the process is asked to end (QuitRequest) the folder is
// read no further, and a file being judged is given up between derivations.
class CertStore {
public:
    static constexpr const char* kSoftwareProvider = KeyProviderInfo::kSoftwareProvider;

    // Reads the folder. A missing folder is an empty store; a folder that
    // cannot be read, or no per-user folder at all, fails with an errno value.
    static std::optional<CertStore> openMy(int& error);
    static std::string directory();

    // In file-name order.
    const std::vector<StoreCertificate>& certificates() const { return certificates_; }
    const StoreCertificate* findBySha1(std::span<const std::uint8_t> sha1) const;

private:
    std::vector<StoreCertificate> certificates_;
};

}  // namespace velk::platform
