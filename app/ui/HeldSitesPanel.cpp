#include "ui/HeldSitesPanel.h"

#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "ui/ElidedLabel.h"
#include "ui/RequesterLine.h"
#include "ui/SenderPicker.h"

namespace velk::ui {

namespace {

// The model's row of an entry: its place in entries_.
constexpr int kEntryRole = Qt::UserRole + 1;

QString doneText() {
    return QObject::tr("Следващата ѝ заявка ще покаже диалога си.");
}

struct Row {
    QString shown;
    const HeldSiteList::Entry* entry;
};

// Those told of lately first, as the list has them; then the others by the
// name the person reads, so a row stays where it was as others come and go.
std::vector<Row> rowsInOrder(const std::vector<HeldSiteList::Entry>& entries) {
    std::vector<Row> rows;
    rows.reserve(entries.size());
    for (const HeldSiteList::Entry& entry : entries) {
        rows.push_back({requesterDisplayText(entry.requester), &entry});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.entry->toldLately || b.entry->toldLately) {
            return a.entry->toldLately && !b.entry->toldLately;
        }
        const int byName = a.shown.compare(b.shown, Qt::CaseInsensitive);
        return byName != 0 ? byName < 0 : a.entry->site < b.entry->site;
    });
    return rows;
}

}  // namespace

HeldSitesPanel::HeldSitesPanel(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("heldSites"));
    setProperty("role", QStringLiteral("card"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 14, 18, 14);
    layout->setSpacing(8);
    auto* title = new QLabel(tr("ЗАЯВКИ, ОТКАЗАНИ БЕЗ ДИАЛОГ"), this);
    title->setProperty("role", QStringLiteral("section"));
    layout->addWidget(title);
    auto* help =
        new QLabel(tr("Заявките на страниците по-долу се отказват без диалог, защото преди малко бяха "
                      "отказани диалози (техни или на други страници). Ако някоя от тях е ваша, изберете я "
                      "и я пуснете: следващата ѝ заявка ще покаже диалога си."),
                   this);
    help->setProperty("role", QStringLiteral("muted"));
    help->setWordWrap(true);
    layout->addWidget(help);

    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("heldSiteSearch"));
    search_->setPlaceholderText(tr("Търси сайт…"));
    search_->setAccessibleName(tr("Търси сайт"));
    search_->setClearButtonEnabled(true);
    layout->addWidget(search_);

    model_ = new QStandardItemModel(this);
    shown_ = new QSortFilterProxyModel(this);
    shown_->setSourceModel(model_);
    shown_->setFilterCaseSensitivity(Qt::CaseInsensitive);
    // A page may keep thousands of sites asking: the rows scroll, the window
    // does not grow past a few of them.
    view_ = new QListView(this);
    view_->setObjectName(QStringLiteral("heldSiteList"));
    view_->setAccessibleName(tr("Задържани сайтове"));
    view_->setModel(shown_);
    view_->setUniformItemSizes(true);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setTextElideMode(Qt::ElideMiddle);
    layout->addWidget(view_);

    auto* chosen = new QWidget(this);
    auto* chosenLayout = new QHBoxLayout(chosen);
    chosenLayout->setContentsMargins(0, 0, 0, 0);
    chosenLayout->setSpacing(8);
    requester_ = makeRequesterLine(QString(), chosen);
    chosenLayout->addWidget(requester_, 1);
    done_ = new QLabel(doneText(), chosen);
    done_->setProperty("role", QStringLiteral("muted"));
    chosenLayout->addWidget(done_);
    button_ = new QPushButton(tr("Пусни"), chosen);
    button_->setObjectName(QStringLiteral("letThrough"));
    chosenLayout->addWidget(button_);
    layout->addWidget(chosen);

    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        quietly([this, &text] { shown_->setFilterFixedString(text); });
        selectionChanged();
    });
    connect(view_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] {
        if (!selecting_) {
            chosen_ = true;
        }
        selectionChanged();
    });
    connect(view_, &QListView::doubleClicked, this, [this](const QModelIndex& index) { letThrough(index); });
    connect(button_, &QPushButton::clicked, this, [this] { letThrough(view_->currentIndex()); });
    selectionChanged();
    hide();
}

