#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "platform/OpenSslPtr.h"
#include "platform/certstore/CertStore.h"
#include "platform/certstore/PinPrompt.h"

namespace velk::platform {

struct Pkcs12Contents;

// The private key of one store certificate for the time of one operation, in
// place of the handle CryptAcquireCertificatePrivateKey gives. The key is
// read from the PKCS#12 file (Pkcs12Reader, as the store listed it) when the
// PIN is set or when it is first used, whichever comes first: the key of the
// file whose public key is the certificate's. For a PIN-protected key the PIN
// is the one set, else the one the provider cached, else the one the prompt
// answers. Every call returns kStatusOk or a status of PinPrompt.h.
class StoreKey {
public:
    // Fails with kNteBadKeyset when the store holds no key for the certificate.
    static std::optional<StoreKey> acquire(const StoreCertificate& certificate, std::uint32_t& status);

    ~StoreKey();
    StoreKey(StoreKey&&) noexcept;
    StoreKey& operator=(StoreKey&&) = delete;
    StoreKey(const StoreKey&) = delete;
    StoreKey& operator=(const StoreKey&) = delete;

    bool isNCrypt() const { return keyApi_ == KeyApi::NCrypt; }
    const StoreCertificate& certificate() const { return certificate_; }

    // Hands the smart-card PIN to the key. A PIN-protected key checks it at
    // once (kScardWWrongChv when wrong: its MAC refuses it, or in a file
    // without a MAC its key does not decrypt with it) and the provider caches
    // it; a key without PIN ignores it.
    std::uint32_t setPin(const std::string& pin);

    // Raw RSA PKCS#1 v1.5 signature of an encoded DigestInfo, signed as
    // given. With an empty output only the size is reported (no PIN needed).
    std::uint32_t signHash(std::span<const std::uint8_t> digestInfo, std::span<std::uint8_t> out,
                           std::size_t& size);

    // The unlocked key, owned by this object.
    std::uint32_t privateKey(EVP_PKEY*& key);
    // The certificate's own issuers among the file's and its companion's
    // certificates, from the certificate up (IssuerChain), once the key is
    // read: the chain its TLS handshake sends.
    const std::vector<X509Ptr>& chain() const { return chain_; }
    // Unlocks the key and gives the PIN that opened it (empty for a key
    // without PIN), for a TLS layer that opens the file itself.
    std::uint32_t unlockedPin(std::string& pin);

private:
    StoreKey(const StoreCertificate& certificate, KeyProviderInfo provider);
    std::uint32_t unlock();
    // Reads the file with the PIN (an empty one: no or the empty password)
    // and keeps the key whose public key is the certificate's.
    std::uint32_t readKey(const std::string& pin);
    std::vector<X509Ptr> chainOf(X509* certificate, const Pkcs12Contents& contents) const;
    void tellKeyMissing() const;
    std::string certificateId() const;

    StoreCertificate certificate_;
    KeyApi keyApi_;
    bool pinProtected_;
    std::string pin_;
    EvpPkeyPtr key_;
    std::vector<X509Ptr> chain_;
    std::uint32_t failure_ = kStatusOk;  // why the key the PIN opened was not read
};

}  // namespace velk::platform
