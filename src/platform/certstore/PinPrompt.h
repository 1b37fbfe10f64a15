#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velk::platform {

// Statuses of the smart-card layer, with the values Windows gives them, so the
// signer maps them the same way on every platform.
inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kScardWWrongChv = 0x8010006B;
inline constexpr std::uint32_t kScardWChvBlocked = 0x8010006C;
inline constexpr std::uint32_t kScardWCancelledByUser = 0x8010006E;
// The key could not be read for another reason than its PIN.
inline constexpr std::uint32_t kNteBadKeyset = 0x80090016;
// The key failed to sign.
inline constexpr std::uint32_t kNteFail = 0x80090020;
// A raw-signature output buffer too small for the signature.
inline constexpr std::uint32_t kNteBufferTooSmall = 0x80090028;
// The key is of a kind this agent does not read (neither RSA nor EC): no
// PIN makes it sign.
inline constexpr std::uint32_t kNteNotSupported = 0x80090029;
// The key needs a PIN that nobody gave and nobody can be asked for: the
// agent runs without a desktop to show its PIN dialog on.
inline constexpr std::uint32_t kNteSilentContext = 0x80090022;
// The agent's own: a PIN the person did not type just now was not presented
// to the card, which has refused a PIN or lost tries since its last login
// with the person's own PIN. No try was spent; only the person may spend one.
inline constexpr std::uint32_t kHeldPinWithheld = 0xA0000001;

// Why a PIN is asked for: none was given, the one the agent kept for the
// certificate (remembered or typed earlier) was refused, or was not presented
// to a card that has refused a PIN since (its tries are the person's), or the
// one just typed was refused.
enum class PinAsk { NoPin, KeptPinRefused, KeptPinWithheld, TypedPinRefused };

// What a card says of the tries its PIN has left; Unknown for a card that
// does not say (many do not) and for a store file, which has no tries.
enum class PinTries { Unknown, Low, Final };

// Whose PIN a key is given: typed by the person in the dialog just now, or
// one held for the certificate (a page's, pins.dat's, one given earlier).
enum class PinOrigin { Typed, Held };

// What the person is told when a key needs a PIN the agent does not hold.
struct PinRequest {
    std::string certificateId;  // SHA-1 thumbprint, upper-case hexadecimal, or a token's id
    PinAsk reason = PinAsk::NoPin;
    PinTries tries = PinTries::Unknown;
};

// status kStatusOk with the PIN the user typed, or a smart-card status such as
// kScardWCancelledByUser.
struct PinAnswer {
    std::uint32_t status = kScardWCancelledByUser;
    std::string pin;
    // The user asked for the PIN to be remembered across runs.
    bool remember = false;
};

// Asked when a PIN-protected key is used and no PIN is held for its
// certificate. The desktop program installs its PIN dialog, which always
// offers to remember the PIN.
using PinPrompt = std::function<PinAnswer(const PinRequest&)>;

}  // namespace velk::platform
