#pragma once

#include <QMainWindow>
#include <QString>

#include <memory>
#include <optional>
#include <string>

#include "engine/ISettingsProvider.h"
#include "infrastructure/signing/CertificateInfo.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace velk::signing {
class ISigner;
}

namespace velk::ui {

class ApiPortNotice;
class HeldSitesPanel;
class SignerCalls;

// The text after "CN=" up to the next comma, trimmed; the whole subject when
// it names no CN; empty for an empty subject.
QString commonNameOf(const QString& subject);
// A certificate name as the window shows it: at most 48 characters, a longer
// one cut to its first 47 and "…". Characters, not bytes or UTF-16 units.
QString shortCertificateName(const QString& name);
// A sender's entry in the sender list: "★ " and the name for the active
// sender, three blanks and the name for the others; the name is the display
// name, or the id when it has none.
QString senderEntryText(const core::SenderProfile& sender, bool active);

// The agent's settings window: edits the senders in the settings store, with
// each sender's certificate and PIN, the start-with-the-desktop switch, the
// uninstall link and the update banner. Closing it only hides it. GUI thread
// only.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // None is owned; all must outlive the window.
    MainWindow(core::ISettingsProvider* settings, signing::ISigner* signer, QWidget* parent = nullptr);
    ~MainWindow() override;

    // An update to offer: an empty URL withdraws the offer.
    void showUpdateAvailable(const QString& version, const QString& downloadUrl);
    // The offered update could not be installed: the reason, and a retry.
    // Does nothing while no update is offered.
    void showUpdateError(const QString& reason);
    // The sites the local API held back lately, at the top of the window.
    HeldSitesPanel& heldSites() { return *heldSites_; }
    // Whether the local API listens, at the top of the window: hidden while
    // it does.
    ApiPortNotice& apiPortNotice() { return *apiPortNotice_; }

    // Shows the window, raised and active, whatever state it was left in:
    // hidden, minimised, behind others, or closed while minimised.
    void bringUp();

signals:
    void requestInstallUpdate(const QString& downloadUrl);
    void requestUninstall();

private slots:
    void onSenderSelectionChanged(int index);
    void onPickCertificate();
    void onToggleIdentifierVisibility();
    void onDeleteSender();
    void onSave();
    void onAutoStartToggled(bool enabled);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildUi();
    QFrame* buildUpdateBanner();
    QWidget* labelledField(const QString& label, QWidget* field);
    void fillIdentifierTypes();
    void populateSenders();
    void selectSender(const std::string& id);
    void loadSenderIntoForm(const std::string& id);
    void collectForm();
    // The certificate label for an id: at once when it is empty, else once
    // the signer has listed (off the GUI thread; meanwhile it says so).
    void showCertificate(const std::string& certificateId);
    // The label by the rule, for the certificate as listed (null: not listed).
    void showCertificateAs(const std::string& certificateId, const signing::CertificateInfo* listed);
    // The label while the card reader does not answer: the certificate as
    // last listed, else that it cannot be read now.
    void showUnreadableCertificate(const std::string& certificateId);
    void askForPin(const signing::CertificateInfo& certificate);
    // Asks for the PIN of a store file whose key no longer takes the one
    // held for it.
    void confirmHeldPin(const signing::CertificateInfo& certificate, const std::string& held);
    // Hands the PIN to the holder every use of the key reads, kept in
    // pins.dat when asked, off the GUI thread (keeping it may ask the
    // signer's list).
    void handOverPin(const std::string& certificateId, std::string pin, bool remember);
    // Tells the person that the chosen certificate's key cannot sign (why, in
    // Bulgarian); pinTyped: so the PIN typed for it was not kept.
    void tellKeyCannotSign(const QString& why, bool pinTyped);
    // A status line, whole in its tooltip when the bar cuts it.
    void showStatus(const QString& text, int timeoutMs = 0);
    // The line while nothing is under way: "Готов." only while the local API
    // works.
    QString readyText() const;
    void showReady();
    // The notice came or went: a ready line shown says what is true now.
    void onApiPortChanged();
    // The window as tall as its contents, within the screen: what does not
    // fit scrolls.
    void fitToScreen(bool grow);
    void onUpdateButton();
    void onUninstall();
    void showSaveOutcome(const QString& doneMessage, int timeoutMs);

    core::ISettingsProvider* settings_;
    // The signer's calls, off the GUI thread; waits for those in flight when
    // the window goes.
    std::unique_ptr<SignerCalls> calls_;
    std::unique_ptr<core::SenderProfile> editedSender_;
    // The certificate the label is for, while its listing is awaited too.
    std::string shownCertificateId_;

    QComboBox* senderCombo_ = nullptr;
    QLineEdit* displayNameEdit_ = nullptr;
    QLineEdit* identifierEdit_ = nullptr;
    QPushButton* eyeButton_ = nullptr;
    QComboBox* identifierTypeCombo_ = nullptr;
    QPlainTextEdit* apiKeyEdit_ = nullptr;
    QLabel* certificateLabel_ = nullptr;
    QPushButton* certificateButton_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QCheckBox* autoStartBox_ = nullptr;
    QFrame* updateBanner_ = nullptr;
    QLabel* updateBannerText_ = nullptr;
    QPushButton* updateBannerButton_ = nullptr;
    HeldSitesPanel* heldSites_ = nullptr;
    ApiPortNotice* apiPortNotice_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* actionRow_ = nullptr;

    QString pendingUpdateUrl_;
    // The ready line last shown.
    QString shownReady_;
};

}  // namespace velk::ui
