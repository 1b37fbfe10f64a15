#pragma once

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

#include "infrastructure/signing/CertificateInfo.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace velk::ui {

class SignerCalls;

// Lists the signer's certificates and lets the user choose one. The listing
// runs off the GUI thread: meanwhile the dialog says it is loading and can
// be closed. exec() answers Accepted when Ok was pressed; selectedId then
// names the choice.
class CertificatePickerDialog : public QDialog {
    Q_OBJECT

public:
    // List items carry the certificate id in this item data role.
    static constexpr int kIdRole = Qt::UserRole + 1;
    // The line shown while the signer lists, and the one that tells a
    // listing's failure (tests find them by these names).
    static constexpr const char* kWaitName = "signerWait";
    static constexpr const char* kErrorName = "listingError";

    // The dialog opens on currentId, the certificate chosen so far (empty
    // for none): OK after a look changes nothing. calls must outlive it.
    CertificatePickerDialog(SignerCalls& calls, std::string currentId, QWidget* parent = nullptr);

    std::string selectedId() const { return selectedId_; }
    // The chosen certificate as the signer listed it.
    std::optional<signing::CertificateInfo> selectedCertificate() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startListing();
    void showListing(const std::vector<signing::CertificateInfo>& certificates);
    void fillList();
    void onSelectionChanged();

    SignerCalls& calls_;
    std::string currentId_;
    QListWidget* list_ = nullptr;
    QLabel* wait_ = nullptr;
    QLabel* error_ = nullptr;
    QCheckBox* showExpired_ = nullptr;
    QPushButton* ok_ = nullptr;
    std::string selectedId_;
    std::vector<signing::CertificateInfo> listed_;
};

}  // namespace velk::ui
