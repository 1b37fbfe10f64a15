#include "ui/HeldSitesPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariant>

#include "ui/ElidedLabel.h"
#include "ui/RequesterLine.h"
#include "ui/SenderPicker.h"

namespace velk::ui {

namespace {

// Rows shown without scrolling.
constexpr int kRowsInSight = 5;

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
                      "отказани диалози (техни или на други страници). Ако някоя от тях е ваша, пуснете я: "
                      "следващата ѝ заявка ще покаже диалога си."),
                   this);
    help->setProperty("role", QStringLiteral("muted"));
    help->setWordWrap(true);
    layout->addWidget(help);
    // A page may keep many sites asking: the rows scroll, the window does
    // not grow past a few of them.
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(scroll_);
    rows_ = new QVBoxLayout(list);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(6);
    scroll_->setWidget(list);
    layout->addWidget(scroll_);
    hide();
}

void HeldSitesPanel::setEntries(const std::vector<HeldSiteList::Entry>& entries) {
    // Later, not now: the button pressed may be the one that asks for this.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* row = item->widget()) {
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
    QWidget* list = scroll_->widget();
    int rowsHeight = 0;
    for (const HeldSiteList::Entry& entry : entries) {
        auto* row = new QWidget(list);
        row->setObjectName(QStringLiteral("heldSite"));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(8);
        const QString requester = requesterDisplayText(entry.requester);
        rowLayout->addWidget(makeRequesterLine(requester, row), 1);
        if (entry.letThrough) {
            auto* done = new QLabel(tr("Следващата ѝ заявка ще покаже диалога си."), row);
            done->setProperty("role", QStringLiteral("muted"));
            rowLayout->addWidget(done);
        } else {
            auto* button = new QPushButton(tr("Пусни"), row);
            // The name a screen reader says: which of the rows it lets through.
            button->setAccessibleName(tr("Пусни %1").arg(requester));
            connect(button, &QPushButton::clicked, this, [this, site = entry.site] {
                if (onLetThrough) {
                    onLetThrough(site);
                }
            });
            rowLayout->addWidget(button);
        }
        rows_->addWidget(row);
        if (rows_->count() <= kRowsInSight) {
            rowsHeight += row->sizeHint().height() + (rows_->count() > 1 ? rows_->spacing() : 0);
        }
    }
    rows_->addStretch(1);
    scroll_->setFixedHeight(rowsHeight);
    setVisible(!entries.empty());
    // The window was sized without these rows: it grows to hold them rather
    // than squeeze the fields below.
    QWidget* top = window();
    if (top != this && !entries.empty()) {
        const int needed = top->sizeHint().height();
        if (top->height() < needed) {
            top->resize(top->width(), needed);
        }
    }
}

}  // namespace velk::ui
