#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::platform {

// Which key API the key's provider belongs to: CNG (NCrypt) or the legacy
// CryptoAPI.
enum class KeyApi { NCrypt, Capi };

// The key-provider property of a certificate: present only when the store
// holds the certificate's private key.
struct KeyProviderInfo {
    // The provider of a key without a sidecar that names another.
    static constexpr const char* kSoftwareProvider = "Microsoft Software Key Storage Provider";

    std::string providerName;
    KeyApi keyApi = KeyApi::NCrypt;
    // The key is locked by a PIN (the PKCS#12 password); otherwise the file
    // opens with an empty password.
    bool pinProtected = false;
};

// A file of the store that holds a certificate's key, as the listing read
// it.
struct StoreKeyFile {
    std::string path;  // the PKCS#12 file
    std::optional<KeyProviderInfo> keyProvider;
    // The file's bytes, shared by the certificates of all its keys.
    std::shared_ptr<const std::vector<std::uint8_t>> pkcs12;
    // Set when the certificate was read from the companion file beside the
    // PKCS#12 file (its own certificates are encrypted with its PIN); the key
    // must then be checked against it once the PIN opens the file.
    std::string companionPath;
    // The local key ids of the file's keys behind the PIN name another
    // certificate than the companion's (a writer that names a key by its
    // certificate's or its public key's SHA-1), so the companion is no
    // certificate of this file.
    bool companionNamedOtherwise = false;
};

// One certificate of the store (CertStore), with the file that serves its
// key (path ...) and, where the person keeps several exports of it, each
// with its own PIN, the other files that hold its key too.
struct StoreCertificate : StoreKeyFile {
    std::vector<std::uint8_t> der;
    std::array<std::uint8_t, 20> sha1{};
    // The other files that hold the certificate's key, in the order they
    // are tried after path: a PIN given for the certificate opens whichever
    // of them takes it (StoreKey).
    std::vector<StoreKeyFile> sameKeyFiles;

    // Its id: the SHA-1 of its DER in upper-case hexadecimal.
    std::string id() const;
    // The kind of its key ("EC", say) when that is not RSA, the only kind
    // signed with here; nothing for an RSA key or a DER that does not decode.
    std::optional<std::string> keyTypeUnlessRsa() const;
};

}  // namespace velk::platform
