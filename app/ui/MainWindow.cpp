/*
 * Builds the sender settings window. A combo lists the stored senders with the active one starred,
 * and choosing an entry copies that sender into editedSender_, which the form shows and
 * collectForm fills back before onSave hands it to the settings provider. The certificate field is
 * named from the signer's listing, fetched through SignerCalls; shownCertificateId_ lets a late
 * answer for a certificate no longer shown be dropped. Choosing a certificate leads on to keeping,
 * checking or asking for its PIN. Closing only hides the window, and fitToScreen keeps it within
 * the screen as the form and the held sites grow.
 */
#include "ui/MainWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QSizePolicy>
#include <QStatusBar>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QVector>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "common/AgencyEndpoints.h"
#include "common/AgentVersion.h"
#include "common/CodeTables.h"
#include "common/Logger.h"
#include "common/SenderIdentifierRule.h"
#include "common/TextUtils.h"
#include "engine/SenderRefusedException.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/KeyPinCheck.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "infrastructure/signing/signers/ISigner.h"
#include "platform/AutoStart.h"
#include "platform/SecureWipe.h"
#include "ui/ApiPortNotice.h"
#include "ui/CertificateListText.h"
#include "ui/CertificatePickerDialog.h"
#include "ui/HeldSitesPanel.h"
#include "ui/PinPromptDialog.h"
#include "ui/PortTakenText.h"
#include "ui/ShownText.h"
#include "ui/SignerCalls.h"

