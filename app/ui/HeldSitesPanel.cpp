#include "ui/HeldSitesPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariant>

#include "ui/ElidedLabel.h"
#include "ui/RequesterLine.h"
#include "ui/SenderPicker.h"

namespace velk::ui {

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
        new QLabel(tr("Диалозите на страниците по-долу бяха отказани преди малко, затова заявките им се "
                      "отказват без диалог. Ако някоя от тях е ваша, пуснете я: следващата ѝ заявка "
                      "ще покаже диалога си."),
                   this);
    help->setProperty("role", QStringLiteral("muted"));
    help->setWordWrap(true);
    layout->addWidget(help);
    rows_ = new QVBoxLayout;
    rows_->setSpacing(6);
    layout->addLayout(rows_);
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
    for (const HeldSiteList::Entry& entry : entries) {
        auto* row = new QWidget(this);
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
    }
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
