#pragma once

#include <memory>
#include <string>

#include "infrastructure/signing/signers/ISigner.h"

namespace velk::signing {

// A card and the certificate store serving one person side by side, as the
// personal store lists a card's certificates beside the files a person
// imported. Each certificate signs, logs in and is asked its PIN through its
// own source, told by the form of its id (isTokenCertificateId): a token's
// id goes to the card's signer, any other to the store's, which says in the
// log when it holds no such certificate. Listings give the card's
// certificates first, then the store's.
class SignerCardAndStore : public ISigner {
public:
    SignerCardAndStore(std::unique_ptr<ISigner> card, std::unique_ptr<ISigner> store);

    // What the card's signer raises (a reader that does not answer) passes
    // on: a listing without the card's certificates would tell the PIN store
    // that they are gone.
    std::vector<CertificateInfo> listCertificates() override;
    // Nothing when the card's signer gave nothing: that may only mean its
    // reader was busy, and the store's certificates alone would be taken
    // for the whole list.
    std::vector<CertificateInfo> listCertificatesIfFree() override;
    Bytes signData(const Bytes& data, const std::string& certificateId, const std::string& pin) override;
    Bytes signDataForPortal(const Bytes& data, const std::string& certificateId,
                            const std::string& pin) override;
    bool warmUp(const std::string& certificateId, const std::string& pin) override;
    Bytes getCertificateDer(const std::string& certificateId) override;

private:
    ISigner& sourceOf(const std::string& certificateId) const;

    const std::unique_ptr<ISigner> card_;
    const std::unique_ptr<ISigner> store_;
};

}  // namespace velk::signing
