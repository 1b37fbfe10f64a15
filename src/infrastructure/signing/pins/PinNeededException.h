#pragma once

#include <stdexcept>

namespace velk::signing {

// A key needs its PIN, none is held for its certificate, and nobody can be
// asked: the agent runs without a desktop to show its PIN dialog on. The
// message says where the PIN can be given.
class PinNeededException : public std::runtime_error {
public:
    PinNeededException();
    // The card has refused a PIN nobody typed and is given no such PIN until
    // the person types one: a PIN the web application saves does not help.
    static PinNeededException typedPinNeeded();

private:
    explicit PinNeededException(const char* words);
};

}  // namespace velk::signing
