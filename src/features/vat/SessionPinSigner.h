#pragma once

#include <string>
#include <vector>

#include "infrastructure/signing/signers/ISigner.h"

namespace velk::core::infra::portal {
class NapSession;
}  // namespace velk::core::infra::portal

namespace velk::core::features::vat {

// The signer a VAT filing hands the Java client: its signature requests are
// signed as every other filing signs (NapSession::signWithPin), with the PIN
// the session keeps for its certificate, so a kept PIN the key refuses is
// forgotten and the person is asked for the right one (RefusedPinPrompt).
// The rest goes to the session's own signer.
class SessionPinSigner : public signing::ISigner {
public:
    // The session and its signer outlive this object.
    explicit SessionPinSigner(infra::portal::NapSession& session);

    std::vector<signing::CertificateInfo> listCertificates() override;
    // Signs with the session's PIN whatever pin says: the client asks with
    // none.
    signing::Bytes signData(const signing::Bytes& data, const std::string& certificateId,
                            const std::string& pin) override;
    bool warmUp(const std::string& certificateId, const std::string& pin) override;
    signing::Bytes getCertificateDer(const std::string& certificateId) override;

    // The words for a signature the PIN stopped (refused, or its prompt
    // cancelled), as the other filings say it; empty when none did.
    const std::string& pinFailure() const { return pinFailure_; }

private:
    infra::portal::NapSession& session_;
    signing::ISigner& signer_;
    std::string pinFailure_;
    bool cancelled_ = false;
    bool pinLocked_ = false;
};

}  // namespace velk::core::features::vat
