#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "platform/OpenSslPtr.h"
#include "platform/certstore/CertStore.h"
#include "platform/certstore/IssuerChain.h"
#include "platform/certstore/KeyPins.h"
#include "platform/certstore/PinPrompt.h"

namespace velk::platform {

struct Pkcs12Contents;

// The private key of one store certificate for the time of one operation, in
// place of the handle CryptAcquireCertificatePrivateKey gives. The key is
// read from a PKCS#12 file (Pkcs12Reader, as the store listed it) when the
// PIN is set or when it is first used, whichever comes first: the key of the
// file whose public key is the certificate's. For a PIN-protected key the PIN
// is the one set, else the one the holder of PINs (KeyPins) holds for the
// certificate, else the one the person types when asked (PinRounds); the
// holder hears what the key made of each. Where several files hold the
// certificate's key (exports of it, each with its own PIN), a file that
// opens without a PIN serves; else each PIN is tried on the files once
// each, the one that took the certificate's PIN last first, and the first
// that yields the key serves. Every call returns kStatusOk or a status of
// PinPrompt.h.
class StoreKey {
public:
    // Fails with kNteBadKeyset when the store holds no key for the
    // certificate. pins, when given, must outlive the key; without it no PIN
    // is held and nobody is asked (kNteSilentContext for a key behind one).
    static std::optional<StoreKey> acquire(const StoreCertificate& certificate, std::uint32_t& status,
                                           KeyPins* pins = nullptr);

    ~StoreKey();
    StoreKey(StoreKey&&) noexcept;
    StoreKey& operator=(StoreKey&&) = delete;
    StoreKey(const StoreKey&) = delete;
    StoreKey& operator=(const StoreKey&) = delete;

    bool isNCrypt() const { return keyFile().keyProvider->keyApi == KeyApi::NCrypt; }
    const StoreCertificate& certificate() const { return certificate_; }
    // The file whose key serves: the one the PIN opened, or that failed to
    // give the key it opened, else the first tried.
    const StoreKeyFile& keyFile() const { return files_[current_]; }

    // Hands the smart-card PIN to the key. A PIN-protected key checks it at
    // once (kScardWWrongChv when no file takes it: its MAC refuses it, or in
    // a file without a MAC its key does not decrypt with it) and the holder
    // of PINs hears that it took it; a key that a file holds without PIN
    // ignores it.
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
    // Whether more issuers were held than the chain's choice weighs
    // (IssuerChain::kMaxHeld): those past the bound are never sent.
    bool issuersUnweighed() const { return issuersUnweighed_; }

private:
    StoreKey(const StoreCertificate& certificate, KeyPins* pins);
    std::optional<std::size_t> fileWithoutPin() const;
    std::uint32_t unlock();
    // Tries the PIN on each file behind one, once each, in order; the first
    // that yields the key serves. kScardWWrongChv when every file refuses
    // it, else the failure of the first that took it.
    std::uint32_t readAny(const std::string& pin);
    // Reads file with the PIN (an empty one: no or the empty password) and
    // keeps the key whose public key is the certificate's.
    std::uint32_t readKey(std::size_t file, const std::string& pin);
    IssuerChain::Gathered chainOf(const StoreKeyFile& file, X509* certificate,
                                  const Pkcs12Contents& contents) const;
    void tellKeyMissing(const StoreKeyFile& file) const;
    std::string certificateId() const;
    void keepPin(const std::string& pin);

    StoreCertificate certificate_;
    KeyPins* pins_;                    // not owned; may be null
    std::vector<StoreKeyFile> files_;  // in the order tried; never empty
    std::size_t current_ = 0;
    std::string pin_;
    EvpPkeyPtr key_;
    std::vector<X509Ptr> chain_;
    bool issuersUnweighed_ = false;
    std::uint32_t failure_ = kStatusOk;  // why the key the PIN opened was not read
};

}  // namespace velk::platform
