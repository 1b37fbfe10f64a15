#pragma once

#include <optional>
#include <string>

#include "platform/SecureWipe.h"
#include "platform/certstore/PinPrompt.h"

namespace velk::platform {

// Whoever holds certificates' PINs, as a key sees it when it is used: the
// PIN held for its certificate now, the person to ask when none is, and
// what the key made of a PIN. One holder serves every key and every use, so
// a PIN given in one place is the one the next use presents.
class KeyPins {
public:
    virtual ~KeyPins() = default;

    // The PIN held for the certificate now; nothing when none is.
    virtual std::optional<std::string> pinFor(const std::string& certificateId) = 0;
    // The same, wiped when the caller is done with it; empty when none is.
    WipedString heldPin(const std::string& certificateId) {
        std::optional<std::string> held = pinFor(certificateId);
        const WipedString pin(held.value_or(""));
        if (held) {
            secureWipe(*held);
        }
        return pin;
    }
    // The store file that last took the certificate's PIN, tried first;
    // empty when none did.
    virtual std::string keyFileOf(const std::string& certificateId) = 0;
    // Asks the person for the certificate's PIN; kNteSilentContext when
    // nobody can be asked.
    virtual PinAnswer ask(const PinRequest& request) = 0;
    // The key took pin. keyFile: the store file that opened with it (empty
    // for a token's key); remember: the person asked to keep a PIN typed
    // just now across runs. A PIN other than the one held becomes the one
    // held.
    virtual void taken(const std::string& certificateId, const std::string& pin, const std::string& keyFile,
                       bool remember) = 0;
    // The key refused pin: where it is the one held, it is dropped, never to
    // be presented again.
    virtual void refused(const std::string& certificateId, const std::string& pin) = 0;
};

}  // namespace velk::platform
