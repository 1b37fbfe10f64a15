#pragma once

#include <QString>

class QWidget;

namespace velk::ui {

class ElidedLabel;

// The agent's line that names who asks, "Заявител: …", as every dialog a page
// opens shows it: plain bold text of the dialog's own colour and size, so it
// reads as the agent's words and not as a detail. requester is the text of
// requesterDisplayText.
ElidedLabel* makeRequesterLine(const QString& requester, QWidget* parent);

}  // namespace velk::ui
