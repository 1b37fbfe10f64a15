/*
 * Makes the bold requester label from a copy of the label's own font, so only the weight changes
 * and the size and family stay the dialog's.
 */
#include "ui/RequesterLine.h"

#include <QFont>

#include "ui/ElidedLabel.h"

namespace velk::ui {

ElidedLabel* makeRequesterLine(const QString& requester, QWidget* parent) {
    auto* line = new ElidedLabel(QStringLiteral("Заявител: %1").arg(requester), parent);
    line->setObjectName(QStringLiteral("requester"));
    QFont bold = line->font();
    bold.setBold(true);
    line->setFont(bold);
    return line;
}

}  // namespace velk::ui
