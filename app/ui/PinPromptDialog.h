#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infrastructure/signing/CertificateInfo.h"
#include "infrastructure/signing/pins/KeyPinCheck.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velk::signing {
class ISigner;
}  // namespace velk::signing

namespace velk::ui {

class SignerCalls;

// Asks for the PIN of one certificate and whether to remember it. Cannot be
// accepted with an empty PIN, nor with one a given check refuses.
class PinPromptDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int kMaxPinLength = 64;

    // What the dialog says of one certificate: its subject, or the start of
    // its id when the signer does not list it; whether its key is on a smart
    // card or token, as the signer says (as its id's form says when it is not
    // listed); and
    // whether it is a file of the certificate store, whose PIN can be tried
    // at no cost.
    struct Subject {
        QString label;
        bool hardware = true;
        bool storeFile = false;
    };
    // What the certificate's key says of the PIN; why, for an Unusable
    // verdict. Runs off the GUI thread.
    using PinCheck = std::function<signing::PinVerdict(signing::ISigner& signer, const std::string& pin,
                                                       std::string& why)>;
    // The line shown while a PIN is being tried (tests find it by this name).
    static constexpr const char* kWaitName = "signerWait";

    // The notes the dialog shows above the PIN: the PIN the agent kept for
    // the certificate was refused; it was not given to a card that has
    // refused a PIN since its last login; the PIN just typed was refused.
    // And what the card says of its tries: few left, the last one.
    static QString keptPinRefusedNote();
    static QString keptPinWithheldNote();
    static QString wrongPinNote();
    static QString fewTriesNote();
    static QString finalTryNote();
    // Asks the signer's listing, which may take long: never on the GUI
    // thread.
    static Subject subjectFor(signing::ISigner* signer, const std::string& certificateId);
    // What the dialog says of a certificate the signer listed so, beside
    // the others listed: where one shows the same subject, the label adds
    // what tells them apart, in the certificate picker's words.
    static Subject subjectOf(const signing::CertificateInfo& certificate,
                             const std::vector<signing::CertificateInfo>& listed = {});
    // What it says of one it knows only by its id.
    static Subject subjectOfId(const std::string& certificateId);

    // label names the certificate (shown literally, never as markup);
    // hardwareHint speaks of a smart card or USB token.
    PinPromptDialog(const QString& label, bool hardwareHint, QWidget* parent = nullptr);
    ~PinPromptDialog() override;

    // The text of the PIN edit. Prefer takePin, which leaves no copy behind.
    QString pin() const;
    bool remember() const;

    // The PIN as UTF-8; empties the edit and wipes the intermediate copies.
    // The caller wipes the returned text after use (platform::secureWipe).
    std::string takePin();

    // Shows note above the PIN, in the colour of a warning.
    void setNote(const QString& note);
    // Each PIN accepted is first tried with check, off the GUI thread (so
    // only where trying costs nothing): meanwhile the dialog says so and can
    // be cancelled; a refused PIN is told in the dialog and emptied, and the
    // dialog stays open. calls must outlive the dialog.
    void checkWith(SignerCalls& calls, PinCheck check);
    // What the check said of the PIN the dialog was accepted with: Unknown
    // when none was made; and why the key cannot sign, for Unusable.
    signing::PinVerdict verdict() const { return verdict_; }
    const std::string& whyUnusable() const { return whyUnusable_; }

    void accept() override;
    void reject() override;

private:
    void fitHeight();

    QLabel* message_ = nullptr;
    QLabel* note_ = nullptr;
    QLineEdit* pinEdit_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QPushButton* ok_ = nullptr;
    QLabel* wait_ = nullptr;
    SignerCalls* calls_ = nullptr;
    PinCheck check_;
    // A check is in flight; its answer counts only while this holds.
    bool checking_ = false;
    // The PIN the check let through, until takePin hands it out.
    std::string checkedPin_;
    signing::PinVerdict verdict_ = signing::PinVerdict::Unknown;
    std::string whyUnusable_;
};

}  // namespace velk::ui
