#pragma once

#include "platform/certstore/PinPrompt.h"

namespace velk::signing {
class ISigner;
}

namespace velk::ui {

class GuiLoop;

// The PIN prompt of every key (a platform::PinPrompt): the PIN dialog on the
// GUI thread, which says why it asks again when a PIN was refused and offers
// to remember the PIN. Asked on a request thread,
// it waits for the dialog; on the GUI thread it runs the dialog directly,
// naming the certificate by its id (the GUI thread never lists); once the
// event loop has ended it answers "cancelled by the user" without asking. The signer names the
// certificate in the dialog; it must outlive every use of the prompt, so
// start-up removes the prompt (CertificatePins::setPrompt({})) before it
// destroys the signer.
class GuiPinPrompt {
public:
    explicit GuiPinPrompt(signing::ISigner* signer);
    GuiPinPrompt(signing::ISigner* signer, GuiLoop& loop);

    platform::PinAnswer operator()(const platform::PinRequest& request) const;

private:
    signing::ISigner* signer_;  // not owned
    GuiLoop* loop_;
};

}  // namespace velk::ui
