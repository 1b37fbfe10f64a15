#include "ui/CertificatePickerDialog.h"

#include <QAbstractItemDelegate>
#include <QCheckBox>
#include <QColor>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyleOptionViewItem>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "ui/CertificateListText.h"
#include "ui/SignerCalls.h"

namespace velk::ui {

namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// What the style sheet pads list items with, left and right.
constexpr int kRowPaddingX = 2 * 12;

// Each row as tall as its text wrapped to the list's width. A list view asks
// its rows' heights for their lines as written, so a long line that wraps
// would push the row's last words (the key's file) out of sight: the
// delegate is asked again with the width the row really has.
void fitRowsToWidth(QListWidget& list) {
    const int width = list.viewport()->width();
    QStyleOptionViewItem option;
    option.initFrom(&list);
    option.widget = &list;
    option.features |= QStyleOptionViewItem::WrapText;
    option.decorationPosition = QStyleOptionViewItem::Left;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.rect = QRect(0, 0, std::max(width - kRowPaddingX, 50), 1);
    for (int row = 0; row < list.count(); ++row) {
        const QModelIndex index = list.model()->index(row, 0);
        const QSize hint = list.itemDelegate()->sizeHint(option, index);
        list.item(row)->setSizeHint(QSize(width, hint.height()));
    }
}

}  // namespace

CertificatePickerDialog::CertificatePickerDialog(SignerCalls& calls, std::string currentId, QWidget* parent)
    : QDialog(parent), calls_(calls), currentId_(std::move(currentId)) {
    setWindowTitle(tr("Избор на сертификат"));
    resize(640, 440);
    auto* layout = new QVBoxLayout(this);

    auto* intro = new QLabel(tr("Изберете КЕП сертификат за подаване към НАП."), this);
    intro->setStyleSheet(QStringLiteral("color: #5C5C5C;"));
    layout->addWidget(intro);

    wait_ = new QLabel(tr("Зареждане на сертификатите…"), this);
    wait_->setObjectName(QLatin1String(kWaitName));
    wait_->setProperty("role", QStringLiteral("muted"));
    wait_->hide();
    layout->addWidget(wait_);
    // The signer's words: shown as the text they are, never as markup.
    error_ = new QLabel(this);
    error_->setObjectName(QLatin1String(kErrorName));
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color:#B71C1C;"));
    error_->hide();
    layout->addWidget(error_);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("certificateList"));
    list_->setAlternatingRowColors(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Qualified certificates have long subjects: wrap them rather than hide
    // the tags and the issuer behind a sideways scroll.
    list_->setWordWrap(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setResizeMode(QListView::Adjust);
    list_->viewport()->installEventFilter(this);
    layout->addWidget(list_, 1);

    showExpired_ = new QCheckBox(tr("Показвай и изтекли"), this);
    layout->addWidget(showExpired_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    ok_->setEnabled(false);
    ok_->setProperty("role", QStringLiteral("primary"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    connect(list_, &QListWidget::itemSelectionChanged, this, &CertificatePickerDialog::onSelectionChanged);
    // A click on a disabled Ok does nothing, so the placeholder cannot be chosen.
    connect(list_, &QListWidget::itemDoubleClicked, ok_, [this] { ok_->click(); });

    startListing();
    // Ticking it lists again: after a failure, that is the way to try again.
    connect(showExpired_, &QCheckBox::toggled, this, [this] { startListing(); });
}

bool CertificatePickerDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_->viewport() && event->type() == QEvent::Resize) {
        fitRowsToWidth(*list_);
    }
    return QDialog::eventFilter(watched, event);
}

std::optional<signing::CertificateInfo> CertificatePickerDialog::selectedCertificate() const {
    const auto found =
        std::find_if(listed_.begin(), listed_.end(),
                     [this](const signing::CertificateInfo& info) { return info.id == selectedId_; });
    if (selectedId_.empty() || found == listed_.end()) {
        return std::nullopt;
    }
    return *found;
}

void CertificatePickerDialog::onSelectionChanged() {
    // The selected row: a screen reader selects one without making it the
    // current row.
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    QListWidgetItem* chosen = selected.isEmpty() ? nullptr : selected.front();
    ok_->setEnabled(chosen != nullptr);
    if (chosen != nullptr) {
        selectedId_ = chosen->data(kIdRole).toString().toStdString();
    }
}

void CertificatePickerDialog::startListing() {
    list_->clear();
    ok_->setEnabled(false);
    error_->hide();
    wait_->show();
    calls_.list(this, [this](const SignerCalls::Listing& listing) {
        wait_->hide();
        if (listing.failed) {
            listed_.clear();
            error_->setText(tr("Не успяхме да изброим сертификати:\n%1").arg(fromUtf8(listing.error)));
            error_->show();
            return;
        }
        showListing(listing.certificates);
    });
}

void CertificatePickerDialog::showListing(const std::vector<signing::CertificateInfo>& certificates) {
    const bool first = listed_.empty() && selectedId_.empty();
    listed_ = certificates;
    // The certificate chosen so far is shown even when it has expired.
    if (first && !showExpired_->isChecked()) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const signing::CertificateInfo& certificate : listed_) {
            if (certificate.id == currentId_ && certificateExpired(certificate, now)) {
                const QSignalBlocker quiet(showExpired_);
                showExpired_->setChecked(true);
            }
        }
    }
    fillList();
}

void CertificatePickerDialog::fillList() {
    // The person's choice, else the certificate chosen so far.
    const std::string wanted = !selectedId_.empty() ? selectedId_ : currentId_;
    {
        const QSignalBlocker quiet(list_);
        list_->clear();
    }
    const bool showExpired = showExpired_->isChecked();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    int wantedRow = -1;
    // Without a certificate chosen so far: the first the agent can sign
    // with, else the first listed.
    int firstUsable = -1;
    for (const signing::CertificateInfo& certificate : listed_) {
        const bool expired = certificateExpired(certificate, now);
        if (expired && !showExpired) {
            continue;
        }
        if (certificate.id == wanted) {
            wantedRow = list_->count();
        }
        if (firstUsable < 0 && canSignWith(certificate)) {
            firstUsable = list_->count();
        }
        auto* item = new QListWidgetItem(certificateItemText(certificate, expired), list_);
        item->setData(kIdRole, QString::fromStdString(certificate.id));
        if (expired) {
            QFont font = item->font();
            font.setItalic(true);
            item->setFont(font);
            item->setForeground(QColor(138, 138, 138));
        }
    }

    if (list_->count() == 0) {
        auto* placeholder = new QListWidgetItem(tr("(няма налични сертификати)"), list_);
        placeholder->setFlags(Qt::NoItemFlags);
        onSelectionChanged();
        return;
    }
    fitRowsToWidth(*list_);
    // A sender's certificate that is not listed (its card is out) leaves the
    // choice to the person: nothing else is chosen for them.
    const int row = wantedRow >= 0 ? wantedRow : (wanted.empty() ? std::max(firstUsable, 0) : -1);
    if (row >= 0) {
        list_->setCurrentRow(row);
        list_->scrollToItem(list_->item(row));
    }
    onSelectionChanged();
}

}  // namespace velk::ui
