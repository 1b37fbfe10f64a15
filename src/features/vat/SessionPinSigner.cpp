/*
 * Adapts the VAT filing's signer to the portal session: signature requests go through the
 * session's PIN-aware signing as detached signatures, while certificate listing, warm-up and
 * certificate bytes go straight to the signer the session held at construction. The first refused
 * PIN, locked PIN or cancelled prompt is remembered with its message for pinFailure(), and every
 * later signData call throws that same kind of exception without reaching the session.
 */
#include "features/vat/SessionPinSigner.h"

#include "infrastructure/portal/NapSession.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pins/PinLockedException.h"
#include "infrastructure/signing/signers/SigningCancelledException.h"

namespace velk::core::features::vat {

// session.signer() must be non-null here; signer_ stays bound to that signer even if the session
// later gets another.
SessionPinSigner::SessionPinSigner(infra::portal::NapSession& session)
    : session_(session), signer_(*session.signer()) {}

std::vector<signing::CertificateInfo> SessionPinSigner::listCertificates() {
    return signer_.listCertificates();
}

signing::Bytes SessionPinSigner::signData(const signing::Bytes& data, const std::string&,
                                          const std::string&) {
    // One refusal or cancel ends the filing: the client's later requests
    // ask the person nothing more.
    if (cancelled_) {
        throw signing::SigningCancelledException();
    }
    // A lock also fills pinFailure_, so it must be checked before the refusal test or it would
    // come back as an invalid PIN.
    if (pinLocked_) {
        throw signing::PinLockedException();
    }
    if (!pinFailure_.empty()) {
        throw signing::InvalidPinException();
    }
    // The bridge asks only for the session's certificate.
    try {
        // The certificateId and pin arguments are ignored; the session's certificate and kept PIN
        // are used.
        return session_.signWithPin(signer_, data, infra::portal::NapSession::SignatureKind::Detached);
    } catch (const signing::PinLockedException& e) {
        pinFailure_ = e.what();
        pinLocked_ = true;
        throw;
    } catch (const signing::InvalidPinException& e) {
        pinFailure_ = e.what();
        throw;
    } catch (const signing::SigningCancelledException& e) {
        pinFailure_ = e.what();
        cancelled_ = true;
        throw;
    }
}

bool SessionPinSigner::warmUp(const std::string& certificateId, const std::string& pin) {
    return signer_.warmUp(certificateId, pin);
}

signing::Bytes SessionPinSigner::getCertificateDer(const std::string& certificateId) {
    return signer_.getCertificateDer(certificateId);
}

}  // namespace velk::core::features::vat
