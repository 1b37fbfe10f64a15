#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "infrastructure/signing/ISigner.h"
#include "infrastructure/signing/InvalidPinException.h"

namespace velk::test {

// A signer that lists the certificates it is given (or throws the given
// message) and signs only with the keys given a PIN.
class ScriptedSigner : public signing::ISigner {
public:
    std::vector<signing::CertificateInfo> certificates;
    std::string listError;  // when set, listCertificates throws it
    int listings = 0;
    // The PIN each certificate's key takes: it signs with that one, refuses
    // any other. A certificate not here signs nothing.
    std::map<std::string, std::string> keyPins;
    std::vector<std::string> signedWith;  // the PINs signData was given

    std::vector<signing::CertificateInfo> listCertificates() override {
        ++listings;
        if (!listError.empty()) {
            throw std::runtime_error(listError);
        }
        return certificates;
    }
    signing::Bytes signData(const signing::Bytes&, const std::string& certificateId,
                            const std::string& pin) override {
        signedWith.push_back(pin);
        const auto key = keyPins.find(certificateId);
        if (key == keyPins.end()) {
            return {};
        }
        if (pin != key->second) {
            throw signing::InvalidPinException();
        }
        return {0x30};
    }
    bool warmUp(const std::string&, const std::string&) override { return false; }
    signing::Bytes getCertificateDer(const std::string&) override { return {}; }
};

inline signing::CertificateInfo certificate(std::string id, std::string subject, std::string notAfter,
                                            bool hardware = false) {
    signing::CertificateInfo info;
    info.id = std::move(id);
    info.subject = std::move(subject);
    info.notAfter = std::move(notAfter);
    info.hardware = hardware;
    return info;
}

// A certificate of a file in the certificate store.
inline signing::CertificateInfo storeFileCertificate(std::string id, std::string subject,
                                                     std::string notAfter, std::string file) {
    signing::CertificateInfo info = certificate(std::move(id), std::move(subject), std::move(notAfter));
    info.storeFile = std::move(file);
    return info;
}

}  // namespace velk::test
