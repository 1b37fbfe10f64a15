#include "ui/PinPromptDialog.h"

#include <QByteArray>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "infrastructure/signing/CertificateIdForm.h"
#include "infrastructure/signing/signers/ISigner.h"
#include "platform/SecureWipe.h"
#include "ui/CertificateListText.h"
#include "ui/ShownText.h"
#include "ui/SignerCalls.h"

namespace velk::ui {

namespace {

constexpr std::size_t kIdLabelChars = 40;

}  // namespace

PinPromptDialog::Subject PinPromptDialog::subjectFor(signing::ISigner* signer,
                                                     const std::string& certificateId) {
    if (signer != nullptr) {
        try {
            const std::vector<signing::CertificateInfo> listed = signer->listCertificates();
            for (const signing::CertificateInfo& info : listed) {
                if (info.id == certificateId) {
                    return subjectOf(info, listed);
                }
            }
        } catch (const std::exception&) {
            // Named by its id instead.
        }
    }
    return subjectOfId(certificateId);
}

PinPromptDialog::Subject PinPromptDialog::subjectOf(const signing::CertificateInfo& certificate,
                                                    const std::vector<signing::CertificateInfo>& listed) {
    if (certificate.subject.empty()) {
        return subjectOfId(certificate.id);
    }
    QString label = QString::fromStdString(certificate.subject);
    // Two people of one name, or one person's old and new certificate: told
    // apart as the picker tells them apart.
    if (const QString distinction = certificateDistinction(certificate, listed); !distinction.isEmpty()) {
        label += QStringLiteral("   ·   ") + distinction;
    }
    return {label, certificate.hardware, !certificate.storeFile.empty()};
}

PinPromptDialog::Subject PinPromptDialog::subjectOfId(const std::string& certificateId) {
    // The id's form tells a card's certificate from a store file's: beside a
    // card, the store's files serve too.
    return {QString::fromStdString(certificateId.substr(0, kIdLabelChars)),
            signing::isTokenCertificateId(certificateId), false};
}

QString PinPromptDialog::keptPinRefusedNote() {
    return tr("Запазеният PIN не беше приет.");
}

QString PinPromptDialog::keptPinWithheldNote() {
    return tr(
        "Картата е отказала PIN след последния си вход, затова запазеният PIN не ѝ беше подаден. "
        "Въведете PIN.");
}

QString PinPromptDialog::fewTriesNote() {
    return tr("Картата отчита грешно въведен PIN: остават малко опити, преди да се блокира.");
}

QString PinPromptDialog::finalTryNote() {
    return tr("Остава последен опит: още един грешен PIN ще блокира картата.");
}

QString PinPromptDialog::wrongPinNote() {
    return tr("Грешен PIN: сертификатът не го приема. PIN кодът не е запазен.");
}

PinPromptDialog::PinPromptDialog(const QString& label, bool hardwareHint, QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("PIN за електронен подпис"));
    setModal(true);
    setFixedWidth(440);
    auto* layout = new QVBoxLayout(this);