namespace velk::ui {

namespace {

// Code points kept in the certificate label: a longer name keeps one less and ends in an ellipsis,
// so a cut name is this long too.
constexpr int kMaxCertificateNameLength = 48;
// The least height the window takes: the form scrolls below it.
constexpr int kMinimumHeight = 480;
// What a desktop's window frame takes, before the window is shown and its
// frame is known.
constexpr int kFrameAllowance = 40;
// Item data of the combo's last entry, which loads an empty form; onSenderSelectionChanged
// compares against it so that it is never read as a sender id.
const char* const kNewSenderData = "+NEW";

QString portalApiKeyPage() {
    return QString::fromLatin1(core::AgencyEndpoints::kPortalHost.data(),
                               static_cast<int>(core::AgencyEndpoints::kPortalHost.size())) +
           QStringLiteral("/details/decapirequest");
}

// The size bounds the read, so the text is taken byte for byte and not cut at a NUL.
QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// A string_view need not end in a terminator: the size alone bounds the read.
QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// A new value of the "role" property only takes effect once the style has
// been taken off and put on again.
void setRole(QWidget* widget, const char* role) {
    widget->setProperty("role", QString::fromLatin1(role));
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// The shadow is parented to the card and set as its effect, so it goes when the card goes.
void applyCardShadow(QWidget* card) {
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(18);
    shadow->setOffset(0, 2);
    shadow->setColor(QColor(30, 31, 34, 28));
    card->setGraphicsEffect(shadow);
}

// The role is set before the card is first polished, so unlike setRole it needs no repolish.
QFrame* makeCard(QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setProperty("role", QStringLiteral("card"));
    return card;
}

QLabel* makeLabel(const QString& text, const char* role, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setProperty("role", QString::fromLatin1(role));
    return label;
}

}  // namespace

// Takes the text after the first CN= up to the next comma, trimmed: "O=X, CN=Иван Петров, C=BG"
// gives "Иван Петров", and with no comma after it the rest of the subject is taken. A subject with
// no CN= comes back whole; an empty one stays empty.
QString commonNameOf(const QString& subject) {
    if (subject.isEmpty()) {
        return {};
    }
    const int start = subject.indexOf(QLatin1String("CN="));
    if (start < 0) {
        return subject;
    }
    const int from = start + 3;
    const int comma = subject.indexOf(QLatin1Char(','), from);
    return subject.mid(from, comma < 0 ? -1 : comma - from).trimmed();
}

// Cuts by code points, not by QChar units: a 60-character name becomes its first 47 characters
// followed by "…".
QString shortCertificateName(const QString& name) {
    // Code points, so that no character outside the basic plane is split.
    const QVector<uint> characters = name.toUcs4();
    if (characters.size() <= kMaxCertificateNameLength) {
        return name;
    }
    return QString::fromUcs4(characters.constData(), kMaxCertificateNameLength - 1) + QChar(0x2026);
}

// The active sender is starred; the others start with three spaces so that the names line up. A
// display name that shows as empty gives way to the sender's id.
QString senderEntryText(const core::SenderProfile& sender, bool active) {
    const QString shown = shownLine(sender.displayName);
    const QString name = shown.isEmpty() ? shownLine(sender.id) : shown;
    return (active ? QStringLiteral("★ ") : QStringLiteral("   ")) + name;
}

// The order matters: the identifier types must be in their combo before populateSenders loads a
// sender, whose type is looked up there, and showReady reads the port notice that buildUi creates.
MainWindow::MainWindow(core::ISettingsProvider* settings, signing::ISigner* signer, QWidget* parent)
    : QMainWindow(parent), settings_(settings), calls_(std::make_unique<SignerCalls>(signer)) {
    setWindowTitle(tr("VELK Agent"));
    // A first size only: buildUi sizes the window again from the form's hint and fits it to the
    // screen.
    resize(940, 720);
    // A message the bar cuts is read whole in its tooltip.
    connect(statusBar(), &QStatusBar::messageChanged, statusBar(),
            [bar = statusBar()](const QString& text) { bar->setToolTip(text); });
    buildUi();
    fillIdentifierTypes();
    populateSenders();
    showReady();
}

MainWindow::~MainWindow() = default;

// ---------------------------------------------------------------------------
// Layout

void MainWindow::buildUi() {
    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The form scrolls when the screen is shorter than it (the held sites
    // take room too); the actions below it stay in sight.
    auto* scroll = new QScrollArea(central);
    scroll->setObjectName(QStringLiteral("formScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With no fill of its own, the viewport and the form let the window's background show behind
    // the cards.
    scroll->viewport()->setAutoFillBackground(false);
    content_ = new QWidget(scroll);
    content_->setObjectName(QStringLiteral("formContent"));
    content_->setAutoFillBackground(false);
    auto* root = new QVBoxLayout(content_);
    root->setContentsMargins(28, 16, 28, 4);
    root->setSpacing(12);

    // First: while another program holds the port, pages reach nothing here.
    apiPortNotice_ = new ApiPortNotice(content_);
    // A port taken or freed changes the ready text in the status bar.
    connect(apiPortNotice_, &ApiPortNotice::changed, this, &MainWindow::onApiPortChanged);
    root->addWidget(apiPortNotice_);
    // Hidden until showUpdateAvailable is given a download link.
    updateBanner_ = buildUpdateBanner();
    root->addWidget(updateBanner_);
    // Hidden until setEntries is given at least one site.
    heldSites_ = new HeldSitesPanel(content_);
    // Rows that appear make the window taller, within the screen.
    connect(heldSites_, &HeldSitesPanel::listed, this, [this] { fitToScreen(true); });
    root->addWidget(heldSites_);

    // Header.
    auto* header = new QWidget(content_);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(4);
    headerLayout->addWidget(makeLabel(tr("ВЕЛК агент"), "title", header));
    auto* subtitle =
        makeLabel(tr("Настройки на подателите, които могат да работят с НАП"), "subtitle", header);
    subtitle->setWordWrap(true);
    headerLayout->addWidget(subtitle);
    root->addWidget(header);

    // Sender card.
    QFrame* senderCard = makeCard(content_);
    auto* senderLayout = new QVBoxLayout(senderCard);
    senderLayout->setContentsMargins(18, 14, 18, 14);
    senderLayout->setSpacing(8);
    senderLayout->addWidget(makeLabel(tr("ПОДАТЕЛ"), "section", senderCard));
    senderCombo_ = new QComboBox(senderCard);
    senderCombo_->setObjectName(QStringLiteral("senderCombo"));
    senderCombo_->setProperty("role", QStringLiteral("hero"));
    senderCombo_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    senderLayout->addWidget(senderCombo_);
    applyCardShadow(senderCard);
    root->addWidget(senderCard);

    // Details card.
    QFrame* details = makeCard(content_);
    auto* detailsLayout = new QVBoxLayout(details);
    detailsLayout->setContentsMargins(22, 14, 22, 14);
    detailsLayout->setSpacing(10);
    detailsLayout->addWidget(makeLabel(tr("ДЕТАЙЛИ"), "section", details));

    displayNameEdit_ = new QLineEdit(details);
    displayNameEdit_->setObjectName(QStringLiteral("displayNameEdit"));
    displayNameEdit_->setPlaceholderText(tr("напр. \"Примерна търговия ЕООД\""));
    detailsLayout->addWidget(labelledField(tr("Име за показване"), displayNameEdit_));

    auto* identifierRow = new QWidget(details);
    auto* identifierLayout = new QHBoxLayout(identifierRow);
    identifierLayout->setContentsMargins(0, 0, 0, 0);
    identifierLayout->setSpacing(8);
    identifierTypeCombo_ = new QComboBox(identifierRow);
    identifierTypeCombo_->setObjectName(QStringLiteral("identifierTypeCombo"));
    identifierEdit_ = new QLineEdit(identifierRow);
    identifierEdit_->setObjectName(QStringLiteral("identifierEdit"));
    // The identifier is hidden by default; loadSenderIntoForm hides it again for each sender, and
    // the eye button toggles it.
    identifierEdit_->setEchoMode(QLineEdit::Password);
    eyeButton_ = new QPushButton(QStringLiteral("👁"), identifierRow);
    eyeButton_->setObjectName(QStringLiteral("identifierEyeButton"));
    eyeButton_->setProperty("role", QStringLiteral("icon"));
    eyeButton_->setToolTip(tr("Покажи / скрий"));
    identifierLayout->addWidget(identifierTypeCombo_, 3);
    identifierLayout->addWidget(identifierEdit_, 2);
    identifierLayout->addWidget(eyeButton_);
    detailsLayout->addWidget(labelledField(tr("Тип и идентификатор (ЕИК / Булстат / ЕГН)"), identifierRow));

    const QString apiKeyPage = portalApiKeyPage();
    const QString apiKeyUrl = QStringLiteral("https://") + apiKeyPage;
    apiKeyEdit_ = new QPlainTextEdit(details);
    apiKeyEdit_->setObjectName(QStringLiteral("apiKeyEdit"));
    apiKeyEdit_->setPlaceholderText(tr("API ключ от ") + apiKeyPage);
    apiKeyEdit_->setToolTip(
        tr("API ключ за подаване през NAP REST API (Декларации обр. 1 и 6, ЕТЗ-62, ЕТЗ-123, "
           "Висок фискален риск).\n\nИздава се през портала на НАП:\n") +
        apiKeyUrl +
        tr("\n\nСлед подаване на заявка с КЕП и одобрение от НАП копирай тук стойността на "
           "ключа."));
    apiKeyEdit_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A key is one long word: three lines hold it, and the window its form.
    apiKeyEdit_->setFixedHeight(3 * apiKeyEdit_->fontMetrics().lineSpacing() + 2 * 12 + 8);
    apiKeyEdit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    detailsLayout->addWidget(labelledField(tr("API ключ"), apiKeyEdit_));

    auto* help = new QLabel(details);
    help->setProperty("role", QStringLiteral("muted"));
    help->setTextFormat(Qt::RichText);
    // Link target and text are HTML-escaped because the label reads its text as rich text.
    help->setText(
        tr("Откъде да взема API ключ: ") +
        QStringLiteral("<a href=\"%1\">%2</a>").arg(apiKeyUrl.toHtmlEscaped(), apiKeyPage.toHtmlEscaped()));
    // A click opens the link in the desktop's browser instead of emitting linkActivated.
    help->setOpenExternalLinks(true);
    help->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                  Qt::LinksAccessibleByKeyboard);
    help->setWordWrap(true);
    detailsLayout->addWidget(help);

    auto* certificateRow = new QWidget(details);
    auto* certificateLayout = new QHBoxLayout(certificateRow);
    certificateLayout->setContentsMargins(0, 0, 0, 0);
    certificateLayout->setSpacing(8);
    certificateLabel_ = new QLabel(tr("(нищо избрано)"), certificateRow);
    certificateLabel_->setObjectName(QStringLiteral("certificateLabel"));
    // The subject comes from the certificate: never read it as markup.
    certificateLabel_->setTextFormat(Qt::PlainText);
    certificateLabel_->setProperty("role", QStringLiteral("muted"));
    certificateLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    certificateLabel_->setMinimumHeight(30);
    certificateButton_ = new QPushButton(QStringLiteral("..."), certificateRow);
    certificateButton_->setObjectName(QStringLiteral("certificateButton"));
    certificateButton_->setToolTip(tr("Избери сертификат"));
    certificateButton_->setMinimumHeight(40);
    certificateButton_->setFixedWidth(60);
    certificateLayout->addWidget(certificateLabel_, 1);
    certificateLayout->addWidget(certificateButton_);
    detailsLayout->addWidget(labelledField(tr("КЕП сертификат"), certificateRow));

    applyCardShadow(details);
    root->addWidget(details);

    // Set before its signal is connected, so that no handler runs for it.
    autoStartBox_ = new QCheckBox(tr("Стартирай при влизане в системата"), content_);
    autoStartBox_->setObjectName(QStringLiteral("autoStartBox"));
    // Reflects what the platform reports now, not a stored setting, so the box stays true to the
    // system.
    autoStartBox_->setChecked(platform::AutoStart::isEnabled());
    root->addWidget(autoStartBox_);

    auto* uninstallRow = new QHBoxLayout();
    uninstallRow->setContentsMargins(0, 0, 0, 0);
    uninstallRow->addStretch();
    auto* uninstallLink = new QPushButton(tr("Деинсталирай ВЕЛК агент"), content_);
    uninstallLink->setObjectName(QStringLiteral("uninstallLink"));
    uninstallLink->setProperty("role", QStringLiteral("link"));
    // A style sheet set on the button alone: it draws as underlined grey text, turning red under
    // the mouse.
    uninstallLink->setStyleSheet(QStringLiteral(
        "QPushButton[role=\"link\"] {  background:transparent; border:none;  color:#7a7a7a; padding:4px 0; "
        "text-align:right;  text-decoration:underline; }QPushButton[role=\"link\"]:hover { color:#b71c1c; "
        "}"));
    uninstallLink->setCursor(Qt::PointingHandCursor);
    uninstallRow->addWidget(uninstallLink);
    root->addLayout(uninstallRow);

    // With widgetResizable set, the form takes the viewport's width, and the horizontal scroll bar
    // stays off.
    scroll->setWidget(content_);
    outer->addWidget(scroll, 1);

    actionRow_ = new QWidget(central);
    auto* actions = new QHBoxLayout(actionRow_);
    actions->setContentsMargins(28, 8, 28, 12);
    actions->setSpacing(10);
    deleteButton_ = new QPushButton(tr("Изтрий"), actionRow_);
    deleteButton_->setObjectName(QStringLiteral("deleteButton"));
    deleteButton_->setProperty("role", QStringLiteral("danger"));
    deleteButton_->setMinimumHeight(38);
    deleteButton_->setMinimumWidth(130);
    saveButton_ = new QPushButton(tr("Запази"), actionRow_);
    saveButton_->setObjectName(QStringLiteral("saveButton"));
    saveButton_->setProperty("role", QStringLiteral("primary"));
    saveButton_->setMinimumHeight(38);
    saveButton_->setMinimumWidth(150);
    saveButton_->setDefault(true);
    actions->addWidget(deleteButton_);
    actions->addStretch();
    actions->addWidget(saveButton_);
    outer->addWidget(actionRow_);

    setCentralWidget(central);
    // Sized by the form as a whole, not by the scroll area, which would
    // offer only a few of its lines.
    const QSize hint(content_->sizeHint().width(),
                     content_->sizeHint().height() + actionRow_->sizeHint().height());
    // A form taller than kMinimumHeight scrolls instead of growing: a hint of 700 pixels gives
    // min(730, 480) = 480 as the least height.
    setMinimumSize(hint.width() + 280, std::min(hint.height() + 30, kMinimumHeight));
    // The wished-for size before the screen is considered; fitToScreen then cuts it down to what
    // the screen has room for.
    resize(hint.width() + 420, hint.height() + 40);
    // Not shown yet: fitToScreen counts kFrameAllowance for the frame.
    fitToScreen(false);

    // Connected only once every widget exists; populateSenders, called later, blocks the combo's
    // signals and calls the handler itself.
    connect(senderCombo_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MainWindow::onSenderSelectionChanged);
    connect(eyeButton_, &QPushButton::clicked, this, &MainWindow::onToggleIdentifierVisibility);
    connect(certificateButton_, &QPushButton::clicked, this, &MainWindow::onPickCertificate);
    connect(deleteButton_, &QPushButton::clicked, this, &MainWindow::onDeleteSender);
    connect(saveButton_, &QPushButton::clicked, this, &MainWindow::onSave);
    connect(autoStartBox_, &QCheckBox::toggled, this, &MainWindow::onAutoStartToggled);
    connect(updateBannerButton_, &QPushButton::clicked, this, &MainWindow::onUpdateButton);
    connect(uninstallLink, &QPushButton::clicked, this, &MainWindow::onUninstall);
}

QFrame* MainWindow::buildUpdateBanner() {
    // Parented to the window here; adding it to the form's layout moves it into content_.
    auto* banner = new QFrame(this);
    banner->setObjectName(QStringLiteral("updateBanner"));
    banner->setProperty("role", QStringLiteral("card"));
    // Its own style sheet gives this card colours of its own over the shared card style.
    banner->setStyleSheet(
        QStringLiteral("QFrame[role=\"card\"] { background:#FFF8E1; border:1px solid #FFE082; }"));
    auto* layout = new QHBoxLayout(banner);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(12);
    auto* icon = new QLabel(QStringLiteral("⬆"), banner);
    icon->setStyleSheet(QStringLiteral("font-size:20px; color:#B26A00;"));
    layout->addWidget(icon);
    updateBannerText_ = new QLabel(tr("Налична е нова версия."), banner);
    updateBannerText_->setObjectName(QStringLiteral("updateBannerText"));
    // Versions and failure reasons come from outside: plain text only.
    updateBannerText_->setTextFormat(Qt::PlainText);
    updateBannerText_->setWordWrap(true);
    layout->addWidget(updateBannerText_, 1);
    updateBannerButton_ = new QPushButton(tr("Обнови сега"), banner);
    updateBannerButton_->setObjectName(QStringLiteral("updateBannerButton"));
    updateBannerButton_->setProperty("role", QStringLiteral("primary"));
    updateBannerButton_->setMinimumHeight(36);
    layout->addWidget(updateBannerButton_);
    banner->hide();
    return banner;
}

QWidget* MainWindow::labelledField(const QString& label, QWidget* field) {
    // The field must already have a parent: the container takes its place under it, and the field
    // then moves into the container below its label.
    auto* container = new QWidget(field->parentWidget());
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(makeLabel(label, "field", container));
    field->setParent(container);
    field->setMinimumHeight(40);
    // Fixed vertical policy: each field keeps its height and the form scrolls rather than
    // stretching them.
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(field);
    return container;
}

void MainWindow::fillIdentifierTypes() {
    // The first entry, with empty data, is where loadSenderIntoForm falls back when a sender's
    // type is not in the list.
    identifierTypeCombo_->addItem(tr("-- избери --"), QString());
    identifierTypeCombo_->addItem(tr("ЕИК / Булстат на търговец"), QStringLiteral("BUS_BULSTAT"));
    identifierTypeCombo_->addItem(tr("ЕГН на физическо лице"), QStringLiteral("IND_EGN"));
    identifierTypeCombo_->addItem(tr("Булстат на физическо лице"), QStringLiteral("IND_BULSTAT"));
    identifierTypeCombo_->addItem(tr("Личен номер на чужденец"), QStringLiteral("IND_LNCH"));
    identifierTypeCombo_->addItem(tr("Служебен номер"), QStringLiteral("IND_SLNO"));
}

// ---------------------------------------------------------------------------
// The sender list and the form

void MainWindow::populateSenders() {
    {
        // Clearing and refilling would otherwise call onSenderSelectionChanged at each step; it is
        // called once, after the block ends.
        const QSignalBlocker blocker(senderCombo_);
        senderCombo_->clear();
        const std::vector<core::SenderProfile> senders = settings_->listSenders();
        const std::string active = settings_->activeSenderId().value_or(std::string());
        for (const core::SenderProfile& sender : senders) {
            // The item's data is the sender id, which findData and onSenderSelectionChanged read
            // back.
            senderCombo_->addItem(senderEntryText(sender, !active.empty() && sender.id == active),
                                  fromUtf8(sender.id));
        }
        // Always last, so the combo is never empty: with no senders it is the only entry and the
        // form opens blank.
        senderCombo_->addItem(tr("+ Създай нов"), QString::fromLatin1(kNewSenderData));
        // An empty active id names no sender, not one loaded without an id.
        const int activeIndex = active.empty() ? -1 : senderCombo_->findData(fromUtf8(active));
        // No active sender, or one no longer listed: the first entry, which is the new-sender
        // entry when none are stored.
        senderCombo_->setCurrentIndex(activeIndex >= 0 ? activeIndex : 0);
    }
    // Called outside the blocker so the form follows the selection even when the index did not
    // change.
    onSenderSelectionChanged(senderCombo_->currentIndex());
}

// Used after populateSenders, which selected the active sender; an empty id, or one not listed,
// leaves that choice.
void MainWindow::selectSender(const std::string& id) {
    if (id.empty()) {
        return;
    }
    const int index = senderCombo_->findData(fromUtf8(id));
    if (index >= 0) {
        // The index change reaches onSenderSelectionChanged, which loads the sender into the form.
        senderCombo_->setCurrentIndex(index);
    }
}

void MainWindow::onSenderSelectionChanged(int index) {
    // -1 when the combo has no current item.
    if (index < 0) {
        return;
    }
    const QString data = senderCombo_->itemData(index).toString();
    loadSenderIntoForm(data == QLatin1String(kNewSenderData) ? std::string() : data.toStdString());
    // Only a stored sender can be deleted; the new-sender entry has an empty id.
    deleteButton_->setEnabled(editedSender_ && !editedSender_->id.empty());
}

void MainWindow::loadSenderIntoForm(const std::string& id) {
    std::optional<core::SenderProfile> stored;
    // The new-sender entry and an id the store no longer has both load an empty profile.
    if (!id.empty()) {
        stored = settings_->getSender(id);
    }
    // A fresh copy each time: unsaved edits to the sender shown before are dropped.
    editedSender_ = std::make_unique<core::SenderProfile>(stored.value_or(core::SenderProfile{}));

    displayNameEdit_->setText(fromUtf8(editedSender_->displayName));
    identifierEdit_->setText(fromUtf8(editedSender_->identifier));
    identifierEdit_->setEchoMode(QLineEdit::Password);
    apiKeyEdit_->setPlainText(fromUtf8(editedSender_->apiKey));
    showCertificate(editedSender_->certificateId);
    // The type is matched by its name in the combo's data; a name not found selects "-- избери
    // --".
    const int typeIndex = identifierTypeCombo_->findData(
        fromView(core::identifierTypeName(core::code(editedSender_->identifierType))));
    identifierTypeCombo_->setCurrentIndex(typeIndex >= 0 ? typeIndex : 0);
}

// The certificate id is not read from the form: onPickCertificate writes it into editedSender_
// directly.
void MainWindow::collectForm() {
    if (!editedSender_) {
        return;
    }
    editedSender_->displayName = displayNameEdit_->text().trimmed().toStdString();
    editedSender_->identifier = identifierEdit_->text().trimmed().toStdString();
    editedSender_->apiKey = apiKeyEdit_->toPlainText().trimmed().toStdString();
    // The combo's data for the chosen entry is parsed back into the profile's type.
    editedSender_->identifierType = static_cast<core::IdentifierType>(
        core::parseIdentifierType(identifierTypeCombo_->currentData().toString().toStdString()));
}

void MainWindow::showCertificate(const std::string& certificateId) {
    // Set before anything else so that a listing answered for an earlier certificate is told apart
    // when it arrives.
    shownCertificateId_ = certificateId;
    if (certificateId.empty()) {
        showCertificateAs(certificateId, nullptr);
        return;
    }
    // The signer may take long to list (a card reader): the window stays
    // usable, and says what it waits for.
    certificateLabel_->setText(tr("Зареждане на сертификата…"));
    // Named as last listed, if at all: the id means nothing to a person.
    const std::optional<signing::CertificateInfo> known = calls_->lastListed(certificateId);
    certificateLabel_->setToolTip(known ? commonNameOf(shownLine(known->subject)) : QString());
    setRole(certificateLabel_, "muted");
    // The listing runs through SignerCalls and answers later; by then the person may have moved to
    // another sender.
    calls_->list(this, [this, certificateId](const SignerCalls::Listing& listing) {
        if (shownCertificateId_ != certificateId) {
            return;  // another certificate is shown by now
        }
        // The reader's error goes to the status bar, and the certificate is named as it was last
        // listed, if ever.
        if (listing.readerNotAnswering) {
            showStatus(fromUtf8(listing.error));
            showUnreadableCertificate(certificateId);
            return;
        }
        const auto found = std::find_if(
            listing.certificates.begin(), listing.certificates.end(),
            [&certificateId](const signing::CertificateInfo& info) { return info.id == certificateId; });
        // A certificate the signer no longer lists is named by its id.
        showCertificateAs(certificateId, found != listing.certificates.end() ? &*found : nullptr);
    });
}

void MainWindow::showUnreadableCertificate(const std::string& certificateId) {
    // A name known from an earlier listing is better than the bare "not answering" line.
    if (const std::optional<signing::CertificateInfo> known = calls_->lastListed(certificateId)) {
        showCertificateAs(certificateId, &*known);
        return;
    }
    certificateLabel_->setText(
        tr("Сертификатът не може да бъде прочетен сега: четецът на карти не отговаря"));
    certificateLabel_->setToolTip(QString());
    setRole(certificateLabel_, "muted");
}

void MainWindow::showCertificateAs(const std::string& certificateId, const signing::CertificateInfo* listed) {
    if (certificateId.empty()) {
        certificateLabel_->setText(tr("(нищо избрано)"));
        certificateLabel_->setToolTip(QString());
        setRole(certificateLabel_, "muted");
        return;
    }
    // With no listing, or a subject with no name in it, the label falls back to the id.
    QString name = listed != nullptr ? commonNameOf(shownLine(listed->subject)) : QString();
    if (name.isEmpty()) {
        name = fromUtf8(certificateId);
    }
    QString text = shortCertificateName(name);
    QString tip = name;
    // A certificate the agent cannot sign with says so where it is chosen.
    if (listed != nullptr && !canSignWith(*listed)) {
        // The tag follows the cut name, so it shows however long the name is; the tooltip gives
        // the reason in full.
        text += QStringLiteral("  ") + unsignableTag(*listed);
        tip += QLatin1Char('\n') + unsignableReason(*listed);
    }
    certificateLabel_->setText(text);
    // Tool tips guess the format: a name that looks like markup is shown as
    // the text it is.
    certificateLabel_->setToolTip(
        Qt::mightBeRichText(tip) ? Qt::convertFromPlainText(tip, Qt::WhiteSpaceNoWrap) : tip);
    // An empty role takes the muted look off, so a chosen certificate reads as normal text.
    setRole(certificateLabel_, "");
}

// ---------------------------------------------------------------------------
// Actions

void MainWindow::onToggleIdentifierVisibility() {
    identifierEdit_->setEchoMode(identifierEdit_->echoMode() == QLineEdit::Password ? QLineEdit::Normal
                                                                                    : QLineEdit::Password);
}

// The picker lives in its own scope, so it is closed and gone before any PIN check, message box or
// PIN dialog that follows.
void MainWindow::onPickCertificate() {
    std::optional<signing::CertificateInfo> chosen;
    {
        CertificatePickerDialog picker(*calls_, editedSender_ ? editedSender_->certificateId : std::string(),
                                       this);
        if (picker.exec() != QDialog::Accepted) {
            return;
        }
        chosen = picker.selectedCertificate();
    }
    // Cancelled, or nothing chosen: the sender's certificate stays as it was.
    if (!chosen || chosen->id.empty()) {
        return;
    }
    const std::string id = chosen->id;
    if (!editedSender_) {
        // No sender loaded yet: the certificate starts a new, empty one.
        editedSender_ = std::make_unique<core::SenderProfile>();
    }
    // Only the edited copy changes; the settings take it on the next save.
    editedSender_->certificateId = id;
    // As the picker just listed it: no second listing.
    shownCertificateId_ = id;
    showCertificateAs(id, &*chosen);

    // Marked as one that cannot sign: said at once, no PIN asked for it.
    if (!canSignWith(*chosen)) {
        // No PIN was typed, so the message says nothing of one not being saved.
        tellKeyCannotSign(unsignableReason(*chosen), false);
        return;
    }
    // A file that opens without a PIN has none to ask for or keep.
    if (!chosen->pinProtected) {
        return;
    }
    // A PIN kept or given for this id earlier needs no new prompt.
    std::optional<std::string> held = signing::CertificatePins::pinFor(id);
    if (held) {
        // The copy of the held PIN is wiped when this block ends, whichever way it ends.
        const platform::ScopedWipe wipe(*held);
        // The person chose the certificate: its PIN never gives way to
        // others in a full pins.dat.
        signing::PinStore::back(id);
        // Only a key in a file is tried; a card's key is left alone, as confirmHeldPin explains.
        if (!chosen->storeFile.empty()) {
            confirmHeldPin(*chosen, *held);
        }
        return;
    }
    askForPin(*chosen);
}

void MainWindow::confirmHeldPin(const signing::CertificateInfo& certificate, const std::string& held) {
    // A file's key tries a PIN at no cost: one it no longer takes (the file
    // exported again with a new password) is asked for here, where the
    // person chose the certificate, not at the next run. A card's PIN is not
    // tried: each refusal would spend one of its tries.
    auto pin = std::make_shared<platform::WipedString>(held);
    const std::string certificateId = certificate.id;
    showStatus(tr("Проверка на запазения PIN…"));
    // The check runs through SignerCalls and its outcome comes back to the callback below; only a
    // refusal asks again, while any other verdict, or none, keeps the held PIN.
    calls_->run<signing::PinVerdict>(
        this,
        [certificateId, pin](signing::ISigner& signer) {
            return signing::checkKeyPin(signer, certificateId, pin->get(), false);
        },
        [this, certificate](std::optional<signing::PinVerdict> verdict) {
            // The status returns to "Готов." whatever the verdict was.
            showStatus(tr("Готов."));
            if (verdict == signing::PinVerdict::Refused) {
                askForPin(certificate);
            }
        });
}

void MainWindow::askForPin(const signing::CertificateInfo& certificate) {
    // Worded as a run's PIN dialog is: a file in the store is no smart card.
    const PinPromptDialog::Subject subject = PinPromptDialog::subjectOf(certificate, calls_->lastListing());
    const std::string certificateId = certificate.id;
    std::string pin;
    bool remember = false;
    signing::PinVerdict verdict = signing::PinVerdict::Unknown;
    std::string cannotSign;
    {
        PinPromptDialog prompt(subject.label, subject.hardware, this);
        // For a card no check is set up: its PIN goes straight to handOverPin.
        if (subject.storeFile) {
            // A file's PIN is tried at no cost: a wrong one is told at once
            // and never saved, nor is one for a key that cannot sign.
            prompt.checkWith(*calls_, [certificateId](signing::ISigner& signer, const std::string& typed,
                                                      std::string& why) {
                return signing::checkKeyPin(signer, certificateId, typed, false, &why);
            });
        }
        const bool accepted = prompt.exec() == QDialog::Accepted;
        // Taken in any case, so that no typed PIN stays in the edit.
        pin = prompt.takePin();
        // Cancelled or empty: the typed PIN is wiped and nothing is kept.
        if (!accepted || pin.empty()) {
            platform::secureWipe(pin);
            return;
        }
        remember = prompt.remember();
        verdict = prompt.verdict();
        cannotSign = prompt.whyUnusable();
    }
    // A key the check found unusable never gets the PIN; it is wiped and the person is told why.
    if (verdict == signing::PinVerdict::Unusable) {
        platform::secureWipe(pin);
        tellKeyCannotSign(fromUtf8(cannotSign), true);
        return;
    }
    // Moved, so that no copy stays in this frame.
    handOverPin(certificateId, std::move(pin), remember);
}

void MainWindow::handOverPin(const std::string& certificateId, std::string pin, bool remember) {
    // Wipes the PIN when the last holder, this call or the signer's task, lets go.
    struct Slot {
        std::string pin;
        ~Slot() { platform::secureWipe(pin); }
    };
    auto slot = std::make_shared<Slot>();
    slot->pin = std::move(pin);
    showStatus(tr("Запазване на PIN…"));
    // Runs through SignerCalls; the PIN reaches the store there, not on the GUI thread.
    calls_->run<bool>(
        this,
        [certificateId, slot, remember](signing::ISigner&) {
            // Every later use of the certificate's key presents it, whichever
            // sender is active or saved later. Keeping it may ask the signer
            // which certificates it lists.
            if (remember) {
                // Remember chooses between keep, with the person as keeper, and give.
                signing::CertificatePins::keep(certificateId, slot->pin,
                                               signing::CertificatePins::Keeper::Person);
            } else {
                signing::CertificatePins::give(certificateId, slot->pin);
            }
            return true;
        },
        [this](std::optional<bool>) { showReady(); });
}

// Said twice: in the status bar, where it stays, and in a box the person must close.
void MainWindow::tellKeyCannotSign(const QString& why, bool pinTyped) {
    const QString words =
        pinTyped ? tr("Сертификатът е НЕПОДХОДЯЩ ЗА ПОДПИС: %1. PIN кодът не е запазен.").arg(why)
                 : tr("Сертификатът е НЕПОДХОДЯЩ ЗА ПОДПИС: %1.").arg(why);
    showStatus(words);
    QMessageBox::warning(this, tr("Неподходящ за подпис"), words, QMessageBox::Ok);
}

void MainWindow::showStatus(const QString& text, int timeoutMs) {
    statusBar()->showMessage(text, timeoutMs);
}

QString MainWindow::readyText() const {
    // 0 means no other program holds the port.
    const int port = apiPortNotice_->takenPort();
    return port == 0 ? tr("Готов.") : portTakenStatus(port);
}

void MainWindow::showReady() {
    // Kept so that onApiPortChanged can tell its own ready text from any other message.
    shownReady_ = readyText();
    showStatus(shownReady_);
}

void MainWindow::onApiPortChanged() {
    // Another message (a save's outcome, a PIN being kept) stays.
    const QString shown = statusBar()->currentMessage();
    // Also replaces an older ready text: with "Готов." shown and the port then taken, the current
    // message equals shownReady_ and gives way to the port message.
    if (shown.isEmpty() || shown == shownReady_) {
        showReady();
    }
}

void MainWindow::onSave() {
    // The form is read first so that every check below sees what the person typed.
    collectForm();
    if (!editedSender_) {
        return;
    }
    // At least one of name and identifier must be given.
    if (editedSender_->displayName.empty() && editedSender_->identifier.empty()) {
        QMessageBox::warning(this, tr("Непълни данни"), tr("Моля, въведете поне име или идентификатор."),
                             QMessageBox::Ok);
        displayNameEdit_->setFocus();
        return;
    }
    // The store refuses it too; asked here first, so the person hears of it
    // before the question about the certificate.
    if (const std::string problem =
            core::identifierProblem(editedSender_->identifierType, editedSender_->identifier);
        !problem.empty()) {
        // The identifier rule's own words, shown before the question about the certificate.
        QMessageBox::warning(this, tr("Невалиден идентификатор"), fromUtf8(problem), QMessageBox::Ok);
        identifierEdit_->setFocus();
        return;
    }
    if (editedSender_->certificateId.empty()) {
        // Yes opens the picker and stops the save: the person saves again after choosing. No saves
        // without a certificate.
        const auto answer = QMessageBox::warning(
            this, tr("Липсва сертификат"),
            tr("Не е избран КЕП сертификат. Без него подаванията и справките към НАП ще се провалят (HTTP "
               "403).\n\nИскаш ли да избереш сертификат сега?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        if (answer == QMessageBox::Yes) {
            onPickCertificate();
            return;
        }
    }

    const bool wasNew = editedSender_->id.empty();
    std::string id;
    try {
        id = settings_->upsertSender(*editedSender_);
        // The first sender saved becomes the active one: a list of one after adding a new sender
        // holds only it.
        if (wasNew && settings_->listSenders().size() == 1) {
            settings_->setActiveSender(id);
        }
    } catch (const core::SenderRefusedException& e) {
        QMessageBox::warning(this, tr("Невалиден идентификатор"), fromUtf8(e.what()), QMessageBox::Ok);
        identifierEdit_->setFocus();
        return;
    } catch (const std::exception& e) {
        // A change listener failed after the store took the change.
        logLine(core::LogLevel::Error, std::string("MainWindow::onSave: ") + e.what());
    }
    // A sender with no display name is reported by its id.
    const std::string& name = editedSender_->displayName.empty() ? id : editedSender_->displayName;
    showSaveOutcome(tr("Запазено: %1").arg(shownLine(name)), 2000);
    // populateSenders selects the active sender; selectSender then moves to the one just saved.
    populateSenders();
    selectSender(id);
}

void MainWindow::onDeleteSender() {
    if (!editedSender_ || editedSender_->id.empty()) {
        return;
    }
    const std::string id = editedSender_->id;
    // Taken before removal, for the question and the status message.
    const QString name = shownLine(editedSender_->displayName.empty() ? id : editedSender_->displayName);
    const auto answer = QMessageBox::question(this, tr("Изтриване на подател"),
                                              tr("Сигурни ли сте, че искате да изтриете \"%1\"?").arg(name),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        return;
    }
    try {
        settings_->removeSender(id);
    } catch (const std::exception& e) {
        logLine(core::LogLevel::Error, std::string("MainWindow::onDeleteSender: ") + e.what());
    }
    showSaveOutcome(tr("Изтрит подател: %1").arg(name), 3000);
    // The deleted sender is gone from the combo, which selects the active sender or the first
    // entry.
    populateSenders();
}

// The store keeps a change in memory even when writing it failed: say so
// rather than report success.
void MainWindow::showSaveOutcome(const QString& doneMessage, int timeoutMs) {
    if (settings_->lastSaveSucceeded()) {
        showStatus(doneMessage, timeoutMs);
    } else {
        showStatus(tr("Неуспешен запис на настройките."));
    }
}

void MainWindow::onAutoStartToggled(bool enabled) {
    // Registers the running program with --silent as its argument; disabling takes no path.
    const bool done = enabled ? platform::AutoStart::enable(
                                    QCoreApplication::applicationFilePath().toStdString(), "--silent")
                              : platform::AutoStart::disable();
    if (done) {
        showStatus(tr("Авто-старт %1").arg(enabled ? tr("включен") : tr("изключен")), 3000);
    } else {
        showStatus(tr("Не успяхме да променим авто-старт"), 3000);
    }
}

void MainWindow::onUninstall() {
    const auto answer = QMessageBox::warning(this, tr("Деинсталиране на ВЕЛК агент"),
                                             tr("Това ще премахне ВЕЛК агент от тази машина.\n\nСистемата ще "
                                                "поиска парола от администратор.\nЖелаеш "
                                                "ли да продължиш?"),
                                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes) {
        // The window only asks; the owner connected to this signal does the uninstalling.
        emit requestUninstall();
    }
}

// ---------------------------------------------------------------------------
// Update banner

void MainWindow::showUpdateAvailable(const QString& version, const QString& downloadUrl) {
    // An empty link hides the banner and forgets the pending one, after which an update error or a
    // click does nothing.
    if (downloadUrl.isEmpty()) {
        updateBanner_->hide();
        pendingUpdateUrl_.clear();
        return;
    }
    pendingUpdateUrl_ = downloadUrl;
    updateBannerText_->setText(
        tr("Налична е нова версия %1. Текуща: %2.").arg(version, fromUtf8(core::versionString())));
    updateBannerButton_->setEnabled(true);
    updateBannerButton_->setText(tr("Обнови сега"));
    updateBanner_->show();
}

void MainWindow::showUpdateError(const QString& reason) {
    // An error with no update pending is not shown.
    if (pendingUpdateUrl_.isEmpty()) {
        return;
    }
    updateBannerText_->setText(reason);
    updateBannerButton_->setEnabled(true);
    updateBannerButton_->setText(tr("Опитай отново"));
    updateBanner_->show();
}

void MainWindow::onUpdateButton() {
    if (pendingUpdateUrl_.isEmpty()) {
        return;
    }
    // Disabled while the download runs; showUpdateError or showUpdateAvailable enables it again.
    updateBannerButton_->setEnabled(false);
    updateBannerText_->setText(tr("Изтегляне на инсталатора…"));
    emit requestInstallUpdate(pendingUpdateUrl_);
}

// ---------------------------------------------------------------------------
// Window events

void MainWindow::closeEvent(QCloseEvent* event) {
    // The close is ignored and the window only hidden; bringUp shows it again with its state
    // intact.
    hide();
    event->ignore();
}

void MainWindow::bringUp() {
    // Hidden while minimised, a window would come back minimised: the state
    // goes first.
    if (windowState() & Qt::WindowMinimized) {
        // Only the minimised bit is cleared; a maximised window stays maximised.
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    show();
    raise();
    activateWindow();
}

// Clamps the least size, then the size, to the screen's available area less the frame, at least
// 200 each way. Before the window is shown the frame is taken as kFrameAllowance high and 0 wide:
// on a 700-pixel available height that leaves 660 for the window, so a form that wants 900 is
// given 660 and scrolls.
void MainWindow::fitToScreen(bool grow) {
    const QScreen* room = screen();
    if (room == nullptr) {
        return;
    }
    const QRect available = room->availableGeometry();
    const int frameHeight = isVisible() ? frameGeometry().height() - height() : kFrameAllowance;
    const int frameWidth = isVisible() ? frameGeometry().width() - width() : 0;
    const int maxHeight = std::max(available.height() - frameHeight, 200);
    const int maxWidth = std::max(available.width() - frameWidth, 200);
    // The least size comes down first, or the resize below could not go under it.
    setMinimumSize(std::min(minimumWidth(), maxWidth), std::min(minimumHeight(), maxHeight));
    int wanted = height();
    if (grow) {
        // Room for the whole form when the screen has it.
        wanted = std::max(wanted, content_->sizeHint().height() + actionRow_->sizeHint().height() +
                                      statusBar()->sizeHint().height());
    }
    // Never wider than it is: only grow asks for more height, never for more width.
    resize(std::min(width(), maxWidth), std::min(wanted, maxHeight));
    // A window reaching past the bottom moves up, but its top never goes above the available area.
    if (isVisible() && frameGeometry().bottom() > available.bottom()) {
        move(x(), std::max(available.top(), available.bottom() - frameGeometry().height() + 1));
    }
}

void MainWindow::showEvent(QShowEvent* event) {
    // A window shown again after hide() lists what changed meanwhile. The
    // window system's own show events (a restore from the task bar) keep the
    // form as it is, unsaved edits included.
    if (!event->spontaneous()) {
        populateSenders();
    }
    QMainWindow::showEvent(event);
    // Run after the base class shows the window, so the real frame is counted.
    fitToScreen(false);
}

}  // namespace velk::ui