void HeldSitesPanel::setEntries(const std::vector<HeldSiteList::Entry>& entries) {
    setVisible(!entries.empty());
    if (entries == entries_) {
        // The same list: the person's place in it stays as it is.
        return;
    }
    // A site the person chose stays chosen; one chosen for them gives way to
    // the site told of last, which the tray's message or the window just
    // named.
    const HeldSiteList::Entry* selected = entryAt(view_->currentIndex());
    const std::string selectedSite =
        selected != nullptr && (chosen_ || !search_->text().isEmpty()) ? selected->site : std::string();
    entries_ = entries;

    // Rows are only ever built here, then filtered: thousands cost a moment
    // once per change.
    int selectedRow = -1;
    const std::vector<Row> rows = rowsInOrder(entries_);
    QList<QStandardItem*> items;
    items.reserve(static_cast<int>(rows.size()));
    for (const Row& row : rows) {
        auto* item = new QStandardItem(row.entry->letThrough ? row.shown + QStringLiteral(" — ") + doneText()
                                                             : row.shown);
        item->setData(static_cast<int>(row.entry - entries_.data()), kEntryRole);
        item->setToolTip(row.shown);
        if (row.entry->site == selectedSite) {
            selectedRow = items.size();
        }
        items.append(item);
    }
    quietly([this, &items] {
        model_->setRowCount(0);
        model_->invisibleRootItem()->appendRows(items);
    });
    const QModelIndex index =
        selectedRow >= 0 ? shown_->mapFromSource(model_->index(selectedRow, 0)) : QModelIndex();
    if (index.isValid()) {
        quietly([this, &index] { view_->setCurrentIndex(index); });
        view_->scrollTo(index);
    }
    selectionChanged();

    const int rowHeight =
        view_->sizeHintForRow(0) > 0 ? view_->sizeHintForRow(0) : fontMetrics().height() + 4;
    view_->setFixedHeight(rowHeight * kRowsInSight + 2 * view_->frameWidth());
    if (!entries.empty()) {
        emit listed();
    }
}

const HeldSiteList::Entry* HeldSitesPanel::entryAt(const QModelIndex& index) const {
    if (!index.isValid()) {
        return nullptr;
    }
    const QVariant at = shown_->data(index, kEntryRole);
    const int place = at.isValid() ? at.toInt() : -1;
    return place >= 0 && static_cast<std::size_t>(place) < entries_.size() ? &entries_[place] : nullptr;
}

void HeldSitesPanel::selectionChanged() {
    if (!view_->currentIndex().isValid() && shown_->rowCount() > 0) {
        // Setting it comes back here, chosen for the person.
        quietly([this] { view_->setCurrentIndex(shown_->index(0, 0)); });
        chosen_ = false;
        return;
    }
    const HeldSiteList::Entry* entry = entryAt(view_->currentIndex());
    const QString requester = entry != nullptr ? requesterDisplayText(entry->requester) : QString();
    requester_->setFullText(entry != nullptr ? QStringLiteral("Заявител: %1").arg(requester) : QString());
    requester_->setVisible(entry != nullptr);
    done_->setVisible(entry != nullptr && entry->letThrough);
    button_->setVisible(entry == nullptr || !entry->letThrough);
    button_->setEnabled(entry != nullptr && !entry->letThrough);
    // The name a screen reader says: which of the sites it lets through.
    button_->setAccessibleName(entry != nullptr ? tr("Пусни %1").arg(requester) : tr("Пусни"));
}

void HeldSitesPanel::quietly(const std::function<void()>& change) {
    const bool chosen = chosen_;
    selecting_ = true;
    change();
    selecting_ = false;
    chosen_ = chosen;
}

void HeldSitesPanel::letThrough(const QModelIndex& index) {
    const HeldSiteList::Entry* entry = entryAt(index);
    if (entry == nullptr || entry->letThrough || !onLetThrough) {
        return;
    }
    // A copy: the owner answers with new entries. The row the person acted
    // on stays selected, so that the words beside it say what was done, by
    // the button or by a double-click alike.
    const std::string site = entry->site;
    if (index != view_->currentIndex()) {
        quietly([this, &index] { view_->setCurrentIndex(index); });
    }
    chosen_ = true;
    onLetThrough(site);
}

}  // namespace velk::ui
