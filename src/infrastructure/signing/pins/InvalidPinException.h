#pragma once

#include <stdexcept>
#include <string>

namespace velk::signing {

// The card or token rejected the PIN, or the PIN is blocked
// (PinLockedException).
class InvalidPinException : public std::runtime_error {
public:
    InvalidPinException();

protected:
    explicit InvalidPinException(const std::string& words);
};

}  // namespace velk::signing
