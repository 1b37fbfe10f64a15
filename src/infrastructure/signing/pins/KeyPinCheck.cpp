#include "infrastructure/signing/pins/KeyPinCheck.h"

#include <exception>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/signers/ISigner.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/signers/UnusableKeyException.h"

namespace velk::signing {

PinVerdict checkKeyPin(ISigner& signer, const std::string& certificateId, const std::string& pin,
                       bool onToken, std::string* why) {
    try {
        // The store signer's warm-up answers a refused PIN with false, as any
        // other failure; a signature of the byte it signs tells them apart.
        const bool taken = onToken ? signer.warmUp(certificateId, pin)
                                   : !signer.signData(Bytes{'*'}, certificateId, pin).empty();
        return taken ? PinVerdict::Taken : PinVerdict::Unknown;
    } catch (const InvalidPinException&) {
        return PinVerdict::Refused;
    } catch (const UnusableKeyException& e) {
        // The signer logged why.
        if (why != nullptr) {
            *why = e.what();
        }
        return PinVerdict::Unusable;
    } catch (const std::exception& e) {
        core::logLine(core::LogLevel::Warn,
                      std::string("PIN check failed: ") + core::escapeControlBytes(e.what()));
    }
    return PinVerdict::Unknown;
}

}  // namespace velk::signing
