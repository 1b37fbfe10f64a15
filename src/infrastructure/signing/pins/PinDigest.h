#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace velk::signing {

// SHA-256 of a salt and a PIN: what the process keeps to know a PIN again
// without keeping the PIN. Nothing when the digest could not be made.
using PinDigest = std::array<unsigned char, 32>;
std::optional<PinDigest> saltedPinDigest(std::span<const unsigned char> salt, std::string_view pin);

}  // namespace velk::signing
