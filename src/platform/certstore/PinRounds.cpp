/*
 * Runs the rounds of finding a PIN a key takes: the held PIN first, then the person, until the key
 * takes one, refuses with a status other than wrong PIN, or nobody answers. One local string
 * carries the current PIN across rounds, and the reason for the next prompt is set by how the last
 * try failed. The holder is told on success through taken, and on refusal of a held PIN through
 * refused.
 */
#include "platform/certstore/PinRounds.h"

#include <optional>

#include "common/Logger.h"
#include "platform/SecureWipe.h"

namespace velk::platform {

std::uint32_t PinRounds::run(KeyPins& pins, const std::string& certificateId, const std::string& keptRefused,
                             const TryPin& tryPin, const ReadCard& readCard) {
    // The held PIN is copied into a local that ScopedWipe clears on every return.
    std::string pin = pins.heldPin(certificateId).get();
    const ScopedWipe wipePin(pin);
    bool typed = false;
    bool remember = false;
    PinAsk reason = PinAsk::NoPin;
    for (;;) {
        if (pin.empty()) {
            // Without readCard the default state applies: not blocked, tries Unknown.
            const CardState card = readCard ? readCard() : CardState{};
            // Nobody is asked for the PIN of a card that no PIN unblocks.
            if (card.blocked) {
                return kScardWChvBlocked;
            }
            PinAnswer answer = pins.ask(PinRequest{certificateId, reason, card.tries});
            const ScopedWipe wipeAnswer(answer.pin);
            // A silent context after a held PIN was refused or withheld reports that cause, not
            // kNteSilentContext.
            if (answer.status == kNteSilentContext && reason == PinAsk::KeptPinRefused) {
                return kScardWWrongChv;
            }
            if (answer.status == kNteSilentContext && reason == PinAsk::KeptPinWithheld) {
                return kHeldPinWithheld;
            }
            if (answer.status != kStatusOk) {
                return answer.status;
            }
            // An answer of kStatusOk with an empty PIN counts as the person giving up.
            if (answer.pin.empty()) {
                return kScardWCancelledByUser;
            }
            pin = answer.pin;
            typed = true;
            remember = answer.remember;
        }
        const Try tried = tryPin(pin, typed ? PinOrigin::Typed : PinOrigin::Held);
        if (tried.status == kStatusOk) {
            // Remember applies only to a PIN typed in this run.
            pins.taken(certificateId, pin, tried.keyFile, typed && remember);
            return kStatusOk;
        }
        // A withheld status for a typed PIN falls to the last branch and is returned as it came.
        if (tried.status == kHeldPinWithheld && !typed) {
            // Not judged: it stays held, and the person's PIN decides.
            reason = PinAsk::KeptPinWithheld;
        } else if (tried.status == kScardWWrongChv) {
            if (!typed) {
                core::logLine(core::LogLevel::Warn, keptRefused);
                pins.refused(certificateId, pin);
            }
            reason = typed ? PinAsk::TypedPinRefused : PinAsk::KeptPinRefused;
        } else {
            return tried.status;
        }
        // Emptying pin makes the next round ask the person.
        secureWipe(pin);
        pin.clear();
    }
}

}  // namespace velk::platform
