#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velk::signing {
class ISigner;
}

namespace velk::ui {

// Asks for the PIN of one certificate and whether to remember it. Cannot be
// accepted with an empty PIN, nor with one a given check refuses.
class PinPromptDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int kMaxPinLength = 64;

    // What the dialog says of one certificate: its subject, or the start of
    // its id when the signer does not list it; whether its key is on a smart
    // card or token, as the signer says (assumed when it is not listed); and
    // whether it is a file of the certificate store, whose PIN can be tried
    // at no cost.
    struct Subject {
        QString label;
        bool hardware = true;
        bool storeFile = false;
    };
    // True when the key refuses the PIN.
    using PinCheck = std::function<bool(const std::string& pin)>;

    // The notes the dialog shows above the PIN: the PIN the agent kept for
    // the certificate was refused; the PIN just typed was refused.
    static QString keptPinRefusedNote();
    static QString wrongPinNote();
    // Asks the signer's listing, which may take long: the caller runs it
    // before the dialog, on its own thread where it has one.
    static Subject subjectFor(signing::ISigner* signer, const std::string& certificateId);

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

    // For callers that cannot keep the PIN: the remember box is not offered.
    void hideRemember();
    // Shows note above the PIN, in the colour of a warning.
    void setNote(const QString& note);
    // Each PIN accepted is first tried with refuses (on the GUI thread, so
    // only where trying costs nothing): a refused one is told in the dialog
    // and emptied, and the dialog stays open.
    void checkWith(PinCheck refuses);

    void accept() override;

private:
    QLabel* message_ = nullptr;
    QLabel* note_ = nullptr;
    QLineEdit* pinEdit_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QPushButton* ok_ = nullptr;
    PinCheck refuses_;
    // The PIN the check let through, until takePin hands it out.
    std::string checkedPin_;
};

}  // namespace velk::ui
