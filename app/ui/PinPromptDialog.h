#pragma once

#include <QDialog>
#include <QString>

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
// accepted with an empty PIN.
class PinPromptDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int kMaxPinLength = 64;

    // What the dialog says of one certificate: its subject, or the start of
    // its id when the signer does not list it; and whether its key is on a
    // smart card or token, as the signer says (assumed when it is not listed).
    struct Subject {
        QString label;
        bool hardware = true;
    };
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

private:
    QLabel* message_ = nullptr;
    QLineEdit* pinEdit_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QPushButton* ok_ = nullptr;
};

}  // namespace velk::ui
