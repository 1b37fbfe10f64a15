/*
 * Turns the signer's non-waiting listing into certificate ids, returning nothing for an empty
 * answer so that a busy reader is not taken for an empty one.
 */
#include "infrastructure/signing/pins/ListedIdsIfFree.h"

namespace velk::signing {

std::optional<std::vector<std::string>> listedIdsIfFree(ISigner& signer) {
    const std::vector<CertificateInfo> certificates = signer.listCertificatesIfFree();
    if (certificates.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> ids;
    ids.reserve(certificates.size());
    for (const CertificateInfo& certificate : certificates) {
        ids.push_back(certificate.id);
    }
    return ids;
}

}  // namespace velk::signing
