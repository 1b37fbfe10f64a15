#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/certstore/KeyPins.h"

namespace velk::platform {

// Finds the PIN a key takes when its caller gave none: the one held for the
// certificate, else the person's, asked until the key takes one or the
// person gives up. A held PIN the key refuses is dropped and the person is
// asked, told why; a typed PIN the key refuses is told and asked again. A
// card decides for itself whether a held PIN may be presented to it (it is
// withheld once the card has refused one or lost tries): the person is then
// asked, told so, and a blocked card is told as blocked, nobody asked.
class PinRounds {
public:
    struct Try {
        std::uint32_t status = kStatusOk;
        // The store file that opened with the PIN; empty for a token.
        std::string keyFile;
    };
    // One try of the key with a PIN: kStatusOk when it took it,
    // kScardWWrongChv when it refused it, kHeldPinWithheld when a held PIN
    // was not presented, kScardWChvBlocked for a blocked card, any other
    // status as the key says.
    using TryPin = std::function<Try(const std::string& pin, PinOrigin origin)>;
    // What a card says of its PIN now, read before the person is asked;
    // empty for a key without tries (a store file).
    struct CardState {
        bool blocked = false;
        PinTries tries = PinTries::Unknown;
    };
    using ReadCard = std::function<CardState()>;

    // kStatusOk once the key took a PIN (the holder is told); a status of
    // the key's other than a refused PIN, as it came; kScardWCancelledByUser
    // when the person gave up; kNteSilentContext when no PIN was held and
    // nobody could be asked; kScardWWrongChv when the held PIN was refused
    // and nobody could be asked; kHeldPinWithheld when the card was not given
    // the held PIN and nobody could be asked. keptRefused is the WARN line logged when
    // the key refuses the held PIN (the key's own words for it).
    // kScardWChvBlocked for a blocked card, found by a try or before the
    // person would be asked.
    static std::uint32_t run(KeyPins& pins, const std::string& certificateId, const std::string& keptRefused,
                             const TryPin& tryPin, const ReadCard& readCard = {});
};

}  // namespace velk::platform
