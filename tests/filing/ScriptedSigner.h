/*
 * Wraps a real signer for tests so that signing can be made to fail in a chosen way. Both signing
 * calls record the PIN in pins before consulting act(), so the PIN is recorded even when the
 * scripted behaviour then throws or declines. Certificate listing, warm-up and DER lookup always
 * pass straight to the real signer, whatever the behaviour. The real signer is held by reference
 * and must outlive this object.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "infrastructure/signing/signers/ISigner.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/signers/SigningCancelledException.h"

namespace velk::test {

// A signer that fails in the chosen way, or hands the work to a real one
// while recording the PINs it was given.
class ScriptedSigner : public signing::ISigner {
public:
    // Delegate passes each signing call through; Cancel, WrongPin and Throw each throw a different
    // exception; Empty returns an empty byte vector without calling the real signer.
    enum class Behaviour { Delegate, Cancel, WrongPin, Throw, Empty };

    explicit ScriptedSigner(signing::ISigner& real, Behaviour behaviour = Behaviour::Delegate)
        : real_(real), behaviour_(behaviour) {}

    std::vector<signing::CertificateInfo> listCertificates() override { return real_.listCertificates(); }
    signing::Bytes signData(const signing::Bytes& data, const std::string& certificateId,
                            const std::string& pin) override {
        pins.push_back(pin);
        return act() ? real_.signData(data, certificateId, pin) : signing::Bytes();
    }
    signing::Bytes signDataForPortal(const signing::Bytes& data, const std::string& certificateId,
                                     const std::string& pin) override {
        pins.push_back(pin);
        return act() ? real_.signDataForPortal(data, certificateId, pin) : signing::Bytes();
    }
    bool warmUp(const std::string& certificateId, const std::string& pin) override {
        return real_.warmUp(certificateId, pin);
    }
    signing::Bytes getCertificateDer(const std::string& certificateId) override {
        return real_.getCertificateDer(certificateId);
    }

    // One entry per signData or signDataForPortal call, in call order, including calls that then
    // threw; warmUp adds nothing.
    std::vector<std::string> pins;

private:
    // Whether to delegate; throws or declines as scripted.
    bool act() const {
        switch (behaviour_) {
            case Behaviour::Cancel:
                throw signing::SigningCancelledException();
            case Behaviour::WrongPin:
                throw signing::InvalidPinException();
            case Behaviour::Throw:
                throw std::runtime_error("token removed");
            case Behaviour::Empty:
                return false;
            case Behaviour::Delegate:
                break;
        }
        return true;
    }

    signing::ISigner& real_;
    Behaviour behaviour_;
};

}  // namespace velk::test
