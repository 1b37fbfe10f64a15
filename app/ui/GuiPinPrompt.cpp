#include "ui/GuiPinPrompt.h"

#include <QCoreApplication>
#include <QThread>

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
    bool remember = false;
    ~PinSlot() { platform::secureWipe(pin); }
};

QString reasonNote(platform::PinAsk reason) {
    switch (reason) {
        case platform::PinAsk::KeptPinRefused:
            return PinPromptDialog::keptPinRefusedNote();
        case platform::PinAsk::KeptPinWithheld:
            return PinPromptDialog::keptPinWithheldNote();
        case platform::PinAsk::TypedPinRefused:
            return PinPromptDialog::wrongPinNote();
        case platform::PinAsk::NoPin:
            break;
    }
    return {};
}

QString triesNote(platform::PinTries tries) {
    switch (tries) {
        case platform::PinTries::Low:
            return PinPromptDialog::fewTriesNote();
        case platform::PinTries::Final:
            return PinPromptDialog::finalTryNote();
        case platform::PinTries::Unknown:
            break;
    }
    return {};
}

// Why the PIN is asked, then what the card says of its tries.
QString noteFor(const platform::PinRequest& request) {
    const QString reason = reasonNote(request.reason);
    const QString tries = triesNote(request.tries);
    if (reason.isEmpty() || tries.isEmpty()) {
        return reason.isEmpty() ? tries : reason;
    }
    return reason + QLatin1Char(' ') + tries;
}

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

    // Read on the asking thread: the GUI thread never waits for the signer,
    // and names the certificate by its id when it is the one asking.
    const bool onGuiThread = QThread::currentThread() == application->thread();
    const PinPromptDialog::Subject subject =
        onGuiThread ? PinPromptDialog::subjectOfId(request.certificateId)
                    : PinPromptDialog::subjectFor(signer_, request.certificateId);
    auto slot = std::make_shared<PinSlot>();
    const bool entered = loop_->call<bool>(
        application,
        [slot, subject, note = noteFor(request)] {
            PinPromptDialog dialog(subject.label, subject.hardware);
            dialog.setNote(note);
            centreOnPrimaryScreen(dialog);
            dialog.raise();
            dialog.activateWindow();
            if (dialog.exec() != QDialog::Accepted) {
                return false;
            }
            std::string pin = dialog.takePin();
            slot->pin.assign(pin);
            platform::secureWipe(pin);
            slot->remember = dialog.remember();
            return !slot->pin.empty();
        },
        false);
    // Only a finished dialog hands the slot back; one still open after the
    // asker gave up wipes it when it lets go.
    if (entered) {
        answer.status = platform::kStatusOk;
        answer.pin.assign(slot->pin);
        answer.remember = slot->remember;
        platform::secureWipe(slot->pin);
    }
    return answer;
}

}  // namespace velk::ui
