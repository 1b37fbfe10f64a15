#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <openssl/x509.h>

#include "infrastructure/signing/Bytes.h"
#include "platform/OpenSslPtr.h"

namespace velk::signing {

class Pkcs11Module;

// A token's private key as OpenSSL sees it in a TLS handshake: a key of the
// certificate's public key whose private operations sign on the token through
// the module's call thread (Pkcs11Module::run), as the signer's do. So one
// place knows the card and its login (kept by pkcs11Login, never made here),
// and a signature is bounded like every other call into the module: a card
// whose reader stops answering fails the handshake at the bound, and
// shut-down (Pkcs11Module::endWaits) answers it at once.
//
// RSA: PKCS#1 v1.5 with CKM_RSA_PKCS; RSA-PSS padded by OpenSSL and signed
// raw with CKM_RSA_X_509, or, on a token without that, with CKM_RSA_PKCS_PSS
// over the digest. EC: CKM_ECDSA, its r and s turned into DER.
class Pkcs11TlsKey : public std::enable_shared_from_this<Pkcs11TlsKey> {
public:
    // Why the last signature was not made.
    enum class Failure { None, CardOut, NotAnswering, NotSigned };

    // The key of certificateId ("<slot>:<hex CKA_ID>" or a PKCS#11 URI) on
    // the token in slotId, with a hold on the module at modulePath; null when
    // the module cannot be loaded or the id names no key.
    static std::shared_ptr<Pkcs11TlsKey> open(const std::string& modulePath, const std::string& certificateId,
                                              unsigned long slotId);

    // The token is now in this slot (a card put back may come back in another).
    void moveTo(unsigned long slotId) { slotId_ = slotId; }
    unsigned long slotId() const { return slotId_; }

    // The key OpenSSL signs with, for certificate (RSA or EC); null for a key
    // of another kind. It keeps this object alive. pssOnToken: an RSA key
    // makes RSA-PSS with the token's CKM_RSA_PKCS_PSS, not raw.
    platform::EvpPkeyPtr privateKey(X509* certificate, bool pssOnToken = false);

    ~Pkcs11TlsKey();
    Pkcs11TlsKey(const Pkcs11TlsKey&) = delete;
    Pkcs11TlsKey& operator=(const Pkcs11TlsKey&) = delete;

    // Why the last signature since the previous call failed; None when none did.
    Failure takeFailure() { return failure_.exchange(Failure::None); }
    // The module's answer to the last signature that was not made.
    unsigned long lastResult() const { return lastResult_; }

    // On the caller's thread, waiting for the call thread: the token's
    // signature of input with mechanism, at most maxSize bytes; empty when
    // not made (takeFailure says why). Never throws.
    // parameters: the mechanism's, as their bytes (none for most).
    Bytes sign(unsigned long mechanism, const Bytes& parameters, const unsigned char* input, std::size_t size,
               std::size_t maxSize);

private:
    Pkcs11TlsKey(std::unique_ptr<Pkcs11Module> module, Bytes ckaId, unsigned long slotId);

    std::unique_ptr<Pkcs11Module> module_;
    const Bytes ckaId_;
    std::atomic<unsigned long> slotId_;
    std::atomic<Failure> failure_{Failure::None};
    std::atomic<unsigned long> lastResult_{0};
};

}  // namespace velk::signing
