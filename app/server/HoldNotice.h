#pragma once

#include <chrono>
#include <string>

#include "server/DialogGate.h"

namespace velk::server {

// What the user is told, once for each hold, when the hold refuses a
// request without a dialog: a person who asks again and sees nothing must
// learn who is held back, and for how long.
struct HoldNotice {
    // The requester reduced to its origin (requesterOrigin), bounded and with
    // its control bytes escaped; empty for a request that names no page.
    std::string requester;
    DialogGate::Hold hold = DialogGate::Hold::Site;
    std::chrono::seconds timeLeft{0};

    // The message's texts in the agent's words, the requester named as the
    // dialogs name it.
    std::string title() const;
    std::string message() const;
};

}  // namespace velk::server
