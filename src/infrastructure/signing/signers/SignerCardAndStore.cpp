/*
 * Combines two owned signers into one, and routes each per-certificate call to exactly one of them
 * by the form of the certificate id. sourceOf is the only switch: a token id goes to card_ and any
 * other id to store_. Signing, warm-up and certificate lookup therefore never consult both. Both
 * listings ask the card first, so its certificates lead and the store's are moved in after them.
 */
#include "infrastructure/signing/signers/SignerCardAndStore.h"

#include <utility>

#include "infrastructure/signing/CertificateIdForm.h"

namespace velk::signing {

SignerCardAndStore::SignerCardAndStore(std::unique_ptr<ISigner> card, std::unique_ptr<ISigner> store)
    : card_(std::move(card)), store_(std::move(store)) {}

// isTokenCertificateId alone decides; an id of neither form still lands on store_, which then
// finds nothing.
ISigner& SignerCardAndStore::sourceOf(const std::string& certificateId) const {
    return isTokenCertificateId(certificateId) ? *card_ : *store_;
}

std::vector<CertificateInfo> SignerCardAndStore::listCertificates() {
    std::vector<CertificateInfo> list = card_->listCertificates();
    std::vector<CertificateInfo> files = store_->listCertificates();
    list.insert(list.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    return list;
}

std::vector<CertificateInfo> SignerCardAndStore::listCertificatesIfFree() {
    std::vector<CertificateInfo> list = card_->listCertificatesIfFree();
    // An empty card list ends the call before the store is asked. A host with no token
    // certificates at all also gets an empty list here, and only the full listCertificates shows
    // its store certificates.
    if (list.empty()) {
        return list;
    }
    std::vector<CertificateInfo> files = store_->listCertificatesIfFree();
    list.insert(list.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    return list;
}

Bytes SignerCardAndStore::signData(const Bytes& data, const std::string& certificateId,
                                   const std::string& pin) {
    return sourceOf(certificateId).signData(data, certificateId, pin);
}

Bytes SignerCardAndStore::signDataForPortal(const Bytes& data, const std::string& certificateId,
                                            const std::string& pin) {
    return sourceOf(certificateId).signDataForPortal(data, certificateId, pin);
}

bool SignerCardAndStore::warmUp(const std::string& certificateId, const std::string& pin) {
    return sourceOf(certificateId).warmUp(certificateId, pin);
}

Bytes SignerCardAndStore::getCertificateDer(const std::string& certificateId) {
    return sourceOf(certificateId).getCertificateDer(certificateId);
}

}  // namespace velk::signing
