#pragma once

#include <stdexcept>

namespace velk::signing {

// A key needs its PIN, none is held for its certificate, and nobody can be
// asked: the agent runs without a desktop to show its PIN dialog on. The
// message says where the PIN can be given.
class PinNeededException : public std::runtime_error {
public:
    PinNeededException();
};

}  // namespace velk::signing
