/*
 * Provides an ISigner for tests that need no token or JVM key. The behaviour chosen at
 * construction decides, on every signData call, whether it returns bytes built from the input or
 * throws the PIN or reader exception. Tests read the public requests vector afterwards to see the
 * data, certificate id and PIN each call was given. Listing, warm-up and DER lookup answer fixed
 * values.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "infrastructure/signing/signers/ISigner.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"

namespace velk::test {

// Signs by writing "signed:" before the data, or fails as told; records
// what it was asked.
class RecordingSigner : public signing::ISigner {
public:
    enum class Behaviour { Sign, WrongPin, ReaderNotAnswering };
    explicit RecordingSigner(Behaviour behaviour = Behaviour::Sign) : behaviour_(behaviour) {}

    // Lists exactly one certificate whose id is FIRST-LISTED; its other fields keep their
    // defaults.
    std::vector<signing::CertificateInfo> listCertificates() override {
        signing::CertificateInfo first;
        first.id = "FIRST-LISTED";
        return {first};
    }
    signing::Bytes signData(const signing::Bytes& data, const std::string& certificateId,
                            const std::string& pin) override {
        // The request is recorded before the behaviour is checked, so calls that throw still
        // appear in requests.
        requests.push_back({std::string(data.begin(), data.end()), certificateId, pin});
        if (behaviour_ == Behaviour::WrongPin) {
            throw signing::InvalidPinException();
        }
        if (behaviour_ == Behaviour::ReaderNotAnswering) {
            throw signing::ReaderNotAnsweringException();
        }
        // For data "AB" the result is the seven bytes of "signed:" followed by "AB", so a test can
        // compare the returned signature with the expected text.
        const std::string out = "signed:" + std::string(data.begin(), data.end());
        return {out.begin(), out.end()};
    }
    // Warm-up always succeeds and no certificate has DER bytes here.
    bool warmUp(const std::string&, const std::string&) override { return true; }
    signing::Bytes getCertificateDer(const std::string&) override { return {}; }

    struct Request {
        std::string data;
        std::string certificateId;
        std::string pin;
    };
    std::vector<Request> requests;

private:
    Behaviour behaviour_;
};

}  // namespace velk::test
