#pragma once

#include <string>

#include "infrastructure/signing/KeyPinCheck.h"

namespace velk::signing {

class ISigner;

// Asks the person for a certificate's PIN after the one the agent kept for it
// (remembered, or typed earlier in the run) was refused: the prompt says so
// and offers to remember the new PIN. The typed PIN is tried on the key
// before it is handed back. A store file's key costs nothing to try, so a
// wrong one is asked again, told so; a token is asked once, as each refusal
// spends one of the card's few tries. A PIN handed back that the person asked
// to remember is kept in pins.dat, its id backed from then on.
class RefusedPinPrompt {
public:
    enum class Outcome {
        Given,      // pin holds the PIN the person typed
        NoPrompt,   // nobody can be asked: no prompt is installed
        Cancelled,  // the person cancelled, or gave an empty PIN
        Refused,    // the token refused the typed PIN too
    };

    // Copies wipe their own PIN; there are no moves, which would leave the
    // PIN's bytes behind in the moved-from buffer.
    struct Answer {
        Outcome outcome = Outcome::NoPrompt;
        std::string pin;
        // For Given: Taken, or Unknown when the check could not reach the key.
        PinVerdict verdict = PinVerdict::Unknown;

        Answer() = default;
        Answer(const Answer&) = default;
        Answer& operator=(const Answer&) = default;
        ~Answer();
    };

    RefusedPinPrompt(ISigner& signer, std::string certificateId, bool onToken);

    Answer ask() const;

private:
    ISigner& signer_;
    std::string certificateId_;
    bool onToken_;
};

}  // namespace velk::signing
