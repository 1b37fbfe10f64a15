#pragma once

#include <chrono>
#include <string>

#include "server/gate/DialogGate.h"

namespace velk::server {

// What the user is told of a site held back, when a hold refuses its
// request without a dialog: a person who asks again and sees nothing must
// learn who is held back, and for how long, and may let it through.
struct HoldNotice {
    // The requester reduced to its origin (requesterOrigin) and bounded, bytes
    // as the page sent them; empty for a request that names no page.
    std::string requester;
    DialogGate::Hold hold = DialogGate::Hold::Site;
    std::chrono::seconds timeLeft{0};
    // Its site, as HttpServer::letThrough takes it.
    std::string site;

    // The message's texts in the agent's words, the requester named as the
    // dialogs name it.
    std::string title() const;
    std::string message() const;
    // The message by the tray icon: the same, and that a click on it lets the
    // site's next request show its dialog.
    std::string trayMessage() const;
    // The message that tells the person the site was let through.
    std::string letThroughTitle() const;
    std::string letThroughMessage() const;

private:
    // "Заявител: " and the requester as it is shown (requesterShownText).
    std::string requesterLine() const;
};

}  // namespace velk::server
