#include "ui/GuiPinPrompt.h"

#include <QCoreApplication>

#include <memory>
#include <string>

#include "platform/SecureWipe.h"
#include "ui/DialogPlacement.h"
#include "ui/GuiLoop.h"
#include "ui/PinPromptDialog.h"

namespace velk::ui {

namespace {

// The PIN on its way from the GUI thread to the asker; wiped when the last
// side lets go, also when the asker gave up before the dialog closed.
struct PinSlot {
    std::string pin;
    ~PinSlot() { platform::secureWipe(pin); }
};

}  // namespace

GuiPinPrompt::GuiPinPrompt(signing::ISigner* signer) : GuiPinPrompt(signer, GuiLoop::application()) {}

GuiPinPrompt::GuiPinPrompt(signing::ISigner* signer, GuiLoop& loop) : signer_(signer), loop_(&loop) {}

platform::PinAnswer GuiPinPrompt::operator()(const platform::PinRequest& request) const {
    platform::PinAnswer answer;
    answer.status = platform::kScardWCancelledByUser;
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || loop_->ended()) {
        return answer;
    }

    // Read on the asking thread: the GUI thread never waits for the signer.
    const PinPromptDialog::Subject subject = PinPromptDialog::subjectFor(signer_, request.certificateId);
    auto slot = std::make_shared<PinSlot>();
    const bool entered = loop_->call<bool>(
        application,
        [slot, subject] {
            PinPromptDialog dialog(subject.label, subject.hardware);
            // The store keeps the PIN only while the agent runs: no promise
            // to remember it is made here.
            dialog.hideRemember();
            centreOnPrimaryScreen(dialog);
            dialog.raise();
            dialog.activateWindow();
            if (dialog.exec() != QDialog::Accepted) {
                return false;
            }
            std::string pin = dialog.takePin();
            slot->pin.assign(pin);
            platform::secureWipe(pin);
            return !slot->pin.empty();
        },
        false);
    // Only a finished dialog hands the slot back; one still open after the
    // asker gave up wipes it when it lets go.
    if (entered) {
        answer.status = platform::kStatusOk;
        answer.pin.assign(slot->pin);
        platform::secureWipe(slot->pin);
    }
    return answer;
}

}  // namespace velk::ui
