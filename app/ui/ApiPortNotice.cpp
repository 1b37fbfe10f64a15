/*
 * Keeps a bordered card that stays hidden and blank until showPortTaken fills its bold title and
 * its wrapping, selectable message from the port-taken texts. clear empties and hides it again,
 * and each call emits changed after takenPort is updated.
 */
#include "ui/ApiPortNotice.h"

#include <QFont>
#include <QLabel>
#include <QVBoxLayout>
#include <QVariant>

#include "ui/PortTakenText.h"

namespace velk::ui {

ApiPortNotice::ApiPortNotice(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("apiPortNotice"));
    setProperty("role", QStringLiteral("card"));
    setStyleSheet(QStringLiteral("QFrame#apiPortNotice { background:#FDECEA; border:1px solid #F5B7B1; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(4);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("apiPortNoticeTitle"));
    title_->setTextFormat(Qt::PlainText);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    layout->addWidget(title_);
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("apiPortNoticeText"));
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    // The command is there to be copied into a terminal.
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(message_);
    // Starting through clear leaves the card hidden, its labels empty and takenPort at 0.
    clear();
}

void ApiPortNotice::showPortTaken(int port) {
    title_->setText(portTakenTitle());
    message_->setText(portTakenMessage(port));
    // Set before changed is emitted, so a slot that reads takenPort() gets the new port.
    takenPort_ = port;
    show();
    emit changed();
}

void ApiPortNotice::clear() {
    hide();
    title_->clear();
    message_->clear();
    takenPort_ = 0;
    emit changed();
}

}  // namespace velk::ui