    const QString hint = hardwareHint ? tr("Въведете PIN за смарт карта / USB устройство.")
                                      : tr("Въведете PIN за сертификата.");
    message_ = new QLabel(this);
    message_->setTextFormat(Qt::RichText);
    message_->setWordWrap(true);
    // One pass over both arguments: a "%2" inside the label stays as typed.
    message_->setText(QStringLiteral("<p><b>%1</b></p><p style='color:#555'>%2</p>")
                          .arg(shownLine(label).toHtmlEscaped(), hint));
    layout->addWidget(message_);

    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("pinNote"));
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    note_->setStyleSheet(QStringLiteral("color:#B71C1C; font-weight:bold;"));
    note_->hide();
    layout->addWidget(note_);

    auto* form = new QFormLayout;
    pinEdit_ = new QLineEdit(this);
    pinEdit_->setObjectName(QStringLiteral("pinEdit"));
    pinEdit_->setEchoMode(QLineEdit::Password);
    pinEdit_->setMaxLength(kMaxPinLength);
    form->addRow(tr("PIN:"), pinEdit_);
    layout->addLayout(form);

    wait_ = new QLabel(tr("Проверка на PIN…"), this);
    wait_->setObjectName(QLatin1String(kWaitName));
    wait_->setProperty("role", QStringLiteral("muted"));
    wait_->hide();
    layout->addWidget(wait_);

    remember_ = new QCheckBox(tr("Запомни PIN (няма да пита отново)"), this);
    remember_->setChecked(true);
    layout->addWidget(remember_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    ok_->setText(tr("Продължи"));
    ok_->setEnabled(false);
    buttons->button(QDialogButtonBox::Cancel)->setText(tr("Отказ"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(pinEdit_, &QLineEdit::textChanged, this,
            [this](const QString& text) { ok_->setEnabled(!text.isEmpty()); });
    layout->addWidget(buttons);

    pinEdit_->setFocus();
    fitHeight();
}

PinPromptDialog::~PinPromptDialog() {
    // Best effort: also drops the edit's undo history.
    pinEdit_->setText(QString());
    platform::secureWipe(checkedPin_);
}

QString PinPromptDialog::pin() const {
    return pinEdit_->text();
}

bool PinPromptDialog::remember() const {
    return remember_->isChecked();
}

std::string PinPromptDialog::takePin() {
    if (!checkedPin_.empty()) {
        std::string pin(checkedPin_);
        platform::secureWipe(checkedPin_);
        return pin;
    }
    QString text = pinEdit_->text();
    // Once the edit lets go of it, text holds the only reference, so the
    // overwrite below lands on the buffer itself rather than on a copy.
    pinEdit_->setText(QString());
    QByteArray utf8 = text.toUtf8();
    text.fill(QChar(0));
    text.clear();

    std::string pin;
    pin.reserve(static_cast<std::size_t>(utf8.size()));
    pin.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    utf8.fill('\0');
    utf8.clear();
    return pin;
}

void PinPromptDialog::setNote(const QString& note) {
    note_->setText(note);
    note_->setVisible(!note.isEmpty());
    fitHeight();
}

void PinPromptDialog::fitHeight() {
    // The width is fixed, and the height to what the lines shown need: a line
    // that appears (the note, a wrapped label) makes the dialog taller rather
    // than lie over the others, and a window manager offers no resizing of a
    // dialog that has nothing to grow (openbox would draw its grip strip
    // under the buttons). Measured with the style sheet's sizes.
    ensurePolished();
    layout()->activate();
    const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                     : layout()->totalSizeHint().height();
    if (minimumHeight() != needed || maximumHeight() != needed) {
        setFixedHeight(needed);
    }
}

void PinPromptDialog::checkWith(SignerCalls& calls, PinCheck check) {
    calls_ = &calls;
    check_ = std::move(check);
}

void PinPromptDialog::accept() {
    if (checking_) {
        return;  // the PIN typed is being tried
    }
    if (!check_ || calls_ == nullptr || pinEdit_->text().isEmpty()) {
        QDialog::accept();
        return;
    }
    // The PIN on its way to the check and back; wiped when both let go.
    struct Slot {
        std::string pin;
        ~Slot() { platform::secureWipe(pin); }
    };
    auto slot = std::make_shared<Slot>();
    slot->pin = takePin();
    struct Outcome {
        signing::PinVerdict verdict = signing::PinVerdict::Unknown;
        std::string why;
    };
    checking_ = true;
    note_->hide();
    pinEdit_->setEnabled(false);
    ok_->setEnabled(false);
    wait_->show();
    fitHeight();
    calls_->run<Outcome>(
        this,
        [check = check_, slot](signing::ISigner& signer) {
            Outcome outcome;
            outcome.verdict = check(signer, slot->pin, outcome.why);
            return outcome;
        },
        [this, slot](std::optional<Outcome> outcome) {
            if (!checking_) {
                return;  // cancelled meanwhile
            }
            checking_ = false;
            wait_->hide();
            pinEdit_->setEnabled(true);
            if (outcome && outcome->verdict == signing::PinVerdict::Refused) {
                setNote(wrongPinNote());
                pinEdit_->setFocus();
                return;
            }
            fitHeight();
            verdict_ = outcome ? outcome->verdict : signing::PinVerdict::Unknown;
            whyUnusable_ = outcome ? outcome->why : std::string();
            checkedPin_.assign(slot->pin);
            QDialog::accept();
        });
}

void PinPromptDialog::reject() {
    // An answer of the check still in flight is not taken any more.
    checking_ = false;
    QDialog::reject();
}

}  // namespace velk::ui
