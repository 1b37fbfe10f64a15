#pragma once

#include <memory>
#include <string>

#include "infrastructure/signing/signers/ISigner.h"

namespace velk::signing {

// The signer over a PKCS#11 module loaded at run time. Certificates are the
// token's CKO_CERTIFICATE objects; a certificate's key is the
// CKO_PRIVATE_KEY with the same CKA_ID; its id is "<slot>:<CKA_ID in hex>".
// Signatures come from CmsBuilder with C_Sign (CKM_RSA_PKCS) as the delegate
// and always carry signingCertificateV2.
//
// The module is initialised with CKF_OS_LOCKING_OK and shared with every
// other user in the process (Pkcs11Module): each operation is one piece of
// work on the module's call thread, which the TLS client's token key uses
// too, and the module is finalised only when its last holder goes. The
// constructor never waits on the driver: C_Initialize is the call thread's
// first work, which every operation waits for as for its own. A driver
// that does not answer makes every operation throw
// ReaderNotAnsweringException (see Pkcs11Module for the bounds). The last
// PIN a token accepted in this process is kept in memory and used when a call
// brings an empty PIN; a PIN given explicitly always wins, and one given for
// a token that is logged in already is checked against the one it accepted.
class SignerPkcs11 : public ISigner {
public:
    explicit SignerPkcs11(std::string modulePath);
    ~SignerPkcs11() override;
    SignerPkcs11(const SignerPkcs11&) = delete;
    SignerPkcs11& operator=(const SignerPkcs11&) = delete;

    // Every caller waiting on a card reader's driver, a signer's or the TLS
    // token key's, is answered at once, now and from now on
    // (ReaderNotAnsweringException), and a module is finalised only when no
    // work with it is left. For shut-down, which never waits on a driver.
    static void endWaits();

    std::vector<CertificateInfo> listCertificates() override;
    std::vector<CertificateInfo> listCertificatesIfFree() override;
    Bytes signData(const Bytes& data, const std::string& certificateId, const std::string& pin) override;
    bool warmUp(const std::string& certificateId, const std::string& pin) override;
    Bytes getCertificateDer(const std::string& certificateId) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::signing
