/*
 * Default bodies for the two optional ISigner hooks: the non-waiting listing and the portal
 * signature simply call listCertificates and signData.
 */
#include "infrastructure/signing/signers/ISigner.h"

namespace velk::signing {

ISigner::~ISigner() = default;

std::vector<CertificateInfo> ISigner::listCertificatesIfFree() {
    return listCertificates();
}

Bytes ISigner::signDataForPortal(const Bytes& data, const std::string& certificateId,
                                 const std::string& pin) {
    return signData(data, certificateId, pin);
}

}  // namespace velk::signing
